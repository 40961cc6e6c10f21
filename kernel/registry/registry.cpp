#include "kernel/registry/registry.hpp"

#include <algorithm>

namespace kq {

namespace {

EventInfo& info_for(std::unordered_map<std::string, EventInfo>& events, const std::string& name, uint32_t version) {
    auto it = events.find(name);
    if (it == events.end()) it = events.emplace(name, EventInfo{name, version, {}, {}}).first;
    return it->second;
}

}  // namespace

void PluginRegistry::register_plugin(PluginManifest manifest, uint64_t registration_value) {
    for (const auto& [event, decl] : manifest.produces)
        info_for(events_, event, decl.version).producers.push_back(manifest.name);
    for (const auto& [event, decl] : manifest.consumes)
        info_for(events_, event, decl.version).consumers.push_back(manifest.name);
    plugins_.push_back(PluginEntry{std::move(manifest), registration_value});
}

const PluginEntry* PluginRegistry::get_plugin(std::string_view name) const {
    for (const auto& entry : plugins_)
        if (entry.manifest.name == name) return &entry;
    return nullptr;
}

const EventInfo* PluginRegistry::get_event(std::string_view name) const {
    auto it = events_.find(std::string(name));
    return it == events_.end() ? nullptr : &it->second;
}

std::vector<EventInfo> PluginRegistry::list_events() const {
    std::vector<EventInfo> out;
    out.reserve(events_.size());
    for (const auto& [name, info] : events_) out.push_back(info);
    return out;
}

std::vector<const PluginEntry*> PluginRegistry::entries_for(const std::vector<std::string>& names) const {
    std::vector<const PluginEntry*> out;
    for (const auto& name : names)
        if (const PluginEntry* entry = get_plugin(name)) out.push_back(entry);
    return out;
}

std::vector<const PluginEntry*> PluginRegistry::get_producers(std::string_view event) const {
    const EventInfo* info = get_event(event);
    return info ? entries_for(info->producers) : std::vector<const PluginEntry*>{};
}

std::vector<const PluginEntry*> PluginRegistry::get_consumers(std::string_view event) const {
    const EventInfo* info = get_event(event);
    return info ? entries_for(info->consumers) : std::vector<const PluginEntry*>{};
}

const std::unordered_map<std::string, std::string>* PluginRegistry::get_dependencies(std::string_view name) const {
    const PluginEntry* entry = get_plugin(name);
    return entry ? &entry->manifest.dependencies : nullptr;
}

std::vector<const PluginEntry*> PluginRegistry::list_by_context(PluginContext context) const {
    std::vector<const PluginEntry*> out;
    for (const auto& entry : plugins_) {
        const auto& contexts = entry.manifest.contexts;
        if (std::find(contexts.begin(), contexts.end(), context) != contexts.end()) out.push_back(&entry);
    }
    return out;
}

LicenseStats PluginRegistry::license_stats() const {
    LicenseStats stats;
    for (const auto& entry : plugins_) {
        ++stats.total;
        switch (entry.manifest.license) {
            case PluginLicense::OpenSource: ++stats.open_source; break;
            case PluginLicense::SourceAvailable: ++stats.source_available; break;
            case PluginLicense::Proprietary: ++stats.proprietary; break;
        }
    }
    return stats;
}

std::vector<const PluginEntry*> PluginRegistry::list_plugins_by_license(std::string_view category) const {
    std::vector<const PluginEntry*> out;
    for (const auto& entry : plugins_)
        if (to_string(entry.manifest.license) == category) out.push_back(&entry);
    return out;
}

}  // namespace kq
