/*
 * Walks a borrowed JSON text with one forward cursor, checking the grammar as it goes and decoding
 * values directly into the caller's variables. Public reads call peek() to skip white space and
 * pick the kind, then hand over to a scan_* routine that expects the cursor on the value's first
 * character. Containers are driven by the caller: begin_*, then next_* before each item until End,
 * with the value read or skipped in between. Failures share one sticky record, where the first
 * message wins and callers add path parts while unwinding.
 */
#include "kernel/scene/json_reader.hpp"

#include <algorithm>

#include "support/json.hpp"

namespace kq::scene::json_reader {

namespace {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length of the well-formed UTF-8 sequence of two to four bytes at `p`, or
// 0 when it is not one (overlong forms, surrogates and values above
// U+10FFFF are ill-formed).
size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
    unsigned c = p[0];
    // Tests the bound before the byte, and the && chains below stop at the first miss, so a
    // sequence cut off by the end of the text is never read past `end`. The narrowed ranges for
    // the second byte are what reject the ill-formed cases: after 0xED, a limit of 0x9F keeps out
    // U+D800 to U+DFFF.
    auto cont = [&](size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
        return p + i < end && p[i] >= lo && p[i] <= hi;
    };
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Picks the shortest UTF-8 form and puts six bits in each trailing byte. U+00E9 gives 0xC0 | 3 and
// 0x80 | 0x29, that is C3 A9. Surrogates are not checked here; scan_string() has already paired or
// refused them.
void append_code_point(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(char(cp));
    } else if (cp < 0x800) {
        out.push_back(char(0xC0 | (cp >> 6)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(char(0xE0 | (cp >> 12)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (cp >> 18)));
        out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

// Only pointers into `text` are kept, so the text must outlive the reader as well as any key view
// that next_member() hands out.
Reader::Reader(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") p_ += 3;
}

Reader::Reader(std::span<const uint8_t> bytes)
    : Reader(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())) {}

void Reader::skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
}

Reader::Kind Reader::peek() {
    skip_ws();
    if (p_ == end_) return Kind::Invalid;
    switch (*p_) {
        case '{': return Kind::Object;
        case '[': return Kind::Array;
        case '"': return Kind::String;
        case 't':
        case 'f': return Kind::Bool;
        case 'n': return Kind::Null;
        case '-': return Kind::Number;
        default: return is_digit(*p_) ? Kind::Number : Kind::Invalid;
    }
}

bool Reader::syntax(std::string_view what) {
    if (failed_) return false;
    size_t line = 1;
    const char* line_start = begin_;
    for (const char* q = begin_; q < p_; ++q) {
        if (*q == '\n') {
            ++line;
            line_start = q + 1;
        }
    }
    failed_ = true;
    syntax_failure_ = true;
    message_ = std::string(what) + " at line " + std::to_string(line) + " column " +
               std::to_string(static_cast<size_t>(p_ - line_start) + 1);
    return false;
}

// Records a value error, leaving syntax_failure_ unset so that note_key() and note_index() may
// build a path. An earlier failure is kept, which lets outer code call this again without hiding
// the first cause.
bool Reader::fail(std::string message) {
    if (failed_) return false;
    failed_ = true;
    message_ = std::move(message);
    return false;
}

void Reader::note_key(std::string_view key) {
    if (failed_ && !syntax_failure_) path_.emplace_back(key);
}

void Reader::note_index(size_t index) {
    if (failed_ && !syntax_failure_) path_.push_back("[" + std::to_string(index) + "]");
}

support::Error Reader::error() const {
    std::string path;
    // Parts were pushed while unwinding, innermost first, so they are joined in reverse. Stored
    // parts `id`, `[2]`, `nodes` become `nodes[2].id`: a dot goes before a key but not before an
    // index or at the start.
    for (auto it = path_.rbegin(); it != path_.rend(); ++it) {
        if (!path.empty() && (*it)[0] != '[') path += '.';
        path += *it;
    }
    if (path.empty()) return support::Error(message_.empty() ? std::string("invalid JSON") : message_);
    return support::Error(path + ": " + message_);
}

// Counts a container before its bracket is consumed; next_member() or next_element() takes the
// level back at the closing bracket. The limit also bounds the recursion between skip_value() and
// skip_container(): 128 open levels pass, the 129th fails.
bool Reader::enter() {
    if (++depth_ > kMaxDepth) return syntax("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    return true;
}

bool Reader::scan_literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
        return syntax("invalid literal");
    p_ += word.size();
    return true;
}

// Expects a fresh Number, since flags are only ever set here, never cleared. The digits go into
// `magnitude` without the sign, and range checks are left to the caller.
bool Reader::scan_number(Number& out) {
    const char* start = p_;
    if (p_ != end_ && *p_ == '-') {
        out.negative = true;
        ++p_;
    }
    if (p_ == end_ || !is_digit(*p_)) return syntax("invalid number");
    // A leading zero stands alone. In `01` the scan ends after the 0, and the 1 is then refused by
    // whatever expects a comma, a bracket or the end.
    if (*p_ == '0') {
        ++p_;
    } else {
        while (p_ != end_ && is_digit(*p_)) {
            uint64_t digit = uint64_t(*p_ - '0');
            // Tests before multiplying, so the 64-bit value cannot wrap. With 1844674407370955161
            // collected, a digit 5 still fits and gives UINT64_MAX, while a 6 sets `overflow`.
            // Scanning goes on either way, so `text` covers the whole number for messages.
            if (out.magnitude > (UINT64_MAX - digit) / 10) out.overflow = true;
            else out.magnitude = out.magnitude * 10 + digit;
            ++p_;
        }
    }
    if (p_ != end_ && *p_ == '.') {
        out.fractional = true;
        ++p_;
        if (p_ == end_ || !is_digit(*p_)) return syntax("invalid number");
        while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
        out.fractional = true;
        ++p_;
        if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
        if (p_ == end_ || !is_digit(*p_)) return syntax("invalid number");
        while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    out.text = std::string_view(start, static_cast<size_t>(p_ - start));
    return true;
}

// Copies in runs: `run` marks the first raw byte not yet copied, and bytes are appended only at an
// escape or at the closing quote. With `plain` given and no escape met, the result is a view into
// the text and nothing is copied. On failure `out` may hold a partial string.
bool Reader::scan_string(std::string* out, std::string_view* plain) {
    ++p_;  // the opening quote
    const char* run = p_;
    bool escaped = false;
    for (;;) {
        if (p_ == end_) return syntax("unterminated string");
        auto c = static_cast<unsigned char>(*p_);
        if (c == '"') {
            if (!escaped && plain) *plain = std::string_view(run, static_cast<size_t>(p_ - run));
            else if (out) out->append(run, p_);
            ++p_;
            return true;
        }
        if (c == '\\') {
            if (!escaped) {
                escaped = true;
                if (out && plain) out->clear();
            }
            if (out) out->append(run, p_);
            ++p_;
            if (p_ == end_) return syntax("unterminated string");
            char e = *p_++;
            char simple = 0;
            switch (e) {
                case '"': simple = '"'; break;
                case '\\': simple = '\\'; break;
                case '/': simple = '/'; break;
                case 'b': simple = '\b'; break;
                case 'f': simple = '\f'; break;
                case 'n': simple = '\n'; break;
                case 'r': simple = '\r'; break;
                case 't': simple = '\t'; break;
                case 'u': break;
                // Steps back onto the unknown letter so that the reported column points at it.
                default: --p_; return syntax("invalid escape in a string");
            }
            if (simple) {
                if (out) out->push_back(simple);
            } else {
                auto read_hex4 = [&](uint32_t& v) {
                    if (end_ - p_ < 4) return false;
                    v = 0;
                    for (int i = 0; i < 4; ++i) {
                        int h = hex_value(p_[i]);
                        if (h < 0) return false;
                        v = v * 16 + uint32_t(h);
                    }
                    p_ += 4;
                    return true;
                };
                uint32_t cp = 0;
                if (!read_hex4(cp)) return syntax("invalid \\u escape in a string");
                if (cp >= 0xDC00 && cp <= 0xDFFF) return syntax("unpaired surrogate in a string");
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    uint32_t low = 0;
                    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return syntax("unpaired surrogate in a string");
                    p_ += 2;
                    if (!read_hex4(low)) return syntax("invalid \\u escape in a string");
                    if (low < 0xDC00 || low > 0xDFFF) return syntax("unpaired surrogate in a string");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                if (out) append_code_point(*out, cp);
            }
            // The next run starts after the escape; without this the raw escape text would be
            // copied too.
            run = p_;
            continue;
        }
        if (c < 0x20) return syntax("control character in a string");
        if (c < 0x80) {
            ++p_;
            continue;
        }
        size_t n = utf8_sequence(reinterpret_cast<const unsigned char*>(p_), reinterpret_cast<const unsigned char*>(end_));
        if (n == 0) return syntax("invalid UTF-8 in a string");
        p_ += n;
    }
}

std::string Reader::describe_value() {
    switch (peek()) {
        case Kind::Null:
            if (!scan_literal("null")) return {};
            return "null";
        case Kind::Bool: {
            bool v = *p_ == 't';
            if (!scan_literal(v ? "true" : "false")) return {};
            return v ? "boolean `true`" : "boolean `false`";
        }
        case Kind::Number: {
            Number n;
            if (!scan_number(n)) return {};
            return (n.fractional ? "floating point `" : "integer `") + std::string(n.text) + "`";
        }
        case Kind::String: {
            std::string text;
            if (!scan_string(&text, nullptr)) return {};
            return "string " + support::json::quote(text);
        }
        case Kind::Array: return "an array";
        case Kind::Object: return "an object";
        case Kind::Invalid: break;
    }
    syntax(p_ == end_ ? "unexpected end of input" : "expected a value");
    return {};
}

// Describing the value may itself hit a syntax error, such as `nul` or the end of input. That
// error is already recorded and is the more exact one, so no type message is added.
bool Reader::type_error(std::string_view expected) {
    std::string what = describe_value();
    if (failed_) return false;
    return fail("invalid type: " + what + ", expected " + std::string(expected));
}

// Accepts only integers written without fraction or exponent, so `1.0` and `1e2` fail as floating
// point. 4294967295 passes and 4294967296 fails as an invalid value. `out` is written only on
// success.
bool Reader::read_u32(uint32_t& out) {
    if (peek() != Kind::Number) return type_error("u32");
    Number n;
    if (!scan_number(n)) return false;
    if (n.fractional) return fail("invalid type: floating point `" + std::string(n.text) + "`, expected u32");
    // "-0" is the number zero.
    if (n.overflow || (n.negative && n.magnitude != 0) || n.magnitude > 0xFFFFFFFFull)
        return fail("invalid value: integer `" + std::string(n.text) + "`, expected u32");
    out = static_cast<uint32_t>(n.magnitude);
    return true;
}

bool Reader::read_optional_u32(std::optional<uint32_t>& out) {
    if (peek() == Kind::Null) {
        if (!scan_literal("null")) return false;
        out.reset();
        return true;
    }
    uint32_t v = 0;
    if (!read_u32(v)) return false;
    out = v;
    return true;
}

bool Reader::read_string(std::string& out) {
    if (peek() != Kind::String) return type_error("a string");
    out.clear();
    return scan_string(&out, nullptr);
}

bool Reader::read_optional_string(std::optional<std::string>& out) {
    Kind k = peek();
    if (k == Kind::Null) {
        if (!scan_literal("null")) return false;
        out.reset();
        return true;
    }
    if (k != Kind::String) return type_error("a string or null");
    out.emplace();
    return scan_string(&*out, nullptr);
}

// The first letter decides which word must follow, and `out` is set before that word is checked,
// so its value counts only when true is returned.
bool Reader::read_bool(bool& out) {
    if (peek() != Kind::Bool) return type_error("a boolean");
    out = *p_ == 't';
    return scan_literal(out ? "true" : "false");
}

// Uses the same next_* steps as the record readers, so skipped content meets the same comma, key
// and depth rules. Expects the cursor on the opening bracket, as left by peek().
bool Reader::skip_container(char open) {
    if (!enter()) return false;
    ++p_;
    bool first = true;
    std::string_view key;
    for (;;) {
        Step step = open == '{' ? next_member(first, key) : next_element(first);
        if (step == Step::End) return true;
        if (step == Step::Failed || !skip_value()) return false;
    }
}

bool Reader::skip_value() {
    switch (peek()) {
        case Kind::Null: return scan_literal("null");
        case Kind::Bool: return scan_literal(*p_ == 't' ? "true" : "false");
        case Kind::Number: {
            Number n;
            return scan_number(n);
        }
        case Kind::String: return scan_string(nullptr, nullptr);
        case Kind::Array: return skip_container('[');
        case Kind::Object: return skip_container('{');
        case Kind::Invalid: break;
    }
    return syntax(p_ == end_ ? "unexpected end of input" : "expected a value");
}

bool Reader::begin_object() {
    if (peek() != Kind::Object) return type_error("an object");
    if (!enter()) return false;
    ++p_;
    return true;
}

bool Reader::begin_array() {
    if (peek() != Kind::Array) return type_error("an array");
    if (!enter()) return false;
    ++p_;
    return true;
}

// Expects the cursor just inside the brace or just after the previous member's value, so each
// value must be read or skipped before the next call.
Reader::Step Reader::next_member(bool& first, std::string_view& key) {
    skip_ws();
    if (p_ == end_) return syntax("unexpected end of input in an object"), Step::Failed;
    if (*p_ == '}') {
        ++p_;
        --depth_;
        return Step::End;
    }
    if (first) {
        first = false;
    } else {
        if (*p_ != ',') return syntax("expected `,` or `}` in an object"), Step::Failed;
        ++p_;
        skip_ws();
    }
    if (p_ == end_ || *p_ != '"') return syntax("expected a key in an object"), Step::Failed;
    // The scratch text is shared by all nesting levels. Reading a nested object may overwrite an
    // escaped key, so callers must match the key before they read its value.
    key_scratch_.clear();
    key = std::string_view();
    if (!scan_string(&key_scratch_, &key)) return Step::Failed;
    // A null data pointer, not an empty view, is the test: the key `""` yields a zero-length view
    // that points into the text and must not be taken for an escaped one.
    if (key.data() == nullptr) key = key_scratch_;  // the key had escapes: decoded into the scratch text
    skip_ws();
    if (p_ == end_ || *p_ != ':') return syntax("expected `:` after a key"), Step::Failed;
    ++p_;
    return Step::Item;
}

Reader::Step Reader::next_element(bool& first) {
    skip_ws();
    if (p_ == end_) return syntax("unexpected end of input in an array"), Step::Failed;
    if (*p_ == ']') {
        ++p_;
        --depth_;
        return Step::End;
    }
    if (first) {
        first = false;
    } else {
        if (*p_ != ',') return syntax("expected `,` or `]` in an array"), Step::Failed;
        ++p_;
        skip_ws();
        // Refuses `[1,]` here, since the check for `]` above runs only before the comma. Objects
        // need no such test, because the key check already refuses a `}` after a comma.
        if (p_ != end_ && *p_ == ']') return syntax("expected a value"), Step::Failed;
    }
    return Step::Item;
}

// Called after the outermost value, it turns leftovers such as the second value in `1 2` into an
// error.
bool Reader::finish() {
    if (failed_) return false;
    skip_ws();
    if (p_ != end_) return syntax("trailing characters after the value");
    return true;
}

}  // namespace kq::scene::json_reader
