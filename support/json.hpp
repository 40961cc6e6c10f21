// The system's JSON writer and a strict reader, over nlohmann values.
//
// Writer rules: compact (no blanks) or pretty (two-space indentation, "key": value);
// objects of nlohmann::json come out with keys in ascending byte order,
// objects of nlohmann::ordered_json in insertion (field) order; integers in
// plain decimal; floating values in the shortest form that reads back as the
// same double, plain for 1e-5 <= |x| < 1e16 (whole values get ".0"), else in
// exponent form like "1e16" or "1.5e-7"; non-finite values as null; strings
// escape only '"', '\\' and control characters below U+0020 (\b \f \n \r \t
// short, the rest as \u00xx with lower-case hex); non-ASCII stays raw UTF-8
// and invalid UTF-8 is replaced by U+FFFD. Single-precision values are
// widened to double by the caller (json(double(f))) before writing.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "support/error.hpp"

namespace support::json {

using Value = nlohmann::json;             // objects sorted by key
using OrderedValue = nlohmann::ordered_json;  // objects in field order

enum class Style { Compact, Pretty };

std::string dump(const Value& value, Style style = Style::Compact);
std::string dump(const OrderedValue& value, Style style = Style::Compact);

// Appends the quoted, escaped form of a string.
void append_string(std::string& out, std::string_view text);
std::string quote(std::string_view text);

// The number forms on their own.
std::string format_double(double value);
inline std::string format_float(float value) { return format_double(static_cast<double>(value)); }

struct ParseOptions {
    size_t max_depth = 128;          // deeper nesting is an error, never a stack overflow
    bool reject_duplicate_keys = true;   // false: a repeated key keeps its later value
    bool allow_byte_order_mark = true;   // false: a leading UTF-8 BOM is a syntax error
    bool report_position = false;        // true: every error ends in " at line L column C"
};

// Strict reading: the whole text must be one JSON value (surrounding white
// space allowed); duplicate keys, nesting deeper than max_depth and a raw NUL
// byte anywhere are errors. The message names what was wrong, never the
// library's internal tags; with report_position it ends with where: the line
// (counted by line feeds) and the column (counted in characters), both from 1.
Result<Value> parse(std::string_view text, ParseOptions options = {});
Result<OrderedValue> parse_ordered(std::string_view text, ParseOptions options = {});

}  // namespace support::json
