/*
 * Runs one plugin manager command: run looks at the first argument and passes the rest to a
 * handler. Cache words go to run_cache_command, while the others work on a plugin directory
 * through the functions of the manager. Handlers here follow one pattern: get a result, return its
 * error unchanged if it failed, otherwise format and print it. Errors are therefore never printed
 * here but travel back as a Status.
 */
#include "support/fs.hpp"
#include "tools/plugin-manager/src/app.hpp"

#include <cstdio>

#include "support/json.hpp"
#include "support/stdout.hpp"
#include "support/utf8.hpp"
#include "tools/plugin-manager/src/cache.hpp"
#include "tools/plugin-manager/src/manager.hpp"

namespace kq::plugin_manager {

namespace {

// The write result is dropped on purpose with the cast; main sets up a check of standard output
// before run is called.
void print_out(const std::string& text) { (void)support::write_standard_output(text); }


// A cache word has to appear here, in the kUsage table and in the branch chain of
// run_cache_command. The table matters most, since its count is what permits the positional
// arguments to be indexed.
bool is_cache_command(const std::string& word) {
    return word == "versions" || word == "add" || word == "activate" || word == "rollback" || word == "mark" ||
           word == "last-good";
}

support::Status list_command(const std::vector<std::string>& args) {
    auto options = list_command_options(args);
    auto plugins = scan_plugins(options.dir);
    if (!plugins) return std::move(plugins).error();
    // JSON is tested before emptiness, so a directory without plugins still gives a JSON array and
    // not the sentence meant for people.
    if (options.json) {
        support::json::Value array = support::json::Value::array();
        for (const auto& p : *plugins) {
            array.push_back({{"enabled", p.enabled},
                             {"name", p.manifest.name},
                             {"path", support::display_path(options.dir / p.dir_name)},
                             {"version", p.manifest.version}});
        }
        print_out(support::json::dump(array) + "\n");
    } else if (plugins->empty()) {
        print_out("No plugins found in " + support::display_path(options.dir) + "\n");
    } else {
        print_out(format_list(options.dir, *plugins) + std::to_string(plugins->size()) + " plugin(s) found\n");
    }
    return {};
}

support::Status info_command(const std::filesystem::path& dir) {
    auto manifest = load_manifest(dir);
    if (!manifest) return std::move(manifest).error();
    print_out(format_info(*manifest, dir));
    return {};
}

support::Status verify_command(const std::filesystem::path& dir) {
    auto results = verify_plugins(dir);
    if (!results) return std::move(results).error();
    // format_verify would report an empty list as "All 0 plugin(s) verified OK", so this case gets
    // its own message.
    if (results->empty())
        print_out("No plugins found in " + support::display_path(dir) + "\n");
    else
        print_out(format_verify(*results));
    return {};
}

}  // namespace

// For example, {"a", "--json", "b"} gives directory b with json set. There is no check for unknown
// options, so "--all" would be taken as a directory; with no arguments the default directory
// stays.
ListOptions list_command_options(const std::vector<std::string>& args) {
    ListOptions options;
    for (const auto& arg : args) {
        if (arg == "--json") options.json = true;
        else options.dir = arg;
    }
    return options;
}

std::string help_text() {
    struct Entry {
        const char* synopsis;
        const char* description;
    };
    // Printed in this order. The table is only text: a command added to run needs its own entry
    // here, and its word in the two lists inside run as well.
    static const Entry kEntries[] = {
        {"list [<plugins-dir>] [--json]", "Scan a plugins directory (default: ./plugins) and list discovered plugins."},
        {"info <plugin-dir>", "Show detailed manifest, dependency, event, WASM, and status info for one plugin."},
        {"enable <plugin-dir>", "Enable a plugin by removing its .disabled marker file."},
        {"disable <plugin-dir>", "Disable a plugin by creating its .disabled marker file."},
        {"verify <plugins-dir>", "Check each plugin manifest and whether its WASM artifact exists."},
        {"versions <plugin-name> [--workspace <dir>]",
         "Show cached versions recorded for a plugin in the workspace version store."},
        {"add <plugin-name> <version> <wasm-path> [--workspace <dir>]",
         "Add a plugin version and WASM artifact to the workspace version store."},
        {"activate <plugin-name> <version> [--workspace <dir>]", "Mark a cached plugin version as the active version."},
        {"rollback <plugin-name> [--workspace <dir>]",
         "Roll back a plugin to its last known good cached version."},
        {"mark <plugin-name> <version> good|broken [--notes \\\"...\\\"] [--workspace <dir>]",
         "Mark a cached plugin version as good or broken, with optional notes."},
        {"last-good <plugin-name> [--workspace <dir>]", "Show the most recent cached version marked good."},
    };
    std::string text =
        "kq-plugin-manager \xE2\x80\x94 manage a plugins directory + Improbability Cache\n"
        "\n"
        "USAGE:\n"
        "    kq-plugin-manager <command> [args...]\n"
        "    kq-plugin-manager --help\n"
        "    kq-plugin-manager -h\n"
        "\n"
        "COMMANDS:\n";
    // Each entry takes a line indented by four spaces, a line indented by eight and a blank line,
    // so the text already ends in a blank line before run adds its newline.
    for (const auto& e : kEntries) {
        text += "    ";
        text += e.synopsis;
        text += "\n        ";
        text += e.description;
        text += "\n\n";
    }
    return text;
}

// The order of the tests carries meaning. An empty list is refused first because args[0] is read
// next. The help, list and cache words come before the two-argument check, since help needs
// nothing more, list has a default directory and cache commands report their own usage.
support::Status run(const std::vector<std::string>& args) {
    if (args.empty())
        return support::Error(
            "usage: kq-plugin-manager <command> [args...]\n"
            "commands: list [--json], info, enable, disable, verify,\n"
            "versions, add, activate, rollback, mark, last-good");
    const std::string& word = args[0];
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (word == "-h" || word == "--help") {
        print_out(help_text() + "\n");
        return {};
    }
    if (word == "list") return list_command(rest);
    if (is_cache_command(word)) return run_cache_command(word, rest);
    // Guards args[1] below. It runs before the word itself is recognised, so "foo" alone gets this
    // usage line, while "foo x" reaches the unknown command error. Arguments after the directory
    // are ignored.
    if (args.size() < 2) return support::Error("usage: kq-plugin-manager " + word + " <dir>");
    std::filesystem::path dir = args[1];
    if (word == "info") return info_command(dir);
    if (word == "enable") return enable_plugin(dir);
    if (word == "disable") return disable_plugin(dir);
    if (word == "verify") return verify_command(dir);
    return support::Error("unknown command '" + word +
                          "'\n"
                          "valid commands: list [--json], info, enable, disable, verify,\n"
                          "versions, add, activate, rollback, mark, last-good");
}

}  // namespace kq::plugin_manager
