#include <gtest/gtest.h>

#include "runner.hpp"
#include "support/utf8.hpp"
#include "test_support.hpp"

using namespace kq::qa;
using namespace kq_qa_test;
using namespace std::chrono_literals;

namespace {

class RunSpec : public ::testing::Test {
protected:
    void SetUp() override {
        saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", path_with_standin().c_str(), 1);
        dir_ = make_temp_dir("runner");
    }
    void TearDown() override {
        ::setenv("PATH", saved_path_.c_str(), 1);
        std::filesystem::remove_all(dir_);
    }
    SpecFile spec_for(const std::string& directives, std::vector<Step> steps, std::string condition = "game_over",
                      std::optional<std::string> win_text = std::nullopt) {
        SpecFile s;
        s.spec.name = "t";
        s.spec.game = game(dir_, "game.wasm", directives).string();
        s.steps = std::move(steps);
        s.win.condition = std::move(condition);
        s.win.output_contains = std::move(win_text);
        return s;
    }
    static Step step(std::optional<std::string> input, std::optional<std::string> expect) {
        Step s;
        s.input = std::move(input);
        s.expect_output_contains = std::move(expect);
        return s;
    }
    std::string saved_path_;
    std::filesystem::path dir_;
};

// Limits for sessions that are meant to run into a step limit, and generous
// ones for everything else (a loaded machine must not turn a pass into a fail).
const SessionLimits kFast{3'000ms, 300ms};
const SessionLimits kGenerous{20'000ms, 5'000ms};

}  // namespace

TEST_F(RunSpec, PlaysStepsAndJudgesTheWin) {
    auto spec = spec_for("open Guess a number.\nreply 50 => Too HIGH\nreply 25 => Correct! You win.\n",
                         {step(std::nullopt, "guess"), step("50", "too high"), step("25", "you WIN")},
                         "output_contains", "correct");
    auto r = run_spec(spec);
    EXPECT_TRUE(r.passed) << (r.error ? *r.error : "");
    ASSERT_EQ(r.step_results.size(), 3u);
    EXPECT_EQ(r.step_results[0].output, "Guess a number.\n");  // the opening text belongs to the first step
    EXPECT_EQ(r.step_results[1].output, "Too HIGH\n");
    EXPECT_TRUE(r.win_met);
    EXPECT_FALSE(r.timed_out);
}

TEST_F(RunSpec, UnmetExpectationWaitsForTheStepLimit) {
    auto spec = spec_for("open hi\nsilent\n", {step("x", "never")});
    auto r = run_spec(spec, kFast);
    ASSERT_EQ(r.step_results.size(), 1u);
    EXPECT_FALSE(r.step_results[0].contains_matched);
    EXPECT_EQ(r.step_results[0].output, "hi\n");
    EXPECT_FALSE(r.passed);
}

TEST_F(RunSpec, HungKernelRunsIntoTheSessionLimit) {
    auto spec = spec_for("open hi\nhang\n", {step("a", "z"), step("b", "z"), step("c", "z"), step("d", "z")});
    auto r = run_spec(spec, SessionLimits{500ms, 300ms});
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.error.has_value());
    EXPECT_LT(r.step_results.size(), 4u);
    EXPECT_FALSE(r.passed);
}

TEST_F(RunSpec, KernelDyingMidSessionEndsWithAWriteFailure) {
    std::vector<Step> steps = {step("a", "said"), step("b", "x"), step("c", "x")};
    auto spec = spec_for("open hi\ndie-after 1 0\n", steps);
    auto r = run_spec(spec, kGenerous);
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(*r.error, "failed to write to kernel stdin");
    // The game ends right after its first answer; the second input is written
    // before or after it has gone, so the second or third write fails. A step
    // after the end reads nothing.
    ASSERT_GE(r.step_results.size(), 1u);
    ASSERT_LE(r.step_results.size(), 2u);
    EXPECT_EQ(r.step_results[0].output, "hi\nYou said: a\n");
    for (size_t i = 1; i < r.step_results.size(); ++i) EXPECT_EQ(r.step_results[i].output, "");
}

TEST_F(RunSpec, LineThatIsNotTextEndsTheStepAndIsDropped) {
    auto spec = spec_for("open hello\nraw 62ff0a\nreply go => after\n", {step(std::nullopt, "zzz"), step("go", "after")});
    auto r = run_spec(spec, kGenerous);
    ASSERT_EQ(r.step_results.size(), 2u);
    EXPECT_EQ(r.step_results[0].output, "hello\n");
    EXPECT_EQ(r.step_results[1].output, "after\n");
}

TEST_F(RunSpec, MissingKernelAndNoSteps) {
    ::setenv("PATH", "/nonexistent", 1);
    auto spec = spec_for("open hi\n", {step("a", std::nullopt)});
    auto r = run_spec(spec, kGenerous);
    EXPECT_EQ(r.error, "kq-kernel binary not found — have you tried building it?");
    EXPECT_TRUE(r.win_met);  // "game_over" is met by every session
    EXPECT_FALSE(r.passed);

    ::setenv("PATH", path_with_standin().c_str(), 1);
    auto empty = spec_for("open hi\n", {});
    auto e = run_spec(empty, kGenerous);
    EXPECT_TRUE(e.passed);
    EXPECT_TRUE(e.step_results.empty());
}

TEST(OutputMatches, FullUnicodeCaseFolding) {
    EXPECT_TRUE(runner::output_matches("ÉCOLE\nOuverte", "école\nouv"));
    EXPECT_TRUE(runner::output_matches("", ""));
    EXPECT_FALSE(runner::output_matches("abc", "abd"));
}

// Fed a line at a time, the matcher answers what output_matches answers for
// the whole output so far, after every line.
TEST(OutputMatcher, AgreesWithTheWholeOutputAfterEveryLine) {
    struct Case {
        std::vector<std::string> lines;
        std::string expected;
    };
    const Case cases[] = {
        {{"You stand in a hall.\n", "A DOOR is north.\n"}, "a door"},
        {{"The door\n", "OPENS\n"}, "door\nopens"},                     // across a line end
        {{"ab", "c"}, "abc"},                                            // across pieces without a line feed
        {{"x\n", "y\n", "zzzzzzzzzz\n", "The End\n"}, "zzz\nthe"},
        {{"ΟΔΟΣ\n", "ΤΕΛΟΣ\n"}, "οδος\nτελος"},                         // final sigma at each line's end
        {{"ΟΔΟΣ\n"}, "οδοσ"},
        {{"İSTANBUL\n"}, "i̇stanbul"},                                    // one letter that becomes two
        {{"Stra", "SSE\n"}, "straße"},
        {{"ÉCOLE\n", "Ouverte\n"}, "école\nouv"},
        {{"short\n"}, "a much longer expectation than the output"},
        {{}, ""},
        {{"anything\n"}, ""},
        {{"ab\n", "ab\n", "ab\n"}, "b\nab\na"},
        {{"a\xC3\x89", "\xC3\x89" "b\n"}, "éé"},                              // a letter of two bytes right at the boundary
    };
    for (const auto& c : cases) {
        runner::OutputMatcher matcher(c.expected);
        std::string output;
        EXPECT_EQ(matcher.matched(), runner::output_matches(output, c.expected)) << c.expected;
        for (const auto& line : c.lines) {
            output += line;
            EXPECT_EQ(matcher.add(line), runner::output_matches(output, c.expected)) << c.expected << " after " << output;
        }
    }
}

TEST_F(RunSpec, ExpectedTextAfterAFloodAndAcrossLines) {
    // A large output before the expected text, which spans two lines.
    auto spec = spec_for("flood 2000000\nopen The Gate\nopen OPENS.\n", {step(std::nullopt, "gate\nopens")});
    auto r = run_spec(spec, kGenerous);
    ASSERT_EQ(r.step_results.size(), 1u);
    EXPECT_TRUE(r.step_results[0].contains_matched);
    EXPECT_TRUE(r.passed);
    EXPECT_GE(r.step_results[0].output.size(), 2'000'000u);
    EXPECT_TRUE(r.step_results[0].output.ends_with("The Gate\nOPENS.\n"));
}

TEST_F(RunSpec, AStepKeepsTheStartOfItsOutputAndMatchesAllOfIt) {
    // 2 MB of filler lines, then the expected and the winning text: a step
    // that keeps 100000 bytes still finds both, and counts what it left out.
    auto spec = spec_for("flood 2000000\nopen The Gate\nopen OPENS. You win!\n", {step(std::nullopt, "gate\nopens")},
                         "output_contains", "you WIN");
    SessionLimits limits = kGenerous;
    limits.step_output_bytes = 100'000;
    auto r = run_spec(spec, limits);
    ASSERT_EQ(r.step_results.size(), 1u);
    const StepResult& s = r.step_results[0];
    EXPECT_TRUE(s.contains_matched);
    EXPECT_TRUE(r.win_met);
    EXPECT_TRUE(r.passed);
    EXPECT_EQ(s.output.size(), 100'000u);
    EXPECT_EQ(s.output.substr(0, 80), std::string(79, 'x') + "\n");
    // Every byte read counts: the filler (whole 80-byte lines up to 2 MB) and the two lines after it.
    EXPECT_EQ(s.output.size() + s.output_omitted, 2'000'000u + 9 + 16);

    // An endless line of two-byte letters: the kept part ends on a whole character.
    auto endless = spec_for("flood-forever \xC3\xA9\n", {step(std::nullopt, std::nullopt)});
    limits = kFast;
    limits.step_output_bytes = 100'001;
    auto e = run_spec(endless, limits);
    ASSERT_EQ(e.step_results.size(), 1u);
    EXPECT_EQ(e.step_results[0].output.size(), 100'000u);
    EXPECT_TRUE(support::is_valid_utf8(e.step_results[0].output));
    EXPECT_GT(e.step_results[0].output_omitted, 0u);
}

TEST(KeptOutput, KeepsAPrefixOfWholeCharacters) {
    runner::KeptOutput kept(5);
    kept.add("ab");
    kept.add("c\xE2\x82\xAC");  // "€" would end past the limit
    kept.add("d");
    EXPECT_EQ(kept.text(), "abc");
    EXPECT_EQ(kept.omitted(), 4u);
    runner::KeptOutput exact(3);
    exact.add("abc");
    EXPECT_EQ(exact.text(), "abc");
    EXPECT_EQ(exact.omitted(), 0u);
    exact.add("");
    exact.add("d");
    EXPECT_EQ(exact.omitted(), 1u);

    // Every limit over characters of one to four bytes: the longest prefix of
    // whole characters that fits.
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" "b";
    const size_t starts[] = {0, 1, 3, 6, 10, 11};
    for (size_t limit = 0; limit <= text.size(); ++limit) {
        runner::KeptOutput kept_part(limit);
        kept_part.add(text);
        size_t whole = 0;
        for (size_t at : starts)
            if (at <= limit) whole = at;
        EXPECT_EQ(kept_part.text(), text.substr(0, whole)) << limit;
        EXPECT_EQ(kept_part.omitted(), text.size() - whole) << limit;
    }
}
