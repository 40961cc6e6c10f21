// Plugin settings (`.settings.json`) and status-widget values
// (`.widget-values.json` with the shell's widget-value cache), and the routes
// that read and change them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_answer.hpp"
#include "kernel/manifest/manifest.hpp"
#include "shared_state.hpp"

namespace kq::editor {

// <plugins dir>/<name>/.settings.json and .widget-values.json.
std::filesystem::path settings_file_path(const std::filesystem::path& plugins_dir, std::string_view name);
std::filesystem::path widget_values_file_path(const std::filesystem::path& plugins_dir, std::string_view name);

// The files inside one plugin directory (the one its manifest was read from).
inline std::filesystem::path settings_file_in(const std::filesystem::path& plugin_dir) {
    return plugin_dir / ".settings.json";
}
inline std::filesystem::path widget_values_file_in(const std::filesystem::path& plugin_dir) {
    return plugin_dir / ".widget-values.json";
}

// The saved settings object; an empty object when the file is missing,
// unreadable, not JSON or not an object.
Json load_plugin_settings(const std::filesystem::path& plugin_dir);

// Writes the whole object, pretty-printed with sorted keys and no final line
// end, through a temporary sibling and a rename. The error is the system's text.
std::optional<std::string> save_plugin_settings(const std::filesystem::path& plugin_dir, const Json& settings);

// The widget values of the file; nothing when it is missing, unreadable, not
// JSON, not an object, or holds a value that is not a string.
std::optional<WidgetValues> load_widget_values_from_disk(const std::filesystem::path& plugin_dir);

// Writes one plugin's map as the settings file is written.
std::optional<std::string> save_widget_values_to_disk(const std::filesystem::path& plugin_dir,
                                                      const WidgetValues& values);

// Whether a posted value fits the setting's kind: any text for string,
// "true"/"false" for bool, a signed 64-bit decimal for int.
bool setting_value_accepted(kq::SettingKind kind, std::string_view value);

// {"plugin": name, "settings": [{"current", "default", "key", "kind", "label"}, ...]}
Json build_settings_response(std::string_view plugin_name, const kq::EditorHooks& hooks, const Json& saved);

// {"plugin": name, "widgets": [{"id", "label", "value"}, ...]}
Json build_status_widgets_response(std::string_view plugin_name, const kq::EditorHooks& hooks,
                                   const WidgetValues& values);

// The four routes. `name` is the URL's plugin (manifest) name. The updates
// rewrite a whole file from what it held, so where a file is there but cannot
// be read (anything but "no such file") they answer 500 with the read error
// and leave the file as it is.
Response get_plugin_settings(const std::filesystem::path& plugins_dir, std::string_view name);
Response update_plugin_settings(const std::filesystem::path& plugins_dir, std::string_view name,
                                std::string_view body, std::vector<std::string>* events_out);
Response get_status_widgets(const std::filesystem::path& plugins_dir, std::string_view name,
                            WidgetValueCache& cache);
Response update_status_widgets(const std::filesystem::path& plugins_dir, std::string_view name,
                               std::string_view body, WidgetValueCache& cache,
                               std::vector<std::string>* events_out);

}  // namespace kq::editor
