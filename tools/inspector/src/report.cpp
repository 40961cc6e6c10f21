/*
 * Builds the report of one plugin in two steps: summarize joins a parsed manifest to what the file
 * system says about its WebAssembly file, and the two formatters turn that summary into text or
 * JSON without going back to the disk. Both formatters take the tier's label and badge from one
 * table, so the two forms agree on them. No state is kept between calls; a summary can be
 * formatted in either form, in any order.
 */
#include "tools/inspector/src/report.hpp"

#include "kernel/manifest/report.hpp"
#include <sys/stat.h>

#include <map>

namespace kq::inspector::report {

namespace {

struct TierDisplay {
    std::string_view label;
    std::string_view badge;
};

// Indexed by the tier's number minus one.
constexpr TierDisplay kTierDisplay[] = {
    {"Official", "\xF0\x9F\x94\xB7"},               // U+1F537 large blue diamond
    {"KQ Verified", "\xE2\x9C\x85"},                // U+2705 white heavy check mark
    {"KQ Community", "\xF0\x9F\x9F\xA2"},           // U+1F7E2 large green circle
    {"Steam Workshop", "\xF0\x9F\x9F\xA1"},         // U+1F7E1 large yellow circle
    {"Sideloaded", "\xE2\x9A\xA0\xEF\xB8\x8F"},     // U+26A0 U+FE0F warning sign, emoji form
};

const TierDisplay& display(TrustTier tier) {
    unsigned n = tier_number(tier);
    // The manifest reader only yields 1..5; anything else shows as sideloaded.
    if (n < 1 || n > 5) n = 5;
    // Relies on the clamp above: an n of 0 would wrap to the largest unsigned value here and index
    // far outside the table. Tier 3 reads entry 2, KQ Community.
    return kTierDisplay[n - 1];
}


}  // namespace

std::string_view trust_label(TrustTier tier) { return display(tier).label; }
std::string_view trust_badge(TrustTier tier) { return display(tier).badge; }

PluginSummary summarize(PluginManifest manifest, const std::filesystem::path& plugin_dir) {
    PluginSummary s;
    // Must come before the move below, which may leave manifest.wasm_path empty.
    std::filesystem::path wasm = plugin_dir / manifest.wasm_path;
    struct stat st{};
    // A failed stat of whatever cause counts as a missing file. Links are followed, so a dangling
    // link is missing too.
    if (::stat(wasm.c_str(), &st) == 0) {
        s.wasm_exists = true;
        s.wasm_size = static_cast<uint64_t>(st.st_size);
    }
    s.manifest = std::move(manifest);
    return s;
}

std::string format_text(const PluginSummary& s) {
    const auto& m = s.manifest;
    std::string out;
    out += "Plugin: " + m.name + " v" + m.version + " [" + std::string(trust_label(m.trust_tier)) + " " +
           std::string(trust_badge(m.trust_tier)) + "]\n";
    if (m.description) out += "  Description: " + *m.description + "\n";
    out += "  Contexts: " + join_contexts(m.contexts) + "\n";
    out += "  Latency: " + std::string(to_string(m.latency)) + "\n";
    if (s.wasm_exists)
        out += "  WASM: " + m.wasm_path + " (" + std::to_string(s.wasm_size.value_or(0)) + " bytes)\n";
    else
        out += "  WASM: " + m.wasm_path + " (MISSING)\n";
    out += format_manifest_relations(m);
    return out;
}

support::json::Value format_json(const PluginSummary& s) {
    using support::json::Value;
    const auto& m = s.manifest;
    Value contexts = Value::array();
    for (auto c : m.contexts) contexts.push_back(std::string(to_string(c)));
    Value deps = Value::object();
    for (const auto& [name, req] : m.dependencies) deps[name] = req;
    // Starting from an explicit object makes an empty map come out as {} and not null. An event
    // inv:added of version 1 becomes "inv:added": {"version": 1}.
    auto events = [](const auto& map) {
        Value obj = Value::object();
        for (const auto& [name, decl] : map) obj[name] = Value{{"version", decl.version}};
        return obj;
    };
    Value out = Value::object();
    out["contexts"] = std::move(contexts);
    out["dependencies"] = std::move(deps);
    // An absent description stays in the object as null, so readers find the same keys for each
    // plugin; the text report drops its line instead.
    out["description"] = m.description ? Value(*m.description) : Value(nullptr);
    out["events_consumes"] = events(m.consumes);
    out["events_produces"] = events(m.produces);
    out["latency"] = std::string(to_string(m.latency));
    out["name"] = m.name;
    out["summary"] = Value{{"consumed", m.consumes.size()},
                           {"dependencies", m.dependencies.size()},
                           {"produced", m.produces.size()}};
    out["trust_badge"] = std::string(trust_badge(m.trust_tier));
    out["trust_label"] = std::string(trust_label(m.trust_tier));
    out["trust_tier"] = tier_number(m.trust_tier);
    out["version"] = m.version;
    out["wasm_exists"] = s.wasm_exists;
    out["wasm_path"] = m.wasm_path;
    out["wasm_size"] = s.wasm_size ? Value(*s.wasm_size) : Value(nullptr);
    return out;
}

}  // namespace kq::inspector::report
