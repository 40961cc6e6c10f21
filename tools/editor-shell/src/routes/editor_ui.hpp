// Editor hooks, toolbar actions and the plugin panel page: finding a plugin
// by its manifest name and turning its `editor` table into what the editor
// page reads.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json_answer.hpp"
#include "kernel/manifest/manifest.hpp"
#include "support/error.hpp"

namespace kq::editor {

// A plugin found by manifest name, with the directory its manifest was read from.
struct FoundPlugin {
    kq::PluginManifest manifest;
    std::filesystem::path dir;
};

// The first plugin, in the listing's own order, whose manifest name equals
// `name` byte for byte (manifests that fail to load are passed over
// silently); nothing when none does; "failed to read <plugins dir>" when the
// directory cannot be listed.
support::Result<std::optional<FoundPlugin>> find_plugin_manifest_by_name(const std::filesystem::path& plugins_dir,
                                                                          std::string_view name);

// The editor-hooks object of every plugin with an `editor` table, in
// directory-name order.
support::Result<Json> scan_editor_hooks(const std::filesystem::path& plugins_dir);

// The editor-hooks object of the first plugin of that manifest name, nothing
// when it has no `editor` table or no manifest has the name.
support::Result<std::optional<Json>> scan_editor_hooks_for_plugin(const std::filesystem::path& plugins_dir,
                                                                  std::string_view name);

// {"nav_icon", "nav_label", "nav_position", "panel_url", "plugin_name",
//  "settings", "status_widgets", "toolbar_actions"}
Json editor_hooks_to_json(std::string_view plugin_name, const kq::EditorHooks& hooks);

// {"actions": [{"icon"?, "id", "label", "name"}, ...], "plugin": name}
Json build_toolbar_actions_response(std::string_view plugin_name, const kq::EditorHooks& hooks);

// "after:<id>", "before:<id>" or "end".
std::string nav_position_text(const kq::NavPosition& position);

// Nothing when the panel URL may be embedded, else the reason.
std::optional<std::string> validate_panel_url(std::string_view url);

// The page that shows a plugin's panel in a sandboxed frame and passes the
// editor's colour and font variables into it.
std::string build_plugin_panel_html(std::string_view plugin_name, std::string_view url);

}  // namespace kq::editor
