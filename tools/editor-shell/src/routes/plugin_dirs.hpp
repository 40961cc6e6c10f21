// Walking the plugins directory: its sub-directories and their manifests.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/error.hpp"

namespace kq::editor {

struct PluginDir {
    std::filesystem::path path;  // the plugins directory joined with the entry's name
    std::string name;            // the entry's raw name (bytes as the file system has them)
};

// The readable entries of the plugins directory that are directories (a link
// to a directory counts; a broken link does not), in the order the listing
// yields them. Fails with "failed to read <plugins dir>" over the system's
// message when the directory cannot be listed.
support::Result<std::vector<PluginDir>> list_plugin_dirs(const std::filesystem::path& plugins_dir);

// The same, sorted by raw name in ascending byte order.
support::Result<std::vector<PluginDir>> list_plugin_dirs_sorted(const std::filesystem::path& plugins_dir);

// The directory beside the plugins directory (its lexical parent), where
// the saves and new projects live: "plugins" and "plugins/" both give the
// empty path (the working directory), "/work/game/plugins/" and
// "/work/game/plugins/." give "/work/game"; a path with no parent stands for
// itself.
std::filesystem::path beside_plugins_dir(const std::filesystem::path& plugins_dir);

// Whether <dir>/plugin.toml exists (any successful metadata query counts).
bool has_manifest_file(const std::filesystem::path& dir);

}  // namespace kq::editor
