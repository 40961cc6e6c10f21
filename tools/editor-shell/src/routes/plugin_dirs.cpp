#include "routes/plugin_dirs.hpp"

#include <algorithm>

#include "support/fs.hpp"

namespace kq::editor {

namespace fs = std::filesystem;

support::Result<std::vector<PluginDir>> list_plugin_dirs(const fs::path& plugins_dir) {
    std::error_code ec;
    fs::directory_iterator it(plugins_dir, fs::directory_options::none, ec);
    if (ec) {
        return support::Error(support::os_error_text(ec.value())).context("failed to read " + plugins_dir.string());
    }
    std::vector<PluginDir> out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // The listing's own file type saves a lookup; links are followed.
        std::error_code kind_ec;
        if (!it->is_directory(kind_ec) || kind_ec) continue;
        out.push_back(PluginDir{plugins_dir / it->path().filename(), it->path().filename().string()});
    }
    return out;
}

support::Result<std::vector<PluginDir>> list_plugin_dirs_sorted(const fs::path& plugins_dir) {
    auto dirs = list_plugin_dirs(plugins_dir);
    if (!dirs) return dirs;
    std::sort(dirs->begin(), dirs->end(), [](const PluginDir& a, const PluginDir& b) { return a.name < b.name; });
    return dirs;
}

fs::path beside_plugins_dir(const fs::path& plugins_dir) {
    // The path's components: a trailing separator ("plugins/") and a "." after
    // the first component ("plugins/.", "game/./plugins") name no directory
    // of their own.
    std::vector<fs::path> parts;
    for (const auto& part : plugins_dir) {
        if (part.empty() || (part == "." && !parts.empty())) continue;
        parts.push_back(part);
    }
    if (parts.empty()) return {};
    // A root alone has no parent: it stands for itself.
    if (parts.size() == 1 && parts.front() == plugins_dir.root_path()) return parts.front();
    parts.pop_back();
    fs::path parent;
    for (const auto& part : parts) parent /= part;
    return parent;
}

bool has_manifest_file(const fs::path& dir) { return support::path_exists(dir / "plugin.toml"); }

}  // namespace kq::editor
