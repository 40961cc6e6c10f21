// Small file and text helpers shared by the assistant's commands.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kq::assist {

// A whole file read as UTF-8 text (bounded, links followed), or none.
std::optional<std::string> read_text_file(const std::filesystem::path& path);

// Whether the path is a directory, links followed; false when it cannot be examined.
bool is_directory_path(const std::filesystem::path& path);

// The part of the file name after its last dot, unless that dot is the
// name's first character (".md" has none, ".notes.md" has "md").
std::optional<std::string> file_extension(const std::filesystem::path& path);

// Lines split at '\n', a '\r' ending a line dropped, no empty last line after a final '\n'.
std::vector<std::string_view> split_lines(std::string_view text);

// The largest cut at or below `limit` that does not split a UTF-8 sequence.
size_t utf8_cut(std::string_view text, size_t limit);

}  // namespace kq::assist
