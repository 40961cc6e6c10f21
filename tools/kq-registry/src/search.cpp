#include "search.hpp"

#include <algorithm>

#include "support/json.hpp"
#include "support/unicode.hpp"
#include "support/utf8.hpp"

namespace kq::registry::search {

Selection search_plugins(const registry::RegistryStore& store,
                         const std::optional<std::string>& query) {
    Selection out;
    const std::string needle = query ? support::to_lower(*query) : std::string();
    for (const auto& e : store.index.plugins) {
        if (!query || support::to_lower(e.name).find(needle) != std::string::npos ||
            support::to_lower(e.description).find(needle) != std::string::npos)
            out.push_back(&e);
    }
    return out;
}

namespace {

// Left-aligned in `width` characters: the widths are byte lengths, the
// padding counts characters, so every cell of a column comes out equally wide.
void append_cell(std::string& out, const std::string& text, size_t width) {
    out += text;
    size_t chars = support::utf8_length(text);
    if (chars < width) out.append(width - chars, ' ');
}

void append_row(std::string& out, const std::string* cells, const size_t* widths) {
    for (int i = 0; i < 4; ++i) {
        if (i) out += "  ";
        append_cell(out, cells[i], widths[i]);
    }
    out += '\n';
}

}  // namespace

std::string format_table(const Selection& selection) {
    if (selection.empty()) return "No plugins found.";
    size_t widths[4] = {4, 7, 11, 6};
    for (const auto* e : selection) {
        widths[0] = std::max(widths[0], e->name.size());
        widths[1] = std::max(widths[1], e->version.size());
        widths[2] = std::max(widths[2], e->description.size());
        widths[3] = std::max(widths[3], e->author.size());
    }
    std::string out;
    const std::string heading[4] = {"NAME", "VERSION", "DESCRIPTION", "AUTHOR"};
    append_row(out, heading, widths);
    const std::string rule[4] = {std::string(widths[0], '-'), std::string(widths[1], '-'),
                                 std::string(widths[2], '-'), std::string(widths[3], '-')};
    append_row(out, rule, widths);
    for (const auto* e : selection) {
        const std::string cells[4] = {e->name, e->version, e->description, e->author};
        append_row(out, cells, widths);
    }
    return out;
}

std::string format_json(const Selection& selection) {
    std::string out = "[\n";
    bool first = true;
    for (const auto* e : selection) {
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
        l.resize(14, ' ');
        out += l + *value;
    }
    return out;
}

}  // namespace kq::registry::search
