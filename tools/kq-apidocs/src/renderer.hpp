// The whole reference as one self-contained HTML page, index.html.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "events.hpp"
#include "scanner.hpp"
#include "support/error.hpp"

namespace kq::apidocs {

// & < > " as entities; the apostrophe and everything else unchanged.
std::string escape_html(std::string_view text);

// Every "/" and blank replaced by "-", then lower-cased (full Unicode).
std::string slug_from_name(std::string_view name);

// The page text.
std::string render_html(const std::vector<GuideModule>& modules, const EventMap& events);

// Writes index.html in `out`. Error: "Failed to write {}: {}".
support::Status write_html(const std::filesystem::path& out, const std::vector<GuideModule>& modules,
                           const EventMap& events);

}  // namespace kq::apidocs
