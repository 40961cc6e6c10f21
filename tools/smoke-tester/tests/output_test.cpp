/*
 * Compares the text and JSON reports, character for character, with expected output for rows built
 * by hand. No kernel is started: small helpers fill in results, print a list of rows into a string
 * stream and return the string. The same rows often go through both printers and the check for
 * failures, so that the three agree on what counts as passed, failed and skipped. Later tests
 * cover column padding, the verbose blocks and JSON escaping.
 */
#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "games.hpp"
#include "output.hpp"

using namespace kq::smoke;
using output::Entry;
using output::Skipped;
using runner::SmokeResult;

namespace {

const std::string kRule =
    "══════════════════════════════════════";

// Builds the result of a game that ran. As in a real run, passing depends on the matches alone, so
// a crashed or timed-out result with a match still passes.
SmokeResult ran(std::string name, std::vector<std::string> matched, bool crashed = false, bool timed_out = false,
                std::string out = "") {
    SmokeResult r;
    r.name = std::move(name);
    r.stdout_text = std::move(out);
    // Has to come before the next line, which moves the matches out and would leave nothing to
    // test.
    r.passed = !matched.empty();
    r.matched = std::move(matched);
    r.crashed = crashed;
    // The reason is set only for a crash, which keeps the rule that it is present exactly when the
    // flag is true.
    if (crashed) r.crash = "process exited with non-zero status";
    r.timed_out = timed_out;
    return r;
}

// Returns the rows and the result line without the header, which is printed by a separate
// function.
std::string text(const std::vector<Entry>& rows, bool verbose = false) {
    std::ostringstream out;
    output::print_text(out, rows, verbose);
    return out.str();
}

std::string json(const std::vector<Entry>& rows) {
    std::ostringstream out;
    output::print_json(out, rows);
    return out.str();
}

}  // namespace

TEST(Report, Header) {
    std::ostringstream out;
    output::print_header(out);
    EXPECT_EQ(out.str(), "kq-smoke — Zandrel Smoke Tests\n" + kRule + "\n\n");
    // The rule has 38 characters of three bytes each in UTF-8, 114 bytes in all, so a wrong
    // character or a lost one shows up here.
    EXPECT_EQ(kRule.size(), 38u * 3);
}

TEST(Report, AllSkipped) {
    std::vector<Entry> rows;
    // Uses the real game table, so a change of title or package name has to be repeated in the
    // expected text below.
    for (const auto& g : games::games()) rows.push_back(Skipped{g.title, g.package_name});
    // Verbose is on, yet a skipped game has no output and so must add no block.
    std::string t = text(rows, true);
    // Takes only the first row, its line feed included.
    EXPECT_EQ(t.substr(0, t.find('\n') + 1),
              "  ⏭ Guess the Number      (skipped — WASM not built: run `cargo build -p kq_plugin_guess --target "
              "wasm32-unknown-unknown`)\n");
    // Starting the search with a line feed ties the match to a whole row, and it runs on through
    // the empty line and the rule to the result line.
    EXPECT_NE(t.find("\n  ⏭ Rapid Keydowns        (skipped — WASM not built: run `cargo build -p "
                     "kq_plugin_rapid_keydowns --target wasm32-unknown-unknown`)\n\n" +
                     kRule + "\nResults: 0/0 passed | 8 skipped\n"),
              std::string::npos);
    // One line for each of the 8 games, then the empty line, the rule and the result line: 11 in
    // all, so nothing extra is printed in between.
    EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 8 + 3);

    EXPECT_EQ(json(rows),
              "{\"total\":0,\"passed\":0,\"failed\":0,\"games\":[{\"name\":\"Guess the Number\",\"skipped\":true},"
              "{\"name\":\"Tic-Tac-Toe\",\"skipped\":true},{\"name\":\"Hangman\",\"skipped\":true},"
              "{\"name\":\"Wordcraft\",\"skipped\":true},{\"name\":\"Artillery\",\"skipped\":true},"
              "{\"name\":\"Text Adventure\",\"skipped\":true},{\"name\":\"Deep Space\",\"skipped\":true},"
              "{\"name\":\"Rapid Keydowns\",\"skipped\":true}]}\n");
    // A run in which nothing was built counts as successful.
    EXPECT_FALSE(output::any_failed(rows));
}

TEST(Report, MixedRows) {
    // Kept in a variable because the helper always sets the exit-status reason, which is replaced
    // here by a failure to start.
    SmokeResult spawn_failed = ran("Wordcraft", {}, true);
    spawn_failed.crash = "failed to spawn kernel: No such file or directory (os error 2)";
    // Seven games ran and one was skipped. Six of the seven have a match, including one that timed
    // out and one that crashed, so the totals are 6 passed and 1 failed.
    std::vector<Entry> rows = {
        ran("Guess the Number", {"Correct", "You got it"}, false, false, "Correct!\n"),
        ran("Tic-Tac-Toe", {"wins"}, false, true),
        ran("Hangman", {"HANGMAN"}, true),
        spawn_failed,
        ran("Artillery", {"Target"}),
        ran("Text Adventure", {">"}),
        Skipped{"Deep Space", "kq_plugin_deep_space"},
        ran("Rapid Keydowns", {"WPM", "words"}),
    };
    // A match outranks a crash: Hangman gets the ordinary passing row with no word of its crash. A
    // timeout with a match has its own sign and wording, and the crash reason appears only where
    // nothing matched.
    EXPECT_EQ(text(rows),
              "  ✅ Guess the Number      (matched: [\"Correct\", \"You got it\"])\n"
              "  ⏱ Tic-Tac-Toe           (timeout — still passed: matched [\"wins\"])\n"
              "  ✅ Hangman               (matched: [\"HANGMAN\"])\n"
              "  ❌ Wordcraft             (crashed — failed to spawn kernel: No such file or directory (os error 2))\n"
              "  ✅ Artillery             (matched: [\"Target\"])\n"
              "  ✅ Text Adventure        (matched: [\">\"])\n"
              "  ⏭ Deep Space            (skipped — WASM not built: run `cargo build -p kq_plugin_deep_space "
              "--target wasm32-unknown-unknown`)\n"
              "  ✅ Rapid Keydowns        (matched: [\"WPM\", \"words\"])\n"
              "\n" +
                  kRule + "\nResults: 6/7 passed | 1 failed | 1 skipped\n");
    // JSON keeps what the text row hides, so Hangman is both passed and crashed. The crash is only
    // true or false here; its reason is not included.
    EXPECT_EQ(json(rows),
              "{\"total\":7,\"passed\":6,\"failed\":1,\"games\":["
              "{\"name\":\"Guess the Number\",\"passed\":true,\"matched\":[\"Correct\",\"You got it\"],"
              "\"timed_out\":false,\"crash\":false},"
              "{\"name\":\"Tic-Tac-Toe\",\"passed\":true,\"matched\":[\"wins\"],\"timed_out\":true,\"crash\":false},"
              "{\"name\":\"Hangman\",\"passed\":true,\"matched\":[\"HANGMAN\"],\"timed_out\":false,\"crash\":true},"
              "{\"name\":\"Wordcraft\",\"passed\":false,\"matched\":[],\"timed_out\":false,\"crash\":true},"
              "{\"name\":\"Artillery\",\"passed\":true,\"matched\":[\"Target\"],\"timed_out\":false,\"crash\":false},"
              "{\"name\":\"Text Adventure\",\"passed\":true,\"matched\":[\">\"],\"timed_out\":false,\"crash\":false},"
              "{\"name\":\"Deep Space\",\"skipped\":true},"
              "{\"name\":\"Rapid Keydowns\",\"passed\":true,\"matched\":[\"WPM\",\"words\"],\"timed_out\":false,"
              "\"crash\":false}]}\n");
    EXPECT_TRUE(output::any_failed(rows));
    // The crashed row that matched does not fail the run.
    rows.erase(rows.begin() + 3);
    EXPECT_FALSE(output::any_failed(rows));
    // Searching from the end finds the result line. With no failures left its failed part
    // disappears, while the skipped part stays.
    EXPECT_EQ(text(rows).substr(text(rows).rfind("Results")), "Results: 6/6 passed | 1 skipped\n");
}

TEST(Report, NamesPaddedByCharactersAndFailuresWithoutMatch) {
    // The first title has 19 characters but 23 bytes, because four letters take two bytes each.
    // Counted in characters it gets 3 spaces to reach 22; counted in bytes it would get none. A
    // title of 22 characters or more is neither cut nor followed by a space.
    std::vector<Entry> rows = {
        ran("Ärger über Ölfässer", {"x"}),
        ran("A Title Longer Than 22 Characters", {"x"}),
        ran("Exactly Twenty-Two Ch.", {}, false, true),
        ran("Lost", {}),
    };
    // The third row timed out without a match, and its text is the same as for a game that simply
    // ended; the timeout wording is for passing games only.
    EXPECT_EQ(text(rows),
              "  ✅ Ärger über Ölfässer   (matched: [\"x\"])\n"
              "  ✅ A Title Longer Than 22 Characters(matched: [\"x\"])\n"
              "  ❌ Exactly Twenty-Two Ch.(no match in output)\n"
              "  ❌ Lost                  (no match in output)\n"
              "\n" +
                  kRule + "\nResults: 2/4 passed | 2 failed\n");
    EXPECT_TRUE(output::any_failed(rows));
    // The timeout that the text row leaves out is still reported in JSON.
    EXPECT_EQ(json({rows[2]}),
              "{\"total\":1,\"passed\":0,\"failed\":1,\"games\":[{\"name\":\"Exactly Twenty-Two Ch.\",\"passed\":false,"
              "\"matched\":[],\"timed_out\":true,\"crash\":false}]}\n");
    // No rows at all still gives a complete document with an empty array.
    EXPECT_EQ(json({}), "{\"total\":0,\"passed\":0,\"failed\":0,\"games\":[]}\n");
}

TEST(Report, VerboseBlocks) {
    // Makes the captured output, with the line ending as a parameter so that both kinds can be
    // tried.
    auto numbered = [](int count, const std::string& ending) {
        std::string out;
        for (int i = 1; i <= count; ++i) out += "line " + std::to_string(i) + ending;
        return out;
    };
    // Makes the expected block: each line indented by six spaces, and the truncation mark only
    // where asked for.
    auto block = [](int shown, bool truncated) {
        std::string out = "      --- stdout ---\n";
        for (int i = 1; i <= shown; ++i) out += "      line " + std::to_string(i) + "\n";
        if (truncated) out += "      ... (truncated)\n";
        return out + "      --- end ---\n";
    };
    const std::string row = "  ✅ G                     (matched: [\"line\"])\n";
    const std::string footer = "\n" + kRule + "\nResults: 1/1 passed\n";
    struct Case {
        std::string out, expected_block;
    };
    // Fifty lines are shown in full and the fifty-first brings the mark instead of itself. One
    // carriage return directly before a line feed belongs to the line ending and is dropped, but
    // others inside a line are kept and do not split it. Empty lines are shown as bare
    // indentation.
    std::vector<Case> cases = {
        {numbered(50, "\n"), block(50, false)},
        {numbered(51, "\n"), block(50, true)},
        {numbered(3, "\r\n"), block(3, false)},
        {numbered(2, "\n") + "line 3", block(3, false)},  // a last line without a line feed
        {"line 1\r\rline 2\r\n", "      --- stdout ---\n      line 1\r\rline 2\n      --- end ---\n"},
        {"\n\nline\n", "      --- stdout ---\n      \n      \n      line\n      --- end ---\n"},
    };
    for (const auto& c : cases) {
        // The block follows directly after its game's row. The second check prints the same result
        // without verbose and must give the row and footer alone.
        EXPECT_EQ(text({ran("G", {"line"}, false, false, c.out)}, true), row + c.expected_block + footer);
        EXPECT_EQ(text({ran("G", {"line"}, false, false, c.out)}, false), row + footer);
    }
    // No block for empty output or a skipped game.
    EXPECT_EQ(text({ran("G", {}), Skipped{"S", "s"}}, true),
              "  ❌ G                     (no match in output)\n"
              "  ⏭ S                     (skipped — WASM not built: run `cargo build -p s --target "
              "wasm32-unknown-unknown`)\n\n" +
                  kRule + "\nResults: 0/1 passed | 1 failed | 1 skipped\n");
}

TEST(Report, EscapeJson) {
    struct Case {
        std::string in, out;
    };
    // A line feed has the short escape, while the other control characters, tab and carriage
    // return included, take the four-digit form. The byte 0x7F, the slash and characters outside
    // ASCII pass unchanged. The length 6 is given explicitly because the string begins with a zero
    // byte, which would otherwise end it at once.
    std::vector<Case> cases = {
        {"plain Tic-Tac-Toe", "plain Tic-Tac-Toe"},
        {"say \"hi\"\\now", "say \\\"hi\\\"\\\\now"},
        {"a\nb\tc\rd", "a\\nb\\u0009c\\u000dd"},
        {std::string("\x00\x01\x1b\x1f\x20\x7f", 6), "\\u0000\\u0001\\u001b\\u001f \x7f"},
        {"Ölfässer → ΣΟΦΟΣ 🎮", "Ölfässer → ΣΟΦΟΣ 🎮"},
        {"/<script>", "/<script>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(output::escape_json(c.in), c.out);
        // Reading the escaped text back with an independent parser shows that it is valid JSON and
        // that nothing was lost.
        EXPECT_EQ(nlohmann::json::parse("\"" + output::escape_json(c.in) + "\"").get<std::string>(), c.in);
    }
    // Puts special characters into a game's name, a matched word and a skipped title, to show that
    // the report escapes all three and not only the helper when called directly.
    std::vector<Entry> rows = {ran("Quote \" and\ttab", {"a\\b", "\n"}), Skipped{"Line\nfeed", "p"}};
    auto parsed = nlohmann::json::parse(json(rows));
    EXPECT_EQ(parsed["games"][0]["name"], "Quote \" and\ttab");
    EXPECT_EQ(parsed["games"][0]["matched"], nlohmann::json({"a\\b", "\n"}));
    EXPECT_EQ(parsed["games"][1]["name"], "Line\nfeed");
}
