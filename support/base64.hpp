// Standard Base64 (the RFC 4648 alphabet A-Z a-z 0-9 + /, "=" padding) on
// OpenSSL's libcrypto. Decoding is strict: no white space or line breaks, no
// other alphabet, padding only at the very end, and the unused low bits of
// the last character zero, so every text has exactly one decoding.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace support {

struct Base64Options {
    // false: the "=" padding of the last group may be left out (a text of
    // 2 or 3 characters in its last group); padding that is present must
    // still be correct.
    bool padding_required = true;
};

// The padded encoding of the bytes.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// The decoded bytes, or an error naming the first fault: "invalid Base64
// character '<c>' at offset N", "misplaced Base64 padding at offset N",
// "invalid Base64 length N" or "non-zero trailing bits in Base64 text".
Result<std::string> base64_decode(std::string_view text, Base64Options options = {});

}  // namespace support
