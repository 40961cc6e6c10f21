/*
 * Picks the conversion from the input's lower-cased extension alone; the file's content and the
 * output's name play no part here.
 */
#include "converter.hpp"

#include "audio.hpp"
#include "formats.hpp"

namespace kq::convert {

support::Status DodedaviraConverter::convert(const ConvertOpts& opts, const std::filesystem::path& input,
                                             const std::filesystem::path& output,
                                             const std::filesystem::path* temporary) {
    const std::string ext = lower_extension(input);
    if (ext == "wav") return convert_audio(opts.quality, input, output);
    if (ext == "png") return DodedaviraImage::convert(opts.width, opts.height, input, output, temporary);
    // Without a usable extension `ext` is empty, so the message ends in a bare dot.
    return support::Error("Unsupported input format: ." + ext);
}

}  // namespace kq::convert
