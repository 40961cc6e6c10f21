/*
 * Checks the perf command from the budget JSON to the advice printed. The first two tests call the
 * parser, the summary and the base URL helper directly. The others run the command with one fake
 * server as the engine and another as the language model, so that what was fetched and what was
 * asked can be checked apart. The command fetches the budget list, then either prints it as JSON
 * or sends a summary to the model. Several tests count the model's requests to show that JSON
 * output and failures do not reach it.
 */
#include <gtest/gtest.h>

#include "fake_llm.hpp"
#include "perf.hpp"
#include "personality.hpp"

using namespace kq::assist;

namespace {

// The memory text is inserted as it stands, so a caller can pass something that is no valid
// number. The extra text lands inside the budget object, after the cpu field, and needs its own
// leading comma.
std::string plugin_json(const std::string& name, const std::string& memory = "64", const std::string& extra = "") {
    return "{\"trust_tier\":\"KQ Community\",\"budget\":{\"events_mode\":\"DeclaredOnly\",\"memory_mb\":" + memory +
           ",\"cpu_ms_per_frame\":2" + extra + "},\"name\":\"" + name + "\"}";
}

}  // namespace

TEST(BudgetReport, StrictReading) {
    // Plugin b holds the largest 64-bit value and an unknown field in its budget, and the outer
    // object has an unknown field too. All of this must be accepted: unknown fields are ignored.
    auto ok = parse_budget_report("{\"plugins\":[" + plugin_json("a") + "," +
                                  plugin_json("b", "18446744073709551615", ",\"unknown\":[1,2]") + "],\"extra\":true}");
    ASSERT_TRUE(ok.ok()) << ok.error().joined();
    ASSERT_EQ(ok->plugins.size(), 2u);
    EXPECT_EQ(ok->plugins[0].name, "a");
    EXPECT_EQ(ok->plugins[0].trust_tier, "KQ Community");
    EXPECT_EQ(ok->plugins[0].budget.memory_mb, 64u);
    EXPECT_EQ(ok->plugins[0].budget.cpu_ms_per_frame, 2u);
    EXPECT_EQ(ok->plugins[0].budget.events_mode, "DeclaredOnly");
    EXPECT_EQ(ok->plugins[1].budget.memory_mb, UINT64_MAX);

    // Each text breaks one rule: wrong shapes, missing fields, repeated known keys, and memory
    // values that are not plain unsigned integers. 1e2 equals 100 but is still refused for its
    // form, and 18446744073709551616 is one more than 64 bits can hold.
    const std::vector<std::string> bad = {
        "{}",
        "{\"plugins\":{}}",
        "[]",
        "{\"plugins\":[" + plugin_json("a", "1.5") + "]}",
        "{\"plugins\":[" + plugin_json("a", "-1") + "]}",
        "{\"plugins\":[" + plugin_json("a", "\"64\"") + "]}",
        "{\"plugins\":[" + plugin_json("a", "1e2") + "]}",
        "{\"plugins\":[" + plugin_json("a", "18446744073709551616") + "]}",
        "{\"plugins\":[{\"name\":\"a\",\"trust_tier\":\"x\",\"budget\":{\"memory_mb\":1,\"cpu_ms_per_frame\":1}}]}",
        "{\"plugins\":[{\"name\":\"a\",\"trust_tier\":\"x\"}]}",
        "{\"plugins\":[{\"name\":\"a\",\"name\":\"b\",\"trust_tier\":\"x\",\"budget\":{\"memory_mb\":1,"
        "\"cpu_ms_per_frame\":1,\"events_mode\":\"All\"}}]}",
        "{\"plugins\":[],\"plugins\":[]}",
        "{\"plugins\":[null]}",
        "not json",
    };
    for (const auto& text : bad) EXPECT_FALSE(parse_budget_report(text).ok()) << text;
}

TEST(BudgetReport, SummaryAndBase) {
    // The name a comes twice on purpose: the report keeps both entries in their order and does not
    // merge them.
    auto report = parse_budget_report("{\"plugins\":[" + plugin_json("a") + "," + plugin_json("b", "128") + "," +
                                      plugin_json("a", "7") + "]}");
    ASSERT_TRUE(report.ok());
    EXPECT_EQ(budget_summary(*report, std::nullopt),
              "## Plugin Capability Budgets\n\n"
              "- **a** (trust: KQ Community) — memory: 64 MB, cpu: 2 ms/frame, events: DeclaredOnly\n"
              "- **b** (trust: KQ Community) — memory: 128 MB, cpu: 2 ms/frame, events: DeclaredOnly\n"
              "- **a** (trust: KQ Community) — memory: 7 MB, cpu: 2 ms/frame, events: DeclaredOnly\n\n"
              "Total plugins: 3");
    // The filter keeps every entry with the name, and the total counts what is listed: 2 here, not
    // the 3 in the report.
    EXPECT_EQ(budget_summary(*report, std::string("a")),
              "## Plugin Capability Budgets\n\n"
              "- **a** (trust: KQ Community) — memory: 64 MB, cpu: 2 ms/frame, events: DeclaredOnly\n"
              "- **a** (trust: KQ Community) — memory: 7 MB, cpu: 2 ms/frame, events: DeclaredOnly\n\n"
              "Total plugins: 2");
    // Names are compared with their case, so "A" finds nothing. When a name was given, the message
    // mentions it even if the whole report is empty.
    EXPECT_EQ(budget_summary(*report, std::string("A")), "No plugin named 'A' found in the budget data.");
    EXPECT_EQ(budget_summary(BudgetReport{}, std::nullopt), "No plugins found in the budget data.");
    EXPECT_EQ(budget_summary(BudgetReport{}, std::string("x")), "No plugin named 'x' found in the budget data.");

    // All trailing slashes are removed, not just one. The default stands in only for a missing
    // value: "///" is a value and shrinks to an empty string.
    EXPECT_EQ(perf_base_url(std::nullopt), "http://127.0.0.1:4242");
    EXPECT_EQ(perf_base_url(std::string("http://h:1///")), "http://h:1");
    EXPECT_EQ(perf_base_url(std::string("///")), "");
}

namespace {

using namespace kq_assist_test;
namespace fs = std::filesystem;

// These two texts must equal the command's own prompts byte for byte, since the tests compare
// whole messages. A change of wording there has to be repeated here.
const char* kAdvisor =
    "You are an expert performance advisor for the Zandrel game engine. The user will provide plugin capability "
    "budgets and trust tiers. Identify any plugins that may be near their limits or poorly optimized, and suggest "
    "specific improvements. Be concise, actionable, and reference specific plugins by name.";
// The text ends in a blank line because the budget summary follows it directly in the same
// message.
const char* kRequest =
    "Given these plugin capability budgets and trust tiers, identify any plugins that may be near their limits or "
    "poorly optimized, and suggest specific improvements.\n\n";

// Gives each test a home directory of its own whose settings send model requests to the fake
// service. The engine's address is not in the settings, so tests pass it with --url.
class PerfCommand : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = temp_dir("assist_perf");
        opts_ = RunOptions{home_, home_, {}, {}};
        // The fake model is a member and is already built when SetUp runs, so its address is known
        // here.
        write_settings(home_, llm_.base_url());
    }
    void TearDown() override { fs::remove_all(home_); }
    // Can be called again within a test: the tests rely on the newest reply replacing the earlier
    // one for this path.
    void budget(const std::string& body, int status = 200) {
        shell_.on("/api/registry/budget", kq_test::Reply::json(body, status));
    }
    // The four escaped bytes are one emoji in UTF-8, placed between two spaces so that its removal
    // can be seen in the output.
    FakeLlm llm_{"Trim the \xF0\x9F\x90\x8C slow plugin."};
    kq_test::FakeHttpServer shell_;
    fs::path home_;
    RunOptions opts_;
};

}  // namespace

TEST_F(PerfCommand, AdviceFromTheBudgetList) {
    budget("{\"plugins\":[" + plugin_json("a") + "," + plugin_json("b", "128") + "," + plugin_json("a", "7") + "]}");
    // The command is reached here by its alias, profile. The extra slashes on the URL must go
    // before the path is added, or the request target checked below would not match.
    auto r = kq_assist({"profile", "--plugin", "a", "--url", shell_.url("///"), "--no-emoji"}, opts_);
    ASSERT_EQ(r.status, 0) << r.err;
    // Only the emoji is taken out. The spaces on both sides stay, which leaves two in a row.
    EXPECT_EQ(r.out, "Trim the  slow plugin.\n");
    EXPECT_EQ(r.err, "");
    // The engine is asked once for the whole list. Picking the plugin happens afterwards in the
    // command, since the target carries no name.
    ASSERT_EQ(shell_.requests().size(), 1u);
    EXPECT_EQ(shell_.requests()[0].method, "GET");
    EXPECT_EQ(shell_.requests()[0].target, "/api/registry/budget");
    EXPECT_EQ(llm_.last_system(), kAdvisor);
    // The model sees only the entries named a, with a total of 2; plugin b does not appear.
    EXPECT_EQ(llm_.last_user(), std::string(kRequest) +
                                    "## Plugin Capability Budgets\n\n"
                                    "- **a** (trust: KQ Community) — memory: 64 MB, cpu: 2 ms/frame, events: DeclaredOnly\n"
                                    "- **a** (trust: KQ Community) — memory: 7 MB, cpu: 2 ms/frame, events: DeclaredOnly\n\n"
                                    "Total plugins: 2");

    // Writing the settings again replaces the file, and the next run picks the change up. The
    // personality's prompt goes in front of the advisor text, with a blank line between them.
    write_settings(home_, llm_.base_url(), "[personality]\nname = \"marvin\"\n");
    // An unknown plugin name is no failure: the status is 0 and the model is still asked, with the
    // "not found" sentence in place of the list.
    ASSERT_EQ(kq_assist({"perf", "--plugin", "zz", "--url", shell_.url()}, opts_).status, 0);
    EXPECT_EQ(llm_.last_system(),
              kq::assist::PersonalityRegistry::load_from(std::nullopt).get("marvin").system_prompt + "\n\n" + kAdvisor);
    EXPECT_EQ(llm_.last_user(), std::string(kRequest) + "No plugin named 'zz' found in the budget data.");
}

TEST_F(PerfCommand, JsonForms) {
    // This is valid JSON but no valid budget report: plugin b has a fraction, a negative number
    // and no events_mode. The keys are out of order so that sorting can be seen.
    budget("{\"zeta\":1,\"plugins\":[{\"trust_tier\":\"Official\",\"name\":\"a\",\"budget\":{\"memory_mb\":256,"
           "\"events_mode\":\"All\",\"cpu_ms_per_frame\":10}},{\"name\":\"b\",\"trust_tier\":\"x\",\"budget\":"
           "{\"memory_mb\":1.5,\"cpu_ms_per_frame\":-1}}],\"alpha\":[]}");
    // Any JSON, keys sorted, numbers as they came; the model is not asked.
    auto raw = kq_assist({"perf", "--json", "--url", shell_.url()}, opts_);
    ASSERT_EQ(raw.status, 0) << raw.err;
    EXPECT_EQ(raw.out,
              "{\n  \"alpha\": [],\n  \"plugins\": [\n    {\n      \"budget\": {\n        \"cpu_ms_per_frame\": 10,\n"
              "        \"events_mode\": \"All\",\n        \"memory_mb\": 256\n      },\n      \"name\": \"a\",\n"
              "      \"trust_tier\": \"Official\"\n    },\n    {\n      \"budget\": {\n        \"cpu_ms_per_frame\": -1,\n"
              "        \"memory_mb\": 1.5\n      },\n      \"name\": \"b\",\n      \"trust_tier\": \"x\"\n    }\n  ],\n"
              "  \"zeta\": 1\n}\n");
    // The fake model counts its requests, so zero shows that the JSON form never went to it.
    EXPECT_EQ(llm_.request_count(), 0u);

    // With --plugin the reply must read as a budget report.
    auto strict = kq_assist({"perf", "--json", "--plugin", "a", "--url", shell_.url()}, opts_);
    // Plugin a is well formed, yet the run fails: the whole reply is read before filtering, so the
    // bad entry b is enough to spoil it.
    EXPECT_EQ(strict.status, 1);
    EXPECT_EQ(strict.err, "Oh no! Orlix encountered an error — this is most embarrassing: Failed to parse budget "
                          "response from the engine\n");
    // Advice needs the strict reading even without --plugin, because the summary is built from the
    // parsed report. Only plain --json takes any shape.
    auto advice = kq_assist({"perf", "--url", shell_.url()}, opts_);
    EXPECT_EQ(advice.err, strict.err);

    budget("{\"plugins\":[" + plugin_json("a") + "," + plugin_json("b") + "]}");
    auto filtered = kq_assist({"perf", "--plugin", "b", "--json", "--url", shell_.url()}, opts_);
    ASSERT_EQ(filtered.status, 0);
    // The filtered report comes out in the same layout as the raw form, with sorted keys and
    // two-space indents.
    EXPECT_EQ(filtered.out,
              "{\n  \"plugins\": [\n    {\n      \"budget\": {\n        \"cpu_ms_per_frame\": 2,\n"
              "        \"events_mode\": \"DeclaredOnly\",\n        \"memory_mb\": 64\n      },\n"
              "      \"name\": \"b\",\n      \"trust_tier\": \"KQ Community\"\n    }\n  ]\n}\n");
    // The name is compared with its case here too. No match gives an empty list and not a message,
    // so the output is still JSON.
    auto none = kq_assist({"perf", "--plugin", "B", "--json", "--url", shell_.url()}, opts_);
    EXPECT_EQ(none.out, "{\n  \"plugins\": []\n}\n");

    // Text that is no JSON at all gets a different message from JSON of the wrong shape.
    budget("not json");
    auto broken = kq_assist({"perf", "--json", "--url", shell_.url()}, opts_);
    EXPECT_EQ(broken.err, "Oh no! Orlix encountered an error — this is most embarrassing: Failed to parse budget JSON\n");
    EXPECT_EQ(llm_.request_count(), 0u);
}

TEST_F(PerfCommand, FetchFailures) {
    // The body is valid JSON, so the failure can only come from the status. The message shows the
    // base URL without the slash that was typed.
    budget("{}", 404);
    auto missing = kq_assist({"perf", "--url", shell_.url() + "/"}, opts_);
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "Oh no! Orlix encountered an error — this is most embarrassing: Engine returned HTTP 404 from " +
                               shell_.url() + " — check that the engine is running and the URL is correct.\n");

    // The byte FF cannot occur in UTF-8. Only the start of the message is compared, which leaves
    // the detail after the colon open.
    shell_.on("/api/registry/budget", kq_test::Reply::text("{\"plugins\":[\xff]}"));
    auto bad = kq_assist({"perf", "--url", shell_.url()}, opts_);
    EXPECT_EQ(bad.err.rfind("Oh no! Orlix encountered an error — this is most embarrassing: Invalid UTF-8 in engine "
                            "response: ",
                            0),
              0u)
        << bad.err;

    std::string closed;
    {
        // The server lives just long enough to be given a port. After the block nothing of the
        // test listens there, so the connection should be refused.
        kq_test::FakeHttpServer stopped;
        closed = stopped.url();
    }
    auto gone = kq_assist({"perf", "--url", closed}, opts_);
    EXPECT_EQ(gone.status, 1);
    // The start and the closing bracket are fixed, while the error text between them depends on
    // the system and is left open.
    const std::string head = "Oh no! Orlix encountered an error — this is most embarrassing: Could not reach the engine at " +
                             closed + " — is it running?\nStart the engine first, then try again.\n(Error: ";
    EXPECT_EQ(gone.err.rfind(head, 0), 0u) << gone.err;
    EXPECT_EQ(gone.err.substr(gone.err.size() - 2), ")\n");

    // --url as the last word drops the value given before it: the default base is asked.
    if (!engine_port_in_use()) {
        auto fallback = kq_assist({"perf", "--url", shell_.url(), "--url"}, opts_);
        EXPECT_NE(fallback.err.find("Could not reach the engine at http://127.0.0.1:4242 — is it running?"),
                  std::string::npos)
            << fallback.err;
    }
    // None of the failed fetches above may lead to a question to the model.
    EXPECT_EQ(llm_.request_count(), 0u);
}

TEST_F(PerfCommand, AgainstTheRealEditorShell) {
    // The plugins directory is empty, so the real shell has no budgets to report, and the answers
    // below are known in advance.
    fs::create_directories(home_ / "plugins");
    // No port is given, so the shell picks a free one and does not clash with one already running.
    // It is stopped when this object goes out of scope.
    RunningShell shell(home_ / "plugins", home_);
    // Port 0 means that the start line was not read. The test stops here because the URL would be
    // useless.
    ASSERT_NE(shell.port(), 0) << "the editor shell did not start";
    auto r = kq_assist({"perf", "--url", shell.url()}, opts_);
    ASSERT_EQ(r.status, 0) << r.err;
    // An empty list from the real shell must pass the strict reading, and the model is still
    // asked.
    EXPECT_EQ(llm_.last_user(), std::string(kRequest) + "No plugins found in the budget data.");
    auto json = kq_assist({"perf", "--json", "--url", shell.url()}, opts_);
    EXPECT_EQ(json.out, "{\n  \"plugins\": []\n}\n");
}
