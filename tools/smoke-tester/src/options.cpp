/*
 * Turns the command line into an Opts value and finds the files and games it calls for. parse_args
 * runs first; its optional paths and game id then go to the locate and select functions, together
 * with the workspace root found by climbing from the current directory. An explicit path wins over
 * the search, and failures travel back as support::Error values.
 */
#include "options.hpp"

#include <system_error>

#include "support/fs.hpp"
#include "support/number.hpp"
#include "support/utf8.hpp"

namespace kq::smoke {

// The default of 10 seconds is written out by hand and has to be kept equal to Opts::timeout.
const char* const kHelpText =
    "kq-smoke — Headless smoke tester for Zandrel text games\n"
    "\n"
    "Usage: kq-smoke [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  --game <name>     Run only one game (by name)\n"
    "  --json            Output as JSON\n"
    "  --timeout <secs>  Per-game timeout in seconds (default: 10)\n"
    "  --verbose         Show full stdout from each game\n"
    "  --kernel <path>   Path to kq-kernel binary (default: auto-detect)\n"
    "  --io <path>       Path to kq-plugin-io.wasm (default: auto-detect)\n"
    "  --help            Show this help\n";

support::Result<Opts> parse_args(const std::vector<std::string>& args) {
    Opts opts;
    // A repeated option overwrites the earlier value, so "--game guess --game hangman" selects
    // hangman.
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (!support::is_valid_utf8(arg)) return support::Error("unknown option: " + support::utf8_lossy(arg));
        // Takes the argument after the option and moves the loop's own index onto it, so the loop
        // does not read the value as an option. The value may itself begin with dashes: "--game
        // --json" asks for a game called "--json".
        auto value = [&](const char* name) -> support::Result<std::string> {
            if (i + 1 >= args.size()) return support::Error(std::string(name) + " requires a value");
            const std::string& next = args[++i];
            if (!support::is_valid_utf8(next)) return support::Error("unknown option: " + support::utf8_lossy(next));
            return next;
        };
        if (arg == "--game" || arg == "--kernel" || arg == "--io" || arg == "--timeout") {
            // arg is a reference to the option's element, so it still holds the option name after
            // value() has advanced i.
            auto v = value(arg.c_str());
            if (!v) return std::move(v).error();
            if (arg == "--game") {
                opts.game = *v;
            } else if (arg == "--kernel") {
                opts.kernel = fs::path(*v);
            } else if (arg == "--io") {
                opts.io = fs::path(*v);
            } else {
                auto secs = support::parse_count(*v);
                if (!secs) return std::move(secs).error().context("--timeout must be a number");
                opts.timeout = *secs;
            }
        } else if (arg == "--json") {
            opts.json = true;
        } else if (arg == "--verbose") {
            opts.verbose = true;
        } else if (arg == "--help" || arg == "-h") {
            opts.help = true;
        } else {
            return support::Error("unknown option: " + arg);
        }
    }
    return opts;
}

std::optional<fs::path> workspace_root_from(const fs::path& start) {
    // The file is tested before the stop condition, so the topmost directory is searched too:
    // /a/b, /a, then /. There parent_path() returns the same path, which ends the loop; a relative
    // start ends at the empty path instead.
    for (fs::path dir = start;; dir = dir.parent_path()) {
        auto text = support::read_file(dir / "Cargo.toml");
        if (text && support::is_valid_utf8(*text) && text->find("[workspace]") != std::string::npos) return dir;
        if (dir == dir.parent_path() || dir.empty()) return std::nullopt;
    }
}

std::optional<fs::path> workspace_root() {
    std::error_code ec;
    // The error_code overload reports a failure, such as a deleted current directory, without
    // throwing.
    fs::path cwd = fs::current_path(ec);
    if (ec) return std::nullopt;
    return workspace_root_from(cwd);
}

support::Result<fs::path> locate_kernel(const std::optional<fs::path>& given, const std::optional<std::string>& home,
                                        const std::optional<std::string>& path, const std::optional<fs::path>& root) {
    // An explicit path is returned without checking that it exists.
    if (given) return *given;
    const support::Error missing("could not find kq-kernel binary — use --kernel <path>");
    if (home && support::is_valid_utf8(*home)) {
        fs::path candidate = fs::path(*home) / ".cargo/bin/kq-kernel";
        if (support::path_exists(candidate)) return candidate;
    }
    if (root) {
        fs::path candidate = *root / "target/debug/kq-kernel";
        if (support::path_exists(candidate)) return candidate;
    }
    if (!path || !support::is_valid_utf8(*path)) return missing;
    // Splits PATH at colons: "/a::/b" gives "/a", an empty entry and "/b". A trailing colon leaves
    // start equal to the length, which substr accepts, and so gives one last empty entry.
    size_t start = 0;
    for (;;) {
        size_t end = path->find(':', start);
        std::string entry = path->substr(start, end == std::string::npos ? std::string::npos : end - start);
        // An empty entry is the current directory. The "./" keeps the start
        // from searching PATH again for a bare name.
        fs::path candidate = entry.empty() ? fs::path("./kq-kernel") : fs::path(entry) / "kq-kernel";
        if (support::path_exists(candidate)) return candidate;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return missing;
}

support::Result<fs::path> locate_io(const std::optional<fs::path>& given, const std::optional<fs::path>& root) {
    if (given) return *given;
    if (root) {
        // The order sets the preference: a module under plugins/io is taken before one in the
        // build directory.
        for (const char* rel : {"plugins/io/kq_plugin_io.wasm", "target/wasm32-unknown-unknown/debug/kq_plugin_io.wasm"}) {
            fs::path candidate = *root / rel;
            if (support::path_exists(candidate)) return candidate;
        }
    }
    return support::Error("could not find kq_plugin_io.wasm — use --io <path>");
}

support::Result<std::vector<games::SmokeGame>> select_games(const std::optional<std::string>& id) {
    auto all = games::games();
    if (!id) return all;
    std::vector<games::SmokeGame> chosen;
    // Moving out of the table is fine because it is a local copy and the id has been compared by
    // then.
    for (auto& g : all)
        if (g.id == *id) chosen.push_back(std::move(g));
    if (chosen.empty()) return support::Error("unknown game '" + *id + "' — use one of the registered game IDs");
    return chosen;
}

// Builds the path without touching the disk; the caller tests for the file. For base "." and guess
// it is ./target/wasm32-unknown-unknown/debug/kq_plugin_guess.wasm.
fs::path game_wasm_path(const fs::path& base, const games::SmokeGame& game) {
    return base / "target/wasm32-unknown-unknown/debug" / (game.package_name + ".wasm");
}

}  // namespace kq::smoke
