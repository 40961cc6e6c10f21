/*
 * Turns JSON values into text, and strict JSON text into a value tree or a stream of events. On
 * the way out, dump() walks the value with write(), which leaves floating-point numbers to
 * format_double() and strings to append_string(). On the way in, parse_impl() and read_events()
 * check for a byte order mark and NUL bytes, then run nlohmann's SAX parser over a
 * TrackingIterator. StrictSax builds a tree from the callbacks, EventsSax passes them to the
 * caller's handler, and either stops the parser by returning false. The iterator writes its
 * position into the SAX object, which must therefore stay in place while the parser runs.
 */
#include "support/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <vector>

#include "support/utf8.hpp"

namespace support::json {

// Lays out the shortest digits that read back as the same double, as plain decimals for magnitudes
// from 1e-5 up to below 1e16 and with an exponent outside that range. Plain results carry a
// decimal point, so a whole number such as 3 becomes "3.0" and still reads back as a
// floating-point number.
std::string format_double(double value) {
    // JSON has no spelling for NaN or the infinities, so they become null and do not read back as
    // numbers.
    if (!std::isfinite(value)) return "null";
    // -0.0 compares equal to 0, so the sign has to come from signbit.
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    // Shortest round-trip digits in scientific form: d[.ddd]e[+-]xx
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    bool negative = sci[0] == '-';
    if (negative) sci.erase(0, 1);
    size_t e = sci.find('e');
    std::string mantissa = sci.substr(0, e);
    // stoi accepts the sign and the leading zero that to_chars writes: "+02" gives 2.
    int exponent = std::stoi(sci.substr(e + 1));
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits.push_back(c);
    // value = 0.d1d2d3... * 10^kk
    int kk = exponent + 1;
    std::string out = negative ? "-" : "";
    int n = static_cast<int>(digits.size());
    // Small fractions: 0.00012 arrives as "1.2e-04", so digits is "12" and kk is -3, which gives
    // "0." then three zeros then "12". 1e-5 (kk = -4) is the smallest power of ten written this
    // way; 1e-6 (kk = -5) gets an exponent.
    if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-kk), '0');
        out += digits;
    } else if (kk > 0 && kk <= 16) {
        // The point falls at or after the last digit: 1200 has digits "12" and kk = 4, so two
        // zeros and ".0" follow. Otherwise the digits are split at kk: 123.45 has digits "12345"
        // and kk = 3.
        if (n <= kk) {
            out += digits;
            out.append(static_cast<size_t>(kk - n), '0');
            out += ".0";
        } else {
            out += digits.substr(0, static_cast<size_t>(kk));
            out += '.';
            out += digits.substr(static_cast<size_t>(kk));
        }
    } else {
        out += digits[0];
        if (n > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        // Back from 0.d1d2... to d1.d2..., hence kk - 1; there is no plus sign and no padding, so
        // 1e16 comes out as "1e16".
        out += std::to_string(kk - 1);
    }
    return out;
}

// Appends `text` as a quoted JSON string. Invalid UTF-8 is replaced first, so such input does not
// survive byte for byte. `text` must not point into `out`, whose buffer may move as it grows.
void append_string(std::string& out, std::string_view text) {
    std::string fixed;
    if (!is_valid_utf8(text)) {
        fixed = utf8_lossy(text);
        // The view now refers to `fixed`, which is declared outside this block so that it lives
        // until the last append.
        text = fixed;
    }
    out.push_back('"');
    // Runs of bytes that need no escape are appended whole.
    size_t run = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        // Bytes from 0x80 up pass through unescaped, which is why the comparison needs the
        // unsigned value: as a signed char they would be below 0x20.
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.data() + run, i - run);
        // The next run starts after the escaped byte. For a"b the quote at i = 1 first flushes
        // "a", run becomes 2, and the append after the loop adds "b".
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: {
                char esc[8];
                // Control characters without a short escape end up here, so c is below 0x20 and
                // the six characters plus the terminator fit in esc.
                std::snprintf(esc, sizeof esc, "\\u%04x", c);
                out += esc;
            }
        }
    }
    out.append(text.data() + run, text.size() - run);
    out.push_back('"');
}

std::string quote(std::string_view text) {
    std::string out;
    append_string(out, text);
    return out;
}

namespace {

// Appends `v` and, by recursion, what it contains; the nesting of the value therefore costs stack.
// `indent` is the level of the line on which `v` starts: members go one level deeper and the
// closing bracket returns to it. Members keep the iteration order of J, so one template serves
// both value types.
template <typename J>
void write(std::string& out, const J& v, Style style, int indent) {
    auto newline = [&](int level) {
        out.push_back('\n');
        out.append(static_cast<size_t>(level) * 2, ' ');
    };
    switch (v.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded: out += "null"; break;
        case nlohmann::json::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; break;
        case nlohmann::json::value_t::number_integer: out += std::to_string(v.template get<int64_t>()); break;
        // Kept apart from the signed case so that values above the int64_t maximum print
        // correctly.
        case nlohmann::json::value_t::number_unsigned: out += std::to_string(v.template get<uint64_t>()); break;
        case nlohmann::json::value_t::number_float: out += format_double(v.template get<double>()); break;
        case nlohmann::json::value_t::string: append_string(out, v.template get_ref<const std::string&>()); break;
        case nlohmann::json::value_t::binary: out += "null"; break;
        case nlohmann::json::value_t::array: {
            // Empty containers stay on one line in the pretty style too.
            if (v.empty()) {
                out += "[]";
                break;
            }
            out.push_back('[');
            bool first = true;
            for (const auto& item : v) {
                if (!first) out.push_back(',');
                first = false;
                if (style == Style::Pretty) newline(indent + 1);
                write(out, item, style, indent + 1);
            }
            if (style == Style::Pretty) newline(indent);
            out.push_back(']');
            break;
        }
        case nlohmann::json::value_t::object: {
            if (v.empty()) {
                out += "{}";
                break;
            }
            out.push_back('{');
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out.push_back(',');
                first = false;
                if (style == Style::Pretty) newline(indent + 1);
                append_string(out, it.key());
                out += style == Style::Pretty ? ": " : ":";
                write(out, it.value(), style, indent + 1);
            }
            if (style == Style::Pretty) newline(indent);
            out.push_back('}');
            break;
        }
    }
}

// Line and column of the byte at `offset`, both from 1: lines end at line
// feeds, columns count characters (UTF-8 lead bytes and stray bytes alike).
std::string position_text(std::string_view text, size_t offset) {
    // An error at the end of the input may point past the last byte; the clamp keeps the loops
    // inside the text.
    if (offset > text.size()) offset = text.size();
    size_t line = 1, line_start = 0;
    for (size_t i = 0; i < offset; ++i)
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    size_t column = 1;
    for (size_t i = line_start; i < offset; ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++column;
    return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// The library's exception text without its "[json.exception.kind.id]" tag and
// without its own "parse error at line L, column C: " lead.
std::string library_message(const std::string& what) {
    std::string_view rest = what;
    if (rest.substr(0, 16) == "[json.exception.") {
        auto close = rest.find("] ");
        if (close != std::string_view::npos) rest.remove_prefix(close + 2);
    }
    if (rest.substr(0, 11) == "parse error") {
        auto colon = rest.find(": ");
        if (colon != std::string_view::npos) rest.remove_prefix(colon + 2);
    }
    return std::string(rest);
}

// An input iterator over the text that records how far the library has read,
// so that the value callbacks below know where they are.
struct TrackingIterator {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    const char* at = nullptr;
    // Where the position is recorded. Copies of the iterator share this target, so the record
    // advances whichever copy the library moves; it points just past the last byte read.
    const char** read_up_to = nullptr;

    reference operator*() const { return *at; }
    TrackingIterator& operator++() {
        *read_up_to = ++at;
        return *this;
    }
    TrackingIterator operator++(int) {
        TrackingIterator before = *this;
        ++*this;
        return before;
    }
    bool operator==(const TrackingIterator& other) const { return at == other.at; }
};

// Builds a value through nlohmann's SAX interface so that duplicate keys and
// excessive depth are caught while reading.
template <typename J>
class StrictSax {
public:
    StrictSax(std::string_view text, ParseOptions options) : text_(text), options_(options), read_up_to_(text.data()) {}

    // Each value callback wraps its argument in a J and lets put() store it at the current place
    // in the tree.
    bool null() { return put(J(nullptr)); }
    bool boolean(bool v) { return put(J(v)); }
    bool number_integer(typename J::number_integer_t v) { return put(J(v)); }
    bool number_unsigned(typename J::number_unsigned_t v) { return put(J(v)); }
    bool number_float(typename J::number_float_t v, const std::string&) { return put(J(v)); }
    bool string(std::string& v) { return put(J(std::move(v))); }
    bool binary(typename J::binary_t&) { return fail("binary values are not JSON", read_offset()); }

    bool start_object(std::size_t) { return open(J::object()); }
    bool key(std::string& k) {
        auto& obj = *stack_.back();
        // Checked before the key's value is read. When duplicates are allowed, place() finds the
        // existing member and overwrites it, so {"a":1,"a":2} yields 2.
        if (options_.reject_duplicate_keys && obj.contains(k))
            return fail("duplicate key " + quote(k), key_start());
        pending_key_ = std::move(k);
        return true;
    }
    bool end_object() { stack_.pop_back(); return true; }
    bool start_array(std::size_t) { return open(J::array()); }
    bool end_array() { stack_.pop_back(); return true; }

    // `position` counts the bytes the library has read, the offending one
    // included; a number too large for a double is placed at its first digit.
    bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& ex) {
        size_t offset = position > 0 ? position - 1 : 0;
        // Id 406 is the library's number overflow error. With 6 bytes read and the token "1e999",
        // the offset is 6 - 5 = 1, the number's start in [1e999]. The comparison keeps the
        // unsigned subtraction from wrapping.
        if (ex.id == 406) offset = token.size() <= position ? position - token.size() : 0;
        return fail(library_message(ex.what()), offset);
    }

    const char** read_up_to() { return &read_up_to_; }

    J result;
    std::string error_;

private:
    size_t read_offset() const { return static_cast<size_t>(read_up_to_ - text_.data()); }

    // The library calls key() right after the key's closing quotation mark:
    // walk back to the opening one (the first quotation mark not escaped by
    // an odd run of backslashes).
    size_t key_start() const {
        size_t close = read_offset();
        if (close == 0) return 0;
        // The decrement in the condition makes the search begin at close - 2, just before the
        // closing quotation mark. For the second key of {"a":1,"a":2}, close is 10, the search
        // starts at 8 and finds the opening mark at 7, reported as column 8.
        for (size_t i = close - 1; i-- > 0;) {
            if (text_[i] != '"') continue;
            size_t slashes = 0;
            while (slashes < i && text_[i - 1 - slashes] == '\\') ++slashes;
            if (slashes % 2 == 0) return i;
        }
        return close - 1;
    }

    // Records the error that parse_impl() returns; the false result, handed back by the callback,
    // makes the library stop.
    bool fail(std::string message, size_t offset) {
        error_ = std::move(message);
        if (options_.report_position) error_ += position_text(text_, offset);
        return false;
    }
    // Stores a value where the reader stands: as the root, at the end of the open array, or under
    // the key that key() left in pending_key_. The returned address is that of the stored value,
    // not of the argument, so that open() can keep filling it.
    J* place(J&& v) {
        if (stack_.empty()) {
            result = std::move(v);
            return &result;
        }
        J& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        J& slot = parent[pending_key_];
        slot = std::move(v);
        return &slot;
    }
    bool put(J&& v) {
        place(std::move(v));
        return true;
    }
    // Checks the depth before anything is stored. With max_depth 2, "[[" is accepted and a third
    // bracket is refused, placed at the bracket itself.
    bool open(J&& v) {
        // Called right after the opening bracket was read.
        if (stack_.size() >= options_.max_depth)
            return fail("nesting deeper than " + std::to_string(options_.max_depth) + " levels",
                        read_offset() > 0 ? read_offset() - 1 : 0);
        stack_.push_back(place(std::move(v)));
        return true;
    }

    std::string_view text_;
    ParseOptions options_;
    const char* read_up_to_;
    // The containers still open, outermost first, as pointers into `result`. They stay valid
    // because a container gains members only while it is on top, when its earlier children have
    // been popped already.
    std::vector<J*> stack_;
    std::string pending_key_;
};

template <typename J>
Result<J> parse_impl(std::string_view text, ParseOptions options) {
    auto refuse = [&](std::string message, size_t offset) {
        if (options.report_position) message += position_text(text, offset);
        return Error(std::move(message));
    };
    // The library would skip a byte order mark silently, so it has to be refused here. This check
    // and the NUL check run before parsing, so a NUL anywhere is reported ahead of an earlier
    // syntax error.
    if (!options.allow_byte_order_mark && text.substr(0, 3) == "\xEF\xBB\xBF")
        return refuse("syntax error while parsing value - byte order mark before the value", 0);
    // The library's reader takes a NUL byte for the end of the text and would
    // ignore whatever follows it; a raw NUL is never valid JSON.
    if (auto nul = text.find('\0'); nul != std::string_view::npos)
        return refuse("syntax error while parsing value - invalid character NUL (0x00)", nul);
    StrictSax<J> sax(text, options);
    TrackingIterator first{text.data(), sax.read_up_to()};
    TrackingIterator last{text.data() + text.size(), sax.read_up_to()};
    // The final argument asks for strict reading: anything but whitespace after the value is an
    // error.
    bool ok = J::sax_parse(first, last, &sax, nlohmann::detail::input_format_t::json, true);
    if (ok) return std::move(sax.result);
    if (sax.error_.empty()) return Error("invalid JSON");
    return Error(sax.error_);
}

}  // namespace

struct EventsAccess {
    // Connects an Events handler to one running read, so that its fail() can write the error and
    // find the position; null pointers disconnect it again.
    static void attach(Events& events, std::string_view text, const char* const* read_up_to, bool report,
                       std::string* error) {
        events.text_ = text;
        events.read_up_to_ = read_up_to;
        events.report_position_ = report;
        events.error_ = error;
    }
};

// For handlers to call from a callback, returning its false to stop the read. Outside a read there
// is nowhere to put the message, and it is dropped. The position is the last byte read: for a
// number that is usually the byte after it, since the library must see where the number ends, so
// the 12 in [12,3] is placed at the comma.
bool Events::fail(std::string message) {
    if (error_ == nullptr) return false;
    *error_ = std::move(message);
    if (report_position_ && read_up_to_ != nullptr) {
        auto read = static_cast<size_t>(*read_up_to_ - text_.data());
        *error_ += position_text(text_, read > 0 ? read - 1 : 0);
    }
    return false;
}

namespace {

// Hands the library's SAX calls on to an Events handler, keeping the
// strict reader's depth rule and its error forms.
class EventsSax {
public:
    EventsSax(std::string_view text, Events& events, ParseOptions options)
        : text_(text), events_(events), options_(options), read_up_to_(text.data()) {
        // The handler receives the addresses of this object's members, so it has to be detached
        // before the object goes away.
        EventsAccess::attach(events, text, &read_up_to_, options.report_position, &error_);
    }

    bool null() { return events_.null(); }
    bool boolean(bool v) { return events_.boolean(v); }
    bool number_integer(std::int64_t v) { return events_.integer(v); }
    bool number_unsigned(std::uint64_t v) { return events_.unsigned_integer(v); }
    bool number_float(double v, const std::string& text) { return events_.floating(v, text); }
    bool string(std::string& v) { return events_.string(v); }
    bool binary(nlohmann::json::binary_t&) { return fail("binary values are not JSON"); }
    // The depth check comes first: when it fails, the handler does not see the container's start.
    bool start_object(std::size_t) { return open() && events_.start_object(); }
    // Keys go through as they come, repeated ones included; a handler that cares about duplicates
    // has to track them itself.
    bool key(std::string& k) { return events_.key(k); }
    bool end_object() {
        --depth_;
        return events_.end_object();
    }
    bool start_array(std::size_t) { return open() && events_.start_array(); }
    bool end_array() {
        --depth_;
        return events_.end_array();
    }
    // Places errors by the same rule as StrictSax::parse_error, so both readers report the same
    // position for the same text; change the two together.
    bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& ex) {
        size_t offset = position > 0 ? position - 1 : 0;
        if (ex.id == 406) offset = token.size() <= position ? position - token.size() : 0;
        error_ = library_message(ex.what());
        if (options_.report_position) error_ += position_text(text_, offset);
        return false;
    }

    const char** read_up_to() { return &read_up_to_; }
    std::string error_;

private:
    bool fail(std::string message) {
        error_ = std::move(message);
        if (options_.report_position) {
            auto read = static_cast<size_t>(read_up_to_ - text_.data());
            error_ += position_text(text_, read > 0 ? read - 1 : 0);
        }
        return false;
    }
    bool open() {
        if (depth_ >= options_.max_depth)
            return fail("nesting deeper than " + std::to_string(options_.max_depth) + " levels");
        ++depth_;
        return true;
    }

    std::string_view text_;
    Events& events_;
    ParseOptions options_;
    const char* read_up_to_;
    // Containers open now. There is no tree here whose stack could be measured, so open() and the
    // end callbacks keep the count.
    size_t depth_ = 0;
};

}  // namespace

// Events are delivered while the text is read, so a handler may have acted on the beginning before
// a later syntax error is returned. The byte order mark and NUL checks precede the first event.
Status read_events(std::string_view text, Events& events, ParseOptions options) {
    auto refuse = [&](std::string message, size_t offset) {
        if (options.report_position) message += position_text(text, offset);
        return Error(std::move(message));
    };
    if (!options.allow_byte_order_mark && text.substr(0, 3) == "\xEF\xBB\xBF")
        return refuse("syntax error while parsing value - byte order mark before the value", 0);
    if (auto nul = text.find('\0'); nul != std::string_view::npos)
        return refuse("syntax error while parsing value - invalid character NUL (0x00)", nul);
    EventsSax sax(text, events, options);
    TrackingIterator first{text.data(), sax.read_up_to()};
    TrackingIterator last{text.data() + text.size(), sax.read_up_to()};
    bool ok = nlohmann::json::sax_parse(first, last, &sax, nlohmann::detail::input_format_t::json, true);
    // Detaches the handler on success and failure alike, because its pointers lead into `sax` and
    // the caller's text, while the handler itself outlives this call.
    EventsAccess::attach(events, {}, nullptr, false, nullptr);
    if (ok) return {};
    // Reached when a handler returns false without having called fail() with a message.
    if (sax.error_.empty()) return Error("invalid JSON");
    return Error(sax.error_);
}

// Starts at level 0 and adds no line end after the value.
std::string dump(const Value& value, Style style) {
    std::string out;
    write(out, value, style, 0);
    return out;
}

std::string dump(const OrderedValue& value, Style style) {
    std::string out;
    write(out, value, style, 0);
    return out;
}

Result<Value> parse(std::string_view text, ParseOptions options) { return parse_impl<Value>(text, options); }
Result<OrderedValue> parse_ordered(std::string_view text, ParseOptions options) {
    return parse_impl<OrderedValue>(text, options);
}

}  // namespace support::json
