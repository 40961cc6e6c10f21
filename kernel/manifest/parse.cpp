// Reading `plugin.toml` text into the raw records: TOML syntax, required keys,
// value types, and the tolerant decoding of the `events` and `editor` tables.
#include <toml++/toml.h>

#include <limits>
#include <string>

#include "kernel/manifest/raw.hpp"
#include "support/toml.hpp"

namespace kq::manifest {

using support::Error;
using support::Result;

namespace {

// `reader_error` glues this text straight onto its message, with no separator of its own.
std::string position(const toml::node& node) { return support::toml_position(node.source()); }

// Callers pass the offending value as `at`. For a missing key they pass the table that lacks it,
// since an absent key has no node to take a position from.
Error reader_error(const toml::node& at, const std::string& message) {
    return Error(message + position(at));
}

// Supplies the "found ..." half of type errors. The article is part of each phrase, so messages
// are built by plain concatenation.
const char* type_name(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::table: return "a table";
        case toml::node_type::array: return "an array";
        case toml::node_type::string: return "a string";
        case toml::node_type::integer: return "an integer";
        case toml::node_type::floating_point: return "a float";
        case toml::node_type::boolean: return "a boolean";
        case toml::node_type::date: return "a date";
        case toml::node_type::time: return "a time";
        case toml::node_type::date_time: return "a date-time";
        default: return "nothing";
    }
}

// `field` is a `std::string` because list elements pass a built name such as `contexts[1]`. With
// `version = 3` in the plugin table the message reads "invalid type for `version` in struct
// RawPlugin: expected a string, found an integer", followed by the position.
Error invalid_type(const toml::node& node, const std::string& field, const char* record, const char* expected) {
    return reader_error(node, std::string("invalid type for `") + field + "` in " + record + ": expected " +
                                  expected + ", found " + type_name(node));
}

Error missing_field(const toml::node& table, const char* field, const char* record) {
    return reader_error(table, std::string("missing field `") + field + "` in " + record);
}

// ---- plain records -------------------------------------------------------

// Reads an optional string key of `table` into `out`.
support::Status optional_string(const toml::table& table, const char* key, const char* record,
                                std::optional<std::string>& out) {
    // An absent key leaves `out` empty, so the resolver can still tell "not given" (use the
    // default) from "given as an empty string" (keep it). A value of another type is an error and
    // is not converted to text.
    const toml::node* node = table.get(key);
    if (!node) return {};
    if (const auto* s = node->as_string()) {
        out = s->get();
        return {};
    }
    return invalid_type(*node, key, record, "a string");
}

// Strict reader: the first key that fails ends the read, and keys are checked in a fixed order:
// name, the `kBefore` row, contexts, the `kAfter` row. With both `version = 1` and `latency = 2`,
// the error is about `version`. Reordering the steps therefore changes which error users see. Keys
// that are not looked up here are ignored.
Result<RawPlugin> read_plugin(const toml::table& table) {
    static constexpr const char* kRecord = "struct RawPlugin";
    RawPlugin raw;
    const toml::node* name = table.get("name");
    if (!name) return missing_field(table, "name", kRecord);
    if (!name->is_string()) return invalid_type(*name, "name", kRecord, "a string");
    raw.name = name->as_string()->get();

    // Pairs a TOML key with the member it fills, so one loop can serve several optional strings.
    struct Key {
        const char* key;
        std::optional<std::string> RawPlugin::*field;
    };
    static constexpr Key kBefore[] = {{"version", &RawPlugin::version},
                                      {"author", &RawPlugin::author},
                                      {"description", &RawPlugin::description},
                                      {"context", &RawPlugin::context}};
    for (const auto& k : kBefore)
        if (auto st = optional_string(table, k.key, kRecord, raw.*(k.field)); !st) return std::move(st).error();

    // An empty array still sets `raw.contexts`, to an empty vector. That differs from an absent
    // key: `parse_manifest` replaces absence with a default but rejects the empty list.
    if (const toml::node* contexts = table.get("contexts")) {
        const auto* array = contexts->as_array();
        if (!array) return invalid_type(*contexts, "contexts", kRecord, "an array of strings");
        std::vector<std::string> items;
        for (size_t i = 0; i < array->size(); ++i) {
            const toml::node& item = *array->get(i);
            // The index goes into the field name to point at the bad element: `contexts = ["game",
            // 7]` is reported as `contexts[1]`.
            if (!item.is_string())
                return invalid_type(item, "contexts[" + std::to_string(i) + "]", kRecord, "a string");
            items.push_back(item.as_string()->get());
        }
        raw.contexts = std::move(items);
    }

    // Kept apart from `kBefore` so that a bad `contexts` is reported ahead of a bad key in this
    // row.
    static constexpr Key kAfter[] = {{"latency", &RawPlugin::latency},
                                     {"trust_tier", &RawPlugin::trust_tier},
                                     {"license", &RawPlugin::license}};
    for (const auto& k : kAfter)
        if (auto st = optional_string(table, k.key, kRecord, raw.*(k.field)); !st) return std::move(st).error();
    return raw;
}

// A table without `path` is accepted and yields a record with no path, which `parse_manifest`
// treats like a missing `wasm` table.
Result<RawWasm> read_wasm(const toml::table& table) {
    RawWasm raw;
    if (auto st = optional_string(table, "path", "struct RawWasm", raw.path); !st) return std::move(st).error();
    return raw;
}

// Strict, unlike the events and editor tables: one value that is not a string fails the whole
// manifest. An entry such as `foo = { version = "1" }` gives "expected a string, found a table".
// TOML forbids repeated keys, so the pairs hold no duplicate names.
Result<std::vector<std::pair<std::string, std::string>>> read_dependencies(const toml::table& table) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [key, value] : table) {
        const auto* s = value.as_string();
        if (!s)
            return reader_error(value, "invalid type for dependency `" + std::string(key.str()) +
                                           "`: expected a string, found " + type_name(value));
        out.emplace_back(std::string(key.str()), s->get());
    }
    return out;
}

// ---- tolerant decodings ---------------------------------------------------
// Each `try_` function accepts a value only when everything inside it is
// accepted; otherwise it gives none and the caller falls back.

std::optional<uint32_t> as_u32(const toml::node& node) {
    // A float such as 1.0 is not an integer node, so it is refused here and not rounded.
    const auto* i = node.as_integer();
    if (!i) return std::nullopt;
    int64_t v = i->get();
    // TOML integers are signed 64-bit, so the range is tested before the cast. Without the test,
    // -1 would turn into 4294967295 and 4294967296 into 0. The largest accepted value is
    // 4294967295.
    if (v < 0 || v > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) return std::nullopt;
    return static_cast<uint32_t>(v);
}

// A required string key.
bool take_string(const toml::table& table, const char* key, std::string& out) {
    // A missing key and a wrong type give the same silent false. These helpers carry no message
    // because their callers discard the reason as well.
    const toml::node* node = table.get(key);
    if (!node || !node->is_string()) return false;
    out = node->as_string()->get();
    return true;
}

// An optional string key: absent is fine, another type is not.
bool take_optional_string(const toml::table& table, const char* key, std::optional<std::string>& out) {
    const toml::node* node = table.get(key);
    if (!node) return true;
    if (!node->is_string()) return false;
    out = node->as_string()->get();
    return true;
}

// Name must be a string, while description and version may be absent. An absent version stays
// empty here and becomes 1 in `insert_all`. A version that is present but unusable, such as "2" or
// -1, rejects the declaration and does not fall back to 1.
std::optional<RawEventDecl> try_event_decl(const toml::node& node) {
    const auto* table = node.as_table();
    if (!table) return std::nullopt;
    RawEventDecl decl;
    if (!take_string(*table, "name", decl.name)) return std::nullopt;
    if (!take_optional_string(*table, "description", decl.description)) return std::nullopt;
    if (const toml::node* version = table->get("version")) {
        decl.version = as_u32(*version);
        if (!decl.version) return std::nullopt;
    }
    return decl;
}

// The TOML type picks the form: an array is the list form, a table the legacy form, and anything
// else is refused. One bad entry discards the good ones before it too: `[{ name = "a" }, { name =
// 3 }]` gives none, not a list holding "a". An empty array or table is accepted and declares
// nothing.
std::optional<RawEventsProduces> try_events_produces(const toml::node& node) {
    RawEventsProduces out;
    if (const auto* array = node.as_array()) {
        // `insert_all` looks at this flag to decide which of the two containers to read, so it
        // must match the one filled below.
        out.is_list = true;
        for (const auto& item : *array) {
            auto decl = try_event_decl(item);
            if (!decl) return std::nullopt;
            out.list.push_back(std::move(*decl));
        }
        return out;
    }
    if (const auto* table = node.as_table()) {
        out.is_list = false;
        for (const auto& [key, value] : *table) {
            const auto* entry = value.as_table();
            if (!entry) return std::nullopt;
            // The legacy form has no default version: an entry `{}` is refused here, whereas a
            // list declaration without a version is accepted.
            const toml::node* version = entry->get("version");
            if (!version) return std::nullopt;
            auto v = as_u32(*version);
            if (!v) return std::nullopt;
            out.table.emplace_back(std::string(key.str()), *v);
        }
        return out;
    }
    return std::nullopt;
}

// One unacceptable key rejects all three. `subscribes` and `consumes` are kept separately because
// the choice between them belongs to `fold_events`.
std::optional<RawEvents> try_events(const toml::table& table) {
    RawEvents out;
    struct Key {
        const char* key;
        std::optional<RawEventsProduces> RawEvents::*field;
    };
    static constexpr Key kKeys[] = {{"produces", &RawEvents::produces},
                                    {"subscribes", &RawEvents::subscribes},
                                    {"consumes", &RawEvents::consumes}};
    for (const auto& k : kKeys) {
        const toml::node* node = table.get(k.key);
        // The field stays empty for an absent key, which is not the same as an empty list.
        // `fold_events` relies on that difference when it picks `subscribes` over `consumes`.
        if (!node) continue;
        auto value = try_events_produces(*node);
        if (!value) return std::nullopt;
        out.*(k.field) = std::move(*value);
    }
    return out;
}

// Dates and times are deliberately not counted, so both field readers get past their scalar error
// for them.
bool is_scalar(const toml::node& node) {
    return node.is_string() || node.is_integer() || node.is_floating_point() || node.is_boolean();
}

// There are three outcomes: an accepted table gives events, a table or array of the wrong shape
// gives none, and a scalar is an error. So `events = []` loads with no events while `events =
// "none"` fails the whole manifest.
Result<RawEventsField> read_events_field(const toml::node& node) {
    RawEventsField out;
    if (const auto* table = node.as_table()) {
        if (auto events = try_events(*table)) {
            out.kind = RawEventsField::Kind::Events;
            out.events = std::move(*events);
        } else {
            // Reached when anything inside was refused. A version of -1 under `consumes` lands
            // here and also drops a valid `produces`, with no message printed.
            out.kind = RawEventsField::Kind::OtherTable;
        }
        return out;
    }
    if (node.is_array()) {
        out.kind = RawEventsField::Kind::OtherArray;
        return out;
    }
    if (is_scalar(node)) return reader_error(node, "data did not match any variant of untagged enum RawEventsField");
    // Dates and times read as generic values: no events.
    out.kind = RawEventsField::Kind::OtherTable;
    return out;
}

std::optional<RawToolbarAction> try_toolbar_action(const toml::table& table) {
    RawToolbarAction out;
    // Only presence and type are checked, so empty strings pass. The chain stops at the first
    // failure, and the half-filled record is dropped.
    if (!take_string(table, "name", out.name) || !take_string(table, "label", out.label) ||
        !take_optional_string(table, "icon", out.icon))
        return std::nullopt;
    return out;
}

// All four keys are required and must be strings, `default` included, whatever the kind: `default
// = "true"` is accepted but `default = true` refuses the setting, and with it the whole editor
// table. The text of `kind` is not checked here; `convert_editor` maps it.
std::optional<RawSetting> try_setting(const toml::table& table) {
    RawSetting out;
    if (!take_string(table, "key", out.key) || !take_string(table, "label", out.label) ||
        !take_string(table, "kind", out.kind) || !take_string(table, "default", out.default_value))
        return std::nullopt;
    return out;
}

// A refusal here costs the whole editor table, not just this widget.
std::optional<RawStatusWidget> try_status_widget(const toml::table& table) {
    RawStatusWidget out;
    if (!take_string(table, "id", out.id) || !take_string(table, "label", out.label)) return std::nullopt;
    return out;
}

// `T` is deduced from `out`, and `try_item` must return an optional of it. False means that the
// enclosing editor table is to be refused. `out` may then already hold earlier items, so the
// caller must drop it, as `try_editor` does.
template <typename T, typename F>
bool take_collection(const toml::table& table, const char* key, F try_item, RawCollection<T>& out) {
    const toml::node* node = table.get(key);
    if (!node) return true;  // a missing collection is an empty list
    if (const auto* array = node->as_array()) {
        out.is_array = true;
        for (const auto& item : *array) {
            const auto* record = item.as_table();
            // An array must hold tables only: `settings = ["a"]` is refused before `try_item` is
            // called.
            if (!record) return false;
            auto value = try_item(*record);
            if (!value) return false;
            out.items.push_back(std::move(*value));
        }
        return true;
    }
    if (node->is_table()) {
        // The contents of the table are not looked at and `items` stays empty, so no entry in it
        // can cause a refusal.
        out.is_array = false;
        return true;
    }
    return false;
}

// All or nothing: a non-string `nav_icon` loses the toolbar actions, settings and widgets as well.
// `nav_position` need only be a string at this stage. Its text is decoded by `parse_nav_position`,
// where an unknown one is a warning and not a refusal.
std::optional<RawEditor> try_editor(const toml::table& table) {
    RawEditor out;
    if (!take_optional_string(table, "nav_icon", out.nav_icon) ||
        !take_optional_string(table, "nav_label", out.nav_label) ||
        !take_optional_string(table, "nav_position", out.nav_position) ||
        !take_optional_string(table, "panel_url", out.panel_url))
        return std::nullopt;
    if (!take_collection(table, "toolbar_actions", try_toolbar_action, out.toolbar_actions) ||
        !take_collection(table, "settings", try_setting, out.settings) ||
        !take_collection(table, "status_widgets", try_status_widget, out.status_widgets))
        return std::nullopt;
    return out;
}

// Follows the same three-way rule as `read_events_field`: `editor = true` is an error, while an
// array or an unacceptable table is tolerated.
Result<RawEditorField> read_editor_field(const toml::node& node) {
    RawEditorField out;
    if (const auto* table = node.as_table()) {
        if (auto editor = try_editor(*table)) {
            out.kind = RawEditorField::Kind::Editor;
            out.editor = std::move(*editor);
        } else {
            // `convert_editor` returns no hooks for this kind, so the resulting manifest looks the
            // same as one with no `editor` key.
            out.kind = RawEditorField::Kind::OtherTable;
        }
        return out;
    }
    if (node.is_array()) {
        out.kind = RawEditorField::Kind::OtherArray;
        return out;
    }
    if (is_scalar(node)) return reader_error(node, "data did not match any variant of untagged enum RawEditorField");
    // Tables, arrays and scalars have returned by now, which leaves dates and times.
    out.kind = RawEditorField::Kind::OtherTable;
    return out;
}

// Only `plugin` is required. Sections are read in the order below and the first error ends the
// read, so a manifest with several mistakes reports the earliest section's. Top-level keys that
// are not looked up here are ignored.
Result<RawManifest> read_root(const toml::table& root) {
    static constexpr const char* kRecord = "struct RawManifest";
    RawManifest raw;

    const toml::node* plugin = root.get("plugin");
    if (!plugin) return missing_field(root, "plugin", kRecord);
    const auto* plugin_table = plugin->as_table();
    if (!plugin_table) return invalid_type(*plugin, "plugin", kRecord, "a table");
    auto raw_plugin = read_plugin(*plugin_table);
    if (!raw_plugin) return std::move(raw_plugin).error();
    raw.plugin = std::move(*raw_plugin);

    if (const toml::node* wasm = root.get("wasm")) {
        const auto* table = wasm->as_table();
        if (!table) return invalid_type(*wasm, "wasm", kRecord, "a table");
        auto raw_wasm = read_wasm(*table);
        if (!raw_wasm) return std::move(raw_wasm).error();
        raw.wasm = std::move(*raw_wasm);
    }

    // An empty table gives an engaged but empty list; `parse_manifest` ends up with no
    // dependencies in that case as well as when the key is absent.
    if (const toml::node* deps = root.get("dependencies")) {
        const auto* table = deps->as_table();
        if (!table) return invalid_type(*deps, "dependencies", kRecord, "a table");
        auto raw_deps = read_dependencies(*table);
        if (!raw_deps) return std::move(raw_deps).error();
        raw.dependencies = std::move(*raw_deps);
    }

    // The only error that can come back from this section is for a scalar value. A badly shaped
    // table is absorbed into the field's kind.
    if (const toml::node* events = root.get("events")) {
        auto field = read_events_field(*events);
        if (!field) return std::move(field).error();
        raw.events = std::move(*field);
    }

    if (const toml::node* editor = root.get("editor")) {
        auto field = read_editor_field(*editor);
        if (!field) return std::move(field).error();
        raw.editor = std::move(*field);
    }
    return raw;
}

}  // namespace

// Works in two stages: `parse_toml` handles the syntax under the nesting limit, then `read_root`
// checks keys and types. The records hold copies of the strings, so they stay valid after the TOML
// tree in `root` is destroyed on return.
Result<RawManifest> read_raw_manifest(std::string_view text) {
    auto root = support::parse_toml(text, kMaxNestingDepth);
    if (!root) return std::move(root).error();
    return read_root(*root);
}

}  // namespace kq::manifest
