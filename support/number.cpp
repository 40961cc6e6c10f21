#include "support/number.hpp"

namespace support {

Result<std::uint64_t> parse_count(std::string_view text, std::uint64_t max) {
    if (text.empty()) return Error("cannot parse integer from empty string");
    std::string_view digits = text;
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return Error("invalid digit found in string");
    std::uint64_t value = 0;
    // Left to right, as the digits come: a bad digit or an overflow is
    // reported where it is met first.
    for (char c : digits) {
        if (c < '0' || c > '9') return Error("invalid digit found in string");
        auto d = static_cast<std::uint64_t>(c - '0');
        if (value > max / 10) return Error("number too large to fit in target type");
        value *= 10;
        if (d > max - value) return Error("number too large to fit in target type");
        value += d;
    }
    return value;
}

}  // namespace support
