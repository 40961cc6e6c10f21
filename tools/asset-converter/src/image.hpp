// PNG decoding, exact-size Lanczos3 resizing and encoding by the output
// file's extension.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/error.hpp"

namespace kq::convert {

struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const Size&) const = default;
};

// The size an image of `source` size is brought to for the given options: a
// given side is used exactly, a computed side keeps the aspect ratio (rounded
// half away from zero, at least 1), and with both given the image fits inside
// the box.
Size target_size(Size source, std::optional<std::uint32_t> width, std::optional<std::uint32_t> height);

// Resizes interleaved samples (`channels` per pixel) with a separable
// Lanczos3 filter widened by the reduction factor when shrinking. An axis
// whose size stays the same is copied, not filtered. The result has exactly
// the target size.
std::vector<std::uint8_t> lanczos3_resize(const std::uint8_t* pixels, Size from, unsigned channels, Size to);
std::vector<std::uint16_t> lanczos3_resize(const std::uint16_t* pixels, Size from, unsigned channels, Size to);

struct DodedaviraImage {
    // Decodes the PNG `input` completely (any damage fails it: the chunks'
    // CRCs and structure, the compressed data and its Adler-32 checksum),
    // resizes it when asked, and encodes it by the extension of `output`. The
    // result replaces `output` only once whole, on disk and with the input
    // found undamaged: through `temporary` when given (created anew, never
    // over anything already there), otherwise through a temporary of its own;
    // a failure removes the temporary and leaves `output` as it was.
    // The work is done by the image module, loaded on the first call; a
    // module that cannot be loaded fails the conversion, naming it.
    static support::Status convert(std::optional<std::uint32_t> width, std::optional<std::uint32_t> height,
                                   const std::filesystem::path& input, const std::filesystem::path& output,
                                   const std::filesystem::path* temporary = nullptr);
};

// The image code itself behind `DodedaviraImage::convert`
// (libvips, the resampler, the PNG encoder). It lives in the image module;
// the program reaches it only through the module's table, the tests link it
// directly.
support::Status convert_image(std::optional<std::uint32_t> width, std::optional<std::uint32_t> height,
                              const std::filesystem::path& input, const std::filesystem::path& output,
                              const std::filesystem::path* temporary);

}  // namespace kq::convert
