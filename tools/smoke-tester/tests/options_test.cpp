/*
 * Checks, inside the test process, the steps that prepare a run: parsing the arguments, choosing
 * games from the table, finding the workspace root and locating the kernel and the IO plugin. The
 * lookups take the home directory, PATH and root as arguments, so the tests pass made-up values
 * and leave the environment alone. Files are laid out in a temporary tree that each lookup test
 * builds and removes itself. The current directory is the one piece of process-wide state touched,
 * and the test that changes it moves away again before deleting its tree.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "helpers.hpp"
#include "options.hpp"

using namespace kq::smoke;
using namespace kq_smoke_test;

// Covers one command line per row, with the error text and its cause compared exactly.
TEST(Options, ParserTable) {
    struct Case {
        std::vector<std::string> args;
        std::string error;  // empty: parses
        std::string cause = {};
    };
    // The outer message shared by all malformed numbers, not just large ones; the cause is what
    // tells them apart.
    const std::string too_large = "--timeout must be a number";
    // The timeout is an unsigned 64-bit number: 18446744073709551615 is the largest that fits and
    // one more is refused. A plus sign and leading zeros are allowed, but a sign without digits, a
    // space or a unit is an invalid digit. An empty value has a cause of its own, and differs from
    // a missing value.
    std::vector<Case> cases = {
        {{"--timeout", "+7"}, ""},
        {{"--timeout", "0"}, ""},
        {{"--timeout", "007"}, ""},
        {{"--timeout", "18446744073709551615"}, ""},
        {{"--timeout", "18446744073709551616"}, too_large, "number too large to fit in target type"},
        {{"--timeout", "-1"}, too_large, "invalid digit found in string"},
        {{"--timeout", "+"}, too_large, "invalid digit found in string"},
        {{"--timeout", " 5"}, too_large, "invalid digit found in string"},
        {{"--timeout", "5s"}, too_large, "invalid digit found in string"},
        {{"--timeout", ""}, too_large, "cannot parse integer from empty string"},
        {{"--timeout"}, "--timeout requires a value"},
        {{"--game"}, "--game requires a value"},
        {{"--kernel"}, "--kernel requires a value"},
        {{"--json", "--io"}, "--io requires a value"},
        {{"--timeout=5"}, "unknown option: --timeout=5"},
        {{"--help", "--bogus"}, "unknown option: --bogus"},
        {{"--bogus", "--help"}, "unknown option: --bogus"},
        {{"-j"}, "unknown option: -j"},
        {{"--JSON"}, "unknown option: --JSON"},
        {{"guess"}, "unknown option: guess"},
        {{"--"}, "unknown option: --"},
        // The first error wins; nothing behind it is looked at.
        {{"--timeout", "x", "--game"}, too_large, "invalid digit found in string"},
        {{"--x", "--timeout", "x"}, "unknown option: --x"},
        // Not UTF-8: an unknown option, shown in its lossy form.
        {{"--json", "\xff--game"}, "unknown option: \xEF\xBF\xBD--game"},
        {{"--kernel", "/tmp/\xc3"}, "unknown option: /tmp/\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        auto r = parse_args(c.args);
        std::string label = ::testing::PrintToString(c.args);
        if (c.error.empty()) {
            // The streamed text is evaluated only if the check fails, so error() is not called on
            // a successful result.
            EXPECT_TRUE(r.ok()) << label << ": " << r.error().joined();
            continue;
        }
        // Ends the test rather than going on, because the lines below read the error.
        ASSERT_FALSE(r.ok()) << label;
        EXPECT_EQ(r.error().message(), c.error) << label;
        // A row without a cause demands an empty list, so an unexpected extra cause is caught too.
        EXPECT_EQ(r.error().causes(), c.cause.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.cause})
            << label;
    }
}

TEST(Options, ValuesFlagsAndRepeats) {
    // An option that takes a value consumes the next argument whatever it looks like. Here --game
    // takes "--json" and --kernel takes the first "--io", so the second "--io" is the option that
    // receives "a.wasm". The JSON flag is set by the last argument alone.
    auto r = parse_args({"--game", "--json", "--timeout", "+7", "--kernel", "--io", "--io", "a.wasm", "--verbose",
                         "-h", "--timeout", "3", "--json"});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->game, "--json");  // a value may begin with "--"
    EXPECT_EQ(r->kernel, fs::path("--io"));
    EXPECT_EQ(r->io, fs::path("a.wasm"));
    EXPECT_EQ(r->timeout, 3u);  // the later value wins
    EXPECT_TRUE(r->json);
    EXPECT_TRUE(r->verbose);
    EXPECT_TRUE(r->help);

    // No arguments at all is valid: a timeout of 10, no paths, no game and all flags off.
    auto defaults = parse_args({});
    ASSERT_TRUE(defaults.ok());
    EXPECT_EQ(defaults->timeout, 10u);
    EXPECT_FALSE(defaults->game || defaults->kernel || defaults->io || defaults->json || defaults->verbose ||
                 defaults->help);
    EXPECT_EQ(parse_args({"--timeout", "+7"})->timeout, 7u);
    EXPECT_EQ(parse_args({"--timeout", "18446744073709551615"})->timeout, UINT64_MAX);
}

// Pins the table's contents, because IDs are typed by users and scripts and reports follow the
// table's order.
TEST(Options, GameTableAndSelection) {
    auto all = games::games();
    std::vector<std::string> ids;
    for (const auto& g : all) {
        ids.push_back(g.id);
        EXPECT_FALSE(g.patterns.empty()) << g.id;
        // The last line needs its line feed to be a complete line of input, and the check below
        // rules out empty lines between the entries.
        EXPECT_EQ(g.input.back(), '\n') << g.id;
        EXPECT_EQ(g.input.find("\n\n"), std::string::npos) << g.id;
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"guess", "tictactoe", "hangman", "wordcraft", "artillery",
                                             "textadventure", "deep-space", "rapid-keydowns"}));
    EXPECT_EQ(all[1].input, "1\n5\n2\n9\n3\nn\n");
    // The guessing script tries every number from 1 to 100, so it meets any secret number in that
    // range.
    std::string hundred;
    for (int i = 1; i <= 100; ++i) hundred += std::to_string(i) + "\n";
    EXPECT_EQ(all[0].input, hundred);
    // All 26 letters, each exactly once, so no letter of a word can be missed.
    EXPECT_EQ(all[2].input, "a\ne\ni\no\nu\ns\nt\nr\nn\nl\nc\nd\nf\ng\nh\nj\nk\nm\np\nq\nv\nw\nx\ny\nz\nb\n");
    // The ID "deep-space" has a hyphen where the package name has an underscore, so one cannot be
    // used in place of the other.
    EXPECT_EQ(all[6].package_name, "kq_plugin_deep_space");
    EXPECT_EQ(all[5].patterns, (std::vector<std::string>{"Text Adventure", "You are", "Room", ">"}));

    // No name selects the whole table, which is different from the empty name tested below.
    EXPECT_EQ(select_games(std::nullopt)->size(), 8u);
    auto one = select_games(std::string("deep-space"));
    ASSERT_TRUE(one.ok());
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ((*one)[0].title, "Deep Space");
    // Titles, package names, other capitals and surrounding spaces do not match, and the empty
    // string is an unknown game like the rest.
    for (std::string bad : {"--json", "Hangman", "kq_plugin_hangman", "Guess", " guess", ""}) {
        auto r = select_games(bad);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error().message(), "unknown game '" + bad + "' — use one of the registered game IDs");
    }
}

// Builds nested directories whose Cargo.toml files are each unsuitable in a different way, to show
// which ones the climb passes over.
TEST(Options, WorkspaceRootIsTheNearestWorkspace) {
    auto dir = temp_dir("smoke_root");
    put(dir / "outer/Cargo.toml", "# a [workspace] mentioned in a comment counts\n");
    put(dir / "outer/inner/Cargo.toml", "[package]\nname = \"inner\"\n");                 // no workspace
    put(dir / "outer/inner/deep/Cargo.toml", std::string("[workspace]\xff\n"));            // not UTF-8
    fs::create_directories(dir / "outer/inner/deep/down/Cargo.toml");                     // a directory
    put(dir / "outer/nested/Cargo.toml", "[workspace]\n");
    fs::create_directories(dir / "outer/nested/a/b");

    // The climb passes a Cargo.toml that is a directory, one that is not valid UTF-8 although it
    // contains "[workspace]", and one without that text, before it accepts the outermost.
    EXPECT_EQ(workspace_root_from(dir / "outer/inner/deep/down"), dir / "outer");
    // Both "nested" and "outer" would qualify; the search stops at the first one met going up. The
    // next check shows that the starting directory is itself examined.
    EXPECT_EQ(workspace_root_from(dir / "outer/nested/a/b"), dir / "outer/nested");
    EXPECT_EQ(workspace_root_from(dir / "outer/nested"), dir / "outer/nested");
    EXPECT_EQ(workspace_root_from(dir), std::nullopt);  // the temporary directory's parents hold none
    fs::remove_all(dir);
}

// The order is the home directory's cargo bin, then the workspace's target/debug, then PATH from
// left to right. Each check removes the earlier source to uncover the next.
TEST(Options, KernelLookupOrder) {
    auto dir = temp_dir("smoke_kernel");
    auto home = dir / "home";
    auto root = dir / "ws";
    put(home / ".cargo/bin/kq-kernel");
    put(root / "target/debug/kq-kernel");
    put(dir / "p2/kq-kernel");
    fs::create_directories(dir / "p1");
    fs::create_directories(dir / "p3");
    fs::create_symlink(dir / "p2/kq-kernel", dir / "p3/kq-kernel");
    fs::create_directories(dir / "p4");
    fs::create_symlink(dir / "nowhere", dir / "p4/kq-kernel");  // dangling: does not exist

    // The entries are, in order, an empty directory, one with a dangling link, one with a working
    // link and one with the file itself.
    const std::string path = (dir / "p1").string() + ":" + (dir / "p4").string() + ":" + (dir / "p3").string() +
                             ":" + (dir / "p2").string();
    // Turns both outcomes into a string, so a path and an error can be compared in the same way
    // and a failure prints whichever was returned.
    auto found = [&](std::optional<std::string> h, std::optional<std::string> p, std::optional<fs::path> r) {
        auto k = locate_kernel(std::nullopt, h, p, r);
        return k ? k->string() : "error: " + k.error().message();
    };
    EXPECT_EQ(found(home.string(), path, root), (home / ".cargo/bin/kq-kernel").string());
    EXPECT_EQ(found(std::nullopt, path, root), (root / "target/debug/kq-kernel").string());
    // A home directory that yields no kernel does not end the search; the workspace is tried next.
    EXPECT_EQ(found(std::string("/nonexistent\xff"), path, root), (root / "target/debug/kq-kernel").string());
    // The third entry wins over the fourth, and the path returned is that of the link, not of its
    // target.
    EXPECT_EQ(found(std::nullopt, path, std::nullopt), (dir / "p3/kq-kernel").string());  // links followed
    const std::string missing = "error: could not find kq-kernel binary — use --kernel <path>";
    EXPECT_EQ(found(std::nullopt, std::nullopt, std::nullopt), missing);
    EXPECT_EQ(found(std::nullopt, (dir / "p1").string(), std::nullopt), missing);
    // A PATH that is not valid UTF-8 is ignored as a whole: its second entry does hold a kernel,
    // yet nothing is found.
    EXPECT_EQ(found(std::nullopt, std::string("\xff:") + (dir / "p2").string(), std::nullopt), missing);

    // A --kernel path is taken unchanged, unchecked.
    auto given = locate_kernel(fs::path("no/such/kernel"), std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(given.ok());
    EXPECT_EQ(*given, fs::path("no/such/kernel"));
    fs::remove_all(dir);
}

// An empty PATH entry, wherever it stands, is the current directory in its place.
TEST(Options, EmptyPathEntryIsTheCurrentDirectory) {
    auto dir = temp_dir("smoke_cwd");
    put(dir / "here/kq-kernel");
    put(dir / "later/kq-kernel");
    fs::create_directories(dir / "first");
    // Changes the directory of the whole test process, which is why the test ends by leaving it.
    ASSERT_EQ(::chdir((dir / "here").c_str()), 0);
    const std::string first = (dir / "first").string(), later = (dir / "later").string();
    // The empty entry stands in the middle, at the front and at the end; an empty PATH counts as a
    // single empty entry.
    for (const std::string& path : {first + "::" + later, ":" + later, first + ":", std::string()}) {
        auto k = locate_kernel(std::nullopt, std::nullopt, path, std::nullopt);
        ASSERT_TRUE(k.ok()) << path;
        // Compares the files and not the spelling of the paths, since the result is relative to
        // the current directory, as the next check requires.
        EXPECT_TRUE(fs::equivalent(*k, dir / "here/kq-kernel")) << path;
        EXPECT_TRUE(k->is_relative()) << path;
    }
    // With a real kernel in an earlier entry the empty entries behind it are not reached, so the
    // current directory gets no priority.
    auto k = locate_kernel(std::nullopt, std::nullopt, later + "::", std::nullopt);
    ASSERT_TRUE(k.ok());
    EXPECT_EQ(*k, dir / "later/kq-kernel");
    // Must come before the removal, or the process would be left in a deleted directory and
    // relative paths in later tests would fail.
    ASSERT_EQ(::chdir("/"), 0);
    fs::remove_all(dir);
}

TEST(Options, IoPluginLookup) {
    auto dir = temp_dir("smoke_io");
    const std::string missing = "could not find kq_plugin_io.wasm — use --io <path>";
    // Without a given path or a root there is nowhere to look, and a root without the file gives
    // the same message.
    EXPECT_EQ(locate_io(std::nullopt, std::nullopt).error().message(), missing);
    EXPECT_EQ(locate_io(std::nullopt, dir).error().message(), missing);
    // The plugin is added first at the place searched last, so the check after it shows the
    // fallback and the later one shows that plugins/io takes precedence.
    put(dir / "target/wasm32-unknown-unknown/debug/kq_plugin_io.wasm");
    EXPECT_EQ(*locate_io(std::nullopt, dir), dir / "target/wasm32-unknown-unknown/debug/kq_plugin_io.wasm");
    put(dir / "plugins/io/kq_plugin_io.wasm");
    EXPECT_EQ(*locate_io(std::nullopt, dir), dir / "plugins/io/kq_plugin_io.wasm");
    // A given path is returned as it is, without a check that the file exists.
    EXPECT_EQ(*locate_io(fs::path("x.wasm"), std::nullopt), fs::path("x.wasm"));
    fs::remove_all(dir);
}
