// kq-plugin-manager as a user runs it: fixture plugin directories and
// workspaces in a temporary folder, the program's standard output, standard
// error and exit status.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/common/fault_inject.hpp"
#include "tools/kq-output/tests/run_program.hpp"
#include "tools/plugin-manager/src/cache.hpp"

namespace {

namespace fs = std::filesystem;
using kq_test::RunResult;
using kq_test::RunSpec;

// Adjacent string literals are joined, so KQ_BIN_DIR has to expand to a string literal naming the
// directory of the built programs. Except for the timestamp test at the end, every test here
// starts this binary as a separate process and judges it by its output, exit status and the files
// it leaves.
const std::string kManager = KQ_BIN_DIR "/kq-plugin-manager";
// These four hold UTF-8 byte sequences written as hex escapes, so the expected output does not
// depend on the encoding the compiler assumes for this source.
const std::string kEm = "\xE2\x80\x94";
const std::string kArrow = "\xE2\x86\x92";
const std::string kCheck = "\xE2\x9C\x85";
const std::string kCross = "\xE2\x9D\x8C";

// The dependencies and the produced events stand in reverse alphabetical order on purpose for the
// Info test: the report must show core before zeta and inv:added before inv:removed. The event
// inv:added has no version, which has to come out as v1.
const std::string kInventoryToml = R"(
[plugin]
name = "inventory"
version = "0.2.0"
description = "Keeps items"
contexts = ["game", "editor"]
latency = "async"

[wasm]
path = "bin/inventory.wasm"

[dependencies]
zeta = ">=0.2"
core = "^0.1"

[events]
produces = [{ name = "inv:removed", version = 2 }, { name = "inv:added" }]
consumes = [{ name = "game:tick", version = 3 }]
)";

// GoogleTest builds a new fixture object for each test, so each one starts with its own temporary
// folder. The program runs with that folder as its current directory, which is why arguments and
// expected messages use short relative paths while file checks go through tmp.
class PluginManagerTest : public ::testing::Test {
protected:
    kq_test::TempDir tmp;

    // Writes a manifest verbatim, so a test can pass broken TOML too. The returned path starts at
    // the temporary folder and serves for file checks; commands are given the relative name
    // instead.
    fs::path plugin(const std::string& rel, const std::string& toml) {
        auto dir = tmp / rel;
        kq_test::write_text(dir / "plugin.toml", toml);
        return dir;
    }
    // The extra text lands directly after the version, still inside the [plugin] table, so plain
    // keys such as contexts or latency belong to the plugin. The name is inserted without escaping
    // and must not contain quotes or backslashes.
    fs::path simple(const std::string& rel, const std::string& name, const std::string& extra = "") {
        return plugin(rel, "[plugin]\nname = \"" + name + "\"\nversion = \"1.0.0\"\n" + extra);
    }

    // The current directory decides where the default plugins directory and the default cache are
    // found. HOME points to the same folder, so a lookup through it stays inside the test's own
    // files too.
    RunResult run(std::vector<std::string> args) {
        RunSpec spec;
        spec.program = kManager;
        spec.args = std::move(args);
        spec.cwd = tmp.path();
        spec.env["HOME"] = tmp.path().string();
        return kq_test::run(spec);
    }

    // Runs and expects success with exactly this standard output and nothing on standard error.
    void expect_ok(const std::vector<std::string>& args, const std::string& out) {
        // The arguments must hold at least the command name, since args[0] labels the failure
        // messages.
        auto r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, out) << args[0];
        EXPECT_EQ(r.err, "") << args[0];
    }
    // Runs and expects failure with exactly this standard error and nothing on standard output.
    void expect_error(const std::vector<std::string>& args, const std::string& err) {
        auto r = run(args);
        // Exactly 1 is required, not just any non-zero status.
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "") << args[0];
        EXPECT_EQ(r.err, err) << args[0];
    }
};

// Shared by the cases with an unknown command. The usage text for a call without arguments has
// another heading and other line starts, so it is spelled out in its own case.
const std::string kValidCommands =
    "valid commands: list [--json], info, enable, disable, verify,\n"
    "versions, add, activate, rollback, mark, last-good\n";

// The argument count is checked before the command name: "frobnicate" alone gets the usage line
// with <dir>, and only "frobnicate x" is called an unknown command. Names are case-sensitive, so
// LIST is unknown as well.
TEST_F(PluginManagerTest, DispatchAndUsageErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{},
         "Error: usage: kq-plugin-manager <command> [args...]\n"
         "commands: list [--json], info, enable, disable, verify,\n"
         "versions, add, activate, rollback, mark, last-good\n"},
        {{"info"}, "Error: usage: kq-plugin-manager info <dir>\n"},
        {{"verify"}, "Error: usage: kq-plugin-manager verify <dir>\n"},
        {{"frobnicate"}, "Error: usage: kq-plugin-manager frobnicate <dir>\n"},
        {{"frobnicate", "x"}, "Error: unknown command 'frobnicate'\n" + kValidCommands},
        {{"LIST", "x"}, "Error: unknown command 'LIST'\n" + kValidCommands},
        // Help is only recognised as the first argument.
        {{"list", "--help"}, "Error: failed to read directory --help\n\nCaused by:\n    No such file or directory (os error 2)\n"},
    };
    for (const auto& c : cases) expect_error(c.args, c.err);
}

// Compares the whole help text byte for byte, so a change to a command's description or to the
// blank lines must be made here too.
TEST_F(PluginManagerTest, Help) {
    const std::string help =
        "kq-plugin-manager " + kEm + " manage a plugins directory + Improbability Cache\n"
        "\n"
        "USAGE:\n"
        "    kq-plugin-manager <command> [args...]\n"
        "    kq-plugin-manager --help\n"
        "    kq-plugin-manager -h\n"
        "\n"
        "COMMANDS:\n"
        "    list [<plugins-dir>] [--json]\n"
        "        Scan a plugins directory (default: ./plugins) and list discovered plugins.\n\n"
        "    info <plugin-dir>\n"
        "        Show detailed manifest, dependency, event, WASM, and status info for one plugin.\n\n"
        "    enable <plugin-dir>\n"
        "        Enable a plugin by removing its .disabled marker file.\n\n"
        "    disable <plugin-dir>\n"
        "        Disable a plugin by creating its .disabled marker file.\n\n"
        "    verify <plugins-dir>\n"
        "        Check each plugin manifest and whether its WASM artifact exists.\n\n"
        "    versions <plugin-name> [--workspace <dir>]\n"
        "        Show cached versions recorded for a plugin in the workspace version store.\n\n"
        "    add <plugin-name> <version> <wasm-path> [--workspace <dir>]\n"
        "        Add a plugin version and WASM artifact to the workspace version store.\n\n"
        "    activate <plugin-name> <version> [--workspace <dir>]\n"
        "        Mark a cached plugin version as the active version.\n\n"
        "    rollback <plugin-name> [--workspace <dir>]\n"
        "        Roll back a plugin to its last known good cached version.\n\n"
        "    mark <plugin-name> <version> good|broken [--notes \\\"...\\\"] [--workspace <dir>]\n"
        "        Mark a cached plugin version as good or broken, with optional notes.\n\n"
        "    last-good <plugin-name> [--workspace <dir>]\n"
        "        Show the most recent cached version marked good.\n\n"
        "\n";
    expect_ok({"-h"}, help);
    // With --help in first place, the command name after it has no effect.
    expect_ok({"--help", "list"}, help);
}

// The directory holds one entry of each kind a scan can meet: an enabled plugin, a disabled one,
// one whose manifest does not load, a sub-directory without a manifest and a plain file. Only the
// broken manifest may cause a warning; the last two are passed over silently.
TEST_F(PluginManagerTest, ListTextAndJson) {
    // The capital B makes the sort order visible: names are compared by bytes, and 'B' (0x42)
    // comes before 'a' (0x61), so Beta is listed before alpha.
    simple("plugins/Beta", "beta");
    simple("plugins/alpha", "alpha", "contexts = [\"game\", \"editor\"]\nlatency = \"async\"\n");
    kq_test::write_text(tmp / "plugins/alpha/.disabled", "");
    // The name is missing, which is enough to make the load fail.
    plugin("plugins/broken", "[plugin]\nversion = \"1\"\n");
    fs::create_directories(tmp / "plugins/no-manifest");
    kq_test::write_text(tmp / "plugins/file.txt", "x");

    // The beta manifest gives neither contexts nor latency, so its line shows the defaults, [game]
    // and realtime.
    const std::string text =
        "  [ enabled] beta v1.0.0 [game] (realtime)\n"
        "  path: plugins/Beta\n"
        "  [disabled] alpha v1.0.0 [game, editor] (async)\n"
        "  path: plugins/alpha\n"
        "2 plugin(s) found\n";
    const std::string warning = "Warning: skipping plugins/broken " + kEm + " failed to parse plugin.toml\n";
    // The JSON is one compact line with the keys of each object in alphabetical order. The warning
    // still goes to standard error, so standard output stays parseable.
    const std::string json =
        "[{\"enabled\":true,\"name\":\"beta\",\"path\":\"plugins/Beta\",\"version\":\"1.0.0\"},"
        "{\"enabled\":false,\"name\":\"alpha\",\"path\":\"plugins/alpha\",\"version\":\"1.0.0\"}]\n";

    // Without a directory the default is used, and its paths print as plugins/Beta, without a
    // leading "./". With two directories the last one counts: "elsewhere" does not exist, and
    // using it would end in an error.
    for (auto args : std::vector<std::vector<std::string>>{{"list"}, {"list", "elsewhere", "plugins"}}) {
        auto r = run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, text);
        EXPECT_EQ(r.err, warning);
    }
    // The flag may stand before or after the directory.
    for (auto args : std::vector<std::vector<std::string>>{{"list", "--json", "plugins"}, {"list", "plugins", "--json"}}) {
        auto r = run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, json);
        EXPECT_EQ(r.err, warning);
    }

    // The sub-directory has no plugin.toml, so it does not count as a plugin and the listing is
    // empty. An empty result is a success in both forms, and the JSON form prints an empty array
    // rather than the sentence.
    fs::create_directories(tmp / "empty/sub");
    expect_ok({"list", "empty"}, "No plugins found in empty\n");
    expect_ok({"list", "--json", "empty"}, "[]\n");
    expect_error({"list", "missing"},
                 "Error: failed to read directory missing\n\nCaused by:\n    No such file or directory (os error 2)\n");
}

TEST_F(PluginManagerTest, Info) {
    auto dir = plugin("inventory", kInventoryToml);
    // The file lies where the manifest's [wasm] path points, relative to the plugin directory. Its
    // 300 bytes come back as the size in the report.
    kq_test::write_text(dir / "bin/inventory.wasm", std::string(300, 'w'));
    // The additional argument is accepted and has no effect.
    expect_ok({"info", "inventory", "ignored"},
              "Plugin: inventory v0.2.0\n"
              "  Description: Keeps items\n"
              "  Contexts: game, editor\n"
              "  Latency: async\n"
              "  WASM: bin/inventory.wasm (300 bytes)\n"
              "  Status: enabled\n"
              "  Dependencies (2):\n"
              "    - core ^0.1\n"
              "    - zeta >=0.2\n"
              "  Events produced (2):\n"
              "    - inv:added (v1)\n"
              "    - inv:removed (v2)\n"
              "  Events consumed (1):\n"
              "    - game:tick (v3)\n"
              "  Summary: 2 produced, 1 consumed, 2 dependencies\n");

    // Without a [wasm] table the file name is derived from the plugin name with '-' turned into
    // '_', so plain-one gives plain_one.wasm. The description, dependency and event sections are
    // left out when there is nothing to show, but the summary still prints its zeros.
    simple("plain", "plain-one");
    kq_test::write_text(tmp / "plain/.disabled", "");
    expect_ok({"info", "plain"},
              "Plugin: plain-one v1.0.0\n"
              "  Contexts: game\n"
              "  Latency: realtime\n"
              "  WASM: plain_one.wasm (MISSING)\n"
              "  Status: disabled\n"
              "  Summary: 0 produced, 0 consumed, 0 dependencies\n");

    expect_error({"info", "nowhere"},
                 "Error: failed to read nowhere/plugin.toml\n\nCaused by:\n    No such file or directory (os error 2)\n");
    plugin("badctx", "[plugin]\nname = \"x\"\ncontext = \"both\"\n");
    // The manifest has no version either, yet the message is about the context. It is a single
    // line without a "Caused by" part, unlike the failure to read a file above.
    expect_error({"info", "badctx"}, "Error: invalid context 'both' (expected 'editor' or 'game')\n");
}

// Follows the marker through its states: absent, created, already there, removed. Asking for the
// state a plugin is already in succeeds and changes nothing.
TEST_F(PluginManagerTest, EnableAndDisable) {
    auto dir = simple("p", "demo");
    expect_ok({"enable", "p"}, "Already enabled: demo\n");
    EXPECT_FALSE(fs::exists(dir / ".disabled"));
    expect_ok({"disable", "p"}, "Disabled: demo\n");
    EXPECT_TRUE(fs::is_regular_file(dir / ".disabled"));
    // Only the existence of the marker matters, so it is created empty.
    EXPECT_EQ(fs::file_size(dir / ".disabled"), 0u);
    expect_ok({"disable", "p"}, "Already disabled: demo\n");
    expect_ok({"enable", "p"}, "Enabled: demo\n");
    EXPECT_FALSE(fs::exists(dir / ".disabled"));

    fs::create_directories(tmp / "empty");
    // A directory without a manifest is refused before the marker is touched, so a mistyped path
    // does not gain a .disabled file.
    expect_error({"enable", "empty"}, "Error: no plugin.toml found in empty\n");
    expect_error({"disable", "empty"}, "Error: no plugin.toml found in empty\n");
    EXPECT_FALSE(fs::exists(tmp / "empty/.disabled"));

    // A broken manifest: the marker is removed first, then the load fails.
    auto broken = plugin("broken", "[plugin]\nname = \"b\"\nlatency = \"fast\"\n");
    kq_test::write_text(broken / ".disabled", "");
    // The command fails, yet its effect on the marker stays: the status tells that the manifest
    // did not load, not that the plugin is still disabled.
    auto r = run({"enable", "broken"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: invalid latency 'fast' (expected 'realtime', 'async', 'init', or 'background')\n");
    EXPECT_FALSE(fs::exists(broken / ".disabled"));

    // Markers that cannot be removed or created.
    fs::create_directories(dir / ".disabled");
    // A directory in the marker's place is not removed, not even an empty one. The error from the
    // system is passed on as the cause.
    expect_error({"enable", "p"}, "Error: failed to remove p/.disabled\n\nCaused by:\n    Is a directory (os error 21)\n");
    fs::remove(dir / ".disabled");
    fs::create_symlink(tmp / "no/such/dir/marker", dir / ".disabled");  // a marker all the same (below)
    expect_ok({"disable", "p"}, "Already disabled: demo\n");
    fs::remove(dir / ".disabled");
    fs::create_directories(tmp / "ro");
    auto ro = simple("ro/p", "ro-demo");
    // Root is not held back by permission bits, so the creation would succeed and the expected
    // error would not appear.
    if (::geteuid() != 0) {
        // Read and search permission remain, so plugin.toml can still be loaded for the check.
        // Only creating a new entry in the directory fails.
        fs::permissions(ro, fs::perms::owner_read | fs::perms::owner_exec);
        expect_error({"disable", "ro/p"},
                     "Error: failed to create ro/p/.disabled\n\nCaused by:\n    Permission denied (os error 13)\n");
        // Write permission has to come back, or the temporary folder could not be emptied
        // afterwards.
        fs::permissions(ro, fs::perms::owner_all);
    }
}

// A .disabled entry of any kind is the marker. A link there is never
// followed: disable creates nothing where it points (a dangling link is the
// marker already), enable removes the link itself, and list and info show
// the plugin disabled while it is there.
TEST_F(PluginManagerTest, DisabledMarkerThatIsALinkIsNeverFollowed) {
    auto dir = simple("plugins/p", "demo");
    fs::create_directories(tmp / "outside");
    // The dangling case must run first: the second pass creates the target file, and from then on
    // the link would no longer dangle.
    for (bool dangling : {true, false}) {
        SCOPED_TRACE(dangling ? "dangling link" : "link to a file");
        if (!dangling) kq_test::write_text(tmp / "outside/marker", "theirs");
        // Creating the link throws if .disabled already exists. The second pass therefore depends
        // on the enable at the end of the first one having removed the link.
        fs::create_symlink(tmp / "outside/marker", dir / ".disabled");
        expect_ok({"disable", "plugins/p"}, "Already disabled: demo\n");
        // In the first pass this shows that disable did not create the target through the link; in
        // the second, that the target is still there.
        EXPECT_EQ(fs::exists(tmp / "outside/marker"), !dangling);
        auto info = run({"info", "plugins/p"});
        EXPECT_NE(info.out.find("  Status: disabled\n"), std::string::npos) << info.out;
        auto list = run({"list", "plugins", "--json"});
        EXPECT_NE(list.out.find("\"enabled\":false"), std::string::npos) << list.out;
        expect_ok({"enable", "plugins/p"}, "Enabled: demo\n");
        // symlink_status looks at the link itself. A plain exists on the path follows the link and
        // would report a dangling one as gone even if it were still there.
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / ".disabled")));
        EXPECT_EQ(fs::exists(tmp / "outside/marker"), !dangling);
    }
    if (fs::exists(tmp / "outside/marker")) {
        // The content is compared as well, because a disable that opened the link for writing
        // could have emptied the target and still left it in place.
        EXPECT_EQ(kq_test::read_text(tmp / "outside/marker"), "theirs");
    }
    // Now that no link is in the way, disable creates a real file of its own.
    expect_ok({"disable", "plugins/p"}, "Disabled: demo\n");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / ".disabled")));
}

TEST_F(PluginManagerTest, Verify) {
    auto good = simple("plugins/good", "good");
    kq_test::write_text(good / "good.wasm", "\0asm");
    simple("plugins/nowasm", "nowasm");
    plugin("plugins/broken", "not toml [");
    // Without a manifest this directory is not a plugin, so the summary counts three and not four.
    fs::create_directories(tmp / "plugins/zz-empty");
    expect_ok({"verify", "plugins"},
              "  ??? " + kEm + " manifest: FAIL, wasm: MISSING\n"
              "  good " + kEm + " manifest: OK, wasm: OK\n"
              "  nowasm " + kEm + " manifest: OK, wasm: MISSING\n"
              "2 error(s) in 3 plugin(s)\n");

    fs::remove_all(tmp / "plugins/broken");
    fs::remove_all(tmp / "plugins/nowasm");
    expect_ok({"verify", "plugins"}, "  good " + kEm + " manifest: OK, wasm: OK\nAll 1 plugin(s) verified OK\n");
    expect_ok({"verify", "plugins/zz-empty"}, "No plugins found in plugins/zz-empty\n");
    expect_error({"verify", "missing"},
                 "Error: failed to read directory missing\n\nCaused by:\n    No such file or directory (os error 2)\n");
}

// ---- the version cache ---------------------------------------------------------

TEST_F(PluginManagerTest, CacheUsageErrors) {
    struct Case {
        std::vector<std::string> args;
        // The part of the usage line after the program's name.
        std::string usage;
    };
    // The --workspace option and its value are taken out before the arguments are counted, so
    // "versions --workspace ws" has no plugin name left and "activate demo --workspace ws" lacks
    // its version. An option at the end without a value is taken out too.
    const Case cases[] = {
        {{"versions"}, "versions <plugin-name>"},
        {{"versions", "--workspace", "ws"}, "versions <plugin-name>"},
        {{"add", "demo", "1.0"}, "add <plugin-name> <version> <wasm-path>"},
        {{"activate", "demo", "--workspace", "ws"}, "activate <plugin-name> <version>"},
        {{"rollback"}, "rollback <plugin-name>"},
        {{"mark", "demo", "1.0"}, "mark <plugin-name> <version> good|broken [--notes \"...\"]"},
        {{"last-good", "--workspace"}, "last-good <plugin-name>"},
    };
    for (const auto& c : cases) expect_error(c.args, "Error: usage: kq-plugin-manager " + c.usage + "\n");
    // A wrong call must not create a cache, neither in the current directory nor in the workspace
    // it names.
    EXPECT_FALSE(fs::exists(tmp / ".kq-cache"));
    EXPECT_FALSE(fs::exists(tmp / "ws"));
}

TEST_F(PluginManagerTest, AddActivateAndVersions) {
    kq_test::write_text(tmp / "demo.wasm", "\0asm-one");
    const std::string stored10 = "ws/.kq-cache/plugins/demo/versions/1.0.wasm";
    // The workspace does not exist yet and is created by the command. The stored path is printed
    // with the workspace as it was given, here relative.
    expect_ok({"add", "--workspace", "ws", "demo", "1.0", "demo.wasm"},
              "Stored demo 1.0 " + kArrow + " " + stored10 + "\nActivated demo 1.0 (first version for this plugin)\n");
    EXPECT_EQ(kq_test::read_text(tmp / stored10), kq_test::read_text(tmp / "demo.wasm"));
    std::string history = kq_test::read_text(tmp / "ws/.kq-cache/plugins/demo/history.toml");
    // The time of the call is not known to the test, so only its form is checked.
    EXPECT_TRUE(std::regex_search(history, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << history;

    // Here the option stands between the positional arguments. The second version is stored but
    // not activated, so no "Activated" line follows and 1.0 stays active.
    expect_ok({"add", "demo", "--workspace", "ws", "1.1", "demo.wasm"},
              "Stored demo 1.1 " + kArrow + " ws/.kq-cache/plugins/demo/versions/1.1.wasm\n");
    expect_ok({"versions", "demo", "--workspace", "ws"},
              "Versions for demo:\n  1.0  ? unknown\n  1.1  ? unknown\n  Active: 1.0\n");

    expect_error({"activate", "demo", "2.0", "--workspace", "ws"}, "Error: version 2.0 not found in cache for demo\n");
    // The text in brackets names the version that was active before, whatever the direction: it
    // appears for activating the active version again and for the step up to 1.1.
    expect_ok({"activate", "demo", "1.0", "--workspace", "ws"}, "Activated demo 1.0 (rollback from 1.0)\n");
    expect_ok({"activate", "--workspace", "ws", "demo", "1.1"}, "Activated demo 1.1 (rollback from 1.0)\n");

    // A trailing --workspace is dropped: the current directory's cache is read.
    expect_ok({"versions", "demo", "--workspace"}, "No versions found for demo\n");
    // The module is read before anything is created, so a wrong path leaves no empty cache behind,
    // as the next check shows.
    expect_error({"add", "demo", "1.0", "nofile.wasm"},
                 "Error: failed to read nofile.wasm: No such file or directory (os error 2)\n");
    EXPECT_FALSE(fs::exists(tmp / ".kq-cache"));

    // The last --workspace wins.
    expect_ok({"versions", "--workspace", "other", "demo", "--workspace", "ws"},
              "Versions for demo:\n  1.0  ? unknown\n  1.1  ? unknown\n  Active: 1.1\n");
}

TEST_F(PluginManagerTest, MarkRollbackAndLastGood) {
    kq_test::write_text(tmp / "demo.wasm", "\0asm");
    // Without --workspace the cache lies in the current directory. The first add activates 1.0;
    // the second leaves it active.
    for (auto v : {"1.0", "1.1"}) ASSERT_EQ(run({"add", "demo", v, "demo.wasm"}).status, 0);

    // Both versions are still unknown, and neither counts as good. Having no good version is an
    // error for rollback, which cannot do its work, but an ordinary answer for last-good.
    expect_error({"rollback", "demo"}, "Error: no last known good version found for demo\n");
    expect_ok({"last-good", "demo"}, "No known good version of demo\n");
    expect_error({"mark", "demo", "1.0", "Good"},
                 "Error: invalid status 'Good' (expected good, broken, or unknown)\n");

    // A --notes without a value is dropped, and the mark is still made.
    expect_ok({"mark", "demo", "1.0", "good", "--notes"}, "Marked demo 1.0 as good\n");
    // The first --notes counts, while for --workspace it is the last one.
    expect_ok({"mark", "demo", "1.1", "broken", "--notes", "crashes on load", "--notes", "second"},
              "Marked demo 1.1 as broken (notes: \"crashes on load\")\n");
    // The broken mark does not prevent activation; it is only taken into account when the last
    // good version is looked up.
    expect_ok({"activate", "demo", "1.1"}, "Activated demo 1.1 (rollback from 1.0)\n");
    expect_ok({"last-good", "demo"}, "Last known good version of demo: 1.0\n");
    expect_ok({"rollback", "demo"}, "Rolled back demo from 1.1 to 1.0 (last known good)\n");
    // A second rollback finds the good version already active and reports success without a
    // change.
    expect_ok({"rollback", "demo"}, "demo is already on last known good version 1.0\n");

    // A version without an entry gets one; the same version added twice gives two entries.
    expect_ok({"mark", "demo", "3.0", "unknown", "--notes", "never built"},
              "Marked demo 3.0 as unknown (notes: \"never built\")\n");
    // Adds a second entry for 1.0 instead of resetting the first, so the good mark and the last
    // known good version survive.
    ASSERT_EQ(run({"add", "demo", "1.0", "demo.wasm"}).status, 0);
    // Entries are listed in the order they were recorded, not by version number, which is why the
    // new 1.0 stands after 3.0. The 3.0 entry comes from mark alone and has no stored module.
    expect_ok({"versions", "demo"},
              "Versions for demo:\n"
              "  1.0  " + kCheck + " good (last known good)\n"
              "  1.1  " + kCross + " broken " + kEm + " \"crashes on load\"\n"
              "  3.0  ? unknown " + kEm + " \"never built\"\n"
              "  1.0  ? unknown\n"
              "  Active: 1.0\n");

    // Marking without notes clears earlier ones.
    expect_ok({"mark", "demo", "1.1", "broken"}, "Marked demo 1.1 as broken\n");
    auto r = run({"versions", "demo"});
    // The line break directly after "broken" proves that no note follows.
    EXPECT_NE(r.out.find("  1.1  " + kCross + " broken\n"), std::string::npos) << r.out;
}

// The history decides what is listed; the stored modules and the active file alone do not make a
// version known. Reading commands take a missing or malformed history as empty, whereas add
// refuses to write over a malformed one.
TEST_F(PluginManagerTest, VersionsWithoutHistoryOrActive) {
    // An active version without history entries prints only the no-versions line.
    fs::create_directories(tmp / ".kq-cache/plugins/demo/versions");
    kq_test::write_text(tmp / ".kq-cache/plugins/demo/versions/1.0.wasm", "x");
    kq_test::write_text(tmp / ".kq-cache/plugins/demo/active", "1.0");
    expect_ok({"versions", "demo"}, "No versions found for demo\n");
    // A malformed history reads as empty.
    kq_test::write_text(tmp / ".kq-cache/plugins/demo/history.toml", "[[entry]]\nversion = 1\n");
    // The version is a number here where a string is required, so the file is valid TOML but not a
    // valid history.
    expect_ok({"versions", "demo"}, "No versions found for demo\n");
    expect_ok({"last-good", "demo"}, "No known good version of demo\n");
    // History entries without an active version.
    fs::remove(tmp / ".kq-cache/plugins/demo/active");
    fs::remove(tmp / ".kq-cache/plugins/demo/history.toml");
    // With no history left, mark creates one with an entry for a version that was never stored.
    ASSERT_EQ(run({"mark", "demo", "0.9", "good"}).status, 0);
    expect_ok({"versions", "demo"}, "Versions for demo:\n  0.9  " + kCheck + " good (last known good)\n  Active: (none)\n");
    // The good version has no stored module: activating it fails and changes nothing.
    expect_error({"rollback", "demo"}, "Error: version 0.9 not found in cache for demo\n");
}

TEST_F(PluginManagerTest, NamesThatAreNoPathComponentsAreRefused) {
    kq_test::write_text(tmp / "demo.wasm", "\0asm");
    struct Case {
        std::vector<std::string> args;
        // Only the beginning of the message; the reason that follows is not compared here.
        std::string error_start;
    };
    // Plugin names and versions become parts of file paths, so the cases try parent directories, a
    // separator and an empty name. They are spread over add, mark and activate, as each of these
    // takes such names.
    const Case cases[] = {
        {{"add", "../evil", "1.0", "demo.wasm"}, "Error: invalid plugin name '../evil'"},
        {{"add", "demo", "../../escape", "demo.wasm"}, "Error: invalid version '../../escape'"},
        {{"add", "", "1.0", "demo.wasm"}, "Error: invalid plugin name ''"},
        {{"add", "demo", "a/b", "demo.wasm"}, "Error: invalid version 'a/b'"},
        {{"mark", "..", "1.0", "good"}, "Error: invalid plugin name '..'"},
        {{"activate", "demo", ".."}, "Error: invalid version '..'"},
    };
    for (const auto& c : cases) {
        auto r = run(c.args);
        EXPECT_EQ(r.status, 1) << c.error_start;
        EXPECT_EQ(r.out, "");
        // Searching backwards from position 0 can only match at the very start, so this is a test
        // for the beginning of the string.
        EXPECT_EQ(r.err.rfind(c.error_start, 0), 0u) << r.err;
        // The first line break must be the last character. An empty string would pass this
        // comparison too, since npos equals size() - 1 when the size is 0, but the check above has
        // ruled that out.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;  // one line, no causes
    }
    // Reading with such a name finds nothing.
    expect_ok({"versions", "../x"}, "No versions found for ../x\n");
    // Nothing was written outside the cache, nor a cache entry for the bad names.
    EXPECT_FALSE(fs::exists(tmp / ".kq-cache/evil"));
    EXPECT_FALSE(fs::exists(tmp / "escape.wasm"));
    EXPECT_FALSE(fs::exists(tmp / ".kq-cache/plugins/demo/versions/a"));
    // An empty plugin name would make the plugin's directory the plugins directory itself, and the
    // history would end up there.
    EXPECT_FALSE(fs::exists(tmp / ".kq-cache/plugins/history.toml"));
}

// A version that begins or ends with white space, or holds a control
// character, is refused wherever one comes in for the cache: " 1.0" would be
// a version of its own, shown (and compared) as "1.0" once it is active.
TEST_F(PluginManagerTest, VersionsWithOuterWhiteSpaceOrControlCharactersAreRefused) {
    kq_test::write_text(tmp / "demo.wasm", "\0asm");
    ASSERT_EQ(run({"add", "demo", "1.0", "demo.wasm"}).status, 0);
    // Taken after one valid add, so the comparison below covers the module, the history and the
    // active file.
    const auto before = kq_test::snapshot_tree(tmp / ".kq-cache");
    const std::string kOuterSpace = "' (it must not begin or end with white space)\n";
    struct Case {
        std::string version;
        std::string error;  // after "Error: invalid version '"
    };
    // The literals are split after the escapes because a hex escape takes in every hex digit that
    // follows: "\xA01" would be read as one number. The messages show the order of the checks: a
    // final line feed is refused by the path component rule although it is white space too, and
    // U+0085, both white space and control character, is reported as white space.
    const Case cases[] = {
        {" 1.0", " 1.0" + kOuterSpace},
        {"1.0 ", "1.0 " + kOuterSpace},
        {"\xC2\xA0" "1.0", "\xC2\xA0" "1.0" + kOuterSpace},          // no-break space
        {"1.0\xE3\x80\x80", "1.0\xE3\x80\x80" + kOuterSpace},      // ideographic space
        {"1.0\xC2\x85", "1.0\\u0085" + kOuterSpace},                 // next line (white space and control)
        {"1.\xC2\x9B" "0", "1.\\u009B0' (it must not contain control characters)\n"},
        {"1.0\n", "1.0\\x0A' (it must be one path component: not empty, '.' or '..', and without '/', '\\', NUL or "
                  "control characters)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        for (const std::vector<std::string>& args : {std::vector<std::string>{"add", "demo", c.version, "demo.wasm"},
                                                     {"activate", "demo", c.version},
                                                     {"mark", "demo", c.version, "good"}})
            expect_error(args, "Error: invalid version '" + c.error);
    }
    // After 21 refused calls, seven versions with three commands each, the cache must be the same
    // in every file.
    EXPECT_EQ(kq_test::snapshot_tree(tmp / ".kq-cache"), before);
    expect_ok({"versions", "demo"}, "Versions for demo:\n  1.0  ? unknown\n  Active: 1.0\n");
    // Inner white space is kept as it is.
    ASSERT_EQ(run({"add", "demo", "1.0 beta", "demo.wasm"}).status, 0);
    // A version with an inner space works as an argument, as a file name and as the content of the
    // active file.
    expect_ok({"activate", "demo", "1.0 beta"}, "Activated demo 1.0 beta (rollback from 1.0)\n");
}

TEST_F(PluginManagerTest, ManifestOrHistoryThatIsAnEndlessDeviceOrAFifo) {
    fs::create_directories(tmp / "zero");
    // Reading this until the end of the file would never finish, so the file's kind has to be
    // found out before its content is read.
    fs::create_symlink("/dev/zero", tmp / "zero/plugin.toml");
    fs::create_directories(tmp / "fifo");
    // Opening a FIFO for reading normally waits until something opens it for writing. Nothing does
    // here, so a plain open would hang the test.
    ASSERT_EQ(::mkfifo((tmp / "fifo/plugin.toml").c_str(), 0644), 0);
    for (std::string dir : {"zero", "fifo"})
        expect_error({"info", dir}, "Error: failed to read " + dir + "/plugin.toml\n\nCaused by:\n    not a regular file\n");

    // A history that cannot be read is never replaced.
    kq_test::write_text(tmp / "demo.wasm", "\0asm");
    fs::create_directories(tmp / ".kq-cache/plugins/demo");
    fs::create_symlink("/dev/zero", tmp / ".kq-cache/plugins/demo/history.toml");
    // A reading command treats the unreadable history as empty and still succeeds; only the add
    // below must stop, since it would have to write the file anew.
    expect_ok({"versions", "demo"}, "No versions found for demo\n");
    auto r = run({"add", "demo", "1.0", "demo.wasm"});
    EXPECT_EQ(r.status, 1);
    // The default workspace is ".", which is why the path begins with "./".
    EXPECT_EQ(r.err, "Error: cannot update ./.kq-cache/plugins/demo/history.toml: the existing history could not be "
                     "read (not a regular file); the file was left unchanged\n");
    // A file renamed over the path would have replaced the link, so the link itself is checked.
    EXPECT_TRUE(fs::is_symlink(tmp / ".kq-cache/plugins/demo/history.toml"));
    // Nothing was stored either: the cache is as it was.
    EXPECT_FALSE(fs::exists(tmp / ".kq-cache/plugins/demo/versions"));

    // The same for a history that is there but cannot be parsed or is not
    // text, also when the version is already stored.
    for (std::string bad : {"[[entry]]\nversion = 1\n", "[[entry\n", "version = \"\xff\"\n"}) {
        // Clears the previous round; in the first one this removes the link to the device, not the
        // device.
        fs::remove_all(tmp / ".kq-cache/plugins/demo");
        kq_test::write_text(tmp / ".kq-cache/plugins/demo/history.toml", bad);
        // The version to be added is already stored with other content, so an add that wrote the
        // module before checking the history would show up as a changed file.
        kq_test::write_text(tmp / ".kq-cache/plugins/demo/versions/0.9.wasm", "old");
        auto refused = run({"add", "demo", "0.9", "demo.wasm"});
        EXPECT_EQ(refused.status, 1) << bad;
        EXPECT_NE(refused.err.find("the existing history could not be read"), std::string::npos) << refused.err;
        EXPECT_EQ(kq_test::read_text(tmp / ".kq-cache/plugins/demo/history.toml"), bad);
        EXPECT_EQ(kq_test::read_text(tmp / ".kq-cache/plugins/demo/versions/0.9.wasm"), "old");
        // No version was active before, and a refused add must not activate one.
        EXPECT_FALSE(fs::exists(tmp / ".kq-cache/plugins/demo/active"));
    }

    // A module to add that is a FIFO is refused without waiting for a writer.
    ASSERT_EQ(::mkfifo((tmp / "fifo.wasm").c_str(), 0644), 0);
    // A plugin without a history is used, because the malformed history left over for demo would
    // be a second reason to fail.
    expect_error({"add", "other", "1.0", "fifo.wasm"}, "Error: failed to read fifo.wasm: not a regular file\n");
}

// Calls the function directly, as the program takes the time from the clock and gives a test no
// way to choose it.
TEST(PluginManagerCache, UtcTimestamp) {
    EXPECT_EQ(kq::plugin_manager::utc_timestamp(0), "1970-01-01T00:00:00Z");
    // Times before 1970 are raised to the epoch instead of giving an earlier date.
    EXPECT_EQ(kq::plugin_manager::utc_timestamp(-5), "1970-01-01T00:00:00Z");
    // 19787 full days lead to 2024-03-05, and the remaining 25689 seconds are 7 h, 8 min and 9 s.
    // Month, day and time are all single digits, so missing zero padding would show.
    EXPECT_EQ(kq::plugin_manager::utc_timestamp(1709622489), "2024-03-05T07:08:09Z");
    // Day 11016 after the epoch: 10957 days to the start of 2000 and 59 more to 29 February. The
    // year 2000 is a leap year because it is divisible by 400, which a rule that skips all century
    // years would miss.
    EXPECT_EQ(kq::plugin_manager::utc_timestamp(951782400), "2000-02-29T00:00:00Z");
}

}  // namespace
