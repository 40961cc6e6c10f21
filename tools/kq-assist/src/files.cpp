/*
 * Reads files as checked UTF-8 text and cuts text into lines or to a byte limit, reporting failure
 * through empty results instead of exceptions.
 */
#include "files.hpp"

#include "support/fs.hpp"
#include "support/utf8.hpp"

namespace kq::assist {

namespace fs = std::filesystem;

std::optional<std::string> read_text_file(const fs::path& path) {
    auto text = support::read_file(path);
    // Invalid UTF-8 and a failed read give the same empty result, so callers cannot tell them
    // apart.
    if (!text || !support::is_valid_utf8(*text)) return std::nullopt;
    return std::move(*text);
}

bool is_directory_path(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

std::optional<std::string> file_extension(const fs::path& path) {
    const std::string name = path.filename().string();
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

// The views point into `text`, which must outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return lines;
}

// For "aé" (three bytes) and limit 2, byte 2 is a continuation byte, so the cut moves back to 1.
size_t utf8_cut(std::string_view text, size_t limit) {
    if (limit >= text.size()) return text.size();
    size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return cut;
}

}  // namespace kq::assist
