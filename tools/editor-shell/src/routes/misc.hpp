// The event catalogue views and the query-string reader.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json_answer.hpp"

namespace kq::editor {

// One event kind of a running game's event bus.
struct EventCatalogueEntry {
    uint32_t kind_id = 0;
    std::string name;                // namespace ':' verb
    std::optional<uint32_t> version;  // the version of the kind's schema, when it has one
};

// The text before the first ':' (the empty text when there is none).
std::string_view event_namespace(std::string_view name);

// {"count": n, "events": [{"kind_id", "name", "version"?}, ...]} in input order.
Json build_events_response(std::span<const EventCatalogueEntry> entries);

// {"count", "events", "namespace"} over entries already filtered to the namespace.
Json build_events_namespace_response(std::string_view ns, std::span<const EventCatalogueEntry> entries);

// The entries whose namespace equals `ns` byte for byte, in catalogue order.
std::vector<EventCatalogueEntry> events_in_namespace(std::span<const EventCatalogueEntry> entries,
                                                     std::string_view ns);

// Splits at '&' (empty pieces skipped), each piece at its first '=' (no '='
// gives the empty value); no decoding; a later duplicate replaces an earlier.
std::map<std::string, std::string> parse_query_params(std::string_view query);

}  // namespace kq::editor
