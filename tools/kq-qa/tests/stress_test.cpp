/*
 * Checks repeated runs of a game spec at two levels. The RunMulti tests call run_multi in-process
 * with small run functions and compare its counts, verdict, rendered text and JSON, and the
 * diagnostics stream. The StressCli tests start the kq-qa program with --multi and compare its
 * exit status and output. Each StressCli test works in a temporary directory that the fixture
 * makes before it and removes after it; scripts and specs have to be written there before the
 * program starts.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <system_error>

#include "paranoid_android.hpp"
#include "test_support.hpp"
#include "tests/common/peak_memory.hpp"

using namespace kq::qa;
using namespace kq_qa_test;
using namespace std::chrono_literals;

namespace {

// The name stays "s" even where run_multi is given another one: the thread-start test passes
// "game" and finds that name in the diagnostic, so the argument and not the result supplies it.
SessionResult result(bool passed) {
    SessionResult r;
    r.spec_name = "s";
    r.passed = passed;
    return r;
}

// A run function whose first `passing` calls pass and the rest fail.
std::function<SessionResult()> passing_first(uint64_t passing) {
    // std::function may copy its callable, so the counter sits behind a shared_ptr and all copies
    // draw from one sequence. It is atomic because the runs come from several threads. The old
    // value is what gets compared: with passing = 7, tickets 0 to 6 pass and ticket 7 is the first
    // to fail. Which run draws which ticket is open; only the totals are fixed.
    auto tickets = std::make_shared<std::atomic<uint64_t>>(0);
    return [tickets, passing] { return result((*tickets)++ < passing); };
}

}  // namespace

// The spread of cases covers each verdict: all runs passing is Stable, some is Flaky, none is
// Broken. Zero runs count as Broken with a rate of 0.0, so the division by the run count has to be
// avoided there.
TEST(RunMulti, CountsRatesAndVerdicts) {
    struct Case {
        uint64_t runs, passing;
        StabilityVerdict verdict;
        std::string json_rate, text;
    };
    // The JSON rate for 2 of 3 fixes the order of the arithmetic: 2.0 / 3 * 100 prints as
    // 66.66666666666666, whereas 200.0 / 3 would end in 67. In the text strings the space after
    // \x94 also ends the hex escape, which would otherwise take in the digits that follow.
    const Case cases[] = {
        {0, 0, StabilityVerdict::Broken, "0.0", "[BROKEN] s \xE2\x80\x94 0/0 passed (0.0%)\n"},
        {1, 1, StabilityVerdict::Stable, "100.0", "[STABLE] s \xE2\x80\x94 1/1 passed (100.0%)\n"},
        {1, 0, StabilityVerdict::Broken, "0.0", "[BROKEN] s \xE2\x80\x94 0/1 passed (0.0%)\n"},
        {10, 7, StabilityVerdict::Flaky, "70.0", "[FLAKY] s \xE2\x80\x94 7/10 passed (70.0%)\n"},
        {3, 2, StabilityVerdict::Flaky, "66.66666666666666", "[FLAKY] s \xE2\x80\x94 2/3 passed (66.7%)\n"},
    };
    for (const auto& c : cases) {
        std::ostringstream diagnostics;
        auto report = run_multi(c.runs, "s", passing_first(c.passing), diagnostics);
        EXPECT_EQ(report.total_runs, c.runs);
        EXPECT_EQ(report.passed, c.passing);
        EXPECT_EQ(report.failed, c.runs - c.passing);
        EXPECT_EQ(report.verdict, c.verdict) << c.runs << "/" << c.passing;
        EXPECT_EQ(format_multi_text(report), c.text);
        // The JSON form stops at the closing brace, while the text form carries its own newline.
        // The program's JSON output, checked further down, has a newline after each object.
        EXPECT_EQ(format_multi_json(report), "{\n  \"spec_name\": \"s\",\n  \"total_runs\": " + std::to_string(c.runs) +
                                                 ",\n  \"passed\": " + std::to_string(c.passing) + ",\n  \"failed\": " +
                                                 std::to_string(c.runs - c.passing) + ",\n  \"pass_rate_pct\": " +
                                                 c.json_rate + ",\n  \"verdict\": \"" +
                                                 (c.verdict == StabilityVerdict::Stable  ? "stable"
                                                  : c.verdict == StabilityVerdict::Flaky ? "flaky"
                                                                                         : "broken") +
                                                 "\"\n}");
        // Failing runs alone write nothing here; the stream is for runs that could not be started.
        EXPECT_EQ(diagnostics.str(), "");
    }
    // One digit after the point; an exact tie goes to the even digit.
    for (auto [rate, shown] : {std::pair{0.25, "0.2"}, {0.75, "0.8"}, {12.25, "12.2"}, {99.95, "100.0"}}) {
        // The counts stay at 1 of 400 while the rate changes, so the formatter has to print the
        // stored rate and verdict and not work them out again. 0.25, 0.75 and 12.25 are exact in
        // binary and therefore real ties; 99.95 checks the carry to 100.0, which leaves the
        // verdict Flaky.
        MultiRunReport r{"t", 400, 1, 399, rate, StabilityVerdict::Flaky};
        EXPECT_EQ(format_multi_text(r), "[FLAKY] t \xE2\x80\x94 1/400 passed (" + std::string(shown) + "%)\n");
    }
}

// Every run is under way before any is waited for: each one waits until all
// have started (with a deadline, so a wrong order fails instead of hanging).
TEST(RunMulti, AllRunsAreUnderWayAtOnce) {
    constexpr uint64_t kRuns = 24;
    std::mutex m;
    std::condition_variable cv;
    uint64_t arrived = 0;
    // The lambda holds references to the mutex, the condition variable and the counter, so
    // run_multi must have finished with every run before it returns.
    auto run = [&] {
        std::unique_lock lock(m);
        ++arrived;
        cv.notify_all();
        // Waiting releases the mutex, which lets the next run in to count itself. The last arrival
        // finds the predicate true and does not sleep. If runs were started one after another, the
        // first would sit here with arrived at 1 until the deadline and then return a failed
        // result.
        bool all = cv.wait_for(lock, 30s, [&] { return arrived == kRuns; });
        return result(all);
    };
    std::ostringstream diagnostics;
    auto report = run_multi(kRuns, "s", run, diagnostics);
    EXPECT_EQ(report.passed, kRuns);
    EXPECT_EQ(report.verdict, StabilityVerdict::Stable);
}

TEST(RunMulti, RunsWhoseThreadCannotStartCountAsFailed) {
    // A plain integer is enough as long as run_multi calls the starter from one thread at a time.
    uint64_t attempts = 0;
    ThreadStarter every_third_fails = [&](std::function<void()> work) {
        // Attempts 3, 6 and 9 throw before their work is handed to a thread, so those runs draw no
        // ticket.
        if (++attempts % 3 == 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        return std::thread(std::move(work));
    };
    std::ostringstream diagnostics;
    // With nine passing tickets every run that starts passes, so the three failures can only come
    // from the starter.
    auto report = run_multi(9, "game", passing_first(9), diagnostics, every_third_fails);
    EXPECT_EQ(report.passed, 6u);
    EXPECT_EQ(report.failed, 3u);
    EXPECT_EQ(report.verdict, StabilityVerdict::Flaky);
    // The three failures share one line. The reason is taken from the same error code because its
    // wording belongs to the platform's library.
    EXPECT_EQ(diagnostics.str(), "3 of 9 runs of game could not be started (" +
                                     std::make_error_code(std::errc::resource_unavailable_try_again).message() +
                                     "); they count as failed.\n");
}

namespace {

// The temporary directory is also the program's working directory, which is why specs are passed
// by bare file name and name their game the same way.
class StressCli : public ::testing::Test {
protected:
    void SetUp() override { dir_ = make_temp_dir("stress"); }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // Writes a game script and a spec that plays it, and returns the spec's file name relative to
    // dir_. The first step sends nothing and waits for "ready"; the second sends "go" and waits
    // for "gone", which is the win condition too. The scripts print "Ready." with a capital, so
    // these tests also depend on matching that ignores case.
    std::string spec(const std::string& name, const std::string& game_directives) {
        game(dir_, name + ".wasm", game_directives);
        write(dir_ / (name + ".toml"),
              "[spec]\nname = \"" + name + "\"\ngame = \"" + name +
                  ".wasm\"\n[[steps]]\nexpect_output_contains = \"ready\"\n[[steps]]\ninput = \"go\"\n"
                  "expect_output_contains = \"gone\"\n[win]\ncondition = \"output_contains\"\noutput_contains = "
                  "\"gone\"\n");
        return name + ".toml";
    }
    std::filesystem::path dir_;
};

}  // namespace

TEST_F(StressCli, StableBrokenAndInvalidSpecs) {
    auto good = spec("good", "open Ready.\nreply go => You are gone.\n");
    // The reply lacks "gone", so neither the second step nor the win condition can be met.
    auto bad = spec("bad", "open Ready.\nreply go => Still here.\ndie-after 1 0\n");
    // Well-formed TOML that fails validation twice over: the game is empty and there are no steps.
    write(dir_ / "invalid.toml", "[spec]\nname = \"invalid\"\ngame = \"\"\n[win]\ncondition = \"game_over\"\n");

    // A leading plus is accepted in the run count, and options may stand on either side of the
    // spec names.
    auto ok = kq_qa({"--multi", "+4", good, "--personality", "chaos"}, dir_);
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.out, "[STABLE] good \xE2\x80\x94 4/4 passed (100.0%)\n");
    EXPECT_EQ(first_line_removed(ok.err),
              "Stress testing 1 spec(s), 4 runs each. This is pointless, but here we go.\n"
              "All specs stable. I'm almost impressed. Almost.\n");

    // Reports come out in command-line order. The invalid spec does not stop the others: it gets a
    // report of its own with all 3 runs failed, and one broken spec is enough for exit status 1.
    auto broken = kq_qa({"--json", good, "--multi", "3", bad, "invalid.toml", "--save-baseline", "b.json"}, dir_);
    EXPECT_EQ(broken.status, 1);
    EXPECT_EQ(broken.out,
              "{\n  \"spec_name\": \"good\",\n  \"total_runs\": 3,\n  \"passed\": 3,\n  \"failed\": 0,\n  "
              "\"pass_rate_pct\": 100.0,\n  \"verdict\": \"stable\"\n}\n"
              "{\n  \"spec_name\": \"bad\",\n  \"total_runs\": 3,\n  \"passed\": 0,\n  \"failed\": 3,\n  "
              "\"pass_rate_pct\": 0.0,\n  \"verdict\": \"broken\"\n}\n"
              "{\n  \"spec_name\": \"invalid\",\n  \"total_runs\": 3,\n  \"passed\": 0,\n  \"failed\": 3,\n  "
              "\"pass_rate_pct\": 0.0,\n  \"verdict\": \"broken\"\n}\n");
    EXPECT_EQ(first_line_removed(broken.err),
              "Stress testing 3 spec(s), 3 runs each. This is pointless, but here we go.\n"
              "Validation errors in invalid.toml:\n  - spec.game is empty\n"
              "  - no steps defined (add steps or [ai] section)\n"
              "Some specs are completely broken. I knew it. I always know.\n");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "b.json")) << "stress mode saves no baseline";

    // A spec that cannot be read ends the whole run without a report.
    auto missing = kq_qa({"--multi", "2", good, "nope.toml"}, dir_);
    EXPECT_EQ(missing.status, 1);
    // good.toml comes first and would pass, yet nothing is printed, so the specs have to be read
    // before the first report goes out.
    EXPECT_EQ(missing.out, "");
    EXPECT_NE(missing.err.find("Error: failed to read spec file: nope.toml"), std::string::npos);

    // A run count too large to keep track of starts nothing and is reported,
    // not a crash.
    auto huge = kq_qa({"--multi", "18446744073709551615", good}, dir_);
    EXPECT_EQ(huge.status, 1);
    EXPECT_EQ(huge.out, "[BROKEN] good \xE2\x80\x94 0/18446744073709551615 passed (0.0%)\n");
    EXPECT_EQ(first_line_removed(huge.err),
              "Stress testing 1 spec(s), 18446744073709551615 runs each. This is pointless, but here we go.\n"
              "18446744073709551615 of 18446744073709551615 runs of good could not be started (not enough memory to "
              "hold that many runs at once); they count as failed.\n"
              "Some specs are completely broken. I knew it. I always know.\n");
}

// Games that print 16 MB before their opening line: the runs keep none of
// their steps' output, so sixteen of them at once take little memory, and
// their verdicts are those of the streamed matching.
TEST_F(StressCli, FloodingRunsTakeBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__)
    // Slower under the sanitizer, whose build checks no memory bound: fewer
    // and shorter floods, so that every run ends well within the step limit
    // even on a loaded machine.
    const std::string runs = "4", flood = "flood 4000000\n";
#else
    // Sixteen runs of 16,000,000 bytes make 256,000,000 bytes, or 250,000 KiB, for one spec. That
    // is well over the 100,000 KiB bound below, so a program that kept the output of all its runs
    // would fail the test.
    const std::string runs = "16", flood = "flood 16000000\n";
#endif
    auto good = spec("good", flood + "open Ready.\nreply go => You are gone.\n");
    auto bad = spec("bad", flood + "open Ready.\nreply go => Still here.\ndie-after 1 0\n");
    support::SpawnOptions opts;
    opts.cwd = dir_;
    opts.env["PATH"] = path_with_standin();
    // The kq_qa helper does not report peak memory, so the program is started directly here, with
    // the same search path the helper would set.
    auto run = kq_test::run_measuring_memory({std::string(KQ_BIN_DIR) + "/kq-qa", "--multi", runs, good, bad}, opts);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "[STABLE] good \xE2\x80\x94 " + runs + "/" + runs + " passed (100.0%)\n"
                       "[BROKEN] bad \xE2\x80\x94 0/" + runs + " passed (0.0%)\n");
    EXPECT_TRUE(run.err.ends_with("Some specs are completely broken. I knew it. I always know.\n")) << run.err;
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's own memory would swamp the bound
    EXPECT_LT(run.peak_rss_kib, 100'000) << "peak resident memory of kq-qa, KiB";
#endif
}

// A kernel that passes or fails by turn: each start takes the next numbered
// ticket with an atomic mkdir; even tickets win.
TEST_F(StressCli, RunsThatDifferMakeAFlakyVerdict) {
    auto bin = dir_ / "bin";
    std::filesystem::create_directories(bin);
    // A call with --help leaves before taking a ticket and so does not shift the numbering. mkdir
    // fails when the directory exists, so two kernels starting together cannot get the same
    // number; the loser tries the next one. Four sessions take t1 to t4, of which t2 and t4 print
    // "gone": 2 of 4. The read loop keeps the kernel alive until its input closes.
    write(bin / "kq-kernel",
          "#!/bin/sh\n"
          "[ \"$1\" = --help ] && exit 0\n"
          "n=1\n"
          "while ! mkdir \"$TICKETS/t$n\" 2>/dev/null; do n=$((n + 1)); done\n"
          "if [ $((n % 2)) -eq 0 ]; then echo 'Ready. You are gone.'; else echo 'Ready. Still here.'; fi\n"
          "while read -r line; do echo \"You are gone.\"; done\n");
    make_executable(bin / "kq-kernel");
    // This has to exist before the first kernel starts: without it every mkdir in the script would
    // fail and its loop would not end.
    std::filesystem::create_directories(dir_ / "tickets");
    // No g.wasm is written, since the script looks at its first argument only to spot --help. The
    // single step has no input, so the opening line decides the outcome.
    write(dir_ / "turns.toml",
          "[spec]\nname = \"turns\"\ngame = \"g.wasm\"\n[[steps]]\nexpect_output_contains = \"ready\"\n[win]\n"
          "condition = \"output_contains\"\noutput_contains = \"gone\"\n");
    // The system directories stay on the path because the script itself needs sh and mkdir.
    auto r = kq_qa({"--multi", "4", "turns.toml"}, dir_, {{"TICKETS", (dir_ / "tickets").string()}},
                   bin.string() + ":/usr/bin:/bin");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "[FLAKY] turns \xE2\x80\x94 2/4 passed (50.0%)\n");
    EXPECT_NE(r.err.find("Flaky tests detected. The universe is nondeterministic and I hate it.\n"), std::string::npos);
}

// More sessions at once than the soft limit on open files allows: stress
// mode raises the limit, so every run still passes.
TEST_F(StressCli, MoreSessionsThanTheSoftOpenFileLimit) {
    // 160 sessions with two pipe ends each need at least 320 descriptors, far beyond the soft
    // limit of 128.
    constexpr int kSoft = 128, kRuns = 160;  // each live session holds at least two pipe ends
    struct rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // An ordinary process can raise its soft limit only as far as the hard one. The test asks for
    // 4 * 160 + 64 = 704 and is skipped below that.
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 4 * kRuns + 64)
        GTEST_SKIP() << "the hard limit on open files is too low for this test";
    // Sessions overlap: each answer comes after a pause.
    auto good = spec("crowd", "open Ready.\ndelay 300\nreply go => You are gone.\n");
    // The argument after the script text becomes $0, so the program's path needs no quoting inside
    // the script. The limit is lowered in the child shell alone, leaving the test process as it
    // was, and exec makes the exit status that of kq-qa.
    std::vector<std::string> argv = {"sh", "-c",
                                     "ulimit -Sn " + std::to_string(kSoft) + " && exec \"$0\" --multi " +
                                         std::to_string(kRuns) + " " + good,
                                     std::string(KQ_BIN_DIR) + "/kq-qa"};
    support::SpawnOptions opts;
    opts.cwd = dir_;
    opts.env["PATH"] = path_with_standin();
    auto r = support::run_capture(argv, opts);
    // An assertion and not an expectation, because the lines below dereference r.
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status.code, 0) << r->err;
    EXPECT_EQ(r->out, "[STABLE] crowd \xE2\x80\x94 160/160 passed (100.0%)\n");
}
