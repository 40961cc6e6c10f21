// pack.toml: the description of one game for the packer (name and version,
// the kernel executable, the plugin modules and an optional assets
// directory), the types it is read into and how its paths are resolved.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace kq::pack {

namespace fs = std::filesystem;

struct GameMeta {
    std::string name;
    std::string version;
    std::string description;
};

struct KernelEntry {
    fs::path binary;
};

struct PluginEntry {
    fs::path path;
    std::string name;
};

struct AssetsEntry {
    fs::path path;
};

struct PackManifest {
    GameMeta game;
    KernelEntry kernel;
    std::vector<PluginEntry> plugins;
    std::optional<AssetsEntry> assets;
};

// The version of a game whose [game] table gives none: "0.1.0".
std::string default_version();

// Parses the text of a pack.toml. Errors name the first missing key in the
// order the types declare them, or the key whose value has the wrong type.
support::Result<PackManifest> parse_manifest(std::string_view text);

// Reads and parses a pack.toml. A file that cannot be read gives the system's
// text; one that is not UTF-8 gives "stream did not contain valid UTF-8".
support::Result<PackManifest> read_manifest(const fs::path& path);

// The directory that the manifest's paths are relative to: the parent of the
// manifest's canonical path, or "." when it has none.
fs::path manifest_dir_of(const fs::path& canonical_manifest);

// A manifest path value resolved against the manifest directory (plain
// joining: an absolute value stands for itself).
fs::path resolve(const fs::path& manifest_dir, const fs::path& value);

}  // namespace kq::pack
