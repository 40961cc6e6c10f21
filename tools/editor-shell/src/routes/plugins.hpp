// The plugin list, enabling and disabling plugins through the `.disabled`
// marker, and a plugin's documentation rendered as HTML.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_answer.hpp"
#include "support/error.hpp"

namespace kq::editor {

// One row of the plugin list.
struct PluginInfo {
    std::string dir_name;  // the directory's name, invalid UTF-8 replaced by U+FFFD
    std::string name;
    std::string version;
    bool enabled = true;  // no `.disabled` in the directory
    std::vector<std::string> contexts;  // "editor" / "game", manifest order
    std::string latency;
    std::optional<std::string> description;
};

// The plugin directories in name order, each whose manifest loads. A manifest
// that fails is skipped with "Warning: skipping <dir> — <message>" on standard
// error. Fails with "failed to read <plugins dir>" when it cannot be listed.
support::Result<std::vector<PluginInfo>> scan_plugin_info(const std::filesystem::path& plugins_dir);

// A top-level array of objects with the keys "contexts", "description" (only
// when present), "dir_name", "enabled", "latency", "name", "version".
Json build_plugin_list_json(const std::vector<PluginInfo>& plugins);

// {"plugin": name, "status": "enabled"} after removing the marker, or
// {"error":"plugin not found"} when <dir>/plugin.toml is missing; fails with
// "failed to remove <marker>" when the marker cannot be removed.
support::Result<Json> enable_plugin(const std::filesystem::path& plugins_dir, std::string_view name);

// {"plugin": name, "status": "disabled"} after creating an empty marker, or the
// not-found object; fails with "failed to create <marker>".
support::Result<Json> disable_plugin(const std::filesystem::path& plugins_dir, std::string_view name);

struct PluginDocsResponse {
    std::string html;
    bool found = false;
};

// Renders README.md, or else docs/README.md, of the named plugin directory;
// neither (or a name that is no plain path component) gives found false.
// Fails with "failed to read <file>" when the chosen file is not readable text.
support::Result<PluginDocsResponse> load_plugin_docs(const std::filesystem::path& plugins_dir,
                                                     std::string_view name);

// {"html": ..., "found": ...} in that order.
OrderedJson plugin_docs_json(const PluginDocsResponse& docs);

// CommonMark with the table and strikethrough extensions, in the renderer's
// safe mode (raw HTML omitted, unsafe link schemes dropped), then "<script"
// and "</script>" neutralised.
std::string render_markdown(std::string_view markdown);

}  // namespace kq::editor
