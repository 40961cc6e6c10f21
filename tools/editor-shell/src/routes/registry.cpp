/*
 * Turns the kernel's plugin registry into the JSON values the editor shell answers with. Each
 * builder reads the registry it is given and changes nothing in it; the only data kept here are
 * two constant tables, one for trust tiers and one for licence categories. A builder takes the
 * manifest of an entry, looks up its table row through trust_presentation or license_presentation,
 * and lets the small helpers above them shape the shared parts. A lookup by name that finds
 * nothing gives an error object in place of the answer, so a caller has to tell the two apart by
 * content.
 */
#include "routes/registry.hpp"

#include <array>

namespace kq::editor {

namespace {

// Indexed by tier number - 1.
constexpr std::array<TrustPresentation, 5> kTrust = {{
    {"Official", "\U0001F537", 256, 10, "All", true},
    {"KQ Verified", "\u2705", 128, 5, "All", true},
    {"KQ Community", "\U0001F7E2", 64, 2, "DeclaredOnly", false},
    {"Steam Workshop", "\U0001F7E1", 64, 2, "DeclaredOnly", false},
    {"Sideloaded", "\u26A0\uFE0F", 32, 1, "DeclaredOnly", false},
}};

// Indexed by licence category.
constexpr std::array<LicensePresentation, 3> kLicense = {{
    {"open-source", "Open Source", "\U0001F4D6"},
    {"source-available", "Source Available", "\U0001F4CB"},
    {"proprietary", "Proprietary", "\U0001F512"},
}};

// Copies the view into an owned string, so the JSON value does not depend on the storage the view
// points into.
Json text(std::string_view value) { return Json(std::string(value)); }

// Keeps the manifest's order; a manifest without contexts gives an empty array, not a missing key.
Json contexts_json(const kq::PluginManifest& manifest) {
    Json out = Json::array();
    for (auto context : manifest.contexts) out.push_back(text(kq::to_string(context)));
    return out;
}

// Shared by the trust answer and the budget table, so both show the same figures. Tier 1, for
// instance, gives cpu_ms_per_frame 10, events_mode "All" and memory_mb 256.
Json budget_json(const TrustPresentation& trust) {
    Json out = Json::object();
    out["cpu_ms_per_frame"] = trust.cpu_ms_per_frame;
    out["events_mode"] = text(trust.events_mode);
    out["memory_mb"] = trust.memory_mb;
    return out;
}

// The fields that the plugin summary and the details share.
Json plugin_common(const kq::PluginManifest& manifest) {
    const auto& license = license_presentation(manifest.license);
    Json out = Json::object();
    out["contexts"] = contexts_json(manifest);
    // The key is left out when the manifest has no description, so readers must not expect a null
    // here.
    if (manifest.description) out["description"] = *manifest.description;
    out["latency"] = text(kq::to_string(manifest.latency));
    out["license_badge"] = text(license.badge);
    out["license_boosted"] = manifest.license_boosted;
    out["license_category"] = text(license.category);
    out["license_label"] = text(license.label);
    out["name"] = manifest.name;
    out["version"] = manifest.version;
    out["wasm_path"] = manifest.wasm_path;
    return out;
}

// One shape for an event, used both in the list and for a single lookup.
Json event_json(const kq::EventInfo& event) {
    Json out = Json::object();
    out["consumers"] = event.consumers;
    out["name"] = event.name;
    out["producers"] = event.producers;
    out["version"] = event.version;
    return out;
}

}  // namespace

const TrustPresentation& trust_presentation(kq::TrustTier tier) {
    // Tier 2 gives index 1, the "KQ Verified" row. A tier number of 0 would wrap round to the
    // largest size_t, fail the bound check below and so also end at the last row.
    size_t index = static_cast<size_t>(kq::tier_number(tier)) - 1;
    // The manifest reader only makes tiers 1..5; anything else shows as sideloaded.
    return index < kTrust.size() ? kTrust[index] : kTrust.back();
}

// The enumerator's value is the table index, so the order of kLicense has to follow the order of
// the enumerators. A value of 3 or more shows as "Proprietary", the last row.
const LicensePresentation& license_presentation(kq::PluginLicense license) {
    size_t index = static_cast<size_t>(license);
    return index < kLicense.size() ? kLicense[index] : kLicense.back();
}

Json build_registry_plugins_response(const kq::PluginRegistry& registry) {
    Json plugins = Json::array();
    for (const auto& entry : registry.plugins()) {
        const auto& trust = trust_presentation(entry.manifest.trust_tier);
        Json summary = plugin_common(entry.manifest);
        // The summary is the common part plus these three trust keys; the details answer has
        // dependencies and events in their place.
        summary["trust_badge"] = text(trust.badge);
        summary["trust_label"] = text(trust.label);
        summary["trust_tier"] = kq::tier_number(entry.manifest.trust_tier);
        plugins.push_back(std::move(summary));
    }
    Json out = Json::object();
    // The count is taken before the array is moved into the answer on the next line; after the
    // move its size would no longer be the number of plugins.
    out["count"] = plugins.size();
    out["plugins"] = std::move(plugins);
    return out;
}

Json build_registry_plugin_response(const kq::PluginRegistry& registry, std::string_view name) {
    const kq::PluginEntry* entry = registry.get_plugin(name);
    if (!entry) return error_object("plugin not found");
    const auto& manifest = entry->manifest;
    Json out = plugin_common(manifest);
    Json dependencies = Json::object();
    for (const auto& [dependency, requirement] : manifest.dependencies) dependencies[dependency] = requirement;
    out["dependencies"] = std::move(dependencies);
    Json consumes = Json::array();
    // Only the event names are listed; what the manifest declares about each one is not shown.
    for (const auto& [event, decl] : manifest.consumes) consumes.push_back(event);
    Json produces = Json::array();
    for (const auto& [event, decl] : manifest.produces) produces.push_back(event);
    out["events_consumes"] = std::move(consumes);
    out["events_produces"] = std::move(produces);
    return out;
}

Json build_registry_plugin_trust_response(const kq::PluginRegistry& registry, std::string_view name) {
    const kq::PluginEntry* entry = registry.get_plugin(name);
    if (!entry) return error_object("plugin not found");
    const auto& trust = trust_presentation(entry->manifest.trust_tier);
    Json out = Json::object();
    out["allows_undeclared_events"] = trust.allows_undeclared_events;
    out["badge"] = text(trust.badge);
    out["budget"] = budget_json(trust);
    out["name"] = entry->manifest.name;
    out["trust_label"] = text(trust.label);
    // The tier's number here, with the label under its own key; the budget table puts the label
    // under "trust_tier".
    out["trust_tier"] = kq::tier_number(entry->manifest.trust_tier);
    return out;
}

Json build_registry_events_response(const kq::PluginRegistry& registry) {
    Json events = Json::array();
    for (const auto& event : registry.list_events()) events.push_back(event_json(event));
    Json out = Json::object();
    out["count"] = events.size();
    out["events"] = std::move(events);
    return out;
}

// A known event is answered as the bare object, without the "count" and "events" wrapper of the
// list.
Json build_registry_event_response(const kq::PluginRegistry& registry, std::string_view name) {
    const kq::EventInfo* event = registry.get_event(name);
    if (!event) return error_object("event not found");
    return event_json(*event);
}

Json build_registry_budget_response(const kq::PluginRegistry& registry) {
    Json plugins = Json::array();
    for (const auto& entry : registry.plugins()) {
        const auto& trust = trust_presentation(entry.manifest.trust_tier);
        Json row = Json::object();
        row["budget"] = budget_json(trust);
        row["name"] = entry.manifest.name;
        // The label, such as "Official", not the number that the plugin list gives under the same
        // key.
        row["trust_tier"] = text(trust.label);
        plugins.push_back(std::move(row));
    }
    Json out = Json::object();
    out["plugins"] = std::move(plugins);
    return out;
}

// The figures come ready from the registry; the keys use underscores, unlike the hyphenated
// category names in kLicense.
Json build_registry_license_stats_response(const kq::PluginRegistry& registry) {
    kq::LicenseStats stats = registry.license_stats();
    Json out = Json::object();
    out["open_source"] = stats.open_source;
    out["proprietary"] = stats.proprietary;
    out["source_available"] = stats.source_available;
    out["total"] = stats.total;
    return out;
}

}  // namespace kq::editor
