/*
 * Picks entries from the registry index and renders them as a table, JSON or a labelled record.
 * search_plugins returns pointers into store.index.plugins, and format_table and format_json read
 * through them, so the store must outlive the selection and its index must not change in between.
 * format_info takes one entry directly.
 */
#include "search.hpp"

#include <algorithm>

#include "table.hpp"

#include "support/json.hpp"
#include "support/unicode.hpp"
#include "support/utf8.hpp"

namespace kq::registry::search {

Selection search_plugins(const registry::RegistryStore& store,
                         const std::optional<std::string>& query) {
    Selection out;
    // Lowered once for the whole loop. An empty query lists everything, since find of an empty
    // string succeeds at position 0.
    const std::string needle = query ? support::to_lower(*query) : std::string();
    for (const auto& e : store.index.plugins) {
        if (!query || support::to_lower(e.name).find(needle) != std::string::npos ||
            support::to_lower(e.description).find(needle) != std::string::npos)
            out.push_back(&e);
    }
    return out;
}

std::string format_table(const Selection& selection) {
    std::vector<table::Row> rows;
    rows.reserve(selection.size());
    for (const auto* e : selection) rows.push_back({e->name, e->version, e->description, e->author});
    return table::format(rows);
}

std::string format_json(const Selection& selection) {
    std::string out = "[\n";
    bool first = true;
    for (const auto* e : selection) {
        // The comma goes before each object but the first, so none trails the last. An empty
        // selection gives "[", an empty line and "]".
        if (!first) out += ",\n";
        first = false;
        out += "  {\"name\": ";
        support::json::append_string(out, e->name);
        out += ", \"version\": ";
        support::json::append_string(out, e->version);
        out += ", \"description\": ";
        support::json::append_string(out, e->description);
        out += ", \"author\": ";
        support::json::append_string(out, e->author);
        out += "}";
    }
    out += "\n]";
    return out;
}

std::string format_info(const registry::IndexEntry& e) {
    std::string contexts;
    for (size_t i = 0; i < e.contexts.size(); ++i) {
        if (i) contexts += ", ";
        contexts += e.contexts[i];
    }
    const std::pair<const char*, const std::string*> lines[] = {
        {"Name:", &e.name},           {"Version:", &e.version},
        {"Description:", &e.description}, {"Author:", &e.author},
        {"License:", &e.license},     {"Contexts:", &contexts},
        {"Latency:", &e.latency},     {"Trust tier:", &e.trust_tier},
        {"Published:", &e.published_at}, {"SHA-256:", &e.sha256},
        {"WASM path:", &e.wasm_path}, {"Manifest:", &e.manifest_path},
    };
    std::string out;
    bool first = true;
    for (const auto& [label, value] : lines) {
        if (!first) out += '\n';
        first = false;
        std::string l = label;
        // Pads labels to 14 columns: "Name:" gets nine spaces, "Description:" two. A label longer
        // than that would lose its end.
        l.resize(14, ' ');
        out += l + *value;
    }
    return out;
}

}  // namespace kq::registry::search
