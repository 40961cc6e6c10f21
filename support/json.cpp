#include "support/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

#include "support/utf8.hpp"

namespace support::json {

std::string format_double(double value) {
    if (!std::isfinite(value)) return "null";
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    // Shortest round-trip digits in scientific form: d[.ddd]e[+-]xx
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    bool negative = sci[0] == '-';
    if (negative) sci.erase(0, 1);
    size_t e = sci.find('e');
    std::string mantissa = sci.substr(0, e);
    int exponent = std::stoi(sci.substr(e + 1));
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits.push_back(c);
    // value = 0.d1d2d3... * 10^kk
    int kk = exponent + 1;
    std::string out = negative ? "-" : "";
    int n = static_cast<int>(digits.size());
    if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-kk), '0');
        out += digits;
    } else if (kk > 0 && kk <= 16) {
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
        out += std::to_string(kk - 1);
    }
    return out;
}

void append_string(std::string& out, std::string_view text) {
    std::string fixed;
    if (!is_valid_utf8(text)) {
        fixed = utf8_lossy(text);
        text = fixed;
    }
    out.push_back('"');
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\u%04x", c);
                    out += esc;
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

std::string quote(std::string_view text) {
    std::string out;
    append_string(out, text);
    return out;
}

namespace {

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
        case nlohmann::json::value_t::number_unsigned: out += std::to_string(v.template get<uint64_t>()); break;
        case nlohmann::json::value_t::number_float: out += format_double(v.template get<double>()); break;
        case nlohmann::json::value_t::string: append_string(out, v.template get_ref<const std::string&>()); break;
        case nlohmann::json::value_t::binary: out += "null"; break;
        case nlohmann::json::value_t::array: {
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

// Builds a value through nlohmann's SAX interface so that duplicate keys and
// excessive depth are caught while reading.
template <typename J>
class StrictSax {
public:
    explicit StrictSax(ParseOptions options) : options_(options) {}

    bool null() { return put(J(nullptr)); }
    bool boolean(bool v) { return put(J(v)); }
    bool number_integer(typename J::number_integer_t v) { return put(J(v)); }
    bool number_unsigned(typename J::number_unsigned_t v) { return put(J(v)); }
    bool number_float(typename J::number_float_t v, const std::string&) { return put(J(v)); }
    bool string(std::string& v) { return put(J(std::move(v))); }
    bool binary(typename J::binary_t&) { return fail("binary values are not JSON"); }

    bool start_object(std::size_t) { return open(J::object()); }
    bool key(std::string& k) {
        auto& obj = *stack_.back();
        if (options_.reject_duplicate_keys && obj.contains(k)) return fail("duplicate key \"" + k + "\"");
        pending_key_ = std::move(k);
        return true;
    }
    bool end_object() { stack_.pop_back(); return true; }
    bool start_array(std::size_t) { return open(J::array()); }
    bool end_array() { stack_.pop_back(); return true; }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
        error_position_ = position;
        std::string what = ex.what();
        // nlohmann's texts look like "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing value - ..."
        auto colon = what.find(": ", what.find("parse error"));
        error_ = colon == std::string::npos ? what : what.substr(colon + 2);
        if (options_.report_position) {
            // "... parse error at line L, column C: ..." carries the position.
            auto at = what.find(" at line ");
            auto comma = at == std::string::npos ? at : what.find(", column ", at);
            if (comma != std::string::npos && colon != std::string::npos && comma < colon) {
                error_ += " at line " + what.substr(at + 9, comma - (at + 9)) + " column " +
                          what.substr(comma + 9, colon - (comma + 9));
            }
        }
        return false;
    }

    J result;
    std::string error_;
    std::size_t error_position_ = 0;
    bool own_error_ = false;

private:
    bool fail(std::string message) {
        error_ = std::move(message);
        own_error_ = true;
        return false;
    }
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
    bool open(J&& v) {
        if (stack_.size() >= options_.max_depth) return fail("nesting deeper than " + std::to_string(options_.max_depth) + " levels");
        stack_.push_back(place(std::move(v)));
        return true;
    }

    ParseOptions options_;
    std::vector<J*> stack_;
    std::string pending_key_;
};

template <typename J>
Result<J> parse_impl(std::string_view text, ParseOptions options) {
    if (!options.allow_byte_order_mark && text.substr(0, 3) == "\xEF\xBB\xBF") {
        return Error(options.report_position
                         ? "syntax error while parsing value - byte order mark before the value at line 1 column 1"
                         : "syntax error while parsing value - byte order mark before the value");
    }
    StrictSax<J> sax(options);
    bool ok = J::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
    if (ok) return std::move(sax.result);
    if (sax.own_error_) return Error(sax.error_);
    if (sax.error_.empty()) return Error("invalid JSON");
    return Error(sax.error_);
}

}  // namespace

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
