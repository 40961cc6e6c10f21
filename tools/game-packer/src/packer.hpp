// Packing a game: the game directory <output>/<name>/ with the kernel
// executable, the plugin modules and the assets, and the zip archive
// <output>/<name>.zip of that directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "manifest.hpp"
#include "support/error.hpp"
#include "support/zip.hpp"

namespace kq::pack {

struct PackResult {
    std::string game_name;
    std::string version;
    // File name in the game directory ("kq-kernel") and the copy's size;
    // absent when the kernel source did not exist.
    std::optional<std::pair<std::string, uint64_t>> kernel;
    std::vector<std::pair<std::string, uint64_t>> plugins;  // copied, in manifest order
    std::vector<std::string> missing_plugins;               // skipped, in manifest order
    uint64_t asset_files = 0;
    bool assets_copied = false;
    fs::path zip_path;
    uint64_t zip_size = 0;
};

// Packs the game. Warnings (missing kernel or plugin sources) go to `warnings`.
// What was written before a failure stays.
support::Result<PackResult> pack_game(const PackManifest& manifest, const fs::path& manifest_dir,
                                      const fs::path& output_dir, std::ostream& warnings = std::cerr);

// Copies a directory tree (symbolic links are copied as the files they point
// to, never followed into directories); returns the number of files copied.
support::Result<uint64_t> copy_dir_recursive(const fs::path& source, const fs::path& target);

// Appends an archive entry for every file under `dir`, depth first in the
// order the directory lists them, named "<prefix>/<file name>" with the
// prefix growing by one component per level. Directories get no entry.
// A file with an execute bit is stored with mode 100755, others with
// `options.unix_mode`.
support::Status add_dir_to_zip(std::vector<support::ZipSource>& batch, const fs::path& dir,
                               const std::string& prefix, const support::ZipEntryOptions& options);

// Refuses a game name that would place the game outside the output
// directory (absolute, empty, or with a ".." component), and a plugin name
// that is not a plain file name.
support::Status check_names(const PackManifest& manifest);

}  // namespace kq::pack
