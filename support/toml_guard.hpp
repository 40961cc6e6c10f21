// A guard for TOML text from outside: the TOML library limits the nesting of
// inline arrays and tables, but not of dotted keys and table headers, and
// its tables are destroyed (and walked by readers) recursively, so a hostile
// file such as `[a.a.a.…]` with tens of thousands of parts exhausts the
// stack. Scan the text first and refuse it when it nests deeper than a limit.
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

// Where `text` nests tables and arrays deeper than `limit` levels, or none.
// A level is a table or an array below the root table: `a = [[1]]` is two
// levels deep, `a.b = 1` and `[a]` one, `[[a]]` two (the array and its
// table). The scan skips strings and comments and never counts the dots of
// values (floats, dates). It can only see names, not what they stand for: a
// header that reaches into an array of tables (`[[a]]` then `[a.b]`) is one
// level deeper than the scan counts, so its answer is a lower bound that is
// exact for every other shape and never more than half the real depth short.
// parse_toml measures what the library built as well.
std::optional<TomlNestingExcess> find_toml_nesting_excess(std::string_view text, size_t limit = 128);

// "nesting deeper than <limit> levels at line L, column C".
std::string toml_nesting_message(const TomlNestingExcess& excess, size_t limit = 128);

}  // namespace support
