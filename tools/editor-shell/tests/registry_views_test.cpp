// The registry and flag views over a populated registry and flag list, as a
// host that runs plugins would hand them to the dispatcher.
#include <gtest/gtest.h>

#include "dispatcher.hpp"
#include "kernel/manifest/manifest.hpp"
#include "routes/registry.hpp"
#include "test_support.hpp"

namespace kq::editor {
namespace {

using testing::Shell;

// Throws on a manifest that does not parse, so a mistake in a fixture fails the test with the
// parser's message instead of leaving a registry with an entry too few.
kq::PluginManifest manifest(const std::string& toml) {
    auto parsed = kq::parse_manifest(toml);
    if (!parsed) throw std::runtime_error(parsed.error().message());
    return std::move(*parsed);
}

// Puts the body into the exception text, so that an answer which is not JSON can be seen in the
// test output.
Json body_of(const Response& r) {
    auto parsed = parse_json_text(r.body);
    if (!parsed) throw std::runtime_error("not JSON: " + r.body);
    return *parsed;
}

// Fills the registry with six plugins before each test. The tests index the views by position, 0
// for official-one up to 5 for its second entry, so adding or moving an entry means changing
// indices and counts in both tests.
class EditorShellRegistryViews : public ::testing::Test {
protected:
    Shell shell;
    void SetUp() override {
        auto add = [&](const std::string& toml) { shell.registry.register_plugin(manifest(toml), 0); };
        // The one entry with dependencies, produced events and a description. It names no licence,
        // so although its tier is official it counts as proprietary.
        add("[plugin]\nname = \"official-one\"\nversion = \"1.0.0\"\ndescription = \"First\"\n"
            "trust_tier = \"official\"\ncontexts = [\"editor\", \"game\"]\nlatency = \"async\"\n"
            "[dependencies]\nbase = \"^1\"\ncore = \"2.0\"\n"
            "[events]\nproduces = [{ name = \"ui:click\", version = 2 }]\nconsumes = [{ name = \"input:key\" }]\n");
        // This plugin and the next give no trust_tier. The one with an MIT licence ends up in tier
        // 3, the one without a licence in tier 5, so the licence takes part in choosing the
        // default tier.
        add("[plugin]\nname = \"mit-free\"\nlicense = \"MIT\"\n");
        add("[plugin]\nname = \"closed\"\n");
        // Consumes the event that official-one produces, so the event lookup has a name to show on
        // each side.
        add("[plugin]\nname = \"verified\"\ntrust_tier = \"kestrowan-verified\"\nlicense = \"BUSL-1.1\"\n"
            "[events]\nconsumes = [{ name = \"ui:click\" }]\n");
        add("[plugin]\nname = \"workshop\"\ntrust_tier = \"steam-workshop\"\n");
        // Its version differs from that of the first entry, so a lookup that picked the wrong one
        // would show 9.9.9 in place of 1.0.0.
        add("[plugin]\nname = \"official-one\"\nversion = \"9.9.9\"\n");  // a second entry of one name
    }
};

TEST_F(EditorShellRegistryViews, PluginSummariesTrustAndLicence) {
    auto list = shell.get("/api/registry/plugins");
    ASSERT_EQ(list.status, 200);
    Json plugins = body_of(list);
    // Both entries named official-one are counted; the registry list does not merge equal names.
    EXPECT_EQ(plugins["count"], 6);
    ASSERT_EQ(plugins["plugins"].size(), 6u);

    // The first entry written out in full: every key, sorted, badges as raw UTF-8.
    EXPECT_NE(list.body.find(
                  R"({"contexts":["editor","game"],"description":"First","latency":"async",)"
                  R"("license_badge":"🔒","license_boosted":false,"license_category":"proprietary",)"
                  R"("license_label":"Proprietary","name":"official-one","trust_badge":"🔷","trust_label":"Official",)"
                  R"("trust_tier":1,"version":"1.0.0","wasm_path":"official_one.wasm"})"),
              std::string::npos)
        << list.body;

    // The index is the position in registration order. Entry 0 is compared in full above, so the
    // table starts at 1.
    struct Case {
        size_t index;
        std::string name;
        int tier;
        std::string label, badge, license;
        bool boosted;
        bool has_description;
    };
    std::vector<Case> cases = {
        {1, "mit-free", 3, "KQ Community", "\U0001F7E2", "open-source", true, false},
        {2, "closed", 5, "Sideloaded", "\u26A0\uFE0F", "proprietary", false, false},
        {3, "verified", 2, "KQ Verified", "\u2705", "source-available", false, false},
        {4, "workshop", 4, "Steam Workshop", "\U0001F7E1", "proprietary", false, false},
    };
    for (const auto& c : cases) {
        const Json& p = plugins["plugins"][c.index];
        EXPECT_EQ(p["name"], c.name);
        EXPECT_EQ(p["trust_tier"], c.tier) << c.name;
        EXPECT_EQ(p["trust_label"], c.label) << c.name;
        EXPECT_EQ(p["trust_badge"], c.badge) << c.name;
        EXPECT_EQ(p["license_category"], c.license) << c.name;
        EXPECT_EQ(p["license_boosted"], c.boosted) << c.name;
        // A plugin without a description has no such key at all, rather than a null or an empty
        // string.
        EXPECT_EQ(p.contains("description"), c.has_description) << c.name;
    }
    // The sideloaded badge is the warning sign and the emoji selector, 6 bytes, unescaped.
    EXPECT_NE(list.body.find("\"trust_badge\":\"\xE2\x9A\xA0\xEF\xB8\x8F\""), std::string::npos);
    EXPECT_EQ(list.body.find("\\u"), std::string::npos);

    auto stats = shell.get("/api/registry/license-stats");
    // The four proprietary ones are both official-one entries, closed and workshop, as a missing
    // licence counts as proprietary. With mit-free as open source and verified as source-available
    // that makes 6.
    EXPECT_EQ(stats.body, R"({"open_source":1,"proprietary":4,"source_available":1,"total":6})");
}

TEST_F(EditorShellRegistryViews, LookupsBudgetsAndEvents) {
    struct Case {
        std::string target;
        int status;
        std::string body;
    };
    // Bodies are compared as whole strings, so a new or reordered key shows up here. Lookups match
    // bytes: "Official-One" differs in case, and "closed%20" keeps its percent sign, so both give
    // 404. The wasm path has an underscore where the name has a hyphen, official-one becoming
    // official_one.wasm. An event is answered with the version its producer declared, here 2.
    std::vector<Case> cases = {
        {"/api/registry/plugins/official-one/trust", 200,
         R"({"allows_undeclared_events":true,"badge":"🔷","budget":{"cpu_ms_per_frame":10,"events_mode":"All","memory_mb":256},"name":"official-one","trust_label":"Official","trust_tier":1})"},
        {"/api/registry/plugins/workshop/trust", 200,
         R"({"allows_undeclared_events":false,"badge":"🟡","budget":{"cpu_ms_per_frame":2,"events_mode":"DeclaredOnly","memory_mb":64},"name":"workshop","trust_label":"Steam Workshop","trust_tier":4})"},
        {"/api/registry/plugins/mit-free/trust", 200,
         R"({"allows_undeclared_events":false,"badge":"🟢","budget":{"cpu_ms_per_frame":2,"events_mode":"DeclaredOnly","memory_mb":64},"name":"mit-free","trust_label":"KQ Community","trust_tier":3})"},
        // The first of two entries with one name answers; details carry no trust fields.
        {"/api/registry/plugins/official-one", 200,
         R"({"contexts":["editor","game"],"dependencies":{"base":"^1","core":"2.0"},"description":"First","events_consumes":["input:key"],"events_produces":["ui:click"],"latency":"async","license_badge":"🔒","license_boosted":false,"license_category":"proprietary","license_label":"Proprietary","name":"official-one","version":"1.0.0","wasm_path":"official_one.wasm"})"},
        {"/api/registry/plugins/Official-One", 404, R"({"error":"plugin not found"})"},
        {"/api/registry/plugins/closed%20", 404, R"({"error":"plugin not found"})"},
        {"/api/registry/plugins/nobody/trust", 404, R"({"error":"plugin not found"})"},
        {"/api/registry/events/ui:click", 200,
         R"({"consumers":["verified"],"name":"ui:click","producers":["official-one"],"version":2})"},
        {"/api/registry/events/UI:click", 404, R"({"error":"event not found"})"},
    };
    // The target is printed with a failed status or body, since the cases share these lines and
    // the line number would not tell them apart.
    for (const auto& c : cases) {
        auto r = shell.get(c.target);
        EXPECT_EQ(r.status, c.status) << c.target;
        EXPECT_EQ(r.content_type, "application/json");
        EXPECT_EQ(r.body, c.body) << c.target;
    }

    // The budget table: the tier as its label, no count.
    Json budget = body_of(shell.get("/api/registry/budget"));
    // One top-level key, "plugins". The rows keep the registration order, so 3 is verified and 2
    // is closed.
    ASSERT_EQ(budget.size(), 1u);
    ASSERT_EQ(budget["plugins"].size(), 6u);
    // The budget view gives the tier as text, while the plugin summaries and the trust lookup give
    // a number under the same key.
    EXPECT_EQ(budget["plugins"][3]["trust_tier"], "KQ Verified");
    EXPECT_EQ(budget["plugins"][2].dump(),
              R"({"budget":{"cpu_ms_per_frame":1,"events_mode":"DeclaredOnly","memory_mb":32},"name":"closed","trust_tier":"Sideloaded"})");

    Json events = body_of(shell.get("/api/registry/events"));
    // The two are ui:click and input:key. ui:click is produced by one plugin and consumed by
    // another but counts once, and input:key is listed although no plugin here produces it.
    EXPECT_EQ(events["count"], 2);
    EXPECT_EQ(events["events"].size(), 2u);
}

TEST(EditorShellFlagViews, ListsFiltersAndLookups) {
    using kq::flagging::FlagSnapshot;
    using kq::flagging::FlagSummarySnapshot;
    // The list holds awkward cases on purpose: beta occurs twice with different counts, epsilon
    // has its status in lower case, and delta has a count of 2 with no flags stored.
    std::vector<FlagSummarySnapshot> flags = {
        {"alpha", 1, "Active", {FlagSnapshot{"Crash", std::nullopt, 1700000000}}},
        {"beta", 3, "AutoHidden", {FlagSnapshot{"MaliciousBehavior", std::string("steals saves"), 1700000100}}},
        {"gamma", 0, "Delisted", {}},
        {"delta", 2, "Cleared", {}},
        {"epsilon", 3, "autohidden", {}},
        {"beta", 9, "Active", {}},
    };
    Shell shell;
    // The flag views read this list from the shell's live data, so the test needs neither a plugin
    // directory nor registry entries.
    shell.live.flag_summaries = flags;

    // Used for the single lookup and inside the auto-hidden list, which pins that both write a
    // summary in the same form. flag_count is the stored 3, not the length of the flags array,
    // which is 1.
    const std::string beta =
        R"({"flag_count":3,"flags":[{"details":"steals saves","flagged_at_unix":1700000100,"reason":"MaliciousBehavior"}],"plugin_name":"beta","status":"AutoHidden"})";
    struct Case {
        std::string target;
        int status;
        std::string body;
    };
    // The auto-hidden view matches the status exactly, so epsilon's "autohidden" is left out and
    // the count is 1. The delisted view gives bare names, not summaries. A flag without details
    // shows null, so the key stays present.
    std::vector<Case> cases = {
        {"/api/flags/auto-hidden", 200, R"({"auto_hidden_plugins":[)" + beta + R"(],"count":1})"},
        {"/api/flags/delisted", 200, R"({"count":1,"delisted_plugins":["gamma"]})"},
        {"/api/flags/beta", 200, beta},  // the first of the two
        {"/api/flags/alpha", 200,
         R"({"flag_count":1,"flags":[{"details":null,"flagged_at_unix":1700000000,"reason":"Crash"}],"plugin_name":"alpha","status":"Active"})"},
        {"/api/flags/delta", 200, R"({"flag_count":2,"flags":[],"plugin_name":"delta","status":"Cleared"})"},
        {"/api/flags/Beta", 404, R"({"error":"no flags found for plugin"})"},
    };
    for (const auto& c : cases) {
        auto r = shell.get(c.target);
        EXPECT_EQ(r.status, c.status) << c.target;
        EXPECT_EQ(r.body, c.body) << c.target;
    }
    Json all = body_of(shell.get("/api/flags"));
    EXPECT_EQ(all["count"], 6);
    std::vector<std::string> names;
    for (const auto& s : all["flagged_plugins"]) names.push_back(s["plugin_name"]);
    // The full view keeps the order of the input and both beta rows, which is why the count above
    // is 6.
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta", "gamma", "delta", "epsilon", "beta"}));
}

}  // namespace
}  // namespace kq::editor
