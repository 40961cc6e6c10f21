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

// Refuses, before anything is written, two entries that would land on one
// path: two files copied to one file of the bundle directory, a file where
// a directory is (or the other way round), or - unless there is no archive -
// two entries of the archive whose names come out the same (names that
// differ only in bytes that are not UTF-8, which the archive stores as
// U+FFFD). The files looked at are those the bundle directory holds already
// and those the run copies into it. The error names both.
support::Status check_landing_paths(const OberquillBundler& settings, bool no_zip);

// Copies kernel, plugin modules and assets into the bundle directory and,
// unless `no_zip`, archives it. Refused before anything is written: what
// check_output_outside_assets and check_landing_paths refuse, and a plugin
// module over the module limit (support's kModuleReadLimit).
support::Result<BundleResult> bundle(const OberquillBundler& settings, bool no_zip);

// Copies a directory tree; symbolic links are copied as the files they name
// and never followed into directories. Returns the number of files copied.
support::Result<uint64_t> copy_dir_recursive(const fs::path& source, const fs::path& destination);

}  // namespace kq::bundler
