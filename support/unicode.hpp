// Unicode helpers on ICU: white-space trimming by the White_Space property,
// character classes, and full (multi-character, context-aware) case mapping
// independent of the user's locale.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace support {

bool is_white_space(char32_t cp);    // White_Space property
bool is_alphabetic(char32_t cp);     // Alphabetic property
bool is_numeric(char32_t cp);        // general categories Nd, Nl, No
bool is_alphanumeric(char32_t cp);   // alphabetic or numeric
bool is_control(char32_t cp);        // general category Cc

// Trims White_Space characters; invalid UTF-8 is left as it is.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// Splits on runs of White_Space, dropping empty pieces.
std::vector<std::string_view> split_white_space(std::string_view text);

// Full case mapping in the root locale (invalid UTF-8 becomes U+FFFD).
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);
// Appends to_lower(text) to `out`.
void append_lower(std::string& out, std::string_view text);

// ASCII-only case mapping (other bytes unchanged).
std::string ascii_lower(std::string_view text);
// Equal when ASCII letters are compared without regard to case (header names,
// URI schemes); every other byte must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b);
std::string ascii_upper(std::string_view text);

}  // namespace support
