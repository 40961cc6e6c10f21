// `kq-docs serve`: one HTML page of the project's documents and specs,
// rebuilt from disk for every request, on support's HTTP server on loopback.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace kq::docs {

// The page's navigation and section id of a file: the name with every "."
// replaced by "-", lower-cased. When two files of the page would share an
// id, one whose name that id spells plainly ("a-b.md" for "a-b-md") keeps it
// and the others get "-2", "-3", ... after it.
std::string anchor_id(std::string_view file_name);

// The page for the documents in docs/ and the specs in specs/ of `project_dir`.
// Never fails: what cannot be listed or read is left out.
std::string build_index_page(const std::filesystem::path& project_dir = ".");

// The page for every other path.
std::string not_found_page();

// Binds 127.0.0.1 at `port`, prints the start lines and answers requests one
// at a time on this thread until the server stops. The error is
// "Failed to bind to {}: {}".
support::Status serve_docs(std::uint16_t port);

// The `serve` command with its arguments; returns the exit status.
int run_serve(const std::vector<std::string>& args);

}  // namespace kq::docs
