/*
 * Checks the developer experience audit, which grades a workspace's command line help, plugin
 * manifests, error messages, documents and test counts. The DxAudit tests call the collecting,
 * grading and formatting functions directly on a workspace written to a temporary directory, with
 * shell scripts standing in for the tools on PATH. The DxAuditCommand tests run the built program
 * on the same workspace and add the option handling and the request to a fake model. The expected
 * reports are exact text, so a change to the fixture usually has to be matched in the totals and
 * lines of the report.
 */
#include <gtest/gtest.h>

#include "dx_audit.hpp"
#include "fake_llm.hpp"
#include "personality.hpp"

using namespace kq::assist;
using namespace kq_assist_test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Pass false for executable to leave a file that has a tool's name but cannot be started.
fs::path script(const fs::path& dir, const std::string& name, const std::string& body, bool executable = true) {
    auto path = put(dir / name, "#!/bin/sh\n" + body);
    if (executable) make_executable(path);
    return path;
}

// Puts each attribute on a line of its own, the form the audit counts; the indentation does not
// matter.
std::string tests_file(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += "    #[test]\n    fn t" + std::to_string(i) + "() {}\n";
    return out;
}

// A workspace with manifests, sources, documents and tests of every kind the audit grades.
fs::path make_workspace() {
    // Returns the parent of the workspace, not the workspace itself, which is root/ws. The caller
    // has to remove it.
    auto root = temp_dir("assist_dx");
    // Manifests without a [workspace] section lie both above and below ws, so a search that stops
    // at the first Cargo.toml, or climbs to the topmost one, gives the wrong root.
    put(root / "Cargo.toml", "[package]\n# not this one\n");
    put(root / "ws/Cargo.toml", "[workspace]\nmembers = []\n");
    put(root / "ws/crates/inner/Cargo.toml", "[package]\nname = \"inner\"\n");
    const fs::path ws = root / "ws";

    // alpha is the complete manifest: it counts in the total but gets no line in the report. beta
    // has the right keys but no [plugin] section, and they are then reported missing too. gamma
    // has no manifest and is not counted, so the total is 4.
    put(ws / "plugins/alpha/plugin.toml", "[plugin]\nname = \"alpha\"\nversion = \"1.0\"\ndescription = \"d\"\n");
    put(ws / "plugins/beta/plugin.toml", "name = \"beta\"\ndescription = \"x\"\nversion = \"1\"\n");
    put(ws / "plugins/gamma/src/lib.rs", "");
    put(ws / "plugins/README.md", "not a plugin");
    put(ws / "games/delta/plugin.toml", "[plugin]\nname = \"delta\"\n[dependencies]\nfoo = { version = \"1\" }\n");
    put(ws / "games/epsilon/plugin.toml", "[plugin]\nname = \"epsilon\"\n");

    // Snippets are cut at 80 bytes. 81 bytes is the shortest message that gets cut, and the second
    // string would be cut through the middle of "é", so its snippet has to stop at 79.
    const std::string eighty_one(81, 'x');
    const std::string multibyte = std::string(79, 'y') + "\xC3\xA9" + "zz";  // "é" at bytes 79 and 80
    put(ws / "tools/t1/src/main.rs",
        "fn main() {\n"
        "    eprintln!(\"short message here!\");\n"            // 19 bytes: terse
        "    eprintln!(\"exactly twenty bytes\");\n"           // 20 bytes: ok
        "    eprintln!(\"Error: {}\", e);\n"                   // "Error: {}": terse
        "    eprintln!(\"failed: value.unwrap() panicked\");\n"  // unclear
        "    eprintln!(\"" + eighty_one + "\");\n"
        "    eprintln!(\"" + multibyte + "\");\n"
        "    eprintln!(\n        \"on the next line\");\n"      // no entry
        "    eprintln!(\"only an opening quote);\n"            // no entry
        "    // eprintln!(\"commented out\");\n"               // does not begin with the macro
        "}\n");
    // Leading tabs and a carriage return at the end must not hide the message or end up in its
    // snippet.
    put(ws / "tools/t1/src/nested/deep.rs", "\t eprintln!(\"tabs before, long enough message\");\r\n");
    put(ws / "tools/t1/src/notes.txt", "eprintln!(\"ignored: not a Rust file\");\n");
    // The attribute sharing a line with its function is not counted, so t4 stays at 4 and is
    // marked low, while t5 reaches 5, the smallest count here without a mark, by adding up two
    // files. nosrc has no src directory and does not appear in the report.
    put(ws / "tools/t4/src/lib.rs", tests_file(4) + "#[test] fn same_line() {}\n");
    put(ws / "tools/t5/src/lib.rs", tests_file(3));
    put(ws / "tools/t5/src/more/tests.rs", tests_file(2));
    put(ws / "tools/t0/src/lib.rs", "// no tests\n");
    put(ws / "tools/nosrc/README.md", "");
    // Following this link would count the tests of t5 again or never end. The expected 5 shows
    // that it is not followed.
    fs::create_directory_symlink(ws / "tools/t5", ws / "tools/t5/src/more/loop");  // a link back into the walk

    // The upper-case "KQ RUN" must not count as a mention. The report lists the terms in its own
    // order, so kq-assist comes before kq build although the text has them the other way round.
    put(ws / "GETTING-STARTED.md", "Install, then kq build and kq-assist ask. Not KQ RUN.\n");
    // Only a.md counts, which gives "1 files": the extension is compared with its case, and it has
    // to be the last one.
    put(ws / "docs/a.md", "");
    put(ws / "docs/b.MD", "");
    put(ws / "docs/c.md.txt", "");
    return root;
}

}  // namespace

TEST(DxAudit, WorkspaceRoot) {
    auto root = make_workspace();
    // The search starts beside a plain package manifest and must climb past it to the one with
    // [workspace].
    EXPECT_EQ(find_workspace_root(root / "ws/crates/inner"), root / "ws");
    EXPECT_EQ(find_workspace_root(root / "ws"), root / "ws");
    auto outside = temp_dir("assist_dx_outside");
    // With no workspace above it, the starting directory itself is returned.
    EXPECT_EQ(find_workspace_root(outside), outside);
    fs::remove_all(root);
    fs::remove_all(outside);
}

TEST(DxAudit, ReportOfAFixtureWorkspace) {
    auto root = make_workspace();
    const fs::path ws = root / "ws";
    auto bin = root / "bin";
    script(bin, "kq", "echo 'Usage: kq <command>'; echo; echo 'Examples:'; echo '  kq run'\n");
    // Help printed on standard error is graded like standard output, and "demos" does not pass for
    // examples.
    script(bin, "kq-run", "echo 'USAGE: kq-run [OPTIONS]' >&2\necho 'no demos here' >&2\n");
    // The exit status of 3 does not spoil the grade. "Commands:" counts as usage information, and
    // the carriage returns add no lines.
    script(bin, "kq-qa", "printf 'Commands:\\r\\n  run\\r\\nexamples\\n'\nexit 3\n");
    script(bin, "kq-docs", "echo 'just text'\n");
    // Prints one line and then hangs until the time limit, and that line must still be graded.
    // exec lets sleep replace the shell, so no separate child is left behind when the process is
    // stopped.
    script(bin, "kq-smoke", "echo 'usage: kq-smoke'\nexec /bin/sleep 600\n");  // never ends on its own
    script(bin, "kq-convert", "exec /usr/bin/yes usage\n");                     // prints without end
    script(bin, "kq-build", "echo 'Usage'\n", false);                         // not executable: not started
    // PATH holds this directory alone, so no installed tool can slip into the report. That is also
    // why the scripts name sleep and yes by their full paths.
    EnvGuard env(Vars{{"PATH", bin.string()}});

    DxReport report = collect_report(ws, 3s);

    // The tools are not in alphabetical order here, while the manifests are sorted by path.
    // "usage\n" is 6 bytes, so 4,194,304 bytes hold 699,050 whole lines and a cut one, 699,051 in
    // all. kq-build has no entry because it could not be started.
    EXPECT_EQ(format_report(report),
              "=== Developer Experience Audit ===\n\n"
              "## CLI Help Coverage\n\n"
              "  kq — OK (4 lines)\n"
              "  kq-run — WARN: no examples (2 lines)\n"
              "  kq-docs — FAIL: no usage info (1 lines)\n"
              "  kq-convert — WARN: no examples (699051 lines)\n"  // cut at 4 MiB
              "  kq-qa — OK (3 lines)\n"
              "  kq-smoke — WARN: no examples (1 lines)\n"
              "\n"
              "## Plugin Manifest Completeness\n\n"
              "  games/delta/plugin.toml — missing: description\n"
              "  games/epsilon/plugin.toml — missing: description, version\n"
              "  plugins/beta/plugin.toml — missing: [plugin] section, description, version\n"
              "  Total: 4 manifests checked\n\n"
              "## Error Message Quality\n\n"
              "  [terse] tools/t1/src/main.rs:2 — \"short message here!\"\n"
              "  [terse] tools/t1/src/main.rs:4 — \"Error: {}\"\n"
              "  [unclear] tools/t1/src/main.rs:5 — \"failed: value.unwrap() panicked\"\n"
              "  Total: 7 messages scanned, 3 issues\n\n"
              "## Documentation Freshness\n\n"
              "  GETTING-STARTED.md — exists (mentions: kq-assist, kq build)\n"
              "  docs/ROADMAP.md — MISSING\n"
              "  docs/*.md — exists (mentions: 1 files)\n"
              "\n"
              "## Test Coverage Signal\n\n"
              "  t0 — 0 tests [!]\n"
              "  t1 — 0 tests [!]\n"
              "  t4 — 4 tests [~]\n"
              "  t5 — 5 tests");

    // Stops here on a wrong count, since the lines below index into the list. Six messages come
    // from main.rs and the seventh from nested/deep.rs.
    ASSERT_EQ(report.error_messages.size(), 7u);
    EXPECT_EQ(report.error_messages[1].snippet, "exactly twenty bytes");
    EXPECT_EQ(report.error_messages[1].verdict, "ok");
    EXPECT_EQ(report.error_messages[4].snippet, std::string(80, 'x') + "...");
    EXPECT_EQ(report.error_messages[5].snippet, std::string(79, 'y') + "...");
    EXPECT_EQ(report.error_messages[6].file, "tools/t1/src/nested/deep.rs");
    EXPECT_EQ(report.error_messages[6].line, 1u);
    EXPECT_EQ(report.error_messages[6].snippet, "tabs before, long enough message");
    // Sorting by path puts games/delta first, so index 0 is the manifest whose version stands
    // under [dependencies].
    EXPECT_TRUE(report.manifests[0].has_version);  // a dependency line's "version" counts

    const std::string json = report_json(report);
    // Pins the start of the output exactly, including the two-space indentation and the order of
    // the keys. rfind at position 0 returns 0 only when the text begins this way.
    EXPECT_EQ(json.rfind("{\n  \"cli_help\": [\n    {\n      \"binary\": \"kq\",\n      \"has_usage\": true,\n"
                         "      \"has_examples\": true,\n      \"total_lines\": 4\n    },",
                         0),
              0u)
        << json;
    for (const char* part : {"\n  \"manifests\": [\n    {\n      \"path\": \"games/delta/plugin.toml\",\n"
                             "      \"has_plugin_section\": true,\n      \"has_description\": false,\n"
                             "      \"has_version\": true,\n      \"missing_fields\": [\n        \"description\"\n",
                             "\"missing_fields\": []", "\"mentions_key_terms\": []",
                             "\n  \"test_coverage\": [\n    {\n      \"tool\": \"t0\",\n      \"test_count\": 0,\n"
                             "      \"verdict\": \"zero\"\n    },"})
        EXPECT_NE(json.find(part), std::string::npos) << part;
    fs::remove_all(root);
}

TEST(DxAudit, EmptyWorkspaceAndNoTools) {
    auto root = temp_dir("assist_dx_empty");
    // PATH names a directory that does not exist, which must read as "no tools" and not as an
    // error. Each section still prints its heading when it has nothing to list.
    EnvGuard env(Vars{{"PATH", (root / "no-bin").string()}});
    EXPECT_EQ(format_report(collect_report(root, 3s)),
              "=== Developer Experience Audit ===\n\n"
              "## CLI Help Coverage\n\n"
              "  (no binaries found in PATH)\n"
              "\n"
              "## Plugin Manifest Completeness\n\n"
              "  All manifests complete.\n"
              "  Total: 0 manifests checked\n\n"
              "## Error Message Quality\n\n"
              "  All error messages look reasonable.\n"
              "  Total: 0 messages scanned, 0 issues\n\n"
              "## Documentation Freshness\n\n"
              "  GETTING-STARTED.md — MISSING\n"
              "  docs/ROADMAP.md — MISSING\n"
              "  docs/*.md — MISSING (mentions: 0 files)\n"
              "\n"
              "## Test Coverage Signal\n\n");
    fs::remove_all(root);
}

TEST(DxAudit, HelpGrading) {
    struct Case {
        std::string text;
        bool usage, examples;
        uint64_t lines;
    };
    // A final line feed ends a line and does not start another: "a\nb" and "a\r\nb\r\n" both have
    // 2, and a lone "\n" has 1. Words match in either case and next to non-ASCII text, but
    // "useage" and "exampl" are too far off.
    const std::vector<Case> cases = {
        {"", false, false, 0},
        {"\n", false, false, 1},
        {"a\nb", false, false, 2},
        {"a\r\nb\r\n", false, false, 2},
        {"COMMANDS:\n", true, false, 1},
        {"Ü Usage EXAMPLE", true, true, 1},
        {"useage\nexampl", false, false, 2},
    };
    for (const auto& c : cases) {
        auto e = grade_help("t", c.text);
        EXPECT_EQ(e.has_usage, c.usage) << c.text;
        EXPECT_EQ(e.has_examples, c.examples) << c.text;
        EXPECT_EQ(e.total_lines, c.lines) << c.text;
    }
}

namespace {

// Runs the audit command from two levels below the fixture workspace, with the
// real built tools and our fakes of the outside ones on PATH.
class DxAuditCommand : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = make_workspace();
        fakes_ = root_ / "fakes";
        script(fakes_, "kq", "echo 'kq - the Zandrel command line'; echo 'USAGE: kq <command>'; echo 'Example: kq run'\n");
        // Replaces the real kq-init with help that lacks any usage line, so a failing grade is
        // certain to appear in the report.
        script(fakes_, "kq-init", "echo 'kq-init: scaffold a plugin' >&2\n");  // help on standard error only
        write_settings(root_, llm_.base_url());
        // The fakes come first on PATH, so they win over built tools of the same name. The home
        // directory is the fixture root, where the settings were written, and the start directory
        // makes the command find the workspace itself.
        opts_ = RunOptions{root_ / "ws/crates/inner", root_, {{"PATH", fakes_.string() + ":" + KQ_BIN_DIR}}, {}};
    }
    void TearDown() override { fs::remove_all(root_); }
    fs::path root_, fakes_;
    FakeLlm llm_{"Fix the \xF0\x9F\x94\xA5 docs first."};
    RunOptions opts_;
};

// The line the report gives a built tool whose help the test runs itself
// (an empty status: the grade of what it printed).
std::string help_line(const std::string& tool, std::string status) {
    // Joins both output streams, as the audit grades help from either. If the tool does not run,
    // the text returned appears in no report, so the caller's search fails and shows the tool's
    // name.
    auto r = support::run_capture({std::string(KQ_BIN_DIR) + "/" + tool, "--help"});
    if (!r.ok()) return "<" + tool + " did not run>";
    auto graded = grade_help(tool, r->out + r->err);
    if (status.empty())
        status = !graded.has_usage ? "FAIL: no usage info" : !graded.has_examples ? "WARN: no examples" : "OK";
    return "  " + tool + " — " + status + " (" + std::to_string(graded.total_lines) + " lines)\n";
}

}  // namespace

TEST_F(DxAuditCommand, TextReportWithTheRealTools) {
    auto r = kq_assist({"dx", "--url", "http://ignored", "--no-emoji"}, opts_);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The fake kq prints three lines, and kq-assist has to follow it directly, so this also fixes
    // the first two places in the order.
    EXPECT_EQ(r.out.rfind("=== Developer Experience Audit ===\n\n## CLI Help Coverage\n\n"
                          "  kq — OK (3 lines)\n" + help_line("kq-assist", "OK"),
                          0),
              0u)
        << r.out;
    for (const std::string& line : {std::string("  kq-init — FAIL: no usage info (1 lines)\n"),
                                    help_line("kq-run", "WARN: no examples"), help_line("kq-qa", "OK"),
                                    help_line("kq-registry", "")})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    // Entries keep the order of the probe table.
    EXPECT_LT(r.out.find("  kq-run —"), r.out.find("  kq-init —"));
    EXPECT_LT(r.out.find("  kq-qa —"), r.out.find("  kq-registry —"));
    // A tool found in neither directory on PATH is left out, not listed as failing.
    EXPECT_EQ(r.out.find("kq-build"), std::string::npos);
    // The program adds one line feed to the formatted report, which itself ends without one.
    const std::string tail = "  t4 — 4 tests [~]\n  t5 — 5 tests\n";
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
    EXPECT_NE(r.out.find("  plugins/beta/plugin.toml — missing: [plugin] section, description, version\n"),
              std::string::npos);
    // Without --ai the model is never asked, even though the settings name one.
    EXPECT_EQ(llm_.request_count(), 0u);
}

TEST_F(DxAuditCommand, JsonAndModelReview) {
    // --json takes precedence over --ai: the data is printed and no request is made.
    auto json = kq_assist({"dx-audit", "--ai", "--json"}, opts_);
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(llm_.request_count(), 0u);
    // The ordered type keeps the keys as they were printed. The plain json type would sort them
    // and hide a change in their order.
    auto parsed = nlohmann::ordered_json::parse(json.out);
    std::vector<std::string> keys;
    for (const auto& [key, value] : parsed.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"cli_help", "manifests", "error_messages", "doc_freshness",
                                              "test_coverage"}));
    EXPECT_EQ(parsed["cli_help"][0]["binary"], "kq");
    EXPECT_EQ(json.out.back(), '\n');

    // Keeps the plain report, because the request must carry the same text. Comparing the two runs
    // relies on the tools printing the same help both times.
    auto text = kq_assist({"dx"}, opts_);
    auto review = kq_assist({"dx", "--ai", "--no-emoji"}, opts_);
    ASSERT_EQ(review.status, 0) << review.err;
    // --no-emoji does not alter the model's answer here, unlike in the diagnose command.
    EXPECT_EQ(review.out, "Fix the \xF0\x9F\x94\xA5 docs first.\n");  // printed as received
    const std::string reviewer =
        "You are a developer experience (DX) expert reviewing a game engine from a new developer's perspective. The "
        "user will provide audit data covering CLI help, plugin manifests, error messages, documentation, and test "
        "coverage. Identify the top 3-5 issues a new developer would hit first, and suggest concrete improvements. "
        "Be concise and actionable.";
    EXPECT_EQ(llm_.last_system(), reviewer);
    // Drops the final line feed that printing added, as the message holds the bare report.
    EXPECT_EQ(llm_.last_user(), "Review this developer experience audit and identify the top issues a new developer "
                                "would encounter:\n\n" +
                                    text.out.substr(0, text.out.size() - 1));

    // Without this setting the reviewer prompt went out alone. A configured personality is put in
    // front of it, separated by a blank line.
    write_settings(root_, llm_.base_url(), "[personality]\nname = \"guide\"\n");
    ASSERT_EQ(kq_assist({"dx", "--ai"}, opts_).status, 0);
    EXPECT_EQ(llm_.last_system(),
              kq::assist::PersonalityRegistry::load_from(std::nullopt).get("guide").system_prompt + "\n\n" + reviewer);

    // A failing server must leave standard output empty, so nothing there can be mistaken for a
    // review, and the single error line carries both the status and the server's reply.
    llm_.server().on("/v1/chat/completions", kq_test::Reply::text("nope", 500));
    auto failed = kq_assist({"dx", "--ai"}, opts_);
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(failed.err, "Oh no! Orlix encountered an error — this is most embarrassing: LLM returned 500 — nope. "
                          "Check your API key and provider config!\n");
}
