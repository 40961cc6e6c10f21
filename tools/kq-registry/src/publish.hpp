// Publishing a built plugin into the local registry.
#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include "registry.hpp"
#include "support/error.hpp"

namespace kq::registry::publish {

struct PublishResult {
    std::string name;
    std::string version;
};

// Copies the plugin's module and manifest into the registry, digests and
// optionally signs the module, and records and saves the index entry.
support::Result<PublishResult> publish_plugin(registry::RegistryStore& store,
                                              const std::filesystem::path& plugin_dir,
                                              const std::optional<std::filesystem::path>& key_path);

// The first directory entry (in listing order) whose extension is exactly
// "wasm" and that is a regular file (links followed).
support::Result<std::filesystem::path> find_wasm_in_dir(const std::filesystem::path& dir);

// RFC 3339 in UTC with a "+00:00" offset; a fraction of 3, 6 or 9 digits
// only when it is not zero.
std::string rfc3339_utc(std::time_t seconds, long nanoseconds);

}  // namespace kq::registry::publish
