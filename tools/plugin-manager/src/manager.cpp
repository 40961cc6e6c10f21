/*
 * Works on plugin directories: lists them, describes one, switches one on or off, and checks them
 * in bulk. A subdirectory counts as a plugin only if it holds plugin.toml, and it is disabled
 * exactly when an entry named .disabled exists in it, so no state is kept elsewhere. scan_plugins
 * and verify_plugins collect records that format_list and format_verify turn into text for the
 * caller to print. enable_plugin and disable_plugin print their own result.
 */
#include "tools/plugin-manager/src/manager.hpp"

#include "kernel/manifest/report.hpp"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>

#include "support/fs.hpp"
#include "support/stdout.hpp"
#include "support/utf8.hpp"

namespace kq::plugin_manager {

namespace fs = std::filesystem;

namespace {



void print_out(const std::string& text) { (void)support::write_standard_output(text); }

// Adds the directory to the error text, so both bulk functions report an unreadable directory in
// the same words.
support::Result<std::vector<fs::path>> plugin_dirs(const fs::path& dir) {
    auto entries = support::sorted_subdirectories(dir);
    if (!entries) return std::move(entries).error().context("failed to read directory " + support::display_path(dir));
    return entries;
}


}  // namespace

// One bad plugin does not spoil the listing: it is warned about and left out, and the scan goes
// on. Only failure to read the directory itself is returned as an error.
support::Result<std::vector<PluginStatus>> scan_plugins(const fs::path& dir) {
    auto entries = plugin_dirs(dir);
    if (!entries) return std::move(entries).error();
    std::vector<PluginStatus> plugins;
    for (const auto& path : *entries) {
        // Directories without a manifest are passed over silently, as they are not plugins.
        if (!support::path_exists(path / "plugin.toml")) continue;
        auto manifest = load_manifest(path);
        if (!manifest) {
            // Standard output is flushed first so that earlier output comes before the warning
            // when both streams go to the same place.
            std::fflush(stdout);
            std::string line = "Warning: skipping " + support::display_path(path) + " \xE2\x80\x94 " + manifest.error().message() + "\n";
            std::fwrite(line.data(), 1, line.size(), stderr);
            continue;
        }
        PluginStatus status;
        status.manifest = std::move(manifest).value();
        // Taken from the directory and not from the manifest, since callers join it to the scanned
        // directory to show the path.
        status.dir_name = support::utf8_lossy(path.filename().native());
        // entry_exists is used because a dangling link also counts as the marker; enable_plugin
        // and format_info apply the same test, so they agree on the state.
        status.enabled = !support::entry_exists(path / ".disabled");
        plugins.push_back(std::move(status));
    }
    return plugins;
}

// Gives two lines per plugin. The directory must be the one that was scanned, as the stored names
// are relative to it.
std::string format_list(const fs::path& dir, const std::vector<PluginStatus>& plugins) {
    std::string out;
    for (const auto& p : plugins) {
        std::string word = p.enabled ? " enabled" : "disabled";  // right-aligned in eight columns
        out += "  [" + word + "] " + p.manifest.name + " v" + p.manifest.version + " [" +
               join_contexts(p.manifest.contexts) + "] (" + std::string(to_string(p.manifest.latency)) + ")\n";
        out += "  path: " + support::display_path(dir / p.dir_name) + "\n";
    }
    return out;
}

std::string format_info(const PluginManifest& m, const fs::path& plugin_dir) {
    std::string out = "Plugin: " + m.name + " v" + m.version + "\n";
    if (m.description) out += "  Description: " + *m.description + "\n";
    out += "  Contexts: " + join_contexts(m.contexts) + "\n";
    out += "  Latency: " + std::string(to_string(m.latency)) + "\n";
    struct stat st{};
    // The manifest's path is resolved against the plugin directory. Any failure of stat, not just
    // absence, is shown as MISSING and does not make the command fail.
    if (::stat((plugin_dir / m.wasm_path).c_str(), &st) == 0)
        out += "  WASM: " + m.wasm_path + " (" + std::to_string(static_cast<unsigned long long>(st.st_size)) +
               " bytes)\n";
    else
        out += "  WASM: " + m.wasm_path + " (MISSING)\n";
    out += std::string("  Status: ") + (support::entry_exists(plugin_dir / ".disabled") ? "disabled" : "enabled") + "\n";
    out += format_manifest_relations(m);
    return out;
}

// Enabling twice is a success; only the wording differs. The check for plugin.toml comes first so
// that a marker is not removed from a directory that is no plugin.
support::Status enable_plugin(const fs::path& plugin_dir) {
    if (!support::path_exists(plugin_dir / "plugin.toml")) return support::Error("no plugin.toml found in " + support::display_path(plugin_dir));
    fs::path marker = plugin_dir / ".disabled";
    // An entry of any kind is the marker; a link is removed itself, never what it names.
    bool was_disabled = support::entry_exists(marker);
    // unlink is tried only when the marker was seen, and errno is read at once, before another
    // call can change it.
    if (was_disabled && ::unlink(marker.c_str()) != 0)
        return support::Error(support::os_error_text(errno)).context("failed to remove " + support::display_path(marker));
    // The manifest is needed only for the name in the message. If it does not load, the error is
    // returned with the marker already removed.
    auto manifest = load_manifest(plugin_dir);
    if (!manifest) return std::move(manifest).error();
    print_out((was_disabled ? "Enabled: " : "Already enabled: ") + manifest->name + "\n");
    return {};
}

support::Status disable_plugin(const fs::path& plugin_dir) {
    if (!support::path_exists(plugin_dir / "plugin.toml")) return support::Error("no plugin.toml found in " + support::display_path(plugin_dir));
    fs::path marker = plugin_dir / ".disabled";
    // Created only where nothing is, never through a link: an entry of any
    // kind already there (a dangling link included) is the marker.
    auto created = support::create_file_exclusive(marker, "");
    if (!created) return std::move(created).error().context("failed to create " + support::display_path(marker));
    // False means that an entry was already there, so nothing was created and the plugin had been
    // disabled before. Creation and test are one step, so no separate existence check is needed.
    const bool was_enabled = *created;
    auto manifest = load_manifest(plugin_dir);
    if (!manifest) return std::move(manifest).error();
    print_out((was_enabled ? "Disabled: " : "Already disabled: ") + manifest->name + "\n");
    return {};
}

// Unlike scan_plugins, this keeps a plugin whose manifest fails to load, because that failure is
// what the report has to show.
support::Result<std::vector<VerifyResult>> verify_plugins(const fs::path& dir) {
    auto entries = plugin_dirs(dir);
    if (!entries) return std::move(entries).error();
    std::vector<VerifyResult> results;
    for (const auto& path : *entries) {
        if (!support::path_exists(path / "plugin.toml")) continue;
        VerifyResult r;
        r.dir_name = support::utf8_lossy(path.filename().native());
        auto manifest = load_manifest(path);
        if (!manifest) {
            // There is no manifest to give a name or a module path, so the name is a placeholder
            // and the module is not looked for.
            r.name = "???";
        } else {
            r.name = manifest->name;
            r.manifest_ok = true;
            r.wasm_exists = support::path_exists(path / manifest->wasm_path);
        }
        results.push_back(std::move(r));
    }
    return results;
}

std::string format_verify(const std::vector<VerifyResult>& results) {
    std::string out;
    size_t errors = 0;
    for (const auto& r : results) {
        out += "  " + r.name + " \xE2\x80\x94 manifest: " + (r.manifest_ok ? "OK" : "FAIL") +
               ", wasm: " + (r.wasm_exists ? "OK" : "MISSING") + "\n";
        // Counts plugins, not problems: a plugin with both a bad manifest and no module adds one.
        // Of three plugins, one failing both ways and one lacking its module give "2 error(s) in 3
        // plugin(s)".
        if (!r.manifest_ok || !r.wasm_exists) ++errors;
    }
    if (errors > 0)
        out += std::to_string(errors) + " error(s) in " + std::to_string(results.size()) + " plugin(s)\n";
    else
        out += "All " + std::to_string(results.size()) + " plugin(s) verified OK\n";
    return out;
}

}  // namespace kq::plugin_manager
