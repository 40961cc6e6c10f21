// The plugin directory commands: scanning a plugins directory, the listing,
// one plugin's report, the .disabled marker, and verification.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "kernel/manifest/manifest.hpp"
#include "support/error.hpp"

namespace kq::plugin_manager {

// One plugin found by a scan.
struct PluginStatus {
    PluginManifest manifest;
    std::string dir_name;  // the sub-directory's own name (invalid UTF-8 replaced)
    bool enabled = true;   // no ".disabled" entry in the plugin directory
};

// One verified plugin.
struct VerifyResult {
    std::string dir_name;
    std::string name;  // "???" when the manifest failed to load
    bool manifest_ok = false;
    bool wasm_exists = false;
};

// Sub-directories of `dir` that hold a plugin.toml, in byte order of their
// names; a manifest that fails to load gives a warning line on standard
// error and is left out. Fails when `dir` cannot be listed.
support::Result<std::vector<PluginStatus>> scan_plugins(const std::filesystem::path& dir);

// Two lines per plugin (status, name, version, contexts, latency; its path).
std::string format_list(const std::filesystem::path& dir, const std::vector<PluginStatus>& plugins);

// The detailed report of one plugin.
std::string format_info(const PluginManifest& manifest, const std::filesystem::path& plugin_dir);

// Remove or create the plugin's .disabled marker and print what was done.
support::Status enable_plugin(const std::filesystem::path& plugin_dir);
support::Status disable_plugin(const std::filesystem::path& plugin_dir);

// Loads every plugin's manifest and looks for its WebAssembly file.
support::Result<std::vector<VerifyResult>> verify_plugins(const std::filesystem::path& dir);

// One line per result and the summary line.
std::string format_verify(const std::vector<VerifyResult>& results);

}  // namespace kq::plugin_manager
