// The in-memory directory of the plugins a host has loaded: each registered
// plugin's manifest, and for every event any of them declares, which plugins
// produce it and which consume it. A plain value: no I/O, no locks, no
// failures.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kernel/manifest/manifest.hpp"

namespace kq {

struct PluginEntry {
    PluginManifest manifest;
    uint64_t registration_value = 0;  // the caller's; stored, never read
};

struct EventInfo {
    std::string name;
    uint32_t version = 0;                // from the first declaration of the name
    std::vector<std::string> producers;  // plugin names, one per registration, in order
    std::vector<std::string> consumers;
    bool operator==(const EventInfo&) const = default;
};

struct LicenseStats {
    uint64_t open_source = 0;
    uint64_t source_available = 0;
    uint64_t proprietary = 0;
    uint64_t total = 0;
    bool operator==(const LicenseStats&) const = default;
};

// Queries return views of the registry's own records (pointers; null for
// none). Entries stay where they are when more plugins are registered, so a
// view stays valid for the registry's lifetime.
class PluginRegistry {
public:
    PluginRegistry() = default;

    // Adds one plugin: its produced events, then its consumed events, then
    // the entry. Names need not be unique.
    void register_plugin(PluginManifest manifest, uint64_t registration_value);

    // The first entry, in registration order, with this exact name.
    const PluginEntry* get_plugin(std::string_view name) const;
    const EventInfo* get_event(std::string_view name) const;
    // Every event, in no defined order.
    std::vector<EventInfo> list_events() const;
    // For each listed producer (consumer) name, the first entry of that name.
    std::vector<const PluginEntry*> get_producers(std::string_view event) const;
    std::vector<const PluginEntry*> get_consumers(std::string_view event) const;
    // The dependency table of the first entry with this name.
    const std::unordered_map<std::string, std::string>* get_dependencies(std::string_view name) const;
    // Entries whose contexts contain `context`, each once, in registration order.
    std::vector<const PluginEntry*> list_by_context(PluginContext context) const;
    LicenseStats license_stats() const;
    // Entries whose licence category has exactly this text ("open-source",
    // "source-available", "proprietary"); any other text gives none.
    std::vector<const PluginEntry*> list_plugins_by_license(std::string_view category) const;

    const std::deque<PluginEntry>& plugins() const { return plugins_; }

private:
    std::vector<const PluginEntry*> entries_for(const std::vector<std::string>& names) const;

    std::deque<PluginEntry> plugins_;
    std::unordered_map<std::string, EventInfo> events_;
};

}  // namespace kq
