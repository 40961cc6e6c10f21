// kq-assist: the developer assistant Orlix. The entry reads the command line
// by hand, loads the settings for the commands that need them, runs one
// command and reports its failure in one apology line.
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "ask.hpp"
#include "codegen.hpp"
#include "config.hpp"
#include "context.hpp"
#include "diagnose.hpp"
#include "dx_audit.hpp"
#include "modes.hpp"
#include "output.hpp"
#include "perf.hpp"
#include "personality.hpp"
#include "support/error.hpp"
#include "support/fs.hpp"
#include "support/number.hpp"
#include "support/stdout.hpp"

namespace kq::assist {
namespace {

using support::Error;
using support::Status;

using Args = std::vector<std::string>;

// One help line: the entry padded so that its description starts in `column` (from 1).
std::string help_line(const std::string& entry, const std::string& description, size_t column = 28) {
    std::string line = entry;
    // The size test guards the unsigned subtraction: for an entry longer than column - 1 it would
    // wrap to a huge count. "  generate <description>" has 24 characters, so in column 28 it gets
    // 27 - 24 = 3 spaces.
    if (line.size() < column - 1) line.append(column - 1 - line.size(), ' ');
    return line + description + "\n";
}

void print_help() {
    std::string out = "Hi there! I'm Orlix, your shipboard computer!\n\n";
    out += "Usage: kq-assist <command> [options]\n\nCommands:\n";
    out += help_line("  --no-emoji", "ASCII-only output (for CI/headless environments)");
    out += help_line("  ask <question>", "Ask Orlix a question about game development");
    out += help_line("    --mode <mode>", "Use a specific task mode (see: mode list)");
    out += help_line("  generate <description>", "Generate a plugin from a natural language description");
    out += help_line("    --name <name>", "Override the auto-generated plugin name");
    out += help_line("    --dry-run", "Print generated code without writing files");
    out += help_line("    --output <dir>", "Write to a specific directory instead of plugins/");
    out += help_line("  index [--dir <path>]", "Index documentation into the knowledge base");
    out += help_line("  status", "Show Orlix's current configuration and KB stats");
    out += help_line("  config", "Print the current configuration");
    out += help_line("  diagnose [log-file]", "Analyze a crash log and suggest a fix", 32);
    out += help_line("    --plugin <name>", "Include plugin source code for context", 32);
    out += help_line("    --plugin-path <path>", "Include plugin from an explicit path", 32);
    // The 200 is plain text here; cmd_diagnose holds the same number as its fallback for a value
    // that does not parse, so change both together.
    out += help_line("    --max-lines N", "Limit log lines analyzed (default: 200)", 32);
    out += help_line("  perf", "Analyze plugin performance budgets and get optimization tips");
    out += help_line("    --plugin <name>", "Focus on a specific plugin");
    out += help_line("    --url <url>", std::string("Override engine URL (default: ") + kEngineBaseUrl + ")");
    out += help_line("    --json", "Print raw budget JSON instead of LLM analysis");
    out += help_line("  mode list", "List available task modes");
    out += help_line("  mode show <name>", "Show details for a task mode");
    out += help_line("  dx-audit", "Run a developer experience self-audit");
    out += help_line("    --json", "Print raw JSON report instead of human-readable");
    out += help_line("    --ai", "Send audit data to LLM for analysis");
    out += help_line("    --url <url>", "Override engine URL");
    out += help_line("  personality list", "List available assistant personalities");
    out += help_line("  personality show <name>", "Show details for a personality");
    out += help_line("  personality create <n>", "Create a custom personality template");
    out += help_line("  help", "Show this help message");
    out += "\nExamples:\n"
           "  kq-assist ask \"how do I make a sprite follow the player?\"\n"
           "  kq-assist ask --mode code \"how do I emit events?\"\n"
           "  kq-assist ask \"/mode design how should I balance this mechanic?\"\n"
           "  kq-assist gen \"enemy that patrols back and forth\"\n"
           "  kq-assist gen \"countdown timer\" --dry-run\n"
           "  kq-assist index --dir ./docs\n"
           "  kq-assist personality list\n"
           "  kq-assist personality show marvin\n"
           "  kq-assist dx-audit\n"
           "  kq-assist dx-audit --json\n"
           "  kq-assist status\n"
           "\n"
           "Config: ~/.kq/assist.toml\n"
           "API key: set KQ_ASSIST_API_KEY env var or api_key in config\n"
           "\n";
    // Help goes to standard error even when asked for by name, so a pipe on standard output
    // receives nothing; the exit status is still 0.
    std::cerr << out << std::flush;
}

// The apology line with the outermost message of a failure; status 1.
int report(const Error& error) {
    // Flushed first, so that text a command has already printed comes before the apology when both
    // streams end up in the same place.
    std::cout << std::flush;
    std::cerr << "Oh no! Orlix encountered an error — this is most embarrassing: " << error.message() << "\n"
              << std::flush;
    return 1;
}

// Turns a command's outcome into the exit status: 0 for success, otherwise the 1 that report
// returns after printing the message.
int finish(const Status& status) {
    std::cout << std::flush;
    return status ? 0 : report(status.error());
}

// The argument after the first argument equal to `option` (counting from the
// program path), if there is one.
std::optional<std::string> value_after_first(const Args& args, std::string_view option) {
    // The search ends at the first match whether or not a value follows. `--name a --name b` gives
    // a, and an option that is the last argument gives the same empty result as one that is
    // absent.
    for (size_t i = 0; i < args.size(); ++i)
        if (args[i] == option) return i + 1 < args.size() ? std::optional<std::string>(args[i + 1]) : std::nullopt;
    return std::nullopt;
}

bool has_arg(const Args& args, std::string_view flag) {
    for (const auto& a : args)
        if (a == flag) return true;
    return false;
}

std::string join(const Args& words) {
    std::string out;
    for (size_t i = 0; i < words.size(); ++i) {
        if (i) out += ' ';
        out += words[i];
    }
    return out;
}

bool is_option(const std::string& arg) { return arg.size() >= 2 && arg.compare(0, 2, "--") == 0; }

// Builds the question from the arguments after the command word except `--mode` and its value,
// settles the mode, then loads the settings and hands over to run_ask. Another option, such as
// `--foo`, stays in the question as a word.
int cmd_ask(const Args& args, const OutputConfig& output) {
    if (args.size() < 3) {
        std::cerr << "Usage: kq-assist ask [--mode <mode>] \"your question here\"\n"
                     "  Orlix needs a question to answer — he's helpful like that!\n";
        return 1;
    }
    std::optional<std::string> mode_value = value_after_first(args, "--mode");
    Args words;
    for (size_t i = 2; i < args.size(); ++i) {
        if (args[i] == "--mode") {
            // Together with the loop's own step this passes over the option and its value. Each
            // `--mode` pair is dropped here, though value_after_first took its value from the
            // first one.
            ++i;
            continue;
        }
        words.push_back(args[i]);
    }
    std::string question = join(words);
    AssistMode mode = AssistMode::General;
    if (mode_value) {
        // An unknown id is no error: it gives General. A "/mode" prefix is not looked at on this
        // path and stays in the question.
        mode = AssistMode::from_id(*mode_value).value_or(AssistMode::General);
    } else {
        // The mode has to be detected before the prefix is cut off, because detect_mode reads the
        // id from it. "/mode design balance the boss" gives Design and leaves "balance the boss".
        mode = detect_mode(question);
        // The second slice points into question itself, so it is copied into a new string before
        // question is overwritten.
        if (auto prefix = strip_slash_prefix(question)) question = std::string(prefix->second);
    }
    auto config = OrlixConfig::load();
    if (!config) return report(config.error());
    // This personality answers on the spot: run_ask is not called, the chosen mode has no effect
    // and the status is 0.
    if (config->personality.name == "deep-thought") {
        DeepThought::print_loading();
        std::cout << output.strip_emoji(DeepThought::ponder(question)) << "\n" << std::flush;
        return 0;
    }
    return finish(run_ask(*config, question, mode, output));
}

int cmd_generate(const Args& args, const OutputConfig& output) {
    if (args.size() < 3) {
        std::cerr << "Usage: kq-assist generate \"description\"\n"
                     "  kq-assist gen \"make a player movement controller\"\n"
                     "  kq-assist gen \"enemy that patrols back and forth\" --name patrol-enemy\n"
                     "  kq-assist gen \"timer that counts down\" --dry-run\n";
        return 1;
    }
    GenerateRequest request;
    Args words;
    // The description ends at the first argument that starts with two dashes, so options belong
    // after it. `gen enemy patrol --name x` gives "enemy patrol", and x is found by
    // value_after_first.
    for (size_t i = 2; i < args.size() && !is_option(args[i]); ++i) words.push_back(args[i]);
    request.description = join(words);
    request.dry_run = has_arg(args, "--dry-run");
    request.name = value_after_first(args, "--name");
    if (auto out = value_after_first(args, "--output")) request.output = std::filesystem::path(*out);
    auto config = OrlixConfig::load();
    if (!config) return report(config.error());
    return finish(run_generate(*config, request, output));
}

int cmd_index(const Args& args) {
    auto dir = value_after_first(args, "--dir");
    auto config = OrlixConfig::load();
    if (!config) return report(config.error());
    return finish(run_index(*config, dir));
}

int cmd_status(const OutputConfig& output) {
    auto config = OrlixConfig::load();
    if (!config) return report(config.error());
    return finish(run_status(*config, output));
}

int cmd_config() {
    auto config = OrlixConfig::load();
    if (!config) return report(config.error());
    return finish(run_config(*config));
}

int cmd_personality(const Args& args) {
    const std::string sub = args.size() > 2 ? args[2] : "list";
    // Loaded before the subcommand is looked at, so settings that fail to load also stop show and
    // create, although the list alone uses them.
    auto config = OrlixConfig::load();
    if (!config) return report(config.error());
    auto registry = PersonalityRegistry::load();
    if (sub == "list" || sub == "ls") {
        run_personality_list(registry, config->personality.name);
        return 0;
    }
    if (sub == "show") return run_personality_show(registry, args.size() > 3 ? args[3] : "orlix") ? 0 : 1;
    if (sub == "create") {
        if (args.size() < 4) {
            std::cerr << "Usage: kq-assist personality create <name>\n";
            return 1;
        }
        // Two kinds of failure: an error is reported in the apology line, while a successful
        // result holding false gives status 1 without that line.
        auto created = run_personality_create(args[3]);
        if (!created) return report(created.error());
        return *created ? 0 : 1;
    }
    std::cerr << "Unknown personality subcommand: '" << sub << "'\nAvailable: list, show <name>, create <name>\n";
    return 1;
}

int cmd_diagnose(const Args& args, const OutputConfig& output) {
    DiagnoseRequest request;
    bool have_log = false;
    for (size_t i = 2; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool has_value = i + 1 < args.size();
        if (arg == "--plugin-path") {
            request.plugin_path = has_value ? std::optional<std::string>(args[i + 1]) : std::nullopt;
            ++i;
        } else if (arg == "--plugin") {
            request.plugin = has_value ? std::optional<std::string>(args[i + 1]) : std::nullopt;
            ++i;
        } else if (arg == "--max-lines") {
            // A value that does not parse gives 200; a missing value leaves the request's own
            // default in place.
            if (has_value) {
                auto count = support::parse_count(args[i + 1]);
                request.max_lines = count ? *count : 200;
            }
            ++i;
        } else if (is_option(arg)) {
            // An unknown option is skipped alone, so a word after it is still a candidate for the
            // log file.
            continue;
        } else if (!have_log) {
            request.log_file = arg;
            have_log = true;
        }
    }
    auto config = OrlixConfig::load();
    if (!config) return report(config.error());
    return finish(run_diagnose(*config, std::move(request), output));
}

int cmd_perf(const Args& args, const OutputConfig& output) {
    PerfRequest request;
    // Arguments that match none of the three options are passed over without a message. A value is
    // stepped over with its option, so it is not itself read as an option.
    for (size_t i = 2; i < args.size(); ++i) {
        const bool has_value = i + 1 < args.size();
        if (args[i] == "--url") {
            request.url = has_value ? std::optional<std::string>(args[i + 1]) : std::nullopt;
            ++i;
        } else if (args[i] == "--plugin") {
            request.plugin = has_value ? std::optional<std::string>(args[i + 1]) : std::nullopt;
            ++i;
        } else if (args[i] == "--json") {
            request.json = true;
        }
    }
    auto config = OrlixConfig::load();
    if (!config) return report(config.error());
    return finish(run_perf(*config, request, output));
}

int cmd_dx_audit(const Args& args) {
    DxAuditRequest request;
    for (size_t i = 2; i < args.size(); ++i) {
        if (args[i] == "--json")
            request.json = true;
        else if (args[i] == "--ai")
            request.ai = true;
        else if (args[i] == "--url")
            ++i;  // the audit contacts no engine: the value is not kept
    }
    auto config = OrlixConfig::load();
    if (!config) return report(config.error());
    return finish(run_dx_audit(*config, request));
}

int run_entry(Args args) {
    OutputConfig output;
    // The flag is read and then erased before the command is looked up, so it may stand anywhere:
    // `kq-assist --no-emoji ask hi` still has ask at index 1 and the question at index 2.
    output.no_emoji = has_arg(args, "--no-emoji");
    std::erase(args, std::string("--no-emoji"));
    if (args.size() < 2) {
        print_help();
        return 0;
    }
    const std::string& command = args[1];
    if (command == "help" || command == "--help" || command == "-h") {
        print_help();
        return 0;
    }
    if (command == "--version" || command == "-V") {
        std::cout << "kq-assist v0.1.0\n" << std::flush;
        return 0;
    }
    if (command == "ask") return cmd_ask(args, output);
    if (command == "generate" || command == "gen") return cmd_generate(args, output);
    if (command == "index") return cmd_index(args);
    if (command == "status") return cmd_status(output);
    if (command == "config") return cmd_config();
    // This handler gets the arguments after the command word, while handlers such as cmd_ask index
    // from the program path. The size check above makes begin() + 2 valid, and a bare `mode`
    // passes an empty list.
    if (command == "mode" || command == "modes") return run_mode_command(Args(args.begin() + 2, args.end()));
    if (command == "personality" || command == "personalities") return cmd_personality(args);
    if (command == "diagnose" || command == "diag") return cmd_diagnose(args, output);
    if (command == "perf" || command == "profile") return cmd_perf(args, output);
    if (command == "dx-audit" || command == "dx") return cmd_dx_audit(args);
    std::cerr << "Unknown command: '" << command << "' — I'd love to help, but I don't know that one!\n"
              << "Try: kq-assist --help\n";
    return 1;
}

}  // namespace
}  // namespace kq::assist

int main(int argc, char** argv) {
    support::check_standard_output_at_exit("Oh no! Orlix encountered an error — this is most embarrassing: ");
    std::vector<std::string> args(argv, argv + argc);
    // argc may be 0. The added name keeps index 0 for the program path; run_entry then finds no
    // command, prints the help and returns 0.
    if (args.empty()) args.emplace_back("kq-assist");
    return kq::assist::run_entry(std::move(args));
}
