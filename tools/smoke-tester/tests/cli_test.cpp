// kq-smoke run as a user runs it: a fixture workspace, the stand-in kernel,
// standard output, standard error and the exit status.
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "options.hpp"

using namespace kq_smoke_test;

namespace {

// The status is -1, with both streams empty, when the program could not be run at all, so such a
// failure cannot look like a real exit status.
struct Outcome {
    int status;
    std::string out, err;
};

const std::string kRule = "══════════════════════════════════════";
// The rule is followed by an empty line. JSON reports and runs that end in an error are expected
// without this header.
const std::string kHeader = "kq-smoke — Zandrel Smoke Tests\n" + kRule + "\n\n";

// The title comes already padded to 22 characters, so the expected text spells out the column
// width itself: "Tic-Tac-Toe" has 11 characters and needs 11 spaces.
std::string skipped_row(const std::string& padded_title, const std::string& package) {
    return "  ⏭ " + padded_title + "(skipped — WASM not built: run `cargo build -p " + package +
           " --target wasm32-unknown-unknown`)\n";
}

// Gives each test its own temporary tree with a home directory and a workspace that at first has
// neither kernel, IO plugin nor games. Tests add only what they need, so a lookup that fails does
// so for a known reason.
class Cli : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = temp_dir("smoke_cli");
        home_ = dir_ / "home";
        fs::create_directories(home_);
        ws_ = workspace(dir_ / "ws");
        // A directory two levels below the root, from which the program has to climb to find the
        // workspace.
        fs::create_directories(ws_ / "tools/sub");
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The workspace as a developer has it: the kernel built in target/debug,
    // the IO plugin in plugins/io, and some of the games built.
    void furnish() {
        fs::create_directories(ws_ / "target/debug");
        // A link rather than a copy, so the lookup also has to accept a kernel reached through a
        // symbolic link.
        fs::create_symlink(kStandin, ws_ / "target/debug/kq-kernel");
        put(ws_ / "plugins/io/kq_plugin_io.wasm", "io plugin\n");
        // The script for this game sends the numbers 1 to 100. Only 42 has a reply of its own; the
        // other 99 get the default line.
        standin_game(game_module(ws_, "kq_plugin_guess"),
                     "open Guess a number between 1 and 100.\nreply 42 => Correct! You got it in 42 tries.\n"
                     "default Too low.\n");
        // The opening line holds none of the expected words and the exit status is 1, which makes
        // this the one game that fails.
        standin_game(game_module(ws_, "kq_plugin_hangman"), "open _ _ _ _ _\nsilent\nexit 1\n");
    }

    // Runs the built program with HOME and PATH replaced, so that a kernel installed for the user
    // running the tests cannot be found in place of the fixture's. Tests that depend on the PATH
    // search pass their own value.
    Outcome smoke(const std::vector<std::string>& args, const fs::path& cwd, const std::string& path = "/usr/bin:/bin") {
        std::vector<std::string> argv = {kSmoke.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        support::SpawnOptions opts;
        opts.cwd = cwd;
        opts.env["HOME"] = home_.string();
        opts.env["PATH"] = path;
        opts.env["KQ_KERNEL_STANDIN_LOG"] = std::nullopt;
        auto r = support::run_capture(argv, opts);
        // An EXPECT is used because the ASSERT macros need a function returning void; the explicit
        // return below keeps a failed result from being dereferenced.
        EXPECT_TRUE(r.ok());
        if (!r.ok()) return {-1, "", ""};
        EXPECT_TRUE(r->status.exited());
        return {r->status.code, r->out, r->err};
    }

    fs::path dir_, home_, ws_;
};

}  // namespace

TEST_F(Cli, RunsTheWorkspaceGames) {
    furnish();
    // Starting in the nested directory shows that games and plugins are found from the workspace
    // root and not from the current directory.
    auto r = smoke({}, ws_ / "tools/sub");
    // Hangman alone causes the status 1; the six skipped games do not count as failures.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    // Rows keep the order of the game table whether a game ran or not. The total covers only games
    // that ran: 8 games less 6 skipped gives 2, of which 1 passed.
    EXPECT_EQ(r.out, kHeader +
                         "  ✅ Guess the Number      (matched: [\"Correct\", \"You got it\"])\n" +
                         skipped_row("Tic-Tac-Toe           ", "kq_plugin_tictactoe") +
                         "  ❌ Hangman               (crashed — process exited with non-zero status)\n" +
                         skipped_row("Wordcraft             ", "kq_plugin_wordcraft") +
                         skipped_row("Artillery             ", "kq_plugin_artillery") +
                         skipped_row("Text Adventure        ", "kq_plugin_textadventure") +
                         skipped_row("Deep Space            ", "kq_plugin_deep_space") +
                         skipped_row("Rapid Keydowns        ", "kq_plugin_rapid_keydowns") + "\n" + kRule +
                         "\nResults: 1/2 passed | 1 failed | 6 skipped\n");

    // With --json the header, the rule and the verbose blocks are all absent, so standard output
    // is a single JSON document even though --verbose is given.
    auto json = smoke({"--json", "--verbose"}, ws_);
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json.err, "");
    EXPECT_EQ(json.out,
              "{\"total\":2,\"passed\":1,\"failed\":1,\"games\":[{\"name\":\"Guess the Number\",\"passed\":true,"
              "\"matched\":[\"Correct\",\"You got it\"],\"timed_out\":false,\"crash\":false},"
              "{\"name\":\"Tic-Tac-Toe\",\"skipped\":true},{\"name\":\"Hangman\",\"passed\":false,\"matched\":[],"
              "\"timed_out\":false,\"crash\":true},{\"name\":\"Wordcraft\",\"skipped\":true},"
              "{\"name\":\"Artillery\",\"skipped\":true},{\"name\":\"Text Adventure\",\"skipped\":true},"
              "{\"name\":\"Deep Space\",\"skipped\":true},{\"name\":\"Rapid Keydowns\",\"skipped\":true}]}\n");

    // A leading plus is accepted in the number. As the only selected game passes, the status is 0
    // and the result line leaves out the failed and skipped parts.
    auto one = smoke({"--game", "guess", "--verbose", "--timeout", "+30"}, ws_ / "tools");
    EXPECT_EQ(one.status, 0);
    EXPECT_EQ(one.err, "");
    std::string block = "      --- stdout ---\n      Guess a number between 1 and 100.\n";
    // The block shows 50 lines: the opening, 41 replies for 1 to 41, the one for 42, and 7 for 43
    // to 49. The replies for 50 to 100 are what the truncation mark stands for.
    for (int i = 1; i <= 41; ++i) block += "      Too low.\n";
    block += "      Correct! You got it in 42 tries.\n";
    for (int i = 43; i <= 49; ++i) block += "      Too low.\n";
    block += "      ... (truncated)\n      --- end ---\n";
    EXPECT_EQ(one.out, kHeader + "  ✅ Guess the Number      (matched: [\"Correct\", \"You got it\"])\n" + block +
                           "\n" + kRule + "\nResults: 1/1 passed\n");
}

TEST_F(Cli, HelpAndCommandLineErrors) {
    // This directory lies outside the workspace and no kernel is given, so a status of 0 shows
    // that the help needs no lookup.
    auto help = smoke({"-h"}, dir_);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, kq::smoke::kHelpText);
    EXPECT_EQ(help.err, "");
    // The inner search finds "Options:" and the outer one the end of that line, which limits the
    // comparison to the fixed opening of the help text.
    EXPECT_EQ(help.out.substr(0, help.out.find('\n', help.out.find("Options:"))),
              "kq-smoke — Headless smoke tester for Zandrel text games\n\nUsage: kq-smoke [OPTIONS]\n\nOptions:");
    // The help wins over everything else that parses, lookups included.
    EXPECT_EQ(smoke({"--game", "nope", "--help", "--timeout", "1"}, dir_, "/nonexistent").out, help.out);

    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // The whole of standard error is compared. Number errors carry a "Caused by:" paragraph, the
    // others are one line. In the last row 0xC3 opens a two-byte sequence that "(" cannot
    // complete, so that byte becomes U+FFFD and the bracket stays.
    std::vector<Case> cases = {
        {{"--timeout", "-1"}, "Error: --timeout must be a number\n\nCaused by:\n    invalid digit found in string\n"},
        {{"--timeout", ""}, "Error: --timeout must be a number\n\nCaused by:\n    cannot parse integer from empty string\n"},
        {{"--timeout", "99999999999999999999"},
         "Error: --timeout must be a number\n\nCaused by:\n    number too large to fit in target type\n"},
        {{"--json", "--timeout"}, "Error: --timeout requires a value\n"},
        {{"--timeout=5"}, "Error: unknown option: --timeout=5\n"},
        {{"--help", "-x"}, "Error: unknown option: -x\n"},
        {{"\xc3\x28"}, "Error: unknown option: \xEF\xBF\xBD(\n"},
    };
    for (const auto& c : cases) {
        auto r = smoke(c.args, dir_);
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

TEST_F(Cli, LookupErrors) {
    // Neither the kernel nor the IO plugin anywhere: only the kernel is named.
    auto none = smoke({}, dir_, "/nonexistent:" + home_.string());
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, "Error: could not find kq-kernel binary — use --kernel <path>\n");

    // A kernel in the home directory's cargo bin, but no IO plugin in the workspace.
    fs::create_directories(home_ / ".cargo/bin");
    fs::create_symlink(kStandin, home_ / ".cargo/bin/kq-kernel");
    // The workspace has no target/debug here, which leaves the link in the home directory as the
    // kernel that lets the run get as far as the IO plugin.
    auto no_io = smoke({}, ws_);
    EXPECT_EQ(no_io.status, 1);
    EXPECT_EQ(no_io.out, "");
    EXPECT_EQ(no_io.err, "Error: could not find kq_plugin_io.wasm — use --io <path>\n");

    // An unknown game is reported before the header.
    put(ws_ / "target/wasm32-unknown-unknown/debug/kq_plugin_io.wasm");
    // Game IDs are matched exactly, so the title "Hangman" is unknown. In the second case "--json"
    // is the value of --game and not a flag, and the message quotes it as such.
    for (std::vector<std::string> args : {std::vector<std::string>{"--game", "Hangman"}, {"--game", "--json"}}) {
        auto unknown = smoke(args, ws_);
        EXPECT_EQ(unknown.status, 1);
        EXPECT_EQ(unknown.out, "");
        EXPECT_EQ(unknown.err, "Error: unknown game '" + args[1] + "' — use one of the registered game IDs\n");
    }
}

// With --kernel and --io and no workspace, games are looked for below the
// current directory; none there is eight skipped games and status 0.
TEST_F(Cli, NoWorkspace) {
    // A sibling of the workspace, so climbing from here never passes the workspace's Cargo.toml.
    auto out = dir_ / "elsewhere";
    fs::create_directories(out);
    // Neither path exists. Paths given on the command line are not checked beforehand, and with
    // every game skipped the kernel is never started.
    auto all_skipped = smoke({"--kernel", "no-such-kernel", "--io", "io.wasm", "--json"}, out);
    EXPECT_EQ(all_skipped.status, 0);
    EXPECT_EQ(all_skipped.err, "");
    auto parsed = nlohmann::json::parse(all_skipped.out);
    // The total counts games that ran, while the array also lists the skipped ones.
    EXPECT_EQ(parsed["total"], 0);
    EXPECT_EQ(parsed["games"].size(), 8u);

    // A game found there with a kernel that does not exist: it fails to start.
    standin_game(game_module(out, "kq_plugin_wordcraft"), "open Wordcraft");
    // A kernel that cannot be started is a result of the game, reported in its row after the
    // header, and not an error that ends the program early.
    auto failed = smoke({"--kernel", (out / "no-such-kernel").string(), "--io", "io.wasm", "--game", "wordcraft"}, out);
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, kHeader +
                              "  ❌ Wordcraft             (crashed — failed to spawn kernel: No such file or "
                              "directory (os error 2))\n\n" +
                              kRule + "\nResults: 0/1 passed | 1 failed\n");

    // The kernel found through an empty PATH entry, in the current directory.
    fs::create_symlink(kStandin, out / "kq-kernel");
    // The two colons in a row enclose the empty entry. The home directory has no .cargo/bin in
    // this test, so the PATH search is what finds the link.
    auto found = smoke({"--io", "io.wasm", "--game", "wordcraft"}, out, "/nonexistent::/usr/bin:/bin");
    EXPECT_EQ(found.status, 0);
    EXPECT_EQ(found.err, "");
    EXPECT_EQ(found.out, kHeader + "  ✅ Wordcraft             (matched: [\"Wordcraft\"])\n\n" + kRule +
                             "\nResults: 1/1 passed\n");
    // Without --io there is no IO plugin outside a workspace, kernel or not.
    auto no_io = smoke({"--game", "wordcraft"}, out, "/nonexistent::/usr/bin:/bin");
    EXPECT_EQ(no_io.status, 1);
    EXPECT_EQ(no_io.err, "Error: could not find kq_plugin_io.wasm — use --io <path>\n");
}
