// Small cryptographic helpers on OpenSSL's libcrypto: SHA-256 digests,
// lower-case hexadecimal text and bytes from the operating system's secure
// random source.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace support {

using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 of the whole byte sequence.
Sha256Digest sha256(std::span<const std::uint8_t> data);
Sha256Digest sha256(std::string_view data);

// Lower-case hexadecimal, two digits per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);
std::string to_hex(std::string_view bytes);

// Reads hexadecimal text with upper- or lower-case digits. The length is
// checked first ("Odd number of digits"); then the digits are examined in
// pairs from the start and the first bad one is reported as
// "Invalid character 'g' at position 3" (its byte offset; the character in
// single quotes, control characters escaped as \n, \t, \u{1b} and the like).
Result<std::vector<std::uint8_t>> from_hex(std::string_view text);

// Fills `out` from the secure random source; fails only when the source does.
Status random_bytes(std::span<std::uint8_t> out);

}  // namespace support
