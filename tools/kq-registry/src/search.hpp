// Local search and listing over the registry index.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "registry.hpp"

namespace kq::registry::search {

using Selection = std::vector<const registry::IndexEntry*>;

// Every entry (no query), or those whose lower-cased name or description
// holds the lower-cased query; index order.
Selection search_plugins(const registry::RegistryStore& store, const std::optional<std::string>& query);

// NAME / VERSION / DESCRIPTION / AUTHOR table; "No plugins found." when empty.
std::string format_table(const Selection& selection);
// One object per line inside "[" and "]"; no final line feed.
std::string format_json(const Selection& selection);
// Twelve labelled lines; no final line feed.
std::string format_info(const registry::IndexEntry& entry);

}  // namespace kq::registry::search
