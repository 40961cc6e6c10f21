// kq-docs, Quennet's Guide: scaffolds a game project's design documents and
// data specs, validates and lists them, prints the project start card,
// serves them as one HTML page and writes tutorials.
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "guide.hpp"
#include "list.hpp"
#include "scaffold.hpp"
#include "serve.hpp"
#include "support/fs.hpp"
#include "support/stdout.hpp"
#include "support/toml.hpp"
#include "support/utf8.hpp"
#include "tools/kq-output/kq_output.hpp"
#include "tutorial.hpp"
#include "validate.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kq::docs;

std::string help_body() {
    struct Row {
        const char* command;
        const char* description;
    };
    static constexpr Row kUsage[] = {
        {"kq-docs new <game-name>", "Scaffold docs/ + specs/ for a game"},
        {"kq-docs start", "Show the Builder's Map for the current project"},
        {"kq-docs validate", "Validate specs/*.toml against schema"},
        {"kq-docs serve [--port 4242]", "Serve rendered docs locally (HTTP)"},
        {"kq-docs list", "List all docs files in project"},
        {"kq-docs tutorial list", "List available tutorials"},
        {"kq-docs tutorial generate <name>", "Generate a tutorial [--output <dir>]"},
        {"kq-docs --help", "Display this help text"},
    };
    static constexpr const char* kExamples[] = {
        "kq-docs new my-game",
        "kq-docs start",
        "kq-docs validate",
        "kq-docs serve --port 8080",
        "kq-docs list",
        "kq-docs tutorial list",
        "kq-docs tutorial generate first-plugin",
        "kq-docs tutorial generate guess-number --output ./my-tutorials",
    };
    std::string body =
        "kq-docs \xE2\x80\x94 Quennet's Guide to game documentation.\n"
        "\n"
        "\"Documentation is a first-class artifact, not an afterthought. Agents read\n"
        "DESIGN.md for intent and specs/ TOML for data. No other engine does this,\n"
        "because no other engine has two heads.\" \xE2\x80\x94 Quennet's Guide\n"
        "\n"
        "USAGE:\n";
    // The longest command has 32 characters, so width 33 leaves one blank before its description.
    // A longer command needs a larger width, since pad_right never cuts and the two texts would
    // touch.
    for (const auto& row : kUsage) body += "    " + pad_right(row.command, 33) + row.description + "\n";
    body += "\nEXAMPLES:\n";
    for (const char* example : kExamples) body += std::string("    ") + example + "\n";
    body += "\n" + std::string(kMotto) + ". Your documentation is in good hands. Both pairs of them.\n";
    return body;
}

// Looks for game.toml in the current directory and up to three parents. From /a/b/c/d/e it tries
// e, d, c and b, but not a. Failure to resolve the current directory gives the same empty result
// as finding nothing.
std::optional<fs::path> find_project_dir() {
    std::error_code ec;
    // The path must be absolute here: parent_path works on the text of the path, so "." would give
    // no real parent to climb to.
    fs::path dir = fs::canonical(fs::current_path(ec), ec);
    if (ec) return std::nullopt;
    for (int level = 0; level < 4; ++level) {
        if (support::path_exists(dir / "game.toml")) return dir;
        // The root's parent_path is the root itself, so going on would test the same directory
        // again.
        if (!dir.has_relative_path()) break;  // the file-system root
        dir = dir.parent_path();
    }
    return std::nullopt;
}

// Renders the card as a string and prints nothing, so a failure halfway leaves no partial card on
// the terminal. An unreadable or invalid game.toml fails the card, and so does a plugins directory
// that exists but can't be listed; a missing plugins directory does not.
support::Result<std::string> start_card(const fs::path& project) {
    const fs::path manifest = project / "game.toml";
    auto text = support::read_file(manifest);
    // Bad encoding replaces the text with an error, so the branch below reports it in the same
    // form as a failed read.
    if (text && !support::is_valid_utf8(*text)) text = support::Error("stream did not contain valid UTF-8");
    if (!text)
        return support::Error("Failed to read " + support::display_path(manifest) + ": " + text.error().message());
    auto doc = support::parse_toml_document(*text);
    if (!doc)
        return support::Error("Failed to parse " + support::display_path(manifest) + ": " + doc.failure.message());

    std::string game;
    // Indexing a missing key in toml++ yields an empty view, so as_string gives null both when the
    // game table or its name is absent and when the name isn't a string. The directory name then
    // stands in, and the fixed text serves for the file-system root, which has no name.
    if (const auto* name = (*doc.table)["game"]["name"].as_string())
        game = name->get();
    else if (project.has_relative_path())
        game = support::display_path(project.filename());
    else
        game = "your-project";

    std::optional<std::string> entry_plugin;
    const fs::path plugins = project / "plugins";
    if (support::path_exists(plugins)) {
        auto dirs = support::sorted_subdirectories(plugins);
        if (!dirs)
            return support::Error("Failed to read " + support::display_path(plugins) + ": " + dirs.error().message());
        // The first directory in the helper's order is the one named on the card; an empty plugins
        // directory counts as having no plugin.
        if (!dirs->empty()) entry_plugin = support::display_path(dirs->front().filename());
    }
    // This line and step3 test the same optional, so the card names one plugin in both places or
    // suggests creating one in both.
    const std::string entry =
        entry_plugin ? "  plugins/" + *entry_plugin + "/src/lib.rs  \xE2\x86\x90 this is your entry point\n"
                     : "  Run `kq plugin new <name>` to add your first plugin\n";
    const std::string step3 = entry_plugin ? "  3. Open plugins/" + *entry_plugin + "/src/lib.rs and add a mechanic\n"
                                           : "  3. Run: kq plugin new <name>\n";

    // The border character takes three bytes in UTF-8, so the count-and-char constructor of
    // std::string can't repeat it; the loop appends it 42 times, 126 bytes in all. The title row
    // has no right edge, so a game name of any length leaves the frame intact.
    std::string rule;
    for (int i = 0; i < 42; ++i) rule += "\xE2\x95\x90";
    std::string card;
    card += "\xE2\x95\x94" + rule + "\xE2\x95\x97\n";
    card += "\xE2\x95\x91  \xF0\x9F\x97\xBA  Builder's Map \xE2\x80\x94 " + game + "\n";
    card += "\xE2\x95\x9A" + rule + "\xE2\x95\x9D\n";
    card +=
        "\n"
        "Your project at a glance:\n"
        "\n"
        "  game.toml        \xE2\x86\x90 safe knobs: tune without touching code\n"
        "  plugins/         \xE2\x86\x90 your game logic lives here\n"
        "  docs/            \xE2\x86\x90 design intent, specs, and notes\n"
        "  assets/          \xE2\x86\x90 images, audio, data files\n"
        "\n"
        "Fast dev loop:\n"
        "  kq playtest      \xE2\x86\x90 build + run in one step\n"
        "  kq dev           \xE2\x86\x90 build then watch for changes\n"
        "\n"
        "Where your code begins:\n";
    card += entry;
    card +=
        "Suggested next steps:\n"
        "  1. Open game.toml and change one setting\n"
        "  2. Run: kq playtest\n";
    // Supplies number 3 of the list, so it must stay between the text that ends with step 2 and
    // the text that begins with step 4.
    card += step3;
    card +=
        "  4. Run: kq dev (keeps running, rebuilds on save)\n"
        "\n"
        "Need help?\n"
        "  kq docs validate       check your specs\n"
        "  kq docs serve          browse docs in a browser\n"
        "  kq docs tutorial list  step-by-step guides\n";
    return card;
}

int run_start() {
    auto project = find_project_dir();
    if (!project) {
        // Having no project is an ordinary answer: it goes to standard output with status 0,
        // unlike a card that fails to render.
        std::cout << "No KQ project found. Run `kq new --template <genre> <name>` to create one.\n" << std::flush;
        return 0;
    }
    auto card = start_card(*project);
    if (!card)
        return error_block("failed to render the start guide: " + card.error().message(),
                           "Check that `game.toml` is valid TOML and your project files are readable.");
    std::cout << *card << std::flush;
    return 0;
}

int run(const std::vector<std::string>& args) {
    kq_output::init_color_from_strings(args);
    bool help = args.empty();
    // A help flag in any position wins over the command, so `new --help` prints the help and
    // scaffolds nothing. An empty argument list also ends in the help, which makes args.front()
    // below valid.
    for (const auto& arg : args)
        if (arg == "--help" || arg == "-h") help = true;
    if (help) {
        std::cout << kq_output::render_help("kq docs", help_body()) << std::flush;
        return 0;
    }
    const std::string& command = args.front();
    const std::vector<std::string> rest =
        kq_output::strip_no_color(std::span<const std::string>(args).subspan(1));
    // The commands called without `rest` ignore whatever follows their name.
    if (command == "new") return run_new(rest);
    if (command == "start") return run_start();
    if (command == "validate") return run_validate();
    if (command == "list") return run_list();
    if (command == "serve") return run_serve(rest);
    if (command == "tutorial") return run_tutorial(rest);
    return error_block("unknown command '" + command + "'", "Run `kq-docs --help` for usage.");
}

}  // namespace

int main(int argc, char** argv) {
    // Installed before run, so the handler is in place before a command writes anything.
    support::check_standard_output_at_exit(
        [](std::string_view message) { kq_output::print_error_message("kq-docs", message); });
    // With argc 0 there is no program name to skip, and starting at argv + 1 would pass the end of
    // the range. The list is then empty and run shows the help.
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return run(args);
}
