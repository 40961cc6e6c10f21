/*
 * Removes emoji by decoding the text one UTF-8 sequence at a time and copying what lies outside
 * the emoji ranges, byte for byte.
 */
#include "output.hpp"

namespace kq::assist {

namespace {

bool is_emoji(char32_t cp) {
    return (cp >= 0x1F000 && cp <= 0x1FFFF) || (cp >= 0x2300 && cp <= 0x23FF) || (cp >= 0x2600 && cp <= 0x27BF) ||
           (cp >= 0xFE00 && cp <= 0xFE0F);
}

// Decodes the well-formed UTF-8 sequence at `i`; 0 when there is none.
size_t decode(std::string_view s, size_t i, char32_t& cp) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    // A sequence cut off by the end of the text counts as malformed, which keeps b(i + k) below
    // within bounds.
    if (n == 0 || i + n > s.size()) return 0;
    if (n == 1) {
        cp = c;
        return 1;
    }
    // The mask keeps the lead byte's payload bits: for n = 4, 0x7F >> 4 is 0x07, so 0xF0 0x9F 0x98
    // 0x80 becomes 0x1F600.
    char32_t v = c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        v = (v << 6) | (b(i + k) & 0x3F);
    }
    cp = v;
    return n;
}

}  // namespace

std::string OutputConfig::strip_emoji(std::string_view text) const {
    if (!no_emoji) return std::string(text);
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        char32_t cp = 0;
        size_t n = decode(text, i, cp);
        if (n == 0) {
            out += text[i++];  // a stray byte is not an emoji: kept as it is
            continue;
        }
        if (!is_emoji(cp)) out.append(text, i, n);
        i += n;
    }
    return out;
}

}  // namespace kq::assist
