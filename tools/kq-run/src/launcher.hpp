// The game launcher's pieces: plugin file discovery, the IO plugin,
// windowed-build detection, toolchain detection and the kernel's arguments.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace kq::run {

namespace fs = std::filesystem;

// A text as a JSON string literal (control characters and U+007F..U+009F as \u escapes).
std::string json_string(std::string_view text);


// ---- discovery -------------------------------------------------------------

// The first file of each de-duplication key (stem without "-"/"_", ASCII lower case).
std::vector<fs::path> dedupe_wasm_files(const std::vector<fs::path>& files);

// The ordered plugin files of a project; the only error is an unreadable
// plugins directory.
support::Result<std::vector<fs::path>> discover_runnable_wasm_files(const fs::path& project_dir,
                                                                    std::string_view profile,
                                                                    const std::vector<std::string>& explicit_files);

// The IO plugin for the profile, if one exists.
std::optional<fs::path> find_io_plugin(const fs::path& project_dir, std::string_view profile);

// Puts the IO plugin first unless a listed file already has its file name.
void place_io_plugin(const fs::path& project_dir, std::string_view profile, std::vector<fs::path>& files);

// ---- windowed builds and the toolchain ---------------------------------------

// Yes/no, or the read error.
support::Result<bool> cargo_toml_supports_windowed(const fs::path& cargo_toml);
support::Result<bool> project_supports_windowed(const fs::path& project_dir);
bool which_cargo();
std::optional<fs::path> detected_home_dir();
bool rust_toolchain_seems_installed();

// ---- the kernel start ------------------------------------------------------

std::vector<std::string> kernel_arguments(bool forced_interactive, bool terminal,
                                          const std::vector<std::string>& pass_through,
                                          const std::vector<fs::path>& files);

}  // namespace kq::run
