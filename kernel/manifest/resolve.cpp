// From the raw records to the `PluginManifest`: defaults, the context and
// latency checks, trust tiers and licence categories, the events and editor
// tables, and the WebAssembly path. Also `load_manifest`.
#include <array>
#include <cstdio>
#include <string>

#include "kernel/manifest/manifest.hpp"
#include "kernel/manifest/raw.hpp"
#include "support/fs.hpp"
#include "support/unicode.hpp"
#include "support/utf8.hpp"

namespace kq {

using support::Error;
using support::Result;

std::string_view to_string(PluginContext context) {
    return context == PluginContext::Editor ? "editor" : "game";
}

std::string_view to_string(PluginLatency latency) {
    switch (latency) {
        case PluginLatency::Realtime: return "realtime";
        case PluginLatency::Async: return "async";
        case PluginLatency::Init: return "init";
        case PluginLatency::Background: return "background";
    }
    // Reached only by a value outside the enumeration. With no `default` case in the switch,
    // compilers can warn when a new enumerator is left out.
    return "realtime";
}

std::string_view to_string(TrustTier tier) {
    switch (tier) {
        case TrustTier::Official: return "official";
        case TrustTier::KestrowanVerified: return "kestrowan-verified";
        case TrustTier::KestrowanCommunity: return "kestrowan-community";
        case TrustTier::SteamWorkshop: return "steam-workshop";
        case TrustTier::Sideloaded: return "sideloaded";
    }
    return "sideloaded";
}

std::string_view to_string(PluginLicense license) {
    switch (license) {
        case PluginLicense::OpenSource: return "open-source";
        case PluginLicense::SourceAvailable: return "source-available";
        case PluginLicense::Proprietary: return "proprietary";
    }
    return "proprietary";
}

std::string_view to_string(SettingKind kind) {
    switch (kind) {
        case SettingKind::String: return "string";
        case SettingKind::Bool: return "bool";
        case SettingKind::Int: return "int";
    }
    return "string";
}

// Compares against `to_string`, so reading and printing share one spelling for each tier. A new
// tier must also be added to this list, or its text will be reported as unrecognised.
std::optional<TrustTier> trust_tier_from_text(std::string_view text) {
    for (TrustTier tier : {TrustTier::Official, TrustTier::KestrowanVerified, TrustTier::KestrowanCommunity,
                           TrustTier::SteamWorkshop, TrustTier::Sideloaded})
        if (text == to_string(tier)) return tier;
    return std::nullopt;
}

// Licence expressions are not taken apart: "MIT OR Apache-2.0" matches no entry and comes out
// proprietary, as do "mit" and "LGPL-3.0-only". Since `resolve_tier` uses the result, adding an
// identifier to the open-source list also raises the tier of plugins that carry it.
PluginLicense license_from_spdx(std::string_view identifier) {
    static constexpr std::array<std::string_view, 20> kOpenSource = {
        "MIT",          "Apache-2.0",   "GPL-2.0",  "GPL-2.0-only", "GPL-2.0-or-later", "GPL-3.0",   "GPL-3.0-only",
        "GPL-3.0-or-later", "LGPL-2.0", "LGPL-2.1", "LGPL-3.0",     "BSD-2-Clause",     "BSD-3-Clause", "ISC",
        "MPL-2.0",      "AGPL-3.0",     "CC0-1.0",  "Unlicense",    "Zlib",             "0BSD"};
    static constexpr std::array<std::string_view, 4> kSourceAvailable = {"BSL-1.1", "SSPL-1.0", "Commons-Clause",
                                                                         "BUSL-1.1"};
    for (auto id : kOpenSource)
        if (identifier == id) return PluginLicense::OpenSource;
    for (auto id : kSourceAvailable)
        if (identifier == id) return PluginLicense::SourceAvailable;
    return PluginLicense::Proprietary;
}

namespace {

// One whole line on standard error, in a single write.
void warn(const std::string& line) {
    std::string out = line + "\n";
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
}

// What `resolve_tier` settles in one go, because the effective tier depends on the licence.
struct TierResult {
    TrustTier tier;
    PluginLicense license;
    bool boosted;
};

TierResult resolve_tier(const std::optional<std::string>& tier_text, const std::optional<std::string>& license_text) {
    TrustTier declared = TrustTier::Sideloaded;
    // Stays true when no tier is given and when the text is unrecognised, since both count as
    // sideloaded.
    bool promotable = true;
    if (tier_text) {
        if (auto tier = trust_tier_from_text(*tier_text)) {
            declared = *tier;
            // Any other explicit tier is kept as declared, whatever the licence.
            promotable = *tier == TrustTier::Sideloaded;
        } else {
            warn("[deror-eravozi] warning: unrecognized trust_tier '" + *tier_text + "', defaulting to Sideloaded");
        }
    }
    PluginLicense license = license_text ? license_from_spdx(*license_text) : PluginLicense::Proprietary;
    // The open-source rule: "MIT" with no tier goes from Sideloaded (5) to KestrowanCommunity (3).
    // "MIT" with "steam-workshop" stays at 4, because that tier is not promotable.
    TrustTier effective = promotable && license == PluginLicense::OpenSource ? TrustTier::KestrowanCommunity : declared;
    // A promotable tier is sideloaded, so the two tiers differ exactly when the rule raised one.
    return {effective, license, effective != declared};
}

// Assigning through `[]` lets a later declaration replace an earlier one: "saved" listed with
// version 1 and then 3 leaves a single entry with version 3. Descriptions are dropped, as
// `EventDecl` has no place for them.
void insert_all(std::unordered_map<std::string, EventDecl>& out, const std::optional<manifest::RawEventsProduces>& raw) {
    if (!raw) return;
    if (raw->is_list) {
        for (const auto& decl : raw->list) out[decl.name] = EventDecl{decl.version.value_or(1)};
    } else {
        for (const auto& [name, version] : raw->table) out[name] = EventDecl{version};
    }
}

// An absent field and the two tolerated kinds leave both maps empty.
void fold_events(const std::optional<manifest::RawEventsField>& field, PluginManifest& m) {
    if (!field || field->kind != manifest::RawEventsField::Kind::Events) return;
    const auto& events = field->events;
    insert_all(m.produces, events.produces);
    // `subscribes` wins over `consumes` whenever it is present, even empty.
    insert_all(m.consumes, events.subscribes ? events.subscribes : events.consumes);
}

// Matching is exact and untrimmed, so "End" and " end" both warn and fall back to the end
// position.
NavPosition parse_nav_position(const std::optional<std::string>& text) {
    if (!text) return NavPosition::end();
    std::string_view t = *text;
    // 6 is the length of "after:", so "after:assets" gives the id "assets". A bare "after:" is
    // accepted with an empty id and no warning. The 7 below is the length of "before:".
    if (t.starts_with("after:")) return NavPosition::after(std::string(t.substr(6)));
    if (t.starts_with("before:")) return NavPosition::before(std::string(t.substr(7)));
    if (t == "end") return NavPosition::end();
    warn("[ford-prefect] warning: unrecognized nav_position '" + *text + "', defaulting to End");
    return NavPosition::end();
}

// No hooks and default hooks are different results: an empty `[editor]` table is accepted and
// gives an engaged value with the navigation position at the end.
std::optional<EditorHooks> convert_editor(const std::optional<manifest::RawEditorField>& field) {
    if (!field || field->kind != manifest::RawEditorField::Kind::Editor) return std::nullopt;
    const auto& raw = field->editor;
    EditorHooks hooks;
    hooks.nav_icon = raw.nav_icon;
    hooks.nav_label = raw.nav_label;
    hooks.nav_position = parse_nav_position(raw.nav_position);
    hooks.panel_url = raw.panel_url;
    if (raw.toolbar_actions.is_array)
        for (const auto& a : raw.toolbar_actions.items) hooks.toolbar_actions.push_back({a.name, a.label, a.icon});
    if (raw.settings.is_array) {
        for (const auto& s : raw.settings.items) {
            // Text other than "bool" or "int" becomes a string setting without a warning, so
            // "Bool" does as well.
            SettingKind kind = s.kind == "bool" ? SettingKind::Bool : s.kind == "int" ? SettingKind::Int : SettingKind::String;
            hooks.settings.push_back({s.key, s.label, kind, s.default_value});
        }
    }
    if (raw.status_widgets.is_array)
        for (const auto& w : raw.status_widgets.items) hooks.status_widgets.push_back({w.id, w.label});
    return hooks;
}

// "my-plugin" gives "my_plugin.wasm". Only dashes are replaced, and an empty name gives ".wasm".
std::string default_wasm_path(const std::string& name) {
    std::string out = name;
    for (char& c : out)
        if (c == '-') c = '_';
    return out + ".wasm";
}

}  // namespace

// The order matters: every check that can fail comes before the tier and editor steps, which may
// print warnings. A rejected manifest therefore returns its error without any warning lines.
Result<PluginManifest> parse_manifest(std::string_view text) {
    auto read = manifest::read_raw_manifest(text);
    if (!read) return std::move(read).error().context("failed to parse plugin.toml");
    manifest::RawManifest raw = std::move(*read);
    manifest::RawPlugin& plugin = raw.plugin;

    PluginManifest m;
    m.name = plugin.name;
    m.version = plugin.version.value_or("0.0.1");
    m.author = plugin.author.value_or("Anonymous");
    m.description = plugin.description;

    std::vector<std::string> context_texts;
    // The two keys are not merged. `contexts` wins whenever it is present, even if empty, and a
    // `context` beside it is ignored without having its text checked.
    if (plugin.contexts) context_texts = *plugin.contexts;
    else if (plugin.context) context_texts = {*plugin.context};
    else context_texts = {"game"};
    for (const auto& text_item : context_texts) {
        if (text_item == "editor") m.contexts.push_back(PluginContext::Editor);
        else if (text_item == "game") m.contexts.push_back(PluginContext::Game);
        else return Error("invalid context '" + text_item + "' (expected 'editor' or 'game')");
    }
    // Only `contexts = []` gets here, since the other two branches supply one entry each. This
    // check upholds the promise that `contexts` is never empty.
    if (m.contexts.empty()) return Error("contexts must contain at least one entry");

    const std::string latency = plugin.latency.value_or("realtime");
    if (latency == "realtime") m.latency = PluginLatency::Realtime;
    else if (latency == "async") m.latency = PluginLatency::Async;
    else if (latency == "init") m.latency = PluginLatency::Init;
    else if (latency == "background") m.latency = PluginLatency::Background;
    else
        return Error("invalid latency '" + latency + "' (expected 'realtime', 'async', 'init', or 'background')");

    TierResult tier = resolve_tier(plugin.trust_tier, plugin.license);
    m.trust_tier = tier.tier;
    m.license = tier.license;
    m.license_boosted = tier.boosted;

    if (raw.dependencies)
        for (auto& [name, requirement] : *raw.dependencies) m.dependencies[name] = requirement;

    std::string default_path = default_wasm_path(m.name);
    fold_events(raw.events, m);
    m.editor = convert_editor(raw.editor);

    // Trimming is only for the test: a blank path counts as absent and gets the default, but any
    // other path is stored as written, surrounding spaces included.
    if (raw.wasm && raw.wasm->path && !support::trim(*raw.wasm->path).empty()) m.wasm_path = *raw.wasm->path;
    else m.wasm_path = std::move(default_path);
    return m;
}

// Read and encoding errors name the path, while errors from `parse_manifest` are passed on without
// it, so a caller handling several plugins has to add the directory itself.
Result<PluginManifest> load_manifest(const std::filesystem::path& dir) {
    const std::filesystem::path path = dir / "plugin.toml";
    // A manifest is a few kilobytes: a huge or endless file is refused, not pulled into memory.
    auto text = support::read_file(path, kMaxManifestBytes);
    if (!text) return std::move(text).error().context("failed to read " + path.string());
    // Checked before parsing so that bad bytes are reported as a read failure of this file and not
    // as a TOML error.
    if (!support::is_valid_utf8(*text))
        return Error("invalid data: file is not valid UTF-8").context("failed to read " + path.string());
    return parse_manifest(*text);
}

}  // namespace kq
