/*
 * Checks what the tool reads before a session and prints after it. Spec text goes through
 * parse_spec, which settles types, defaults and required keys, and then through validate_spec,
 * which judges the values of a spec that parsed. load_spec adds the reading of the file and puts
 * the path into its errors. The remaining tests cover the lookup of personalities with their
 * prompts, and the reports built from hand-made session results.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "personalities.hpp"
#include "reporter.hpp"
#include "spec.hpp"

using namespace kq::qa;

namespace {
// The smallest text that parses. It has neither steps nor [ai], so validate_spec still objects to
// it. The final line feed lets a case append a further table directly.
const char* kBase = "[spec]\nname = \"n\"\ngame = \"g.wasm\"\n[win]\ncondition = \"game_over\"\n";
}

TEST(SpecParse, ReadsFieldsDefaultsAndIgnoresUnknownKeys) {
    // The second [[steps]] header has no keys and must still yield a step, with its fields unset.
    // Likewise the empty [ai] table makes the section present with default values, which differs
    // from leaving it out.
    auto spec = parse_spec(R"(
extra_root = 1
[spec]
name = "guess"
game = "games/guess.wasm"
colour = "blue"
[[steps]]
input = "50"
expect_output_contains = "Too"
expect_game_over = false
unknown = [1, 2]
[[steps]]
[[steps]]
expect_output_contains = "win"
[win]
condition = "output_contains"
output_contains = "You win"
[ai]
[other]
x = 1
)");
    ASSERT_TRUE(spec.ok()) << spec.error().message();
    EXPECT_EQ(spec->spec.name, "guess");
    EXPECT_EQ(spec->spec.max_ticks, 100u);
    ASSERT_EQ(spec->steps.size(), 3u);
    EXPECT_EQ(spec->steps[0].input, "50");
    EXPECT_EQ(spec->steps[0].expect_game_over, false);
    EXPECT_FALSE(spec->steps[1].input.has_value());
    EXPECT_FALSE(spec->steps[1].expect_output_contains.has_value());
    EXPECT_FALSE(spec->steps[2].input.has_value());
    EXPECT_EQ(spec->win.output_contains, "You win");
    ASSERT_TRUE(spec->ai.has_value());
    EXPECT_EQ(spec->ai->max_rounds, 20u);
    EXPECT_FALSE(spec->ai->system_prompt.has_value());

    // Inline tables, an inline array and a dotted key must give the same structure as table
    // headers. 4294967295 is the largest value of 32 bits; one more is rejected in the error cases
    // below.
    auto inline_form = parse_spec(
        "spec = { name = \"a\", game = \"b\", max_ticks = 4294967295 }\n"
        "steps = [ { input = \"x\" }, { input = \"y\" } ]\nwin.condition = \"game_over\"\n");
    ASSERT_TRUE(inline_form.ok()) << inline_form.error().message();
    EXPECT_EQ(inline_form->spec.max_ticks, 4294967295u);
    EXPECT_EQ(inline_form->steps[1].input, "y");
}

TEST(SpecParse, ErrorsNameTheFirstProblem) {
    struct Case {
        std::string text;
        std::string expected;  // must appear in the message
    };
    // Where several things are missing, the first one is named: the empty text lacks both spec and
    // win but reports spec, and an empty [spec] reports name before game. The last case repeats a
    // key, which TOML itself forbids, so it fails as a syntax error before any field is looked at.
    std::vector<Case> cases = {
        {"", "missing field `spec`"},
        {"[spec]\nname = \"n\"\ngame = \"g\"\n", "missing field `win`"},
        {"[spec]\n[win]\ncondition = \"game_over\"\n", "missing field `name`"},
        {"[spec]\nname = \"n\"\n[win]\ncondition = \"game_over\"\n", "missing field `game`"},
        {"[spec]\nname = \"n\"\ngame = \"g\"\n[win]\n", "missing field `condition`"},
        {std::string(kBase) + "[ai]\nmax_rounds = -1\n", "invalid value: integer `-1`, expected u32"},
        {"[spec]\nname = \"n\"\ngame = \"g\"\nmax_ticks = 4294967296\n[win]\ncondition = \"x\"\n",
         "invalid value: integer `4294967296`, expected u32"},
        {"[spec]\nname = \"n\"\ngame = \"g\"\nmax_ticks = \"5\"\n[win]\ncondition = \"x\"\n",
         "invalid type: string \"5\", expected u32"},
        {"[spec]\nname = \"n\"\ngame = \"g\"\nmax_ticks = 1.5\n[win]\ncondition = \"x\"\n",
         "invalid type: floating point `1.5`, expected u32"},
        {std::string(kBase) + "[[steps]]\nexpect_game_over = \"yes\"\n",
         "invalid type: string \"yes\", expected a boolean"},
        {std::string(kBase) + "[steps]\ninput = \"x\"\n", "invalid type: map, expected a sequence"},
        {"spec = \"x\"\n[win]\ncondition = \"x\"\n", "invalid type: string \"x\", expected struct SpecMeta"},
        {"[spec]\nname = 5\ngame = \"g\"\n[win]\ncondition = \"x\"\n", "invalid type: integer `5`, expected a string"},
        {"[spec]\nname = \"a\"\nname = \"b\"\n", "TOML parse error at line"},
    };
    for (const auto& c : cases) {
        auto r = parse_spec(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_NE(r.error().message().find(c.expected), std::string::npos)
            << "text:\n" << c.text << "\nmessage:\n" << r.error().message();
    }
    // Where the position is known, the message shows it with the source line.
    auto positioned = parse_spec("[spec]\nname = \"n\"\ngame = \"g\"\nmax_ticks = -1\n[win]\ncondition = \"x\"\n");
    ASSERT_FALSE(positioned.ok());
    EXPECT_EQ(positioned.error().message().rfind("TOML parse error at line 4, column 13\n", 0), 0u)
        << positioned.error().message();
    EXPECT_NE(positioned.error().message().find("4 | max_ticks = -1\n"), std::string::npos);
}

TEST(SpecValidate, ListsEveryProblemInOrder) {
    // Empty strings and zero ticks parse without error; refusing them is left to validation, which
    // collects the problems instead of stopping at the first. Condition names are case-sensitive,
    // so GAME_OVER is unknown.
    auto spec = parse_spec("[spec]\nname = \"\"\ngame = \"\"\nmax_ticks = 0\n[win]\ncondition = \"GAME_OVER\"\n");
    ASSERT_TRUE(spec.ok());
    EXPECT_EQ(validate_spec(*spec), (std::vector<std::string>{
                                        "spec.name is empty", "spec.game is empty", "spec.max_ticks must be > 0",
                                        "no steps defined (add steps or [ai] section)",
                                        "unknown win condition: 'GAME_OVER'"}));

    // The same spec is changed step by step from here on, so each check builds on the assignments
    // before it.
    auto base = *parse_spec(kBase);
    EXPECT_EQ(validate_spec(base), std::vector<std::string>{"no steps defined (add steps or [ai] section)"});
    // A default [ai] section is enough to stand in for steps.
    base.ai = AiConfig{};
    EXPECT_TRUE(validate_spec(base).empty());
    base.win.condition = "output_contains";
    EXPECT_EQ(validate_spec(base),
              std::vector<std::string>{"win.output_contains is empty for output_contains condition"});
    // A single space counts as text, because the value is not trimmed before the check for
    // emptiness.
    base.win.output_contains = " ";
    EXPECT_TRUE(validate_spec(base).empty());
    // The winning text is only required for output_contains. With an unknown condition its being
    // empty is not reported as a second problem.
    base.win.condition = "nope";
    base.win.output_contains = "";
    EXPECT_EQ(validate_spec(base), std::vector<std::string>{"unknown win condition: 'nope'"});
}

TEST(SpecLoad, ReadFailuresCarryThePath) {
    // The process id keeps test processes running at the same time out of each other's directory.
    auto dir = std::filesystem::temp_directory_path() / ("kq_qa_spec_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto bad = dir / "bad.toml";
    // The stream is a temporary that closes at the end of the statement, so the content is on disk
    // before load_spec opens the file. The byte FF cannot occur in UTF-8, and this counts as a
    // failure to read, not to parse.
    std::ofstream(bad) << "[spec]\nname = \"\xFF\"\n";
    auto r = load_spec(bad.string());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "failed to read spec file: " + bad.string());
    auto d = load_spec(dir.string());
    ASSERT_FALSE(d.ok());
    // The chain holds two messages, the one with the path and its cause.
    EXPECT_EQ(d.error().chain().size(), 2u);
    auto syntax = dir / "syntax.toml";
    std::ofstream(syntax) << "[spec\n";
    auto s = load_spec(syntax.string());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "failed to parse spec: " + syntax.string());
    std::filesystem::remove_all(dir);
}

TEST(Personalities, LookupTableAndPrompts) {
    EXPECT_EQ(personality_ids(), "speedrunner, casual, completionist, chaos, beginner");
    EXPECT_EQ(personality_ids().size(), 51u);
    ASSERT_NE(find_personality("SpeedRunner"), nullptr);
    EXPECT_EQ(find_personality("SpeedRunner")->id, "speedrunner");
    // Lookup ignores case but needs the whole id: a prefix finds nothing, and surrounding spaces
    // are not trimmed.
    for (const char* miss : {"", "speed", "speedrunner ", " chaos"}) EXPECT_EQ(find_personality(miss), nullptr) << miss;
    EXPECT_EQ(apply_personality("system", nullptr), "system");
    // The personality's prompt goes in front of the system prompt. No separator is added in
    // between, since each prompt ends with a blank line of its own, as the loop below checks.
    auto applied = apply_personality("SYS", find_personality("chaos"));
    EXPECT_EQ(applied.rfind("You are a chaos tester: your job is to find bugs by entering unexpected inputs.", 0), 0u);
    EXPECT_EQ(applied.substr(applied.size() - 5), "\n\nSYS");
    for (const auto& p : personalities()) EXPECT_EQ(p.prompt.substr(p.prompt.size() - 2), "\n\n");

    std::string table = format_personalities_table();
    EXPECT_EQ(table.substr(0, table.find('\n')), "ID               NAME             DESCRIPTION");
    EXPECT_NE(table.find("\nspeedrunner      Speedrunner      Fastest path to win"), std::string::npos);
    EXPECT_NE(table.find("\n\n5 personalities available.\n\nUsage: kq-qa --ai --personality <id> <spec.toml>\n"),
              std::string::npos);
    // A further personality adds a row here and also changes the list of ids, its length of 51 and
    // the "5 personalities" line.
    EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 11);
}

TEST(Reports, NamesShowControlCharactersEscaped) {
    struct Case {
        std::string name, shown;
    };
    // A raw line feed in a name could begin a line that looks like another result. The two-byte
    // characters U+0085 and U+009F are control characters too and are escaped, while U+00A0 just
    // above that range is kept. A backslash is not doubled, and an incomplete UTF-8 sequence
    // passes through unchanged. The NUL is built as a separate string because a literal would end
    // there.
    const std::vector<Case> cases = {
        {"guess", "guess"},
        {"a\n[PASS] b", "a\\n[PASS] b"},
        {"cr\r tab\t nul" + std::string(1, '\0') + " esc\x1b del\x7f", "cr\\r tab\\t nul\\u{0} esc\\u{1b} del\\u{7f}"},
        {"c1 \xC2\x85 \xC2\x9f kept \xC2\xA0 \xE2\x80\x94 \\n", "c1 \\u{85} \\u{9f} kept \xC2\xA0 \xE2\x80\x94 \\n"},
        {"bad \xC2", "bad \xC2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reporter::shown_name(c.name), c.shown);
        SessionResult r;
        r.spec_name = c.name;
        EXPECT_EQ(reporter::format_text(r), "[FAIL] " + c.shown + "\n  win condition met: no\n");
    }
}

TEST(Reports, TextJsonAndSummary) {
    SessionResult r;
    r.spec_name = "guess";
    r.passed = false;
    // This step keeps its defaults, in which both matched flags are true, so a step without
    // expectations counts as ok.
    StepResult ok;
    ok.step_index = 0;
    StepResult failed;
    failed.step_index = 1;
    failed.input = "50";
    failed.output = "Too high\n";
    failed.expected_contains = "low";
    failed.contains_matched = false;
    failed.expected_game_over = false;
    r.step_results = {ok, failed};
    r.timed_out = true;
    r.win_met = false;
    // The text report prints output as it is, so the line feed in "Too high\n" pushes the closing
    // quotation mark onto a line of its own. The JSON below escapes it, and writes values that
    // were not set as null.
    EXPECT_EQ(reporter::format_text(r),
              "[FAIL] guess\n"
              "  step 0: [ok]\n"
              "  step 1: [FAIL] input=\"50\"\n"
              "    expected output containing \"low\"\n"
              "    got: \"Too high\n\"\n"
              "  TIMED OUT\n"
              "  win condition met: no\n");
    EXPECT_EQ(reporter::format_json(r),
              "{\n"
              "  \"spec_name\": \"guess\",\n"
              "  \"passed\": false,\n"
              "  \"step_results\": [\n"
              "    {\n"
              "      \"step_index\": 0,\n"
              "      \"input\": null,\n"
              "      \"output\": \"\",\n"
              "      \"expected_contains\": null,\n"
              "      \"contains_matched\": true,\n"
              "      \"expected_game_over\": null,\n"
              "      \"game_over_matched\": true\n"
              "    },\n"
              "    {\n"
              "      \"step_index\": 1,\n"
              "      \"input\": \"50\",\n"
              "      \"output\": \"Too high\\n\",\n"
              "      \"expected_contains\": \"low\",\n"
              "      \"contains_matched\": false,\n"
              "      \"expected_game_over\": false,\n"
              "      \"game_over_matched\": true\n"
              "    }\n"
              "  ],\n"
              "  \"win_met\": false,\n"
              "  \"timed_out\": true,\n"
              "  \"error\": null\n"
              "}");
    SessionResult pass;
    // Only passed is set and win_met stays false, yet the summary counts this session as passed:
    // it goes by that one flag.
    pass.passed = true;
    EXPECT_EQ(reporter::format_summary({}), "0 spec(s) run, all passed.");
    EXPECT_EQ(reporter::format_summary({pass, r, r}), "3 spec(s) run, 1 passed, 2 failed.");
}
