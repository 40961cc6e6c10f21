/*
 * Checks how a test run is stored as a JSON baseline, read back and compared with a later run. The
 * library tests build session results by hand, pass them through save_baseline, load_baseline and
 * compare_to_baseline, and pin the file text, messages and reports character by character. The
 * command-line tests run the tool in a temporary directory against a scripted game and check exit
 * status, both output streams and the file left behind. Inside such a test the order of runs
 * matters, because each one reads the baseline that an earlier one wrote.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "regression.hpp"
#include "test_support.hpp"

using namespace kq::qa;
using namespace kq_qa_test;
using std::chrono::system_clock;

namespace {

// The steps are default-constructed, because a baseline stores only how many there were. The flags
// are set independently of each other, so passed can disagree with win_met or timed_out if a
// caller asks for it.
SessionResult result(std::string name, bool passed, size_t steps = 0, bool win = true, bool timed_out = false) {
    SessionResult r;
    r.spec_name = std::move(name);
    r.passed = passed;
    r.step_results.resize(steps);
    r.win_met = win;
    r.timed_out = timed_out;
    return r;
}

system_clock::time_point at_seconds(int64_t s) { return system_clock::time_point(std::chrono::seconds(s)); }

class BaselineFiles : public ::testing::Test {
protected:
    void SetUp() override { dir_ = make_temp_dir("baseline"); }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    std::filesystem::path dir_;
};

}  // namespace

TEST(Baseline, CreatedAtFromTheClock) {
    // The dates sit on calendar edges: 2000 is a leap year although it is a century, so 951782400
    // falls on 29 February. 2100 is not, so 4107542399 is the last second of its February and the
    // next second would be 1 March.
    const std::pair<int64_t, const char*> cases[] = {
        {0, "1970-01-01 00:00:00 UTC"},
        {1709647629, "2024-03-05 14:07:09 UTC"},
        {951782400, "2000-02-29 00:00:00 UTC"},
        {4107542399, "2100-02-28 23:59:59 UTC"},
        {4102444800, "2100-01-01 00:00:00 UTC"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(format_created_at(at_seconds(seconds)), text);
    // One millisecond before 1970 must count as before the epoch. Cutting the time to whole
    // seconds toward zero would turn -1 ms into second 0 and give the 1970 text instead.
    EXPECT_EQ(format_created_at(system_clock::time_point(std::chrono::milliseconds(-1))),
              "before-the-epoch (impressive)");
}

TEST_F(BaselineFiles, SaveAndLoadRoundTrip) {
    // The two results differ in every stored field, so a flag written under the wrong key would
    // show. The quotation marks in the second name exercise escaping on the way out and unescaping
    // on the way in.
    const std::vector<SessionResult> results = {result("alpha", true, 3), result("beta \"b\"", false, 1, false, true)};
    ASSERT_TRUE(save_baseline(results, path("b.json"), at_seconds(1709647629)).ok());
    // The whole text is compared, which fixes the key order, the indentation of two spaces and the
    // absence of a line feed after the last bracket.
    EXPECT_EQ(slurp(dir_ / "b.json"),
              "{\n"
              "  \"created_at\": \"2024-03-05 14:07:09 UTC\",\n"
              "  \"spec_count\": 2,\n"
              "  \"results\": [\n"
              "    {\n"
              "      \"spec_name\": \"alpha\",\n"
              "      \"passed\": true,\n"
              "      \"win_met\": true,\n"
              "      \"step_count\": 3,\n"
              "      \"timed_out\": false\n"
              "    },\n"
              "    {\n"
              "      \"spec_name\": \"beta \\\"b\\\"\",\n"
              "      \"passed\": false,\n"
              "      \"win_met\": false,\n"
              "      \"step_count\": 1,\n"
              "      \"timed_out\": true\n"
              "    }\n"
              "  ]\n"
              "}");
    auto loaded = load_baseline(path("b.json"));
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    // The braces fill members by position: in an entry these are name, passed, win_met, step count
    // and timed_out. Reordering the members would silently change what this expects, since
    // neighbouring ones are both booleans.
    EXPECT_EQ(*loaded, (Baseline{"2024-03-05 14:07:09 UTC", 2,
                                 {{"alpha", true, true, 3, false}, {"beta \"b\"", false, false, 1, true}}}));

    // No results, and a clock before 1970: both load back.
    ASSERT_TRUE(save_baseline({}, path("empty.json"), system_clock::time_point(std::chrono::seconds(-10))).ok());
    // An empty list is written as [] on one line. The creation time is loaded as plain text and
    // not parsed as a date, so the wording for a clock before 1970 is accepted on loading.
    EXPECT_EQ(slurp(dir_ / "empty.json"),
              "{\n  \"created_at\": \"before-the-epoch (impressive)\",\n  \"spec_count\": 0,\n  \"results\": []\n}");
    auto empty = load_baseline(path("empty.json"));
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->results.empty());
}

TEST_F(BaselineFiles, SavingReplacesTheFileAndNeverWritesThroughALink) {
    ASSERT_TRUE(save_baseline({result("old", true)}, path("b.json"), at_seconds(0)).ok());
    const std::string old_text = slurp(dir_ / "b.json");
    // A hard link gives the same file a second name. Writing into the existing file would change
    // kept.json as well, so kept.json still holding the old text proves that saving puts a new
    // file under the name b.json.
    ASSERT_EQ(::link(path("b.json").c_str(), path("kept.json").c_str()), 0);
    // The link target is relative to the directory of the link and does not exist until the next
    // line writes it.
    std::filesystem::create_symlink("elsewhere.json", dir_ / "sym.json");
    write(dir_ / "elsewhere.json", "precious");

    ASSERT_TRUE(save_baseline({result("new", false)}, path("b.json"), at_seconds(0)).ok());
    ASSERT_TRUE(save_baseline({result("new", false)}, path("sym.json"), at_seconds(0)).ok());
    EXPECT_NE(slurp(dir_ / "b.json"), old_text);
    EXPECT_EQ(slurp(dir_ / "kept.json"), old_text);
    // The link itself is replaced by the saved file, which is why elsewhere.json keeps its
    // content.
    EXPECT_FALSE(std::filesystem::is_symlink(dir_ / "sym.json"));
    EXPECT_EQ(slurp(dir_ / "elsewhere.json"), "precious");

    // Saving does not create parent directories. The error is the bare system message, without the
    // path that load_baseline puts into its errors.
    auto failed = save_baseline({}, path("no/such/dir.json"), at_seconds(0));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "No such file or directory (os error 2)");
}

// Places are where the reader had come to: the closing bracket of an object
// that lacks a key, the closing quotation mark of a string, the character
// after a number.
TEST_F(BaselineFiles, LoadErrorsNameTheProblemAndThePlace) {
    // A complete entry of 88 characters. Its length enters the expected columns below, so changing
    // it means recounting them.
    const std::string entry = "{\"spec_name\": \"a\", \"passed\": true, \"win_met\": true, \"step_count\": 1, "
                              "\"timed_out\": false}";
    struct Case {
        std::string text, message;
    };
    // Columns count from 1 and start again after a line feed. In the case with the stray 7, the
    // text before the entry takes 49 columns and the entry 88, so the 7 stands in column 140 and
    // the error names 141, the character after it. A list where an object belongs is reported at
    // its opening bracket, and a duplicate key at the closing quotation mark of its second
    // occurrence.
    const Case cases[] = {
        {"{\"created_at\": \"x\", \"results\": []}", "missing field `spec_count` at line 1 column 34"},
        {"{\"created_at\": \"x\", \"spec_count\": 1,\n \"results\": [{\"spec_name\": \"a\", \"passed\": true}]}",
         "missing field `win_met` at line 2 column 47"},
        {"{\"created_at\": \"x\", \"spec_count\": -1, \"results\": []}",
         "invalid value: integer `-1`, expected u64 at line 1 column 37"},
        {"{\"created_at\": \"x\", \"spec_count\": 1, \"results\": [" + entry + "]}\n  {",
         "syntax error while parsing value - unexpected '{'; expected end of input at line 2 column 3"},
        {"{\"created_at\": \"x\", \"spec_count\": 1,\n\"results\": [{\"spec_name\": \"a\", \"passed\": \"yes\", "
         "\"win_met\": true, \"step_count\": 1, \"timed_out\": false}]}",
         "invalid type: string \"yes\", expected a boolean at line 2 column 46"},
        {"{\"created_at\": \"x\", \"spec_count\": 1.5, \"results\": []}",
         "invalid type: floating point `1.5`, expected u64 at line 1 column 38"},
        {"[]", "invalid type: sequence, expected struct Baseline at line 1 column 1"},
        {"{\"created_at\": \"x\", \"spec_count\": 1, \"results\": [[]]}",
         "invalid type: sequence, expected struct BaselineEntry at line 1 column 50"},
        {"{\"created_at\": \"x\", \"spec_count\": 1, \"results\": [" + entry + ", 7]}",
         "invalid type: integer `7`, expected struct BaselineEntry at line 1 column 141"},
        {"{\"created_at\": \"x\", \"created_at\": \"y\"}", "duplicate field `created_at` at line 1 column 32"},
        {"not json", "syntax error while parsing value - invalid literal; last read: 'no' at line 1 column 2"},
    };
    for (const auto& c : cases) {
        write(dir_ / "b.json", c.text);
        auto loaded = load_baseline(path("b.json"));
        ASSERT_FALSE(loaded.ok()) << c.text;
        // Problems in the content share one prefix with the path, while the failures to read
        // further down use another.
        EXPECT_EQ(loaded.error().message(), "failed to parse baseline '" + path("b.json") + "': " + c.message);
    }
    // Other keys are ignored, and the counts are not checked against the entries.
    write(dir_ / "b.json", "{\"created_at\": \"x\", \"spec_count\": 9, \"extra\": [1], \"results\": [" + entry + "]}");
    EXPECT_TRUE(load_baseline(path("b.json")).ok());

    // The byte E9 followed by a quotation mark is not valid UTF-8. The text also lacks required
    // fields, yet the encoding is what gets reported, so it is checked before the fields are.
    write(dir_ / "latin1.json", "{\"created_at\": \"\xE9\"}");
    EXPECT_EQ(load_baseline(path("latin1.json")).error().message(),
              "failed to read baseline '" + path("latin1.json") + "': stream did not contain valid UTF-8");
    EXPECT_EQ(load_baseline(path("missing.json")).error().message(),
              "failed to read baseline '" + path("missing.json") + "': No such file or directory (os error 2)");
}

TEST(Baseline, ComparisonAndReports) {
    // The count of 9 does not match the seven entries and has no effect on the comparison. "old
    // name" does not occur in the new run and therefore appears in none of the lists.
    Baseline before{"x", 9,
                    {{"steady", true, true, 1, false},
                     {"broke", true, true, 1, false},
                     {"healed", false, false, 1, false},
                     {"still bad", false, false, 1, false},
                     {"twice", false, false, 1, false},
                     {"twice", true, true, 1, false},  // the later entry decides
                     {"old name", true, true, 1, false}}};
    // Repeated names in the run are judged one by one: "steady" passes first and fails later, so
    // it ends up both as unchanged and as a regression. "new name" and "brand new" have no
    // baseline entry.
    const std::vector<SessionResult> now = {result("steady", true),   result("broke", false),    result("healed", true),
                                            result("still bad", false), result("twice", false),    result("new name", true),
                                            result("brand new", false), result("steady", false)};
    auto report = compare_to_baseline(before, now);
    // The lists follow the order of the run, not of the baseline. A spec without an entry is
    // treated as having failed before: passing makes it a new pass, failing leaves it among the
    // unchanged failures.
    EXPECT_EQ(report, (RegressionReport{{"broke", "twice", "steady"}, {"healed", "new name"}, {"steady"},
                                        {"still bad", "brand new"}, true}));
    EXPECT_EQ(format_regression_report(report),
              "=== Regression Report ===\n"
              "\"I could tell you how to fix all this, but you wouldn't listen. Nobody ever listens.\"\n"
              "\n"
              "REGRESSIONS DETECTED: 3 spec(s) broke\n"
              "  REGRESSION: broke (was PASS, now FAIL)\n"
              "  REGRESSION: twice (was PASS, now FAIL)\n"
              "  REGRESSION: steady (was PASS, now FAIL)\n"
              "\n"
              "NEW PASSES: 2 spec(s) healed (don't get excited)\n"
              "  NEW PASS: healed (was FAIL, now PASS)\n"
              "  NEW PASS: new name (was FAIL, now PASS)\n"
              "\n"
              "Still passing: 1 spec(s)\n"
              "Still failing: 2 spec(s) (consistently disappointing)\n");
    EXPECT_EQ(format_regression_json(report),
              "{\n  \"regressions\": [\n    \"broke\",\n    \"twice\",\n    \"steady\"\n  ],\n  \"new_passes\": [\n    "
              "\"healed\",\n    \"new name\"\n  ],\n  \"unchanged_pass\": [\n    \"steady\"\n  ],\n  "
              "\"unchanged_fail\": [\n    \"still bad\",\n    \"brand new\"\n  ],\n  \"has_regressions\": true\n}");

    // Nothing changed: passes and failures stay, and the closing line shows.
    auto calm = compare_to_baseline(before, {result("steady", true), result("still bad", false)});
    // Sections for regressions and new passes are left out when they are empty. Baseline specs
    // that did not run, such as "broke", are not counted as failures.
    EXPECT_EQ(format_regression_report(calm),
              "=== Regression Report ===\n"
              "\"I could tell you how to fix all this, but you wouldn't listen. Nobody ever listens.\"\n"
              "\n"
              "Still passing: 1 spec(s)\n"
              "Still failing: 1 spec(s) (consistently disappointing)\n"
              "No regressions detected. How... unexpectedly competent.\n");
    EXPECT_EQ(format_regression_json(compare_to_baseline({}, {})),
              "{\n  \"regressions\": [],\n  \"new_passes\": [],\n  \"unchanged_pass\": [],\n  \"unchanged_fail\": [],\n"
              "  \"has_regressions\": false\n}");
}

namespace {

class BaselineCli : public ::testing::Test {
protected:
    // The game stays the same throughout a test and answers "left" with the treasure text.
    // Outcomes are changed by rewriting the spec alone.
    void SetUp() override {
        dir_ = make_temp_dir("baseline_cli");
        // The game ends after one move, so a failing step ends at once.
        game(dir_, "door.wasm", "open Pick a door.\nreply left => Treasure! You win.\ndie-after 1 0\n");
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // The spec passes when the left door leads to the treasure.
    void spec(const std::string& expect) {
        // Each call overwrites door.toml. The win condition is met by the game ending, so the
        // expected text decides the result: "treasure" matches the answer regardless of case,
        // "dragon" does not.
        write(dir_ / "door.toml", "[spec]\nname = \"door\"\ngame = \"door.wasm\"\n[[steps]]\ninput = \"left\"\n"
                                  "expect_output_contains = \"" + expect + "\"\n[win]\ncondition = \"game_over\"\n");
    }
    std::filesystem::path dir_;
};

}  // namespace

TEST_F(BaselineCli, SaveThenCompare) {
    spec("treasure");
    auto saved = kq_qa({"door.toml", "--save-baseline", "base.json"}, dir_);
    EXPECT_EQ(saved.status, 0);
    // The first line of the error stream is dropped before comparing, so these expectations begin
    // at the second.
    EXPECT_EQ(first_line_removed(saved.err),
              "Baseline saved to 'base.json'. Not that anyone will appreciate it.\n"
              "Oh, I managed to get it right. Don't sound so surprised. 1 spec(s) run, all passed.\n");
    EXPECT_NE(slurp(dir_ / "base.json").find("\"passed\": true"), std::string::npos);

    spec("dragon");  // now it fails
    // This run only reads base.json. The next one depends on that, since it needs the passing
    // result still stored there to find a regression again.
    auto compared = kq_qa({"--regression", "base.json", "door.toml"}, dir_);
    EXPECT_EQ(compared.status, 1);
    EXPECT_NE(compared.out.find("[FAIL] door\n"), std::string::npos);
    EXPECT_NE(compared.out.find("  REGRESSION: door (was PASS, now FAIL)\n"), std::string::npos);
    EXPECT_EQ(first_line_removed(compared.err), "I told you it would end badly. Regressions detected.\n");

    // One path for both options: the run is compared with the old content,
    // then the file holds the new one.
    auto both = kq_qa({"door.toml", "--json", "--save-baseline", "base.json", "--regression", "base.json"}, dir_);
    EXPECT_EQ(both.status, 1);
    EXPECT_NE(both.out.find("\"regressions\": [\n    \"door\"\n  ],"), std::string::npos) << both.out;
    EXPECT_EQ(first_line_removed(both.err),
              "Baseline saved to 'base.json'. Not that anyone will appreciate it.\n"
              "I told you it would end badly. Regressions detected.\n");
    // A regression does not prevent saving. The stored failure is what the last run is compared
    // with.
    EXPECT_NE(slurp(dir_ / "base.json").find("\"passed\": false"), std::string::npos);

    // A failure that also failed before is no regression: status 0.
    auto again = kq_qa({"door.toml", "--regression", "base.json"}, dir_);
    EXPECT_EQ(again.status, 0);
    EXPECT_NE(again.out.find("Still failing: 1 spec(s) (consistently disappointing)\n"), std::string::npos);
    EXPECT_EQ(first_line_removed(again.err), "");
}

TEST_F(BaselineCli, BaselineFailures) {
    spec("treasure");
    // Both options are bound to fail here. The message has no "failed to read baseline" prefix, so
    // it comes from saving: that failure is reported first and ends the run.
    auto missing = kq_qa({"door.toml", "--regression", "none.json", "--save-baseline", "no/dir/b.json"}, dir_);
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(first_line_removed(missing.err), "Error: No such file or directory (os error 2)\n");

    // With a writable target the new baseline is saved and the spec's result printed before the
    // unreadable old one is reported. The status is 1 although the spec passed.
    auto unreadable = kq_qa({"door.toml", "--regression", "none.json", "--save-baseline", "b.json"}, dir_);
    EXPECT_EQ(unreadable.status, 1);
    EXPECT_EQ(first_line_removed(unreadable.err),
              "Baseline saved to 'b.json'. Not that anyone will appreciate it.\n"
              "Error: failed to read baseline 'none.json': No such file or directory (os error 2)\n");
    EXPECT_NE(unreadable.out.find("[PASS] door\n"), std::string::npos);
}
