/*
 * One table feeds both the printed list and the output-extension lookup, while the converter's
 * dispatch compares extensions on its own and must be kept in step.
 */
#include "formats.hpp"

#include "support/unicode.hpp"
#include "support/utf8.hpp"

namespace kq::convert {

namespace {

struct Conversion {
    const char* input;
    const char* output;
    const char* description;
};

// Inputs are lower case without a dot, since they are compared with what lower_extension returns.
constexpr Conversion kConversions[] = {
    {"wav", "ogg", "WAV audio to OGG Vorbis"},
    {"png", "png", "PNG optimization (resize, strip metadata)"},
};

}  // namespace

std::string format_table() {
    std::string out = "Supported conversions:\n";
    for (const auto& c : kConversions) {
        out += "  .";
        out += c.input;
        out += " -> .";
        out += c.output;
        out += "  ";
        out += c.description;
        out += '\n';
    }
    return out;
}

std::string lower_extension(const std::filesystem::path& path) {
    // "A.WAV" gives ".WAV" and ends as "wav"; a file named just ".wav" has no extension.
    std::string ext = path.extension().string();
    if (ext.empty()) return {};
    ext.erase(0, 1);  // the dot
    if (!support::is_valid_utf8(ext)) return {};
    return support::to_lower(ext);
}

std::optional<std::string> detect_output_ext(const std::filesystem::path& path) {
    std::string ext = lower_extension(path);
    for (const auto& c : kConversions)
        if (ext == c.input) return std::string(c.output);
    return std::nullopt;
}

}  // namespace kq::convert
