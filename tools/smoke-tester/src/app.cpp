/*
 * Carries one invocation from raw arguments to exit status. The options are parsed, plan()
 * resolves what they name into a Plan, and the loop in run() turns its games into report rows,
 * which are printed together after the last game. A failure while parsing or planning ends the run
 * before a game starts.
 */
#include "app.hpp"

#include <cstdlib>
#include <iostream>

#include "options.hpp"
#include "output.hpp"
#include "runner.hpp"
#include "support/fs.hpp"

namespace kq::smoke {
namespace {

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

struct Plan {
    fs::path kernel;
    fs::path io;
    std::vector<games::SmokeGame> games;
};

// The lookups, in order: the kernel, the IO plugin, the games.
support::Result<Plan> plan(const Opts& opts) {
    auto kernel = locate_kernel(opts.kernel, env("HOME"), env("PATH"), workspace_root());
    if (!kernel) return std::move(kernel).error();
    auto io = locate_io(opts.io, workspace_root());
    if (!io) return std::move(io).error();
    auto selected = select_games(opts.game);
    if (!selected) return std::move(selected).error();
    return Plan{std::move(*kernel), std::move(*io), std::move(*selected)};
}

}  // namespace

int run(const std::vector<std::string>& args) {
    auto opts = parse_args(args);
    if (!opts) return support::exit_code_after(std::move(opts).error());
    if (opts->help) {
        std::cout << kHelpText;
        return support::exit_code_after({});
    }
    auto chosen = plan(*opts);
    if (!chosen) return support::exit_code_after(std::move(chosen).error());

    // A header would spoil the single JSON document, so it is left out there. The flush makes it
    // visible while the games are still running.
    if (!opts->json) output::print_header(std::cout);
    std::cout.flush();
    std::vector<output::Entry> rows;
    for (auto& game : chosen->games) {
        auto root = workspace_root();
        fs::path wasm = game_wasm_path(root ? *root : fs::path("."), game);
        if (!support::path_exists(wasm)) {
            rows.push_back(output::Skipped{game.title, game.package_name});
            continue;
        }
        // Input and patterns are moved out of the plan, so its games can be run once; the title
        // stays for run_smoke.
        runner::SmokeConfig config{chosen->kernel, chosen->io,        wasm, std::move(game.input),
                                   std::move(game.patterns), opts->timeout};
        rows.push_back(runner::run_smoke(game.title, std::move(config)));
    }

    if (opts->json)
        output::print_json(std::cout, rows);
    else
        output::print_text(std::cout, rows, opts->verbose);
    std::cout.flush();
    // Skips do not count as failures: if no module is built, the status is 0.
    return output::any_failed(rows) ? 1 : 0;
}

}  // namespace kq::smoke
