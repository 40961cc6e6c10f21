/*
 * Loads the marketplace catalog from JSON and answers queries on it. Catalog::load checks and
 * reads the file, then hands the text to the JSON reader, which learns the keys and members from
 * the RecordSpec specialisations. search and version_history return pointers into the catalog's
 * plugins vector, so the Catalog must outlive a Selection and the vector must not change
 * meanwhile. format_table turns a Selection into the printed table.
 */
#include "catalog.hpp"

#include <algorithm>
#include <cstdlib>
#include <sys/stat.h>
#include <unordered_map>

#include "json_records.hpp"
#include "marketplace_json.hpp"
#include "table.hpp"
#include "support/fs.hpp"
#include "support/unicode.hpp"
#include "support/utf8.hpp"

namespace kq::registry::json_records {

// Both specialisations have to be declared before Catalog::load, whose call to json_records::read
// makes use of them. A member added to CatalogEntry is not read from the file until it has a line
// here.
template <>
struct RecordSpec<catalog::CatalogEntry> {
    static constexpr std::string_view name = "CatalogEntry";
    static const std::vector<Field<catalog::CatalogEntry>>& fields() {
        using E = catalog::CatalogEntry;
        // Built on the first call and kept for the rest of the program, so the returned reference
        // stays valid.
        static const std::vector<Field<E>> f = {
            field<&E::name>("name", Required),
            field<&E::version>("version", Required),
            field<&E::description>("description", Required),
            field<&E::author>("author", Required),
            field<&E::wasm_url>("wasm_url", Required),
            field<&E::skill_url>("skill_url", Required),
            field<&E::tags>("tags", Optional),
            field<&E::downloads>("downloads", Optional),
            field<&E::published_at>("published_at", Required),
            field<&E::marketplace>("marketplace", Optional),
        };
        return f;
    }
};

template <>
struct RecordSpec<catalog::Catalog> {
    static constexpr std::string_view name = "Catalog";
    static const std::vector<Field<catalog::Catalog>>& fields() {
        using C = catalog::Catalog;
        static const std::vector<Field<C>> f = {
            field<&C::schema_version>("schema_version", Optional),
            field<&C::updated_at>("updated_at", Optional),
            field<&C::plugins>("plugins", Optional),
        };
        return f;
    }
};

}  // namespace kq::registry::json_records

namespace kq::registry::catalog {

using registry::version_cmp;
using support::Error;
using support::Result;

namespace {

// Catalogs list every version of every plugin: room for far more than any
// hand-written file, short of what would exhaust memory.
constexpr std::uint64_t kCatalogReadLimit = std::uint64_t{256} << 20;

// An empty needle is found in any string, so an empty query matches every plugin.
bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

}  // namespace

// A value that is not valid UTF-8 is passed over in favour of the default path. An empty value is
// returned as an empty path, which Catalog::load turns into an empty catalog.
std::filesystem::path bundled_catalog_path() {
    if (const char* value = std::getenv("KQ_REGISTRY_CATALOG"); value != nullptr && support::is_valid_utf8(value))
        return value;
    return registry::default_registry_root() / "catalog.json";
}

Result<Catalog> Catalog::load(const std::filesystem::path& path) {
    struct stat st{};
    // This test comes before the read so that a missing file gives an empty catalog and no error.
    // A file that exists but cannot be opened gets past it and ends as a "reading catalog" error.
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return Catalog{};
    const std::string shown = support::display_path(path);
    auto text = support::read_file(path, kCatalogReadLimit);
    if (!text) return std::move(text).error().context("reading catalog " + shown);
    if (!support::is_valid_utf8(*text))
        return Error("stream did not contain valid UTF-8").context("reading catalog " + shown);
    auto catalog = json_records::read<Catalog>(*text);
    if (!catalog) return std::move(catalog).error().context("parsing catalog " + shown);
    return std::move(*catalog);
}

// Older versions are dropped before the query is applied. If "chess" appears only in the
// description of version 1.0 and the newest is 2.0, searching for "chess" does not find the
// plugin.
Selection Catalog::search(const std::optional<std::string>& query) const {
    // The newest entry of each name, in one pass.
    std::unordered_map<std::string_view, size_t> slot_of;
    // The map's keys are views of the names inside plugins, so they cost no copies and hold as
    // long as that vector is untouched.
    slot_of.reserve(plugins.size());
    Selection newest;
    for (const auto& entry : plugins) {
        // newest.size() is taken before the push, so it is the index a new name is about to get. A
        // newer version replaces the pointer in that slot, which keeps the stored indexes right.
        auto [it, added] = slot_of.try_emplace(entry.name, newest.size());
        if (added) newest.push_back(&entry);
        else if (version_cmp(entry.version, newest[it->second]->version) > 0) newest[it->second] = &entry;
    }
    const auto by_name = [](const CatalogEntry* a, const CatalogEntry* b) { return a->name < b->name; };
    if (!query) {
        std::sort(newest.begin(), newest.end(), by_name);
        return newest;
    }
    const std::string needle = support::to_lower(*query);
    std::vector<std::pair<bool, const CatalogEntry*>> matches;  // (exact name, entry)
    for (const CatalogEntry* entry : newest) {
        const std::string name = support::to_lower(entry->name);
        bool hit = contains(name, needle) || contains(support::to_lower(entry->description), needle);
        for (size_t i = 0; !hit && i < entry->tags.size(); ++i) hit = contains(support::to_lower(entry->tags[i]), needle);
        // Exactness is judged on lower-cased text: for the query "CHESS", both "Chess" and "chess"
        // count as exact and are then ordered by their original bytes.
        if (hit) matches.emplace_back(name == needle, entry);
    }
    std::sort(matches.begin(), matches.end(), [&](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first;
        return by_name(a.second, b.second);
    });
    Selection out;
    out.reserve(matches.size());
    for (const auto& m : matches) out.push_back(m.second);
    return out;
}

// The name is compared as written, case included, unlike in search.
Selection Catalog::version_history(std::string_view name) const {
    Selection out;
    for (const auto& entry : plugins)
        if (entry.name == name) out.push_back(&entry);
    std::stable_sort(out.begin(), out.end(), [](const CatalogEntry* a, const CatalogEntry* b) {
        return version_cmp(a->version, b->version) > 0;
    });
    return out;
}

// Up to 60 bytes pass unchanged. Beyond that the cut starts at 59 and moves back over UTF-8
// continuation bytes: with a three-byte character at bytes 58 to 60, byte 59 is a continuation, so
// the cut falls at 58. The ellipsis is three bytes long, so a shortened text can take 62 bytes.
std::string shortened_description(std::string_view description) {
    if (description.size() <= 60) return std::string(description);
    size_t cut = 59;
    // Never inside a character: back to the start of the one the cut would split.
    while (cut > 0 && (static_cast<unsigned char>(description[cut]) & 0xC0) == 0x80) --cut;
    return std::string(description.substr(0, cut)) + "\xE2\x80\xA6";
}

std::string format_table(const Selection& entries) {
    // The shortened texts are kept in their own vector until the table is formatted, so a row that
    // merely refers to its cell text stays valid.
    std::vector<std::string> descriptions;
    descriptions.reserve(entries.size());
    for (const auto* e : entries) descriptions.push_back(shortened_description(e->description));
    std::vector<table::Row> rows;
    rows.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i)
        rows.push_back({entries[i]->name, entries[i]->version, descriptions[i], entries[i]->author});
    return table::format(rows, 60);
}

}  // namespace kq::registry::catalog
