/*
 * Turns a parsed manifest into indented report text by appending to a single string. Unordered
 * maps are first copied into ordered ones, so the same manifest gives the same text on every run.
 */
#include "kernel/manifest/report.hpp"

#include <map>

namespace kq {
namespace {

// The maps of a manifest have no order; reports list them by name (bytes).
template <typename Map>
std::map<std::string, typename Map::mapped_type> sorted(const Map& m) {
    // `std::map` compares the string keys bytewise, so "Zed" comes before "alpha".
    return {m.begin(), m.end()};
}

void event_lines(std::string& out, const char* title, const std::unordered_map<std::string, EventDecl>& events) {
    // An empty map prints no heading at all; its zero appears only in the summary.
    if (events.empty()) return;
    out += std::string("  ") + title + " (" + std::to_string(events.size()) + "):\n";
    for (const auto& [name, decl] : sorted(events)) out += "    - " + name + " (v" + std::to_string(decl.version) + ")\n";
}

}  // namespace

std::string join_contexts(const std::vector<PluginContext>& contexts) {
    std::string out;
    for (size_t i = 0; i < contexts.size(); ++i) {
        if (i) out += ", ";
        out += to_string(contexts[i]);
    }
    return out;
}

std::string format_manifest_relations(const PluginManifest& m) {
    std::string out;
    if (!m.dependencies.empty()) {
        out += "  Dependencies (" + std::to_string(m.dependencies.size()) + "):\n";
        for (const auto& [name, req] : sorted(m.dependencies)) out += "    - " + name + " " + req + "\n";
    }
    event_lines(out, "Events produced", m.produces);
    event_lines(out, "Events consumed", m.consumes);
    // Written unconditionally, so a manifest without relations still yields "0 produced, 0
    // consumed, 0 dependencies".
    out += "  Summary: " + std::to_string(m.produces.size()) + " produced, " + std::to_string(m.consumes.size()) +
           " consumed, " + std::to_string(m.dependencies.size()) + " dependencies\n";
    return out;
}

}  // namespace kq
