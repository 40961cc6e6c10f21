// `kq-docs new <game-name>`: the project's seven design documents under
// docs/ and four data specs under specs/.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.hpp"

namespace kq::docs {

// The eleven (relative path, content) pairs in the order they are written,
// with the game's name in the documents' title lines.
std::vector<std::pair<std::string, std::string>> scaffold_files(std::string_view game_name);

// Creates docs/ and specs/ below `project_dir` and writes the eleven files,
// replacing existing ones. Returns the written paths in order, or the error
// text of the first failure (files written before it stay).
support::Result<std::vector<std::filesystem::path>> scaffold_docs(std::string_view game_name,
                                                                   const std::filesystem::path& project_dir);

// The `new` command over the current directory; returns the exit status.
int run_new(const std::vector<std::string>& args);

}  // namespace kq::docs
