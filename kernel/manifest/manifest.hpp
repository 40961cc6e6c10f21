// The plugin manifest: the record the kernel builds from a plugin's
// `plugin.toml`, the trust tiers and licence categories it carries, the events
// it declares and the editor hooks it asks for, and the reader that builds it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/error.hpp"

namespace kq {

// Where a plugin runs: "editor" or "game".
enum class PluginContext : uint8_t { Editor = 0, Game = 1 };

// How a plugin is scheduled: "realtime", "async", "init" or "background".
enum class PluginLatency : uint8_t { Realtime = 0, Async = 1, Init = 2, Background = 3 };

// Where a plugin comes from and how far it is trusted. The numbers are part of
// the vocabulary (the editor shell reports them); there is no 0.
enum class TrustTier : uint8_t {
    Official = 1,            // "official"
    KestrowanVerified = 2,   // "kestrowan-verified"
    KestrowanCommunity = 3,  // "kestrowan-community"
    SteamWorkshop = 4,       // "steam-workshop"
    Sideloaded = 5,          // "sideloaded"
};

// The category of a plugin's SPDX licence identifier.
enum class PluginLicense : uint8_t {
    OpenSource = 0,       // "open-source"
    SourceAvailable = 1,  // "source-available"
    Proprietary = 2,      // "proprietary"
};

// "editor" / "game".
std::string_view to_string(PluginContext context);
// "realtime" / "async" / "init" / "background".
std::string_view to_string(PluginLatency latency);
// The manifest text of a tier: "official", ..., "sideloaded".
std::string_view to_string(TrustTier tier);
// "open-source" / "source-available" / "proprietary".
std::string_view to_string(PluginLicense license);

// The tier numbers 1..5 as a byte (what the editor shell reports).
inline uint8_t tier_number(TrustTier tier) { return static_cast<uint8_t>(tier); }

// The tier written exactly as `text` (case-sensitive, untrimmed); none for any
// other text.
std::optional<TrustTier> trust_tier_from_text(std::string_view text);

// The category of one SPDX identifier, matched as a whole, case-sensitive
// text: the listed open-source and source-available identifiers, anything else
// (and the empty text) proprietary.
PluginLicense license_from_spdx(std::string_view identifier);

// One declared event: the version the plugin speaks.
struct EventDecl {
    uint32_t version = 1;
    bool operator==(const EventDecl&) const = default;
};

// The editor navigation position: after or before an entry, or at the end.
struct NavPosition {
    enum class Kind : uint8_t { After, Before, End };
    Kind kind = Kind::End;
    std::string id;  // the entry named after "after:" / "before:"; empty for End

    static NavPosition after(std::string id) { return {Kind::After, std::move(id)}; }
    static NavPosition before(std::string id) { return {Kind::Before, std::move(id)}; }
    static NavPosition end() { return {Kind::End, {}}; }
    bool operator==(const NavPosition&) const = default;
};

struct EditorToolbarAction {
    std::string name;  // the action's identifier
    std::string label;
    std::optional<std::string> icon;
    bool operator==(const EditorToolbarAction&) const = default;
};

enum class SettingKind : uint8_t { String, Bool, Int };
// "string" / "bool" / "int".
std::string_view to_string(SettingKind kind);

struct EditorSetting {
    std::string key;
    std::string label;
    SettingKind kind = SettingKind::String;
    std::string default_value;  // the manifest's `default`, as text; not checked against `kind`
    bool operator==(const EditorSetting&) const = default;
};

struct EditorStatusWidget {
    std::string id;
    std::string label;
    bool operator==(const EditorStatusWidget&) const = default;
};

// What a plugin asks of the browser editor (the manifest's `editor` table).
struct EditorHooks {
    std::optional<std::string> nav_icon;
    std::optional<std::string> nav_label;
    NavPosition nav_position;
    std::optional<std::string> panel_url;  // as written; checked by the editor shell before use
    std::vector<EditorToolbarAction> toolbar_actions;  // manifest order, repeats kept
    std::vector<EditorSetting> settings;
    std::vector<EditorStatusWidget> status_widgets;
    bool operator==(const EditorHooks&) const = default;
};

// The parsed `plugin.toml`.
struct PluginManifest {
    std::string name;                        // as written (may be empty)
    std::string version = "0.0.1";           // as written; "0.0.1" when absent
    std::string author = "Anonymous";        // as written; "Anonymous" when absent
    std::optional<std::string> description;  // as written
    std::vector<PluginContext> contexts;     // never empty; order and repeats kept
    // The plugin's WebAssembly file, relative to the plugin directory unless
    // absolute (callers join it to the directory).
    std::string wasm_path;
    std::unordered_map<std::string, std::string> dependencies;  // name -> requirement
    std::unordered_map<std::string, EventDecl> produces;
    std::unordered_map<std::string, EventDecl> consumes;
    std::optional<EditorHooks> editor;
    PluginLatency latency = PluginLatency::Realtime;
    TrustTier trust_tier = TrustTier::Sideloaded;  // effective tier, after the open-source rule
    PluginLicense license = PluginLicense::Proprietary;
    bool license_boosted = false;  // true exactly when the open-source rule raised the tier

    bool operator==(const PluginManifest&) const = default;
};

// The largest `plugin.toml` that `load_manifest` reads (64 MiB).
inline constexpr uint64_t kMaxManifestBytes = 64ull << 20;

// Reads `<dir>/plugin.toml` afresh and parses it. Errors: "failed to read
// <path>" over the I/O error (or the invalid-UTF-8 or too-large error), or
// whatever `parse_manifest` returns.
support::Result<PluginManifest> load_manifest(const std::filesystem::path& dir);

// Builds a manifest from `plugin.toml` text. Errors: "failed to parse
// plugin.toml" over the TOML reader's message, or one of the context and
// latency messages (no cause). Unrecognised trust tiers and navigation
// positions are not errors: a warning line goes to standard error.
support::Result<PluginManifest> parse_manifest(std::string_view text);

}  // namespace kq
