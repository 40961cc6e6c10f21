// Decimal counts from command-line options and similar text.
#pragma once

#include <cstdint>
#include <string_view>

#include "support/error.hpp"

namespace support {

// An unsigned 64-bit decimal count: an optional leading "+", then digits
// only (no blanks, no "-", no other sign). Errors, read left to right:
// "cannot parse integer from empty string", "invalid digit found in string"
// (also for a lone "+"), "number too large to fit in target type" (above
// `max`, which narrower counts such as a u8 or u32 option set).
Result<std::uint64_t> parse_count(std::string_view text, std::uint64_t max = UINT64_MAX);

}  // namespace support
