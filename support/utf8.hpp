// UTF-8 validation and lenient decoding. Invalid sequences become U+FFFD,
// one replacement per maximal subpart (the Unicode "best practice" rule).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace support {

bool is_valid_utf8(std::string_view text);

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

}  // namespace support
