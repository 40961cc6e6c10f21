// The image module: kq-convert's image code (libvips and the hundred or so
// libraries it pulls in, the resampler, the PNG encoder) built as a loadable
// module of its own, so that a program converting audio never loads them.
// The program opens it on the first image, from one fixed place beside its
// own executable (KQ_CONVERT_IMAGE_MODULE, relative to the directory of the
// executable), and calls it through the table below.
//
// Both sides come from one build: the table passes C++ values (paths,
// optionals, error values) as they are. The module's own copy of the support
// code stays private to it (only the entry below is exported); nothing in the
// image path touches state that must be one per process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "support/error.hpp"

namespace kq::convert {

struct ImageModule {
    std::uint32_t version;  // kImageModuleVersion of the build that made the module
    std::uint32_t size;     // sizeof(ImageModule) there
    support::Status (*convert)(std::optional<std::uint32_t> width, std::optional<std::uint32_t> height,
                               const std::filesystem::path& input, const std::filesystem::path& output,
                               const std::filesystem::path* temporary);
};

// Raised whenever the table or the values it passes change shape.
inline constexpr std::uint32_t kImageModuleVersion = 2;

// The module's one exported symbol: a function returning its table.
inline constexpr const char kImageModuleEntry[] = "kq_convert_image_module";
using ImageModuleEntry = const ImageModule* (*)();

}  // namespace kq::convert
