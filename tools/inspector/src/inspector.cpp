/*
 * Turns one command line into a help page, a live view, a directory listing or a single plugin
 * report. After the colour option is removed, help is looked for in any position, then the first
 * argument alone picks the mode, and a word that is no known mode is taken as a plugin directory.
 * The single report and the listing share the same path of load, summarise and format. They differ
 * on a bad manifest: the first returns the error, the second marks it and goes on.
 */
#include "tools/inspector/src/inspector.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "kernel/manifest/manifest.hpp"
#include "support/fs.hpp"
#include "support/json.hpp"
#include "support/stdout.hpp"
#include "support/utf8.hpp"
#include "tools/inspector/src/live_views.hpp"
#include "tools/inspector/src/report.hpp"
#include "tools/kq-output/kq_output.hpp"

namespace kq::inspector {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCommand = "kq-inspector";

// The write's result is dropped, so a failure it reports does not change the status run returns.
void print_out(const std::string& text) { (void)support::write_standard_output(text); }



bool any_equal(const std::vector<std::string>& args, const char* word) {
    return std::find(args.begin(), args.end(), word) != args.end();
}

// Pads the option to 16 columns after a 4-space indent: "--list" (6) gets 10 spaces, "--url <url>"
// (11) gets 5. An option of 16 or more characters would touch its description.
std::string option_line(const std::string& option, const std::string& description) {
    std::string line = "    " + option;
    if (option.size() < 16) line.append(16 - option.size(), ' ');
    return line + description + "\n";
}

// Needs at least one argument, which run checks. The directory must come first, since args[0] is
// used as the path whatever it holds.
support::Status report_one(const std::vector<std::string>& args) {
    const std::string& dir = args[0];
    bool json = any_equal(args, "--json");
    auto manifest = load_manifest(dir);
    if (!manifest) return std::move(manifest).error().context("failed to load plugin manifest from " + dir);
    auto summary = report::summarize(std::move(manifest).value(), dir);
    if (json)
        print_out(support::json::dump(report::format_json(summary), support::json::Style::Pretty) + "\n");
    else
        print_out(report::format_text(summary));
    return {};
}

}  // namespace

std::string help_text() {
    std::string text;
    text += "kq-inspector \xE2\x80\x93 inspect plugin directories and live KQ state\n";
    text += "\n";
    text += "USAGE:\n";
    text += "    kq-inspector <plugin-dir> [--json]\n";
    text += "    kq-inspector --list <dir>\n";
    text += "    kq-inspector --ecs [--json] [--url <url>]\n";
    text += "    kq-inspector --scene [--json] [--url <url>]\n";
    text += "    kq-inspector --assets [--json] [--url <url>]\n";
    text += "\n";
    text += "OPTIONS:\n";
    text += option_line("--list", "List plugin reports from a directory");
    text += option_line("--json", "Print JSON output when supported");
    text += option_line("--url <url>", std::string("Override the RA Vadeve/editor-shell base URL (default: ") +
                                           kDefaultBaseUrl + ")");
    text += option_line("-h, --help", "Print this help");
    // The page ends without a newline; the caller prints one after it.
    text.pop_back();
    return text;
}

support::Status list_plugins(const std::string& dir) {
    auto listed = support::sorted_subdirectories(dir);
    if (!listed) return std::move(listed).error().context("failed to read directory " + dir);
    const std::vector<fs::path>& entries = *listed;

    size_t count = 0;
    for (const auto& path : entries) {
        // Directories without a manifest file are passed over silently and not counted.
        if (!support::path_exists(path / "plugin.toml")) continue;
        auto manifest = load_manifest(path);
        if (!manifest) {
            // Buffered standard output goes out first, so the failure mark does not overtake
            // earlier reports.
            std::fflush(stdout);
            std::string block = "  " + kq_output::error_text("\xE2\x9C\x97") + "  " + support::display_path(path) +
                                "\n    \xE2\x86\x92 " + manifest.error().message() + "\n";
            std::fwrite(block.data(), 1, block.size(), stderr);
            continue;
        }
        auto summary = report::summarize(std::move(manifest).value(), path);
        print_out(report::format_text(summary));
        ++count;
    }
    // Only loaded plugins count: with two good and one broken the line says 2, and with only
    // broken ones it says none were found.
    if (count > 0)
        print_out("Found " + std::to_string(count) + " plugin(s)\n");
    else
        print_out("No plugins found in " + dir + "\n");
    return {};
}

support::Status run(const std::vector<std::string>& all_args) {
    kq_output::init_color_from_strings(all_args);
    const auto args = kq_output::strip_no_color(all_args);

    // Does not return, so args[0] below is valid.
    if (args.empty()) kq_output::exit_with_usage(kCommand, "missing required argument '<plugin-dir>'");
    if (any_equal(args, "-h") || any_equal(args, "--help")) {
        print_out(help_text() + "\n");
        return {};
    }

    const std::string& first = args[0];
    if (first == "--ecs" || first == "--scene" || first == "--assets") {
        bool json = any_equal(args, "--json");
        std::string base = kDefaultBaseUrl;
        auto url = std::find(args.begin(), args.end(), "--url");
        // The first --url wins, and one with no value after it leaves the default in place.
        if (url != args.end() && url + 1 != args.end()) base = *(url + 1);
        if (first == "--ecs") ecs_view::run(base, json);
        else if (first == "--scene") scene_view::run(base, json);
        else asset_view::run(base, json);
        return {};
    }
    if (first == "--list") {
        if (args.size() == 1)
            kq_output::exit_with_usage(kCommand, "missing required argument '<dir>'\n  kq-inspector --list <dir>");
        return list_plugins(args[1]);
    }
    return report_one(args);
}

}  // namespace kq::inspector
