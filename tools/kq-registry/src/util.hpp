// Small helpers shared by the registry's modules: path texts and file
// names, and directory defaults.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "support/fs.hpp"

namespace kq::registry {

// The last normal component of a path; nothing when the path ends in ".."
// or has no such component (the root, an empty path).
std::optional<std::filesystem::path> file_name_of(const std::filesystem::path& path);

// The path with its extension replaced by "tmp" (game.wasm -> game.tmp,
// a name without extension gets ".tmp" appended).
std::filesystem::path tmp_path_for(const std::filesystem::path& path);

// Sets the temporary of each file of a change of several files so that no
// name is used twice: the temporary already given, when it is neither a
// target of the change nor taken by an earlier file, else tmp_path_for(target),
// else support::tmp_sibling(target), else "<target>.<n>.tmp" for the first n
// free (a module named "x.tmp", or "plugin.toml.wasm" beside the manifest).
void choose_temporaries(std::vector<support::FileReplacement>& files);

// The current directory, or "." when it cannot be found.
std::filesystem::path current_dir_or_dot();

// Refuses a plugin name or version that cannot serve as one directory name
// (support's plain path-component check: empty, ".", "..", or holding "/",
// "\\", NUL or another control character). `field` names it in the error.
support::Status check_dir_name(std::string_view field, std::string_view value);

// Creates a directory with all missing parents; the error is the system's text.
support::Status create_dirs(const std::filesystem::path& dir);

// What went wrong in a change of several files, naming the file at fault:
// "writing {temporary}" (or "writing {journal}"), "renaming {temporary} to
// {target}" or "flushing directory {dir}", over the system's text.
support::Error replace_error(const std::vector<support::FileReplacement>& files,
                             const support::ReplaceFailure& failure);

}  // namespace kq::registry
