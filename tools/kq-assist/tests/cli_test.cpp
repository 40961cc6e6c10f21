/*
 * Checks the command line as a user meets it: help, version, unknown commands, usage errors,
 * broken settings and the config command, and at the end the emoji filter on its own. The fixture
 * writes no settings file, so defaults apply until a test puts a ".kq/assist.toml" under the
 * temporary home. Several tests depend on the order of work inside the program: a deliberately
 * broken settings file shows, by which message appears, whether a command looked at its arguments
 * or at its settings first.
 */
#include <gtest/gtest.h>

#include "output.hpp"
#include "test_support.hpp"

using namespace kq::assist;
using namespace kq_assist_test;
namespace fs = std::filesystem;

namespace {

class Cli : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = temp_dir("assist_cli");
        opts_ = RunOptions{home_, home_, {}, {}};
    }
    void TearDown() override { fs::remove_all(home_); }
    fs::path home_;
    RunOptions opts_;
};

// Failures that reach the top of the program are printed behind this prefix; usage errors and
// unknown commands have texts of their own.
const char* kApology = "Oh no! Orlix encountered an error — this is most embarrassing: ";

}  // namespace

TEST_F(Cli, HelpVersionAndUnknownCommands) {
    auto none = kq_assist({}, opts_);
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "");
    // Calling rfind with position 0 can match only at the very start, so a result of 0 means
    // "begins with".
    EXPECT_EQ(none.err.rfind("Hi there! I'm Orlix, your shipboard computer!\n\nUsage: kq-assist <command> [options]\n"
                             "\nCommands:\n  --no-emoji               ASCII-only output (for CI/headless environments)\n",
                             0),
              0u)
        << none.err;
    // Descriptions start in column 28, those of the diagnose block in column 32.
    for (const char* line : {"  ask <question>           Ask Orlix a question about game development\n",
                             "    --output <dir>         Write to a specific directory instead of plugins/\n",
                             "  diagnose [log-file]          Analyze a crash log and suggest a fix\n",
                             "    --max-lines N              Limit log lines analyzed (default: 200)\n",
                             "  perf                     Analyze plugin performance budgets and get optimization tips\n",
                             "    --url <url>            Override engine URL (default: http://127.0.0.1:4242)\n",
                             "  personality create <n>   Create a custom personality template\n"})
        EXPECT_NE(none.err.find(line), std::string::npos) << line;
    const std::string ending = "  kq-assist status\n\nConfig: ~/.kq/assist.toml\n"
                               "API key: set KQ_ASSIST_API_KEY env var or api_key in config\n\n";
    // Comparing the last bytes pins the end of the help text, including its blank last line,
    // without repeating the whole text here.
    EXPECT_EQ(none.err.substr(none.err.size() - ending.size()), ending);

    // The first element names its type so that the braced list is deduced as a list of string
    // vectors. The cases show that words after a help flag are ignored and that --no-emoji alone,
    // even twice, counts as no command.
    for (std::vector<std::string> args : {std::vector<std::string>{"help"}, {"--help"}, {"-h", "extra"},
                                          {"--no-emoji"}, {"--no-emoji", "--no-emoji"}}) {
        auto r = kq_assist(args, opts_);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, none.err);
    }
    for (std::vector<std::string> args : {std::vector<std::string>{"--version"}, {"-V", "x"}, {"--no-emoji", "-V"}}) {
        auto r = kq_assist(args, opts_);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "kq-assist v0.1.0\n");
        EXPECT_EQ(r.err, "");
    }
    // Commands match exactly, including case and spaces. An empty word is an unknown command,
    // whereas no word at all gives the help. The word comes back in quotes exactly as typed.
    for (std::string word : {"version", "ASK", "", " ask", "--verbose"}) {
        auto r = kq_assist({word}, opts_);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Unknown command: '" + word + "' — I'd love to help, but I don't know that one!\n"
                         "Try: kq-assist --help\n");
    }
}

TEST_F(Cli, UsageErrorsComeBeforeTheSettings) {
    // This file cannot be parsed, so a command that read its settings first would print the parse
    // error instead of its usage text.
    put(home_ / ".kq" / "assist.toml", "not toml at all [\n");
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // "--no-emoji" is taken out before the question is looked for, so "ask --no-emoji" is as empty
    // as "ask".
    const std::vector<Case> cases = {
        {{"ask"},
         "Usage: kq-assist ask [--mode <mode>] \"your question here\"\n"
         "  Orlix needs a question to answer — he's helpful like that!\n"},
        {{"ask", "--no-emoji"},
         "Usage: kq-assist ask [--mode <mode>] \"your question here\"\n"
         "  Orlix needs a question to answer — he's helpful like that!\n"},
        {{"gen"},
         "Usage: kq-assist generate \"description\"\n"
         "  kq-assist gen \"make a player movement controller\"\n"
         "  kq-assist gen \"enemy that patrols back and forth\" --name patrol-enemy\n"
         "  kq-assist gen \"timer that counts down\" --dry-run\n"},
    };
    for (const auto& c : cases) {
        auto r = kq_assist(c.args, opts_);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    auto create = kq_assist({"personality", "create"}, opts_);
    EXPECT_EQ(create.status, 1);  // the settings load first for personality
    EXPECT_EQ(create.err, std::string(kApology) + "Failed to parse assist.toml — check the format!\n");
}

TEST_F(Cli, BrokenSettingsFailEveryCommandButHelpVersionAndMode) {
    // Valid TOML, but 4294967296 is 2^32, one more than an unsigned 32-bit number can hold. A
    // value out of range gives the same line as a syntax error.
    put(home_ / ".kq" / "assist.toml", "[provider]\nmax_tokens = 4294967296\n");
    const std::string line = std::string(kApology) + "Failed to parse assist.toml — check the format!\n";
    // The list mixes full names and short forms. "diag" names a log file that does not exist, and
    // still the settings error is the one reported, so loading comes first there too.
    for (std::vector<std::string> args :
         {std::vector<std::string>{"ask", "hello"}, {"gen", "a timer"}, {"index"}, {"status"}, {"config"},
          {"personality"}, {"personalities", "show", "x"}, {"diag", "log.txt"}, {"perf"}, {"dx"}}) {
        auto r = kq_assist(args, opts_);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.out, "") << args[0];
        EXPECT_EQ(r.err, line) << args[0];
    }
    // These three succeed with the broken file still in place, so help stays available to a user
    // who has to repair it.
    EXPECT_EQ(kq_assist({"mode", "list"}, opts_).status, 0);
    EXPECT_EQ(kq_assist({"help"}, opts_).status, 0);
    EXPECT_EQ(kq_assist({"-V"}, opts_).status, 0);

    // The byte C3 starts a two-byte UTF-8 character, but 28 cannot continue one. Text that is not
    // UTF-8 counts as a read error, so the message names the file and does not speak of the
    // format.
    put(home_ / ".kq" / "assist.toml", "[kb]\ndb_path = \"\xc3\x28\"\n");
    auto unreadable = kq_assist({"config"}, opts_);
    EXPECT_EQ(unreadable.status, 1);
    EXPECT_EQ(unreadable.err,
              std::string(kApology) + "Failed to read config from " + (home_ / ".kq" / "assist.toml").string() + "\n");
}

TEST_F(Cli, ConfigCommandShowsTheSettings) {
    auto defaults = kq_assist({"config", "extra"}, opts_);
    EXPECT_EQ(defaults.status, 0);
    EXPECT_EQ(defaults.err, "");
    const std::string head = "# Orlix Configuration\n# File: " + (home_ / ".kq" / "assist.toml").string() +
                             "\n\n[provider]\nkind = \"openai\"\n";
    EXPECT_EQ(defaults.out.rfind(head, 0), 0u) << defaults.out;
    // The form ends with one newline and the command adds another, hence the blank line at the
    // end.
    const std::string tail = "\n[personality]\nname = \"assistant\"\n\n";
    EXPECT_EQ(defaults.out.substr(defaults.out.size() - tail.size()), tail);

    put(home_ / ".kq" / "assist.toml", "[provider]\napi_key = \"sk-very-secret\"\n");
    auto keyed = kq_assist({"config"}, opts_);
    // The key is searched for in the whole output, not just in its own line, so a copy of it
    // anywhere would fail the test.
    EXPECT_EQ(keyed.out.find("sk-very-secret"), std::string::npos);
    EXPECT_NE(keyed.out.find("api_key = \"<redacted>\"\n"), std::string::npos);
}

// The four ranges are U+1F000 to U+1FFFF, U+2300 to U+23FF, U+2600 to U+27BF and the variation
// selectors U+FE00 to U+FE0F. The second check feeds the first and last character of each; the
// third feeds U+22FF and U+2400, just outside one of them.
TEST(EmojiFilter, StripsTheFourRangesOnly) {
    OutputConfig on{true}, off{false};
    const std::string text = "Done ✅ — ok 🎉";
    // The spaces on both sides of the check mark remain, so two stand together; the dash lies
    // outside the ranges.
    EXPECT_EQ(on.strip_emoji(text), "Done  — ok ");
    EXPECT_EQ(off.strip_emoji(text), text);
    // Only characters of the ranges: nothing is left.
    EXPECT_EQ(on.strip_emoji("\xF0\x9F\x80\x80\xF0\x9F\xBF\xBF\xE2\x8C\x80\xE2\x8F\xBF\xE2\x98\x80\xE2\x9E\xBF"
                             "\xEF\xB8\x80\xEF\xB8\x8F"),
              "");
    // Neighbours of the ranges, arrows, box drawing and a stray byte stay; a variation selector goes on its own.
    EXPECT_EQ(on.strip_emoji("\xE2\x8B\xBF\xE2\x90\x80 ← ─ é \xFF x\xEF\xB8\x8F"),
              "\xE2\x8B\xBF\xE2\x90\x80 ← ─ é \xFF x");
}
