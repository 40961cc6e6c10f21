// A strict pull reader of JSON text for the scene record forms.
//
// The record readers walk the text themselves, positioned at one value at a
// time, so that a record is filled straight from the text (no intermediate
// tree) and an object's keys are seen in written order: a repeated known key
// can then be told from a repeated unknown one. The grammar is strict JSON:
// one value, only white space (space, tab, line feed, carriage return) around
// it, an optional UTF-8 byte order mark before it, strings checked for valid
// UTF-8 (escaped surrogates must pair), nesting limited to kMaxDepth levels.
//
// Failures are sticky: a read that fails returns false, records the message,
// and the callers unwind, each adding its key or element index, so that the
// final message reads "nodes[0].components[0].type_hash: invalid value: ...".
// Syntax errors carry their line and column instead of a path.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace kq::scene::json_reader {

inline constexpr size_t kMaxDepth = 128;

class Reader {
public:
    explicit Reader(std::string_view text);
    explicit Reader(std::span<const uint8_t> bytes);

    enum class Kind { Null, Bool, Number, String, Array, Object, Invalid };
    // Skips white space and tells the kind of the value that starts there
    // (Invalid for anything that cannot start a value, or the end of input).
    Kind peek();

    // Typed reads of the value at the position; a value of another kind
    // fails with "invalid type: <value>, expected <what>".
    bool read_u32(uint32_t& out);
    bool read_optional_u32(std::optional<uint32_t>& out);  // null gives nothing
    bool read_string(std::string& out);
    bool read_optional_string(std::optional<std::string>& out);  // null gives nothing
    bool read_bool(bool& out);
    // Reads over any one value, checking it as strictly as the rest.
    bool skip_value();

    // Containers. begin_* expects the opening bracket at the position (after
    // peek). next_* is called before every member or element with the same
    // `first` flag (true at the start); it answers Item when one follows (the
    // position is then at its value, and for objects `key` holds the decoded
    // key until the next call), End after the closing bracket, Failed on a
    // syntax error.
    enum class Step { Item, End, Failed };
    bool begin_object();
    Step next_member(bool& first, std::string_view& key);
    bool begin_array();
    Step next_element(bool& first);

    // Only white space may follow the value read.
    bool finish();

    // Failure reporting.
    bool fail(std::string message);            // a value error; returns false
    bool type_error(std::string_view expected);  // describes the value at the position
    void note_key(std::string_view key);
    void note_index(size_t index);
    bool failed() const { return failed_; }
    support::Error error() const;

    // A short description of the value at the position ("string \"a\"",
    // "integer `-1`", "floating point `1.5`", "an array"), reading over it.
    // Empty when the value is not well formed (a syntax error is recorded).
    std::string describe_value();

private:
    struct Number {
        bool negative = false;
        bool fractional = false;  // written with a fraction or an exponent
        bool overflow = false;    // more than 64 bits
        uint64_t magnitude = 0;
        std::string_view text;
    };

    void skip_ws();
    bool syntax(std::string_view what);
    bool enter();
    bool scan_number(Number& out);
    bool scan_literal(std::string_view word);
    // Reads a string at the position (an opening quote). `out` may be null
    // to check the string without keeping it. `plain` is set to the raw
    // contents when no escape occurs (then nothing is appended to `out`
    // unless `always_copy`).
    bool scan_string(std::string* out, std::string_view* plain);
    bool skip_container(char open);

    const char* begin_;
    const char* p_;
    const char* end_;
    size_t depth_ = 0;
    std::string key_scratch_;

    bool failed_ = false;
    bool syntax_failure_ = false;
    std::string message_;
    std::vector<std::string> path_;  // innermost first
};

}  // namespace kq::scene::json_reader
