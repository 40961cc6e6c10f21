// The raw records of `plugin.toml`: the file as the TOML reader sees it,
// before defaults, checks and normalisation. Internal to the manifest module
// (and its tests); callers use `PluginManifest`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.hpp"

namespace kq::manifest {

struct RawPlugin {
    std::string name;
    std::optional<std::string> version;
    std::optional<std::string> author;
    std::optional<std::string> description;
    std::optional<std::string> context;
    std::optional<std::vector<std::string>> contexts;
    std::optional<std::string> latency;
    std::optional<std::string> trust_tier;
    std::optional<std::string> license;
};

struct RawWasm {
    std::optional<std::string> path;
};

// One declaration of the list form: `{ name = "...", version = N }`.
struct RawEventDecl {
    std::string name;
    std::optional<std::string> description;
    std::optional<uint32_t> version;
};

// `produces`, `subscribes` or `consumes`: a list of declarations, or the
// legacy table form (event name -> `{ version = N }`).
struct RawEventsProduces {
    bool is_list = true;
    std::vector<RawEventDecl> list;
    std::vector<std::pair<std::string, uint32_t>> table;
};

struct RawEvents {
    std::optional<RawEventsProduces> produces;
    std::optional<RawEventsProduces> subscribes;
    std::optional<RawEventsProduces> consumes;
};

// The `events` value: the accepted record, or an array or table of some
// other shape (which stands for "no events").
struct RawEventsField {
    enum class Kind : uint8_t { Events, OtherArray, OtherTable };
    Kind kind = Kind::Events;
    RawEvents events;
};

struct RawToolbarAction {
    std::string name;
    std::string label;
    std::optional<std::string> icon;
};

struct RawSetting {
    std::string key;
    std::string label;
    std::string kind;
    std::string default_value;
};

struct RawStatusWidget {
    std::string id;
    std::string label;
};

// A collection of the editor table: an array of records, or some table
// (which stands for an empty list).
template <typename T>
struct RawCollection {
    bool is_array = true;
    std::vector<T> items;
};

struct RawEditor {
    std::optional<std::string> nav_icon;
    std::optional<std::string> nav_label;
    std::optional<std::string> nav_position;
    std::optional<std::string> panel_url;
    RawCollection<RawToolbarAction> toolbar_actions;
    RawCollection<RawSetting> settings;
    RawCollection<RawStatusWidget> status_widgets;
};

struct RawEditorField {
    enum class Kind : uint8_t { Editor, OtherArray, OtherTable };
    Kind kind = Kind::Editor;
    RawEditor editor;
};

struct RawManifest {
    RawPlugin plugin;
    std::optional<RawWasm> wasm;
    std::optional<std::vector<std::pair<std::string, std::string>>> dependencies;
    std::optional<RawEventsField> events;
    std::optional<RawEditorField> editor;
};

// Deepest nesting of tables and arrays that the reader accepts.
inline constexpr size_t kMaxNestingDepth = 128;

// Reads manifest text into the raw records. The error is the reader's own
// message with its position ("... at line L, column C"); callers add context.
support::Result<RawManifest> read_raw_manifest(std::string_view text);

}  // namespace kq::manifest
