// UTF-8 validation and lenient decoding. Invalid sequences become U+FFFD,
// one replacement per maximal subpart (the Unicode "best practice" rule).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace support {

bool is_valid_utf8(std::string_view text);

// What a lead byte asks of the bytes after it, by the byte ranges of RFC 3629
// (no overlong forms, no surrogates, nothing past U+10FFFF): how many
// continuation bytes follow (0 for ASCII and for bytes that never lead) and
// the range of the first of them (the others are 0x80 to 0xBF).
struct Utf8Lead {
    unsigned follow = 0;
    unsigned char low = 0x80, high = 0xBF;
};
inline Utf8Lead utf8_lead(unsigned char b) {
    Utf8Lead lead;
    if (b >= 0xC2 && b <= 0xDF) {
        lead.follow = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        lead.follow = 2;
        if (b == 0xE0) lead.low = 0xA0;
        if (b == 0xED) lead.high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        lead.follow = 3;
        if (b == 0xF0) lead.low = 0x90;
        if (b == 0xF4) lead.high = 0x8F;
    }
    return lead;
}

// Byte offset of the first invalid sequence, or text.size() when valid.
size_t utf8_valid_prefix(std::string_view text);

// The text with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

// Decodes leniently into code points (invalid sequences give U+FFFD).
std::vector<char32_t> utf8_decode(std::string_view text);

// Appends one code point as UTF-8 (surrogates and values above U+10FFFF become U+FFFD).
void utf8_append(std::string& out, char32_t cp);

// Number of code points when decoded leniently.
size_t utf8_length(std::string_view text);

// A control character at byte `i` of the text: C0 (U+0000 to U+001F), DEL,
// or C1 (U+0080 to U+009F, two bytes in UTF-8). Gives its length in bytes
// and puts its code point in `code`; 0 when there is none at `i`.
inline size_t control_at(std::string_view text, size_t i, unsigned& code) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
        code = c;
        return 1;
    }
    if (c == 0xC2 && i + 1 < text.size()) {
        const auto next = static_cast<unsigned char>(text[i + 1]);
        if (next >= 0x80 && next <= 0x9F) {
            code = next;
            return 2;
        }
    }
    return 0;
}

// Checks text that arrives in pieces of any size as UTF-8, without keeping
// it: a character may be split between pieces.
class Utf8StreamCheck {
public:
    // Checks the next piece; false once anything fed so far was invalid.
    bool feed(std::string_view piece);
    // Whether everything fed was valid and no character was left unfinished.
    bool valid_at_end() const { return valid_ && held_ == 0; }

private:
    bool valid_ = true;
    char held_bytes_[4] = {};  // the start of a character the next piece completes
    size_t held_ = 0;
};

}  // namespace support
