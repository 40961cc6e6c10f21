// kq-inspector as a user runs it: fixture plugin directories in a temporary
// folder, the program's standard output, standard error and exit status.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "tools/kq-output/tests/run_program.hpp"

namespace {

using kq_test::RunResult;
using kq_test::RunSpec;
using kq_test::Sink;

// KQ_BIN_DIR has to expand to a string literal, because it is joined to the program's name by
// literal concatenation.
const std::string kInspector = KQ_BIN_DIR "/kq-inspector";
const std::string kGreen = "\xF0\x9F\x9F\xA2";
const std::string kWarnBadge = "\xE2\x9A\xA0\xEF\xB8\x8F";

// The events are listed with inv:removed first on purpose: both reports are expected to put
// inv:added first, which shows that events are sorted by name. The contexts are expected in the
// order written here, game before editor, so they are not sorted.
const std::string kInventoryToml = R"(
[plugin]
name = "inventory"
version = "0.2.0"
trust_tier = "kestrowan-community"
contexts = ["game", "editor"]
latency = "realtime"

[wasm]
path = "inventory.wasm"

[dependencies]
core = "^0.1"

[events]
produces = [
  { name = "inv:removed", version = 2 },
  { name = "inv:added", version = 1 },
]
)";

// Built from kGreen, which therefore has to be defined earlier in this file: constants of one file
// are initialised from top to bottom. The 2048 bytes are the size of the file that inventory()
// writes, so the two must change together.
const std::string kInventoryText =
    "Plugin: inventory v0.2.0 [KQ Community " + kGreen + "]\n"
    "  Contexts: game, editor\n"
    "  Latency: realtime\n"
    "  WASM: inventory.wasm (2048 bytes)\n"
    "  Dependencies (1):\n"
    "    - core ^0.1\n"
    "  Events produced (2):\n"
    "    - inv:added (v1)\n"
    "    - inv:removed (v2)\n"
    "  Summary: 2 produced, 0 consumed, 1 dependencies\n";

// Google Test makes a new fixture object for each test, so each one starts with its own temporary
// directory and no plugins. Tests first lay out plugin directories below it, then start the
// program there and compare what it printed.
class InspectorTest : public ::testing::Test {
protected:
    kq_test::TempDir tmp;

    // Writes only the manifest. Without a further step the plugin's WebAssembly file is missing,
    // which several tests depend on.
    std::filesystem::path plugin(const std::string& rel, const std::string& toml) {
        auto dir = tmp / rel;
        kq_test::write_text(dir / "plugin.toml", toml);
        return dir;
    }
    // The file holds 2048 zero bytes and is no valid module; that is enough because the report
    // needs its size and not its content.
    std::filesystem::path inventory(const std::string& rel = "inventory") {
        auto dir = plugin(rel, kInventoryToml);
        kq_test::write_text(dir / "inventory.wasm", std::string(2048, '\0'));
        return dir;
    }

    // Runs the program inside the temporary directory, so tests can pass short relative names and
    // expect those same names in the messages. The sinks choose between a pipe and a
    // pseudo-terminal, which is how a test decides whether the program believes it writes to a
    // console.
    RunResult run(std::vector<std::string> args, Sink out = Sink::Pipe, Sink err = Sink::Pipe) {
        RunSpec spec;
        spec.program = kInspector;
        spec.args = std::move(args);
        spec.cwd = tmp.path();
        spec.env["HOME"] = tmp.path().string();
        // The console tests expect colour codes, so a NO_COLOR in the environment of the test run
        // must not reach the program; nullopt gives the variable no value at all.
        spec.env["NO_COLOR"] = std::nullopt;
        spec.out = out;
        spec.err = err;
        return kq_test::run(spec);
    }
};

std::string usage_block(const std::string& first, const std::vector<std::string>& more = {}) {
    // The width of "kq-inspector: ", 12 letters and signs plus a colon and a space, so that
    // further lines start below the message. The blank line before the suggestion carries this
    // padding too, so it ends in spaces.
    std::string pad(14, ' ');
    std::string text = "kq-inspector: " + first + "\n";
    for (const auto& line : more) text += pad + line + "\n";
    return text + pad + "\n" + pad + "Suggestion\n" + pad + "\xE2\x80\xA2 Run `kq-inspector --help` for usage.\n";
}

TEST_F(InspectorTest, TextReportOfOnePlugin) {
    inventory();
    auto r = run({"inventory"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kInventoryText);
    EXPECT_EQ(r.err, "");
}

TEST_F(InspectorTest, TextReportWithoutSectionsAndWithMissingWasm) {
    // With neither version, contexts, latency nor a WebAssembly path given, the report shows the
    // defaults 0.0.1, game, realtime and the plugin's name plus .wasm.
    plugin("described", "[plugin]\nname = \"hud\"\ndescription = \"Shows things\"\ntrust_tier = \"official\"\n");
    auto r = run({"described"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "Plugin: hud v0.0.1 [Official \xF0\x9F\x94\xB7]\n"
              "  Description: Shows things\n"
              "  Contexts: game\n"
              "  Latency: realtime\n"
              "  WASM: hud.wasm (MISSING)\n"
              "  Summary: 0 produced, 0 consumed, 0 dependencies\n");

    // Covers the single-valued key "context" and the default file name of a hyphenated plugin:
    // my-tool gives my_tool.wasm, while the heading keeps the hyphen. No trust tier is given, so
    // the plugin shows as sideloaded.
    plugin("bare", "[plugin]\nname = \"my-tool\"\ncontext = \"editor\"\nlatency = \"background\"\n");
    r = run({"bare"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "Plugin: my-tool v0.0.1 [Sideloaded " + kWarnBadge + "]\n"
              "  Contexts: editor\n"
              "  Latency: background\n"
              "  WASM: my_tool.wasm (MISSING)\n"
              "  Summary: 0 produced, 0 consumed, 0 dependencies\n");
}

TEST_F(InspectorTest, JsonReport) {
    inventory();
    // The switch may stand anywhere after the directory; --no-color is removed first.
    auto r = run({"inventory", "--no-color", "--json"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, R"({
  "contexts": [
    "game",
    "editor"
  ],
  "dependencies": {
    "core": "^0.1"
  },
  "description": null,
  "events_consumes": {},
  "events_produces": {
    "inv:added": {
      "version": 1
    },
    "inv:removed": {
      "version": 2
    }
  },
  "latency": "realtime",
  "name": "inventory",
  "summary": {
    "consumed": 0,
    "dependencies": 1,
    "produced": 2
  },
  "trust_badge": ")" + kGreen + R"(",
  "trust_label": "KQ Community",
  "trust_tier": 3,
  "version": "0.2.0",
  "wasm_exists": true,
  "wasm_path": "inventory.wasm",
  "wasm_size": 2048
}
)");

    // Checks the values the first plugin could not show: a consumed event without a version counts
    // as version 1, a missing trust tier is 5, and a missing file has a null size. The last search
    // includes the closing brace, so wasm_size must also be the last key.
    plugin("sub/x", "[plugin]\nname = \"x\"\ndescription = \"d\"\n[events]\nconsumes = [{ name = \"a:b\" }]\n");
    r = run({"sub/x", "--json"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("  \"description\": \"d\",\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  \"events_consumes\": {\n    \"a:b\": {\n      \"version\": 1\n    }\n  },\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("  \"trust_tier\": 5,\n"), std::string::npos);
    EXPECT_NE(r.out.find("  \"wasm_exists\": false,\n"), std::string::npos);
    EXPECT_NE(r.out.find("  \"wasm_size\": null\n}\n"), std::string::npos);
}

TEST_F(InspectorTest, ManifestFailuresEndWithTheErrorChain) {
    inventory("myplugin");
    // The directory must come first: here "--json" is taken as the directory.
    auto r = run({"--json", "myplugin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
    // chain is searched piece by piece, which leaves its exact layout open here.
    EXPECT_EQ(r.err.rfind("Error: failed to load plugin manifest from --json\n\nCaused by:\n", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("failed to read --json/plugin.toml"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("No such file or directory (os error 2)"), std::string::npos) << r.err;

    // One cause is printed without a number; the chains of two causes in the next test are
    // numbered 0 and 1.
    plugin("bad", "[plugin]\nname = \"bad\"\nlatency = \"normal\"\n");
    r = run({"bad"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Error: failed to load plugin manifest from bad\n\nCaused by:\n    invalid latency 'normal' "
              "(expected 'realtime', 'async', 'init', or 'background')\n");
}

// Reading /dev/zero never reaches an end, and an ordinary open of a FIFO for reading waits for a
// writer, which never comes here. The program must therefore notice the file type instead of
// simply reading, or this test would hang or exhaust memory.
TEST_F(InspectorTest, ManifestThatIsAnEndlessDeviceOrAFifoIsRefused) {
    std::filesystem::create_directories(tmp / "zero");
    std::filesystem::create_symlink("/dev/zero", tmp / "zero/plugin.toml");
    std::filesystem::create_directories(tmp / "fifo");
    // Asserted because without the FIFO the run would report a missing file, and the comparison
    // below would fail for a misleading reason.
    ASSERT_EQ(::mkfifo((tmp / "fifo/plugin.toml").c_str(), 0644), 0);
    for (std::string dir : {"zero", "fifo"}) {
        auto r = run({dir});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Error: failed to load plugin manifest from " + dir + "\n\nCaused by:\n    0: failed to read " +
                             dir + "/plugin.toml\n    1: not a regular file\n");
    }
}

TEST_F(InspectorTest, UsageErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // The --no-color switch is dropped before arguments are counted, wherever it stands and
    // however often: the second case behaves like the first, and the fourth like the third. With
    // --list the missing argument has another name and the message gains a usage line, indented
    // two spaces beyond the padding.
    const Case cases[] = {
        {{}, usage_block("missing required argument '<plugin-dir>'")},
        {{"--no-color"}, usage_block("missing required argument '<plugin-dir>'")},
        {{"--list"}, usage_block("missing required argument '<dir>'", {"  kq-inspector --list <dir>"})},
        {{"--no-color", "--list", "--no-color"},
         usage_block("missing required argument '<dir>'", {"  kq-inspector --list <dir>"})},
    };
    for (const auto& c : cases) {
        auto r = run(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }

    // On a console the label is red and the suggestion styled.
    auto r = run({}, Sink::Pty, Sink::Pty);
    std::string pad(14, ' ');
    EXPECT_EQ(r.status, 1);
    // The backquotes around the command in the plain form give way to colour here, so usage_block
    // cannot be reused with codes added.
    EXPECT_EQ(r.err, "\x1b[31;1mkq-inspector\x1b[0m: missing required argument '<plugin-dir>'\n" + pad + "\n" + pad +
                         "\x1b[36;1mSuggestion\x1b[0m\n" + pad + "\x1b[33;1m\xE2\x80\xA2\x1b[0m Run \x1b[33;1mkq-inspector "
                         "--help\x1b[0m for usage.\n");
}

TEST_F(InspectorTest, HelpAnywhere) {
    const std::string help =
        "kq-inspector \xE2\x80\x93 inspect plugin directories and live KQ state\n"
        "\n"
        "USAGE:\n"
        "    kq-inspector <plugin-dir> [--json]\n"
        "    kq-inspector --list <dir>\n"
        "    kq-inspector --ecs [--json] [--url <url>]\n"
        "    kq-inspector --scene [--json] [--url <url>]\n"
        "    kq-inspector --assets [--json] [--url <url>]\n"
        "\n"
        "OPTIONS:\n"
        "    --list          List plugin reports from a directory\n"
        "    --json          Print JSON output when supported\n"
        "    --url <url>     Override the RA Vadeve/editor-shell base URL (default: http://127.0.0.1:4242)\n"
        "    -h, --help      Print this help\n";
    // Help wins over whatever else is given: somedir and x do not exist, yet the status is 0 and
    // nothing is reported about them.
    for (auto args : std::vector<std::vector<std::string>>{{"-h"}, {"--help"}, {"somedir", "--help"},
                                                           {"--list", "x", "-h"}, {"--no-color", "-h"}}) {
        // Plain even on a console.
        auto r = run(args, Sink::Pty, Sink::Pty);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, help);
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(InspectorTest, ListingReportsValidPluginsAndMarksFailures) {
    // Six entries cover the ways a listing can treat one: alpha, Beta and the link are reported,
    // broken goes to standard error, and no-manifest and plain-file are passed over without a
    // word. Only the first three count towards the total.
    inventory("plugins/alpha");
    plugin("plugins/Beta", "[plugin]\nname = \"beta\"\nversion = \"1.0.0\"\n");
    plugin("plugins/broken", "[plugin]\nname = \"broken\"\ncontexts = []\n");
    std::filesystem::create_directories(tmp / "plugins/no-manifest");
    kq_test::write_text(tmp / "plugins/plain-file", "x");
    std::filesystem::create_directory_symlink(tmp / "plugins/alpha", tmp / "plugins/link");

    const std::string beta =
        "Plugin: beta v1.0.0 [Sideloaded " + kWarnBadge + "]\n"
        "  Contexts: game\n"
        "  Latency: realtime\n"
        "  WASM: beta.wasm (MISSING)\n"
        "  Summary: 0 produced, 0 consumed, 0 dependencies\n";
    // What follows the directory has no effect on a listing: the reports stay text in spite of
    // --json. The status is 0 although one plugin failed.
    auto r = run({"--list", "plugins", "--json", "ignored"});
    EXPECT_EQ(r.status, 0);
    // Byte order of the names: Beta, alpha, broken, link (a link to a plugin directory counts).
    EXPECT_EQ(r.out, beta + kInventoryText + kInventoryText + "Found 3 plugin(s)\n");
    EXPECT_EQ(r.err,
              "  \xE2\x9C\x97  plugins/broken\n    \xE2\x86\x92 contexts must contain at least one entry\n");

    // On a console the mark is bold red.
    r = run({"--list", "plugins"}, Sink::Pipe, Sink::Pty);
    EXPECT_EQ(r.err, "  \x1b[31;1m\xE2\x9C\x97\x1b[0m  plugins/broken\n    \xE2\x86\x92 contexts must contain at least "
                     "one entry\n");
}

TEST_F(InspectorTest, ListingWithoutPlugins) {
    std::filesystem::create_directories(tmp / "empty/sub");
    kq_test::write_text(tmp / "empty/file.toml", "");
    auto r = run({"--list", "empty"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "No plugins found in empty\n");
    EXPECT_EQ(r.err, "");

    // A plugin that fails to load does not count as found, so the listing still says there are
    // none, with status 0. The trailing slash is repeated as typed in that sentence but is not
    // doubled in the path failing/a.
    plugin("failing/a", "not toml at all [");
    r = run({"--list", "failing/"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "No plugins found in failing/\n");
    EXPECT_EQ(r.err, "  \xE2\x9C\x97  failing/a\n    \xE2\x86\x92 failed to parse plugin.toml\n");

    // Unlike a broken plugin inside it, a directory that cannot be read ends the run with status
    // 1.
    r = run({"--list", "nowhere"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "Error: failed to read directory nowhere\n\nCaused by:\n    No such file or directory (os error 2)\n");
}

}  // namespace
