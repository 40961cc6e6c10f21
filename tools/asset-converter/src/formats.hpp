// The conversions kq-convert offers, and the output extension each input
// extension leads to.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kq::convert {

// "Supported conversions:" followed by one line per conversion.
std::string format_table();

// "ogg" for a .wav input, "png" for a .png input (the extension compared
// without regard to ASCII case); nothing for any other extension, or one that
// is not valid UTF-8.
std::optional<std::string> detect_output_ext(const std::filesystem::path& path);

// The extension of a path as lower-cased text; empty when it has none or it
// is not valid UTF-8.
std::string lower_extension(const std::filesystem::path& path);

}  // namespace kq::convert
