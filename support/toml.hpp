// Reading TOML text from outside, once for every reader in the system: the
// nesting guard runs first (see toml_guard.hpp), the library's exceptions
// become values, and type errors name the value found the same way everywhere.
#pragma once

#include <toml++/toml.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace support {

struct TomlFailure {
    std::string description;  // the reader's own text
    uint32_t line = 0;        // 1-based; 0 when no position is known
    uint32_t column = 0;
    uint32_t end_line = 0;
    uint32_t end_column = 0;
    // The description followed by " at line L, column C" when the position is known.
    std::string message() const;
};

struct TomlDocument {
    std::optional<toml::table> table;  // set on success
    TomlFailure failure;               // set otherwise
    explicit operator bool() const { return table.has_value(); }
};

// Parses a whole TOML document, refusing nesting deeper than `max_depth`.
TomlDocument parse_toml_document(std::string_view text, size_t max_depth = 128);

// The same, with the failure as an error value whose message is TomlFailure::message().
Result<toml::table> parse_toml(std::string_view text, size_t max_depth = 128);

// " at line L, column C" for a node or region with a known position, else "".
std::string toml_position(const toml::source_region& where);

// How a value found in the document is named in "invalid type: {}, expected {}"
// messages: `string "x"`, "integer `5`", "floating point `1.5`", "boolean `true`",
// "map", "sequence", "date", "time", "date-time".
std::string describe_toml_value(const toml::node& node);

// Appends `text` as a TOML basic string: quotation mark, backslash and the
// control characters escaped (\b \t \n \f \r short, the others and DEL as
// \uXXXX with upper-case hexadecimal), everything else as it is.
void append_toml_basic_string(std::string& out, std::string_view text);

}  // namespace support
