// Views of the kernel's plugin registry: the registered plugins with their
// trust and licence presentation, one plugin's details and trust budget, the
// events with their producers and consumers, the budget table and the licence
// figures. The editor shell's presentation of trust tiers and licence
// categories is held here, once.
#pragma once

#include <cstdint>
#include <string_view>

#include "json_answer.hpp"
#include "kernel/manifest/manifest.hpp"
#include "kernel/registry/registry.hpp"

namespace kq::editor {

// How a trust tier is shown and what it may spend.
struct TrustPresentation {
    std::string_view label;      // "Official", ..., "Sideloaded"
    std::string_view badge;      // one character (the sideloaded badge is U+26A0 U+FE0F)
    uint32_t memory_mb = 0;
    uint32_t cpu_ms_per_frame = 0;
    std::string_view events_mode;  // "All" or "DeclaredOnly"
    bool allows_undeclared_events = false;
};

struct LicensePresentation {
    std::string_view category;  // "open-source", "source-available", "proprietary"
    std::string_view label;     // "Open Source", "Source Available", "Proprietary"
    std::string_view badge;
};

const TrustPresentation& trust_presentation(kq::TrustTier tier);
const LicensePresentation& license_presentation(kq::PluginLicense license);

// {"count", "plugins": [summary per entry, registration order]}.
Json build_registry_plugins_response(const kq::PluginRegistry& registry);
// The first entry of that exact name with its dependencies and events, or
// {"error":"plugin not found"}.
Json build_registry_plugin_response(const kq::PluginRegistry& registry, std::string_view name);
// {"allows_undeclared_events", "badge", "budget", "name", "trust_label",
// "trust_tier"}, or {"error":"plugin not found"}.
Json build_registry_plugin_trust_response(const kq::PluginRegistry& registry, std::string_view name);
// {"count", "events": [{"consumers", "name", "producers", "version"}, ...]}.
Json build_registry_events_response(const kq::PluginRegistry& registry);
// One event's object, or {"error":"event not found"}.
Json build_registry_event_response(const kq::PluginRegistry& registry, std::string_view name);
// {"plugins": [{"budget", "name", "trust_tier" (the label)}, ...]}.
Json build_registry_budget_response(const kq::PluginRegistry& registry);
// {"open_source", "proprietary", "source_available", "total"}.
Json build_registry_license_stats_response(const kq::PluginRegistry& registry);

}  // namespace kq::editor
