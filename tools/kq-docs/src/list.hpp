// `kq-docs list`: the project's documents and specs with their sizes, and
// the expected ones that are missing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace kq::docs {

// "{} B" below 1024, else KB or (from 1024 × 1024 on) MB with one decimal.
std::string size_text(std::uint64_t bytes);

// One unsorted line per file of `dir` with the extension: the name padded to
// 24 characters, a blank and the size text; or "Failed to read {}: {}".
support::Result<std::vector<std::string>> list_files_in(const std::filesystem::path& dir, std::string_view extension);

// The listing, or the error text of list_files_in.
support::Result<std::string> list_docs(const std::filesystem::path& project_dir);

// The `list` command over the current directory; returns the exit status.
int run_list();

}  // namespace kq::docs
