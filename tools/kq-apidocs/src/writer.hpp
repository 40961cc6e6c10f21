// The Markdown reference: one page per source module and per event
// namespace, and an index page, in the output directory.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "events.hpp"
#include "scanner.hpp"
#include "support/error.hpp"

namespace kq::apidocs {

// A module name split at its first "/" (a name without one is in "kernel").
struct ModuleParts {
    std::string_view group;
    std::string_view rest;
};
ModuleParts module_parts(std::string_view name);

// The page stem of a module: the path with every "/" replaced by "_".
std::string module_stem(std::string_view rest);

// The page stem of an event namespace: every character other than ASCII
// letters, digits, "_" and "-" replaced by "_", so the page stays in events/.
std::string namespace_stem(std::string_view namespace_);

// Writes one page whole ("Failed to write {}: {}" on failure); a regular file
// already there is replaced by a new one.
support::Status write_page(const std::filesystem::path& path, std::string_view text);

// The Markdown block of one item.
std::string render_markdown_item(const GuideEntry& entry);

// Writes the module pages, the namespace pages and index.md, in that order.
// Errors: "Failed to create {}/{}: {}" and "Failed to write {}: {}".
support::Status write_all(const std::filesystem::path& out, const std::vector<GuideModule>& modules,
                          const EventMap& events);

}  // namespace kq::apidocs
