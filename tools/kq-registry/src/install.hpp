// Installing a plugin from the local registry into a project.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "registry.hpp"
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

}  // namespace kq::registry::install
