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
    fs::path dir = plugins_dir;
    // A trailing separator ("plugins/") names the same directory.
    while (!dir.empty() && !dir.has_filename() && dir != dir.root_path()) dir = dir.parent_path();
    if (dir.empty() || dir == dir.root_path()) return dir;
    return dir.parent_path();
}

bool has_manifest_file(const fs::path& dir) { return support::path_exists(dir / "plugin.toml"); }

}  // namespace kq::editor
