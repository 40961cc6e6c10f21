// Plugin discovery and builds through cargo, and the kernel lookup.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/error.hpp"

namespace kq::bundler {

namespace fs = std::filesystem;

// (plugin name = the plugin directory's name, path of its WebAssembly output).
using PluginEntry = std::pair<std::string, fs::path>;

// "debug" or "release".
std::string profile_name(bool release);

// <project>/target/wasm32-unknown-unknown/<profile>/<name with '-' as '_'>.wasm
fs::path expected_wasm_path(const fs::path& project, const std::string& plugin_name, bool release);

// The plugin directories of <project>/plugins that hold a Cargo.toml, sorted
// by name (bytewise), with their expected outputs; no file is checked. A
// missing plugins directory gives an empty list; one that cannot be opened
// gives the system's error.
support::Result<std::vector<PluginEntry>> plan_plugins(const fs::path& project, bool release);

// Builds every plugin project with `cargo build --target wasm32-unknown-unknown
// -p <name> [--release]` in the project directory and returns those whose
// output exists. Progress and warnings go to `progress`. Stops at the first
// failed build. Before any build, two plugin directories that would share a
// name in the bundle or a build output are refused, naming both.
support::Result<std::vector<PluginEntry>> build_plugins(const fs::path& project, bool release,
                                                        std::ostream& progress);

// <project>/target/<profile>/kq-kernel, then /usr/local/bin/kq-kernel, then
// what `which kq-kernel` prints. Never fails.
std::optional<fs::path> find_kernel_binary(const fs::path& project, bool release);

}  // namespace kq::bundler
