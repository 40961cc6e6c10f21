// The marketplace catalog file: every published version of the
// marketplace's plugins in one JSON file, read (never written) by the
// "catalog" command.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "registry.hpp"
#include "support/error.hpp"

namespace kq::registry::catalog {

struct CatalogEntry {
    std::string name;
    std::string version;
    std::string description;
    std::string author;
    std::string wasm_url;
    std::string skill_url;
    std::vector<std::string> tags;
    std::uint64_t downloads = 0;
    std::string published_at;
    registry::MarketplaceMetadata marketplace;
};

using Selection = std::vector<const CatalogEntry*>;

struct Catalog {
    std::string schema_version;
    std::string updated_at;
    std::vector<CatalogEntry> plugins;  // one element per published version, file order

    // A path that does not exist (or whose metadata cannot be read) is an
    // empty catalog; otherwise "reading catalog {}" or "parsing catalog {}".
    static support::Result<Catalog> load(const std::filesystem::path& path);

    // The newest entry of each name (the earlier one among equal versions),
    // filtered by the lower-cased query on name, description or tags; exact
    // names first, then byte order of the names.
    Selection search(const std::optional<std::string>& query) const;

    // Every entry of exactly that name, newest version first (stable).
    Selection version_history(std::string_view name) const;
};

// KQ_REGISTRY_CATALOG when set and valid Unicode (empty included), else
// <HOME or "."> /.kq/registry/catalog.json.
std::filesystem::path bundled_catalog_path();

// The four-column table with descriptions cut to 60 bytes ("…" after at
// most 59 bytes of whole characters); "No plugins found." when empty.
std::string format_table(const Selection& entries);

// A description as its table cell.
std::string shortened_description(std::string_view description);

}  // namespace kq::registry::catalog
