#include <gtest/gtest.h>

#include <signal.h>

#include "helpers.hpp"
#include "runner.hpp"
#include "support/utf8.hpp"

using namespace kq::smoke::runner;
using namespace kq_smoke_test;

namespace {

class Runner : public ::testing::Test {
protected:
    // The plug-in file is ordinary text without execute permission, which KernelThatCannotStart
    // relies on when it uses this path as the kernel.
    void SetUp() override {
        dir_ = temp_dir("smoke_runner");
        io_ = put(dir_ / "kq_plugin_io.wasm", "not a script\n");
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Writes a new game file on each call, game0.wasm, then game1.wasm and so on, so a loop over
    // cases never reuses an earlier case's directives. The time-out is in seconds.
    SmokeConfig config(const std::string& directives, std::vector<std::string> patterns,
                       std::uint64_t timeout = 30, std::string input = "look\n") {
        auto game = standin_game(dir_ / ("game" + std::to_string(games_++) + ".wasm"), directives);
        return SmokeConfig{kStandin, io_, game, std::move(input), std::move(patterns), timeout};
    }

    fs::path dir_, io_;
    int games_ = 0;
};

}  // namespace

TEST_F(Runner, OutcomesOfOneRun) {
    struct Case {
        const char* what;
        std::string directives;
        std::vector<std::string> patterns;
        std::uint64_t timeout;
        // With a time-out of 0 the output may or may not arrive before the deadline, so neither
        // the pass nor the matches can be fixed in advance.
        std::optional<bool> passed;  // nullopt: may go either way
        // The two are separate: a kernel killed at the deadline is timed out but not crashed,
        // while a non-zero exit is a crash even if a pattern matched.
        bool crashed, timed_out;
        std::vector<std::string> matched;
        // nullopt skips the output check, whereas "" demands that the output be empty.
        std::optional<std::string> stdout_text = std::nullopt;
    };
    // Matches come back in the order and spelling of the configured patterns, not of the output:
    // "CORRECT! YOU GOT IT" yields "Correct" and "You got it", and "tries" is dropped.
    std::vector<Case> cases = {
        {"capitals match", "silent\nopen CORRECT! YOU GOT IT", {"Correct", "You got it", "tries"}, 30, true,
         false, false, {"Correct", "You got it"}, "CORRECT! YOU GOT IT\n"},
        {"full lower-casing, final sigma and '>'", "silent\nopen ΟΔΟΣ > ROOM", {"οδος", ">", "Room", "Krellan"},
         30, true, false, false, {"οδος", ">", "Room"}},
        {"match, then exit 1", "silent\nopen Correct\nexit 1", {"Correct"}, 30, true, true, false, {"Correct"}},
        {"no match, exit 3", "silent\nopen nothing here\nexit 3", {"Correct"}, 30, false, true, false, {}},
        {"hang, time-out 0", "open Correct\nhang", {"Correct"}, 0, std::nullopt, false, true, {}},
        {"match, then hang past 1 s", "open Correct\nhang", {"Correct"}, 1, true, false, true, {"Correct"}},
        {"invalid UTF-8", "silent\nraw 436f727265637420ff0a", {"Correct"}, 30, false, false, false, {}, ""},
        {"invalid UTF-8, exit 2", "silent\nraw 436f7272656374c30a\nexit 2", {"Correct"}, 30, false, true, false, {},
         ""},
        {"standard error only", "silent\nstderr Correct You got it", {"Correct", "You got it"}, 30, false, false,
         false, {}, ""},
        {"1 MiB on each stream before the match",
         "silent\nflood-stderr 1048576\nflood 1048576\nflood-stderr 1048576\nopen You got it", {"Correct", "You got it"},
         60, true, false, false, {"You got it"}},
        {"a time-out beyond the clock", "silent\nopen Correct", {"Correct"}, UINT64_MAX, true, false, false,
         {"Correct"}, "Correct\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = run_smoke(c.what, config(c.directives, c.patterns, c.timeout));
        EXPECT_EQ(r.name, c.what);
        if (c.passed) {
            EXPECT_EQ(r.passed, *c.passed);
            EXPECT_EQ(r.matched, c.matched);
        }
        // Holds even where the outcome may go either way: a run passes exactly when at least one
        // pattern matched.
        EXPECT_EQ(r.passed, !r.matched.empty());
        EXPECT_EQ(r.crashed, c.crashed);
        EXPECT_EQ(r.timed_out, c.timed_out);
        EXPECT_EQ(r.crash, c.crashed ? std::optional<std::string>("process exited with non-zero status")
                                     : std::nullopt);
        if (c.stdout_text) {
            EXPECT_EQ(r.stdout_text, *c.stdout_text);
        }
    }
}

TEST_F(Runner, KernelThatCannotStart) {
    auto c = config("open Correct", {"Correct"});
    // The first path lies in a directory that does not exist, the second is a file that may not be
    // executed. Both must come back as a crashed result carrying the system's reason, not as an
    // exception.
    for (const auto& [kernel, reason] : std::vector<std::pair<fs::path, std::string>>{
             {dir_ / "missing/kq-kernel", "No such file or directory (os error 2)"},
             {io_, "Permission denied (os error 13)"}}) {
        c.kernel = kernel;
        auto r = run_smoke("Guess the Number", c);
        EXPECT_EQ(r.name, "Guess the Number");
        EXPECT_TRUE(r.crashed);
        EXPECT_FALSE(r.passed);
        EXPECT_FALSE(r.timed_out);
        EXPECT_TRUE(r.matched.empty());
        EXPECT_EQ(r.stdout_text, "");
        EXPECT_EQ(r.crash, "failed to spawn kernel: " + reason);
    }
}

// The kernel is started with "--interactive", the IO plugin and the game, and
// reads the whole script, then the end of its input.
TEST_F(Runner, ArgumentsAndScript) {
    auto log = dir_ / "starts.log";
    ::setenv("KQ_KERNEL_STANDIN_LOG", log.c_str(), 1);
    auto c = config("reply 3 => three\ndefault got {input}\nfinal end of input", {"end of input"}, 30, "1\n2\n3\n");
    auto game = c.game_wasm;
    auto r = run_smoke("g", c);
    ::unsetenv("KQ_KERNEL_STANDIN_LOG");
    EXPECT_EQ(r.stdout_text, "got 1\ngot 2\nthree\nend of input");
    EXPECT_TRUE(r.passed);
    // The parser rejects trailing text, so the log must hold exactly one JSON value.
    auto logged = nlohmann::json::parse(slurp(log));
    EXPECT_EQ(logged["args"], nlohmann::json({"--interactive", io_.string(), game.string()}));
    EXPECT_FALSE(logged["stdin_tty"].get<bool>());
}

// A game that never reads its input, with a script far larger than a pipe:
// the blocked writer fails quietly once the kernel is gone, whether it was
// killed or ended after one line.
TEST_F(Runner, ScriptIntoAGameThatDoesNotRead) {
    std::string big;
    while (big.size() < (4u << 20)) big += "a line of script input that nobody will ever read\n";
    // With a time-out of 0 the match is uncertain, so only the time-out is checked here.
    auto hung = run_smoke("hung", config("open Target\nhang", {"Target"}, 0, big));
    EXPECT_TRUE(hung.timed_out);
    // Here the kernel exits with status 0 while most of the script is unwritten; the broken pipe
    // must count neither as a crash nor against the match.
    auto ended = run_smoke("ended", config("silent\nopen Target\ndie-after 1 0", {"Target"}, 30, big));
    EXPECT_FALSE(ended.crashed);
    EXPECT_TRUE(ended.passed);
}

// Output beyond the kept amount is read and dropped; the kept part ends on a
// whole character, and bytes that are not UTF-8 anywhere, kept or dropped,
// empty the output.
TEST_F(Runner, KeptOutputIsBounded) {
    Limits limits;
    limits.stdout_bytes = 1000;
    std::string accents;
    // Two bytes per round make 2000 bytes, twice the limit, so the cut always falls within this
    // run.
    for (int i = 0; i < 1000; ++i) accents += "c3a9";
    struct Case {
        std::string directives;
        size_t kept;
        bool passed;
    };
    // After 7 ASCII bytes, 496 whole characters reach 7 + 992 = 999, and one more would make 1001.
    // After 8 bytes the same 496 end exactly at 1000.
    std::vector<Case> cases = {
        {"silent\nopen Correct\nflood 100000", 1000, true},
        {"silent\nraw 436f7272656374" + accents, 999, true},  // 7 ASCII bytes, then 2-byte characters
        {"silent\nraw 436f727265637420" + accents, 1000, true},  // 8 ASCII bytes: the limit falls between characters
        {"silent\nopen Correct\nflood 100000\nraw ff", 0, false},
        {"silent\nopen Correct\nflood 100000\nraw e282", 0, false},  // ends inside a character
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.directives.substr(0, 60));
        auto r = run_smoke("bounded", config(c.directives, {"Correct"}), limits);
        EXPECT_EQ(r.stdout_text.size(), c.kept);
        EXPECT_TRUE(support::is_valid_utf8(r.stdout_text));
        EXPECT_EQ(r.passed, c.passed);
        EXPECT_FALSE(r.timed_out);
    }
}

// A process the game started keeps the output pipes open after the kernel has
// gone, on its own or killed: reading stops a short grace after the deadline.
TEST_F(Runner, OutputHeldOpenByAnotherProcess) {
    for (bool kernel_hangs : {false, true}) {
        SCOPED_TRACE(kernel_hangs ? "kernel killed" : "kernel ended");
        auto pid_file = dir_ / "helper.pid";
        // The background sleep inherits the output pipes and its process id is saved for the
        // clean-up below. exec makes the hanging kernel itself the sleep, so killing it leaves no
        // second, unrecorded process behind.
        auto kernel = shell_script(dir_ / "kernel.sh", "sleep 600 &\necho $! > '" + pid_file.string() +
                                                           "'\necho 'You are in a Room'\n" +
                                                           (kernel_hangs ? "exec sleep 600\n" : "exit 0\n"));
        SmokeConfig c{kernel, io_, io_, "look\n", {"You are"}, 1};
        auto r = run_smoke("held", c);
        EXPECT_TRUE(r.passed);
        // A kernel that ended by itself is not timed out, even though its pipes were still open at
        // the deadline.
        EXPECT_EQ(r.timed_out, kernel_hangs);
        EXPECT_FALSE(r.crashed);
        EXPECT_EQ(r.stdout_text, "You are in a Room\n");
        auto pid = std::stol(slurp(pid_file));
        // Zero or a negative id would make kill signal a whole group of processes, so the test
        // stops here first.
        ASSERT_GT(pid, 0);
        ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
}

TEST(Matching, WordsAsTheTableWritesThem) {
    // Lower-casing "İ" gives "i" plus a combining dot, so plain "istanbul" does not match. "ẞ"
    // becomes "ß", but "SS" stays two letters and misses "Straße". The empty pattern is found in
    // any text.
    EXPECT_EQ(match_patterns("İSTANBUL, Straße", {"istanbul", "İstanbul", "STRASSE", "STRAẞE", ""}),
              (std::vector<std::string>{"İstanbul", "STRAẞE", ""}));
    EXPECT_EQ(match_patterns("", {"Correct"}), std::vector<std::string>{});
}
