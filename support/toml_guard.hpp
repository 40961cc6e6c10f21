// A guard for TOML text from outside: the TOML library builds nested tables
// recursively and limits the nesting of inline arrays and tables, but not of
// dotted keys and table headers, so a hostile file such as `[a.a.a.…]` with
// tens of thousands of parts exhausts the stack. Scan the text first and
// refuse it when it could nest deeper than a limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace support {

struct TomlNestingExcess {
    size_t offset;    // byte offset where the limit is passed
    uint32_t line;    // 1-based
    uint32_t column;  // 1-based, in bytes
};

// Where `text` may nest tables and arrays deeper than `limit` levels, or none.
// The scan skips strings and comments and counts, for every value, the parts
// of the current table header, the parts of the keys of every open inline
// array or table, and the parts of the key being read. The bound is never
// below the real depth of a document the TOML library accepts (it may be
// above it for odd but valid text, e.g. floats in keys' positions).
std::optional<TomlNestingExcess> find_toml_nesting_excess(std::string_view text, size_t limit = 128);

// "nesting deeper than <limit> levels at line L, column C".
std::string toml_nesting_message(const TomlNestingExcess& excess, size_t limit = 128);

}  // namespace support
