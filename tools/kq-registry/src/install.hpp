// Installing a plugin into a project, from the local registry or the remote marketplace.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "registry.hpp"
#include "remote.hpp"
#include "support/error.hpp"

namespace kq::registry::install {

struct InstallResult {
    std::string name;
    std::string version;
    std::string path;  // "plugins/<name>/", relative to the project directory
};

// Chooses the entry (the given version, else the latest), checks the module
// against its recorded digest, and writes module and manifest into
// <project>/plugins/<name>/.
support::Result<InstallResult> install_plugin(const registry::RegistryStore& store,
                                              const std::string& name,
                                              const std::optional<std::string>& version,
                                              const std::filesystem::path& project_dir);

// Downloads the plugin from the remote marketplace and writes its module,
// through <name>.tmp, as <project>/plugins/<name>/<name>.wasm; no manifest.
// Before anything is created the name must be one plain path component and
// the bytes must begin with a WebAssembly header.
support::Result<InstallResult> install_plugin_remote(std::string_view base_url, const std::string& name,
                                                     const std::optional<std::string>& version,
                                                     const std::filesystem::path& project_dir,
                                                     const remote::Limits& limits = {});

}  // namespace kq::registry::install
