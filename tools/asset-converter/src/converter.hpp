// One conversion, chosen by the input file's extension.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "image.hpp"
#include "support/error.hpp"

namespace kq::convert {

struct ConvertOpts {
    std::filesystem::path input;
    std::optional<std::filesystem::path> output;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::uint8_t quality = 5;
};

struct DodedaviraConverter {
    // WAV goes to ffmpeg, PNG through the image path; anything else fails
    // with "Unsupported input format: .<ext>". Writes only `output` (an
    // image by way of a temporary: `temporary` when given, which the in-place
    // rewrite names).
    static support::Status convert(const ConvertOpts& opts, const std::filesystem::path& input,
                                   const std::filesystem::path& output,
                                   const std::filesystem::path* temporary = nullptr);
};

}  // namespace kq::convert
