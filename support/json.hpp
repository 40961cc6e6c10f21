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

#include <cstdint>
#include <optional>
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

// A quicker reading of plain text, for readers of large or many documents:
// the value `parse` gives with the same options, built without the library's
// reader; nothing when the text needs `parse` - every text `parse` refuses,
// and a few rare forms it takes (a byte-order mark, whole numbers beyond 64
// bits, numbers that round to zero or past the largest double, nesting
// deeper than 512 levels). After nothing, `parse` gives the value or the
// error and its place.
std::optional<Value> parse_quick(std::string_view text, ParseOptions options = {});

// Streaming reading under the same rules (one value, a raw NUL refused,
// nesting deeper than max_depth refused, positions with report_position):
// each part of the text is handed to an `Events` handler as it is read and
// nothing is built, so typed readers can fill their own records and say
// where a value was wrong. Repeated keys are the handler's to judge
// (`reject_duplicate_keys` does not apply). A handler method returns false
// to stop the reading, normally through `fail`.
class Events {
public:
    virtual ~Events() = default;
    virtual bool null() = 0;
    virtual bool boolean(bool value) = 0;
    virtual bool integer(std::int64_t value) = 0;             // negative whole numbers
    virtual bool unsigned_integer(std::uint64_t value) = 0;   // whole numbers from 0
    // Numbers with a fraction or an exponent, and whole numbers beyond 64
    // bits; `text` is the number as written.
    virtual bool floating(double value, std::string_view text) = 0;
    virtual bool string(std::string& value) = 0;  // may be moved from
    virtual bool start_object() = 0;
    virtual bool key(std::string& key) = 0;       // may be moved from
    virtual bool end_object() = 0;
    virtual bool start_array() = 0;
    virtual bool end_array() = 0;

protected:
    // Stops the reading with `message`. With report_position the message
    // ends with the place of the last character read so far (" at line L
    // column C"): the closing quotation mark of a string or key, the closing
    // bracket of an object or array, the last letter of true, false or null,
    // and the character after a number (read to find where the number ends).
    // Returns false, for `return fail(...)`.
    bool fail(std::string message);

private:
    friend struct EventsAccess;
    std::string_view text_;
    const char* const* read_up_to_ = nullptr;
    bool report_position_ = false;
    std::string* error_ = nullptr;
};

Status read_events(std::string_view text, Events& events, ParseOptions options = {});

}  // namespace support::json
