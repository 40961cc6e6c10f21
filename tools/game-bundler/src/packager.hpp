// The bundle stage: kernel, plugin modules and assets copied into
// <output>/<name>/, and the zip archive <output>/<name>.zip of that directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "builder.hpp"
#include "support/error.hpp"

namespace kq::bundler {

struct OberquillBundler {
    std::string name;                  // bundle name
    std::vector<PluginEntry> plugins;  // (plugin name, WebAssembly file)
    fs::path output;                   // output directory as given
    std::optional<fs::path> kernel;
    std::optional<fs::path> assets;
};

struct BundleResult {
    fs::path output_dir;              // <output>/<name>
    std::optional<fs::path> zip_path;  // absent with no zip
    uint64_t files_copied = 0;
};

// Refuses a bundle directory that lies inside the assets directory (the
// assets copy would then walk into its own output without end).
support::Status check_output_outside_assets(const OberquillBundler& settings);

support::Result<BundleResult> bundle(const OberquillBundler& settings, bool no_zip);

// Copies a directory tree; symbolic links are copied as the files they name
// and never followed into directories. Returns the number of files copied.
support::Result<uint64_t> copy_dir_recursive(const fs::path& source, const fs::path& destination);

}  // namespace kq::bundler
