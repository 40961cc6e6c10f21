/*
 * Builds the event catalogue answers and splits query strings for the routes that take parameters.
 * The two catalogue builders share event_array and differ only in the added namespace; neither
 * filters, so a namespace view needs events_in_namespace to run first. The filter copies its
 * entries, and its result does not depend on the catalogue's lifetime.
 */
#include "routes/misc.hpp"

namespace kq::editor {

// The result is a view into `name` and must not outlive it. "ui:open:now" gives "ui"; ":open"
// gives the empty text, just like a name without a colon, so filtering by an empty namespace
// gathers both sorts.
std::string_view event_namespace(std::string_view name) {
    auto colon = name.find(':');
    return colon == std::string_view::npos ? std::string_view() : name.substr(0, colon);
}

namespace {

Json event_object(const EventCatalogueEntry& entry) {
    Json out = Json::object();
    out["kind_id"] = entry.kind_id;
    out["name"] = entry.name;
    if (entry.version) out["version"] = *entry.version;
    return out;
}

Json event_array(std::span<const EventCatalogueEntry> entries) {
    Json events = Json::array();
    for (const auto& entry : entries) events.push_back(event_object(entry));
    return events;
}

}  // namespace

Json build_events_response(std::span<const EventCatalogueEntry> entries) {
    Json out = Json::object();
    out["count"] = entries.size();
    out["events"] = event_array(entries);
    return out;
}

Json build_events_namespace_response(std::string_view ns, std::span<const EventCatalogueEntry> entries) {
    Json out = Json::object();
    out["count"] = entries.size();
    out["events"] = event_array(entries);
    out["namespace"] = std::string(ns);
    return out;
}

std::vector<EventCatalogueEntry> events_in_namespace(std::span<const EventCatalogueEntry> entries,
                                                     std::string_view ns) {
    std::vector<EventCatalogueEntry> out;
    for (const auto& entry : entries)
        if (event_namespace(entry.name) == ns)
            out.push_back(entry);
    return out;
}

std::map<std::string, std::string> parse_query_params(std::string_view query) {
    std::map<std::string, std::string> out;
    size_t start = 0;
    // The bound includes size() because a trailing '&' leaves start exactly there, where substr
    // still gives a valid empty piece. After the last piece start becomes size() + 1, which ends
    // the loop.
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        std::string_view piece = query.substr(start, end - start);
        if (!piece.empty()) {
            // Only the first '=' splits: "a=b=c" stores "b=c" under "a", and "=x" stores "x" under
            // the empty key.
            auto eq = piece.find('=');
            if (eq == std::string_view::npos)
                out[std::string(piece)] = std::string();
            else
                out[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
        }
        start = end + 1;
    }
    return out;
}

}  // namespace kq::editor
