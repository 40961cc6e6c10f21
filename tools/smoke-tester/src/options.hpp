// The smoke tester's command line, help text and lookups: the workspace
// root, the kernel executable, the IO plugin and the selected games.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "games.hpp"
#include "support/error.hpp"

namespace kq::smoke {

namespace fs = std::filesystem;

struct Opts {
    std::optional<std::string> game;
    bool json = false;
    std::uint64_t timeout = 10;  // whole seconds per game
    bool verbose = false;
    std::optional<fs::path> kernel;
    std::optional<fs::path> io;
    bool help = false;
};

// Reads the arguments after the program's name, left to right; the first
// error ends the reading. An argument that is not UTF-8 is an unknown option.
support::Result<Opts> parse_args(const std::vector<std::string>& args);

extern const char* const kHelpText;

// The nearest directory, from `start` up to the top of the file system,
// whose Cargo.toml is UTF-8 text containing "[workspace]".
std::optional<fs::path> workspace_root_from(const fs::path& start);
// The same from the current directory (none when it cannot be determined).
std::optional<fs::path> workspace_root();

// The kernel executable: `given` unchanged, else the first existing of
// $HOME/.cargo/bin/kq-kernel, <root>/target/debug/kq-kernel and kq-kernel in
// each PATH entry (an empty entry is the current directory). `home` and
// `path` are the raw environment values; one that is not UTF-8 counts as unset.
support::Result<fs::path> locate_kernel(const std::optional<fs::path>& given, const std::optional<std::string>& home,
                                        const std::optional<std::string>& path, const std::optional<fs::path>& root);

// The IO plugin: `given` unchanged, else the first existing of
// <root>/plugins/io/kq_plugin_io.wasm and
// <root>/target/wasm32-unknown-unknown/debug/kq_plugin_io.wasm.
support::Result<fs::path> locate_io(const std::optional<fs::path>& given, const std::optional<fs::path>& root);

// All games in table order, or those whose id equals `id` exactly.
support::Result<std::vector<games::SmokeGame>> select_games(const std::optional<std::string>& id);

// Where a game's module is looked for below a directory (the workspace root,
// or "." without one).
fs::path game_wasm_path(const fs::path& base, const games::SmokeGame& game);

}  // namespace kq::smoke
