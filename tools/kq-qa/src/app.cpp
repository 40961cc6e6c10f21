/*
 * Reads the command line, picks one of three ways to run the specs, and turns the outcome into the
 * exit status. run_main handles the cases that need no spec (no arguments, the personality list,
 * help) and gives the rest to run, which parses the options by scanning the argument list and
 * hands over to the AI mode, the stress mode or its own scripted run. The scripted run goes in
 * fixed steps: play all specs, print the reports, then save or compare baselines. Reports go to
 * stdout and remarks to stderr.
 */
#include "app.hpp"

#include <csignal>
#include <cstdint>
#include <iostream>
#include <optional>

#include "ai_reporter.hpp"
#include "paranoid_android.hpp"
#include "personalities.hpp"
#include "regression.hpp"
#include "reporter.hpp"
#include "runner.hpp"
#include "spec.hpp"
#include "support/error.hpp"

namespace kq::qa {
namespace {

constexpr const char* kOpening =
    "Brain the size of a planet, and they have me pressing buttons in text games. Marvellous.";
constexpr const char* kNoSpecs =
    "No spec files provided. Life? Please don't ask me about life. I have seen quite enough of it.";

void print_usage() {
    std::cerr << "Usage: kq-qa [OPTIONS] <spec.toml> [spec2.toml ...]\n"
                 "       kq-qa personalities\n"
                 "\n"
                 "Options:\n"
                 "  --json                      Output results as JSON\n"
                 "  --ai                        AI agent mode — LLM plays the game instead of scripted steps\n"
                 "  --personality <name>        AI play style (use with --ai; see `kq-qa personalities`)\n"
                 "  --save-baseline <path>      Save results as a baseline JSON file for future comparison\n"
                 "  --regression <path>         Compare results against a saved baseline, report regressions\n"
                 "  --multi <N>                 Stress test: run each spec N times in parallel, report stability\n"
                 "  --help                      Show this message\n"
                 "\n"
                 "Commands:\n"
                 "  personalities               List all available AI playtester personalities\n"
                 "\n"
                 "AI mode env vars:\n"
                 "  OPENAI_API_KEY   Required for --ai mode\n"
                 "  KQ_AI_MODEL      Model to use (default: gpt-4o-mini)\n"
                 "\n"
                 "Examples:\n"
                 "  kq-qa specs/guess-basic-win.toml\n"
                 "  kq-qa --ai specs/guess-basic-win.toml\n"
                 "  kq-qa --ai --personality speedrunner specs/guess-basic-win.toml\n"
                 "  kq-qa --ai --personality chaos specs/guess-basic-win.toml\n"
                 "  kq-qa --multi 10 specs/guess-basic-win.toml\n";
}

// A whole number of at least 1: decimal digits, an optional leading '+',
// small enough for 64 bits.
std::optional<uint64_t> parse_runs(const std::string& text) {
    std::string_view digits = text;
    // Only one sign is dropped, so "++5" fails in the loop and "+" alone is empty at the next
    // check.
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Tests whether value * 10 + d would pass UINT64_MAX without computing it. With value
        // 1844674407370955161, the digit 5 gives exactly the maximum and is taken, while 6 lowers
        // the bound to 1844674407370955160 and is refused.
        if (value > (UINT64_MAX - d) / 10) return std::nullopt;
        value = value * 10 + d;
    }
    if (value == 0) return std::nullopt;
    return value;
}

// The first occurrence decides, and the argument after it is taken as it stands, even when it
// looks like an option: "--personality --ai" gives the name "--ai". A missing option and one with
// nothing after it both give nullopt, so a caller that must tell them apart asks has first, as run
// does for --multi.
std::optional<std::string> value_after(const std::vector<std::string>& args, std::string_view option) {
    for (size_t i = 0; i < args.size(); ++i)
        if (args[i] == option) return i + 1 < args.size() ? std::optional<std::string>(args[i + 1]) : std::nullopt;
    return std::nullopt;
}

// Looks at every argument, including one that stands as the value of another option.
bool has(const std::vector<std::string>& args, std::string_view flag) {
    for (const auto& a : args)
        if (a == flag) return true;
    return false;
}

support::Result<int> run(const std::vector<std::string>& args) {
    bool json = has(args, "--json");
    bool ai = has(args, "--ai");

    const PlaytesterPersonality* personality = nullptr;
    if (auto name = value_after(args, "--personality")) {
        personality = find_personality(*name);
        // Returns a plain status instead of an Error because the message has already been printed
        // here.
        if (!personality) {
            std::cerr << "kq-qa: unknown personality '" << *name << "'. Available: " << personality_ids() << "\n";
            std::cerr << "Run `kq-qa personalities` to see all options.\n";
            return 1;
        }
    }
    auto save_baseline_path = value_after(args, "--save-baseline");
    auto regression = value_after(args, "--regression");

    std::optional<uint64_t> runs;
    if (has(args, "--multi")) {
        auto value = value_after(args, "--multi");
        runs = value ? parse_runs(*value) : std::nullopt;
        if (!runs) return support::Error("--multi requires a positive integer argument, e.g. --multi 10");
    }

    // An argument right after one of the options that take a value is never a
    // spec path, even when that argument is itself such an option: in
    // "--regression --save-baseline b.json", b.json is the baseline to save.
    auto takes_value = [](const std::string& a) {
        return a == "--multi" || a == "--personality" || a == "--regression" || a == "--save-baseline";
    };
    std::vector<std::string> paths;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (i > 0 && takes_value(args[i - 1])) continue;
        // Whatever else starts with "--" is skipped without a complaint, while a single dash does
        // not keep an argument from being a path. From "--multi 10 a.toml --json" only a.toml is
        // left.
        if (a.rfind("--", 0) == 0) continue;
        paths.push_back(a);
    }
    if (paths.empty()) return support::Error(kNoSpecs);

    // The order sets the precedence: --ai wins over --multi, and both return before the baseline
    // options are looked at.
    if (ai) return run_ai_mode(paths, json, personality);
    if (runs) return run_multi_mode(paths, *runs, json);

    if (personality)
        std::cerr << "Note: --personality has no effect without --ai. Did you mean `kq-qa --ai --personality ...`?\n";

    std::vector<SessionResult> results;
    for (const auto& path : paths) {
        auto spec = load_spec(path);
        // A spec that cannot be loaded ends the run before any report is printed, whereas one that
        // loads but fails validation becomes a failed result below and the other specs still run.
        if (!spec) return std::move(spec).error();
        auto problems = validate_spec(*spec);
        if (!problems.empty()) {
            std::cerr << "Validation errors in " << path << ":\n";
            std::string joined;
            for (const auto& p : problems) {
                std::cerr << "  - " << p << "\n";
                if (!joined.empty()) joined += "; ";
                joined += p;
            }
            results.push_back(runner::build_session_result(*spec, {}, "", false, "validation failed: " + joined));
        } else {
            results.push_back(run_spec(*spec));
        }
    }
    // What follows needs only the verdicts: each step's output (up to 64 MiB)
    // is let go once it has been printed.
    for (auto& r : results) {
        if (json)
            std::cout << reporter::format_json_taking_outputs(r) << "\n";
        else
            std::cout << reporter::format_text(r);
        // Swapping with a new string gives the memory back; clear() would normally keep the
        // buffer.
        for (auto& step : r.step_results) std::string().swap(step.output);
    }
    std::cout.flush();

    if (save_baseline_path || regression) {
        // The baseline to compare with is read before a new one is saved, so
        // that one path given to both options compares with the old results.
        std::optional<support::Result<Baseline>> earlier;
        // The outcome of the load is only stored here and checked after the save, so a new
        // baseline is written even when the old one cannot be read; the load error is returned
        // after that.
        if (regression) earlier.emplace(load_baseline(*regression));
        if (save_baseline_path) {
            if (auto st = save_baseline(results, *save_baseline_path); !st) return std::move(st).error();
            std::cerr << "Baseline saved to '" << *save_baseline_path << "'. Not that anyone will appreciate it.\n";
        }
        if (regression) {
            if (!*earlier) return std::move(*earlier).error();
            auto report = compare_to_baseline(**earlier, results);
            if (json)
                std::cout << format_regression_json(report) << "\n";
            else
                std::cout << format_regression_report(report);
            std::cout.flush();
            // With --regression the exit status follows this flag alone, not whether the specs
            // passed, and the summary further down is not reached. With only --save-baseline,
            // control goes on to the summary.
            if (report.has_regressions) {
                std::cerr << "I told you it would end badly. Regressions detected.\n";
                return 1;
            }
            return 0;
        }
    }

    std::string summary = reporter::format_summary(results);
    bool all_passed = true;
    for (const auto& r : results) all_passed = all_passed && r.passed;
    if (all_passed) {
        std::cerr << "Oh, I managed to get it right. Don't sound so surprised. " << summary << "\n";
        return 0;
    }
    std::cerr << "I told you it wouldn't work. I could feel it in my diodes. " << summary << "\n";
    return 1;
}

}  // namespace

int run_main(const std::vector<std::string>& args) {
    // A kernel that ends early must give "failed to write", not kill us.
    std::signal(SIGPIPE, SIG_IGN);
    std::cerr << kOpening << "\n";
    if (args.empty()) {
        print_usage();
        return 1;
    }
    // Counts only as the first argument; anywhere else the word is taken as a spec path or an
    // option's value.
    if (args[0] == "personalities") {
        std::cout << format_personalities_table();
        return 0;
    }
    // Checked before run, so asking for help works even next to options that run would refuse. It
    // gives status 0, while a call without arguments prints the same text with status 1.
    if (has(args, "-h") || has(args, "--help")) {
        print_usage();
        return 0;
    }
    auto result = run(args);
    if (!result) {
        // Flushed first so that reports already written come out ahead of the error when both
        // streams go to one terminal.
        std::cout.flush();
        std::cerr << result.error().report();
        return 1;
    }
    return *result;
}

}  // namespace kq::qa
