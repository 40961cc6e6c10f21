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

// Refuses, before anything is written, two entries that would land on one
// path: two plugins copied to the same file in the game directory, or two
// files whose archive names come out the same (names that differ only in
// bytes that are not UTF-8, which the archive stores as U+FFFD; or a file
// whose archive name is also the directory of another). The files looked at
// are those the game directory holds already and those the pack will copy
// into it. The error names both.
support::Status check_landing_paths(const PackManifest& manifest, const fs::path& manifest_dir,
                                    const fs::path& output_dir, const std::optional<fs::path>& assets_source);

}  // namespace kq::pack
