// The quick reading of plain JSON text (see json.hpp): the same values as the
// strict reader, built directly, for text that holds nothing unusual. Every
// doubt - anything the strict reader refuses, and a few rare forms it takes
// (a byte-order mark, integers beyond 64 bits, numbers that round to zero or
// beyond the largest double, nesting deeper than 512) - gives nothing, and
// the caller reads the text with `parse`, which then gives the value or the
// exact error.
#include "support/json.hpp"

#include "support/utf8.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace support::json {

namespace {

// The quick reader descends by recursion; deeper nesting, when the options
// allow it, is left to the strict reader, which keeps its own stack.
constexpr size_t kQuickDepth = 512;

class QuickReader {
public:
    QuickReader(std::string_view text, const ParseOptions& options)
        : p_(text.data()), end_(text.data() + text.size()), options_(options) {}

    bool document(Value& out) {
        skip_space();
        if (!value(out, 0)) return false;
        skip_space();
        return p_ == end_;
    }

private:
    bool at(char c) const { return p_ != end_ && *p_ == c; }

    void skip_space() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    // `depth`: the containers around the value.
    bool value(Value& out, size_t depth) {
        if (p_ == end_) return false;
        switch (*p_) {
            case '{': return object(out, depth);
            case '[': return array(out, depth);
            case '"': {
                ++p_;
                std::string text;
                if (!string(text)) return false;
                out = std::move(text);
                return true;
            }
            case 't': return literal("true", out, Value(true));
            case 'f': return literal("false", out, Value(false));
            case 'n': return literal("null", out, Value(nullptr));
            default: return number(out);
        }
    }

    bool literal(std::string_view word, Value& out, Value v) {
        if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
        p_ += word.size();
        out = std::move(v);
        return true;
    }

    bool object(Value& out, size_t depth) {
        if (depth >= options_.max_depth || depth >= kQuickDepth) return false;
        ++p_;
        out = Value::object();
        auto& members = out.get_ref<Value::object_t&>();
        skip_space();
        if (at('}')) {
            ++p_;
            return true;
        }
        for (;;) {
            if (!at('"')) return false;
            ++p_;
            std::string key;
            if (!string(key)) return false;
            skip_space();
            if (!at(':')) return false;
            ++p_;
            skip_space();
            auto [slot, added] = members.try_emplace(std::move(key));
            if (!added) {
                if (options_.reject_duplicate_keys) return false;
                slot->second = Value();  // a later value replaces the earlier one
            }
            if (!value(slot->second, depth + 1)) return false;
            skip_space();
            if (at(',')) {
                ++p_;
                skip_space();
                continue;
            }
            if (!at('}')) return false;
            ++p_;
            return true;
        }
    }

    bool array(Value& out, size_t depth) {
        if (depth >= options_.max_depth || depth >= kQuickDepth) return false;
        ++p_;
        out = Value::array();
        auto& items = out.get_ref<Value::array_t&>();
        skip_space();
        if (at(']')) {
            ++p_;
            return true;
        }
        for (;;) {
            if (!value(items.emplace_back(), depth + 1)) return false;
            skip_space();
            if (at(',')) {
                ++p_;
                skip_space();
                continue;
            }
            if (!at(']')) return false;
            ++p_;
            return true;
        }
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    bool number(Value& out) {
        const char* start = p_;
        const bool negative = at('-');
        if (negative) ++p_;
        if (at('0')) {
            ++p_;
        } else if (p_ != end_ && *p_ >= '1' && *p_ <= '9') {
            while (p_ != end_ && digit(*p_)) ++p_;
        } else {
            return false;
        }
        bool whole = true;
        if (at('.')) {
            whole = false;
            ++p_;
            if (p_ == end_ || !digit(*p_)) return false;
            while (p_ != end_ && digit(*p_)) ++p_;
        }
        if (at('e') || at('E')) {
            whole = false;
            ++p_;
            if (at('+') || at('-')) ++p_;
            if (p_ == end_ || !digit(*p_)) return false;
            while (p_ != end_ && digit(*p_)) ++p_;
        }
        if (whole) {
            // Negative whole numbers are signed, the others unsigned; one
            // that does not fit 64 bits is read as a double by `parse`.
            std::uint64_t v = 0;
            for (const char* d = start + (negative ? 1 : 0); d != p_; ++d) {
                auto n = static_cast<std::uint64_t>(*d - '0');
                if (v > (UINT64_MAX - n) / 10) return false;
                v = v * 10 + n;
            }
            if (!negative) {
                out = v;
                return true;
            }
            if (v > std::uint64_t{1} << 63) return false;
            out = static_cast<std::int64_t>(std::uint64_t{0} - v);
            return true;
        }
        // Correctly rounded, as the strict reader's; values that round to
        // zero or overflow are out of range here and left to `parse`.
        double v = 0;
        auto [ptr, ec] = std::from_chars(start, p_, v);
        if (ec != std::errc() || ptr != p_ || !std::isfinite(v)) return false;
        out = v;
        return true;
    }

    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Four hex digits after "\u".
    bool code_unit(std::uint32_t& unit) {
        if (end_ - p_ < 4) return false;
        unit = 0;
        for (int i = 0; i < 4; ++i) {
            int h = hex(p_[i]);
            if (h < 0) return false;
            unit = unit * 16 + static_cast<std::uint32_t>(h);
        }
        p_ += 4;
        return true;
    }

    // The length of the well-formed UTF-8 sequence at p_ (lead byte 0x80 or
    // above), or 0, by the byte ranges the strict reader enforces.
    size_t utf8_sequence() const {
        auto byte = [&](size_t i) -> unsigned char { return static_cast<unsigned char>(p_[i]); };
        const Utf8Lead lead = utf8_lead(byte(0));
        const size_t length = lead.follow + 1;
        if (lead.follow == 0 || static_cast<size_t>(end_ - p_) < length) return 0;
        if (byte(1) < lead.low || byte(1) > lead.high) return 0;
        for (size_t i = 2; i < length; ++i)
            if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
        return length;
    }

    // The rest of a string after its opening quotation mark.
    bool string(std::string& out) {
        const char* run = p_;
        for (;;) {
            if (p_ == end_) return false;
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                out.append(run, p_);
                ++p_;
                return true;
            }
            if (c < 0x20) return false;
            if (c < 0x80 && c != '\\') {
                ++p_;
                continue;
            }
            if (c >= 0x80) {
                size_t n = utf8_sequence();
                if (n == 0) return false;
                p_ += n;
                continue;
            }
            out.append(run, p_);
            ++p_;
            if (p_ == end_) return false;
            const char e = *p_++;
            switch (e) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    std::uint32_t cp = 0;
                    if (!code_unit(cp)) return false;
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate alone
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        std::uint32_t low = 0;
                        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
                        p_ += 2;
                        if (!code_unit(low) || low < 0xDC00 || low > 0xDFFF) return false;
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    utf8_append(out, cp);  // never a surrogate here
                    break;
                }
                default: return false;
            }
            run = p_;
        }
    }

    const char* p_;
    const char* end_;
    const ParseOptions& options_;
};

}  // namespace

std::optional<Value> parse_quick(std::string_view text, ParseOptions options) {
    Value out;
    QuickReader reader(text, options);
    if (!reader.document(out)) return std::nullopt;
    return out;
}

}  // namespace support::json
