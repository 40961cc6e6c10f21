/*
 * Checks how plugin.toml text becomes a PluginManifest, which mistakes are fatal, and which are
 * dropped or replaced with a warning on standard error. Most rules sit in one table of cases, each
 * pairing a manifest text with an expected error chain or a check on the loaded value, plus the
 * exact warnings. One loop parses each text in memory and compares all of these. Further tests go
 * through load_manifest and real files for the complete fixture and for read failures. The rest
 * cover extreme input and the mapping of licence identifiers.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "kernel/manifest/manifest.hpp"
#include "support/fs.hpp"

namespace fs = std::filesystem;
using namespace kq;

namespace {

// Used by the load_manifest tests; the case table passes its text directly to the parser and needs
// no files.
const fs::path kFixtures = fs::path(KQ_SOURCE_DIR) / "tests/kernel/fixtures/manifest";

using Check = std::function<void(const PluginManifest&)>;

// One row of the table. Rows are filled by position, so a row with a check must still write {} for
// the error before it. Trailing members may be left out and take the defaults given here.
struct Case {
    const char* name;
    // The complete manifest text, not a fragment added to some base.
    std::string toml;
    // On failure: the outer message exactly, then (when given) a text the
    // cause must contain. Empty when the manifest must load.
    std::vector<std::string> error = {};
    // Runs after a successful parse and is skipped when unset. A row that expects an error never
    // reaches it.
    Check check = {};
    // Left empty, this still asserts something: the parse must write nothing to standard error,
    // whether it succeeds or fails.
    std::string warnings = {};  // exact standard-error output
};

std::string plugin(const std::string& extra) { return "[plugin]\nname = \"demo-plugin\"\n" + extra; }

const std::string kTierWarning = "[deror-eravozi] warning: unrecognized trust_tier '";
const std::string kNavWarning = "[ford-prefect] warning: unrecognized nav_position '";

// The message ends in a newline, so two warnings can be joined with + to check their order as well
// as their text.
std::string tier_warning(const std::string& t) { return kTierWarning + t + "', defaulting to Sideloaded\n"; }
std::string nav_warning(const std::string& t) { return kNavWarning + t + "', defaulting to End\n"; }

// The three values are checked together because the licence can change the tier. A plugin that is
// sideloaded, by default, by its own text or through an unknown tier, rises to KestrowanCommunity
// when its licence is open source, and license_boosted is set. A plugin that declares
// kestrowan-community itself ends with the same tier but without the flag. The other tiers are not
// moved by an MIT licence or by any licence in the table.
Check tier(TrustTier t, PluginLicense l, bool boosted) {
    // Captures by value: the check is stored in the table and runs after the parameters are gone.
    // The helpers below rely on the same.
    return [=](const PluginManifest& m) {
        EXPECT_EQ(m.trust_tier, t);
        EXPECT_EQ(m.license, l);
        EXPECT_EQ(m.license_boosted, boosted);
    };
}

// Vectors are compared in order, so repeated contexts must survive as written. When both keys are
// present, `contexts` decides and `context` is not used as a fallback, even if the list is empty.
Check contexts(std::vector<PluginContext> expected) {
    return [=](const PluginManifest& m) { EXPECT_EQ(m.contexts, expected); };
}

// A path made up of whitespace, including the wide space U+3000, is treated as absent and the
// default comes from the plugin name. Any other path is kept as written, outer spaces included. In
// the default, hyphens become underscores and dots stay: a-b.c gives a_b.c.wasm.
Check wasm(std::string expected) {
    return [=](const PluginManifest& m) { EXPECT_EQ(m.wasm_path, expected); };
}

using Events = std::unordered_map<std::string, EventDecl>;
// Both maps are compared in full, so a case about one side also checks that nothing appears on the
// other. The cases rely on these rules: one malformed entry empties both sides without failing the
// manifest; `subscribes` replaces `consumes` even when it is an empty list; a missing version
// means 1 in the list form but is malformed in the table form. Versions must fit 32 unsigned bits,
// so 4294967295 loads and 4294967296 drops the events.
Check events(Events produces, Events consumes) {
    return [=](const PluginManifest& m) {
        EXPECT_EQ(m.produces, produces);
        EXPECT_EQ(m.consumes, consumes);
    };
}

// A hook of the wrong type discards the whole editor section, yet the manifest loads. Being
// discarded also suppresses the nav_position warning. An editor value that is a plain string or a
// float is different: that fails the parse.
Check no_editor() {
    return [](const PluginManifest& m) { EXPECT_FALSE(m.editor.has_value()); };
}

// The text after the first colon is kept whole as the id, so "after:scene:tree" refers to
// "scene:tree". A position that is not recognised falls back to the end with a warning.
Check nav(NavPosition expected) {
    return [=](const PluginManifest& m) {
        // Returns from the lambda before the dereference below, which would be undefined on an
        // empty optional.
        ASSERT_TRUE(m.editor.has_value());
        EXPECT_EQ(m.editor->nav_position, expected);
    };
}

// The outer message of failures found while reading the TOML or its types. Values that are well
// typed but not allowed, such as an unknown context, carry their own message and no cause.
const std::string kParse = "failed to parse plugin.toml";

// Rows are independent, since each text is parsed on its own, so a new one may go anywhere. When
// an error lists two strings, the first must match exactly and the second need only occur in the
// cause.
std::vector<Case> cases() {
    return {
        // ---- defaults, contexts, latency --------------------------------
        {"only a name gives every default", "[plugin]\nname = \"my-cool-plugin\"\n", {},
         [](const PluginManifest& m) {
             EXPECT_EQ(m.name, "my-cool-plugin");
             EXPECT_EQ(m.version, "0.0.1");
             EXPECT_EQ(m.author, "Anonymous");
             EXPECT_FALSE(m.description.has_value());
             EXPECT_EQ(m.contexts, std::vector<PluginContext>{PluginContext::Game});
             EXPECT_EQ(m.latency, PluginLatency::Realtime);
             // Derived from the name: the hyphens of my-cool-plugin become underscores and ".wasm"
             // is added.
             EXPECT_EQ(m.wasm_path, "my_cool_plugin.wasm");
             EXPECT_TRUE(m.dependencies.empty());
             EXPECT_TRUE(m.produces.empty());
             EXPECT_TRUE(m.consumes.empty());
             EXPECT_FALSE(m.editor.has_value());
             // With no licence given the plugin counts as Proprietary, so nothing raises it from
             // the default tier.
             EXPECT_EQ(m.trust_tier, TrustTier::Sideloaded);
             EXPECT_EQ(m.license, PluginLicense::Proprietary);
             EXPECT_FALSE(m.license_boosted);
         }},
        {"empty name is accepted", "[plugin]\nname = \"\"\n", {},
         [](const PluginManifest& m) {
             // The name has to be present but may be empty; the derived path is then the bare
             // extension.
             EXPECT_EQ(m.name, "");
             EXPECT_EQ(m.wasm_path, ".wasm");
         }},
        {"empty text", "", {kParse, "missing field `plugin`"}},
        {"no plugin table", "[wasm]\npath = \"a.wasm\"\n", {kParse, "missing field `plugin` in struct RawManifest"}},
        {"plugin without name", "[plugin]\nversion = \"1\"\n", {kParse, "missing field `name` in struct RawPlugin"}},
        {"plugin is a string", "plugin = \"x\"\n", {kParse, "expected a table, found a string"}},
        {"syntax error", "[plugin\nname = \"x\"\n", {kParse, "at line 1"}},
        {"duplicate key", plugin("name = \"again\"\n"), {kParse, "line 3"}},
        {"version as an integer", plugin("version = 1\n"), {kParse, "invalid type for `version` in struct RawPlugin"}},
        {"contexts element not a string", plugin("contexts = [\"game\", 2]\n"), {kParse, "`contexts[1]`"}},
        {"empty version stays empty", plugin("version = \"\"\nauthor = \"\"\ndescription = \"\"\n"), {},
         [](const PluginManifest& m) {
             // Defaults replace missing keys, not empty ones. The description likewise becomes an
             // optional that holds a value, unlike the unset one in the first case.
             EXPECT_EQ(m.version, "");
             EXPECT_EQ(m.author, "");
             EXPECT_EQ(m.description, std::optional<std::string>(""));
         }},
        {"context alone", plugin("context = \"editor\"\n"), {}, contexts({PluginContext::Editor})},
        {"contexts wins over context", plugin("context = \"editor\"\ncontexts = [\"game\"]\n"), {},
         contexts({PluginContext::Game})},
        {"contexts keep order and repeats", plugin("contexts = [\"game\", \"editor\", \"game\"]\n"), {},
         contexts({PluginContext::Game, PluginContext::Editor, PluginContext::Game})},
        {"empty contexts fail even with context", plugin("context = \"editor\"\ncontexts = []\n"),
         {"contexts must contain at least one entry"}},
        {"context is case-sensitive", plugin("contexts = [\"Game\"]\n"),
         {"invalid context 'Game' (expected 'editor' or 'game')"}},
        {"unknown context", plugin("context = \"both\"\n"), {"invalid context 'both' (expected 'editor' or 'game')"}},
        {"latency background", plugin("latency = \"background\"\n"), {},
         [](const PluginManifest& m) { EXPECT_EQ(m.latency, PluginLatency::Background); }},
        {"latency init", plugin("latency = \"init\"\n"), {},
         [](const PluginManifest& m) { EXPECT_EQ(m.latency, PluginLatency::Init); }},
        {"unknown latency", plugin("latency = \"normal\"\n"),
         {"invalid latency 'normal' (expected 'realtime', 'async', 'init', or 'background')"}},
        {"latency is case-sensitive", plugin("latency = \"Realtime\"\n"),
         {"invalid latency 'Realtime' (expected 'realtime', 'async', 'init', or 'background')"}},
        // A failing check hides later ones and writes no warning.
        {"context error before latency and tier", plugin("context = \"x\"\nlatency = \"y\"\ntrust_tier = \"z\"\n"),
         {"invalid context 'x' (expected 'editor' or 'game')"}},
        {"latency error writes no tier warning", plugin("latency = \"y\"\ntrust_tier = \"z\"\n[editor]\nnav_position = \"q\"\n"),
         {"invalid latency 'y' (expected 'realtime', 'async', 'init', or 'background')"}},

        // ---- wasm path and dependencies ---------------------------------
        {"wasm path given", plugin("[wasm]\npath = \"bin/game.wasm\"\n"), {}, wasm("bin/game.wasm")},
        {"wasm path kept untrimmed", plugin("[wasm]\npath = \"  x.wasm \"\n"), {}, wasm("  x.wasm ")},
        {"blank wasm path gives the default", plugin("[wasm]\npath = \" \\t\\u3000 \"\n"), {}, wasm("demo_plugin.wasm")},
        {"empty wasm path gives the default", plugin("[wasm]\npath = \"\"\n"), {}, wasm("demo_plugin.wasm")},
        {"wasm without path", plugin("[wasm]\nother = 1\n"), {}, wasm("demo_plugin.wasm")},
        {"default path keeps dots", "[plugin]\nname = \"a-b.c\"\n", {}, wasm("a_b.c.wasm")},
        {"wasm path not a string", plugin("[wasm]\npath = 3\n"), {kParse, "in struct RawWasm"}},
        {"wasm not a table", "wasm = [1]\n" + plugin(""), {kParse, "invalid type for `wasm`"}},
        {"dependencies", plugin("[dependencies]\nphysics = \"^1.0\"\nui = \">=0.2\"\n"), {},
         [](const PluginManifest& m) {
             // Version requirements are stored as text, operators included.
             EXPECT_EQ(m.dependencies, (std::unordered_map<std::string, std::string>{{"physics", "^1.0"}, {"ui", ">=0.2"}}));
         }},
        {"dependency as an inline table", plugin("[dependencies]\nphysics = { version = \"1\" }\n"),
         {kParse, "dependency `physics`"}},
        {"unknown keys are ignored", plugin("colour = 3\n[marketplace]\nprice = 2\n[other]\nx = [1]\n"), {},
         [](const PluginManifest& m) { EXPECT_EQ(m.name, "demo-plugin"); }},

        // ---- trust tiers and licences -------------------------------------
        {"no tier, MIT is raised", plugin("license = \"MIT\"\n"), {},
         tier(TrustTier::KestrowanCommunity, PluginLicense::OpenSource, true)},
        {"sideloaded GPL is raised", plugin("trust_tier = \"sideloaded\"\nlicense = \"GPL-3.0-or-later\"\n"), {},
         tier(TrustTier::KestrowanCommunity, PluginLicense::OpenSource, true)},
        {"unknown tier warns and is raised", plugin("trust_tier = \"kestrowan_community\"\nlicense = \"MIT\"\n"), {},
         tier(TrustTier::KestrowanCommunity, PluginLicense::OpenSource, true), tier_warning("kestrowan_community")},
        {"tier is case-sensitive", plugin("trust_tier = \"Official\"\n"), {},
         tier(TrustTier::Sideloaded, PluginLicense::Proprietary, false), tier_warning("Official")},
        {"empty tier warns", plugin("trust_tier = \"\"\n"), {},
         tier(TrustTier::Sideloaded, PluginLicense::Proprietary, false), tier_warning("")},
        {"steam workshop stays", plugin("trust_tier = \"steam-workshop\"\nlicense = \"MIT\"\n"), {},
         tier(TrustTier::SteamWorkshop, PluginLicense::OpenSource, false)},
        {"community is not boosted", plugin("trust_tier = \"kestrowan-community\"\nlicense = \"MIT\"\n"), {},
         tier(TrustTier::KestrowanCommunity, PluginLicense::OpenSource, false)},
        {"official without licence", plugin("trust_tier = \"official\"\n"), {},
         tier(TrustTier::Official, PluginLicense::Proprietary, false)},
        {"verified", plugin("trust_tier = \"kestrowan-verified\"\nlicense = \"SSPL-1.0\"\n"), {},
         tier(TrustTier::KestrowanVerified, PluginLicense::SourceAvailable, false)},
        {"source-available is not raised", plugin("license = \"BUSL-1.1\"\n"), {},
         tier(TrustTier::Sideloaded, PluginLicense::SourceAvailable, false)},
        {"licence expression is proprietary", plugin("license = \"MIT OR Apache-2.0\"\n"), {},
         tier(TrustTier::Sideloaded, PluginLicense::Proprietary, false)},

        // ---- events -------------------------------------------------------
        {"empty events table", plugin("[events]\n"), {}, events({}, {})},
        {"events as an empty array", "events = []\n" + plugin(""), {}, events({}, {})},
        {"name only gives version 1", plugin("[[events.produces]]\nname = \"a:b\"\n"), {}, events({{"a:b", {1}}}, {})},
        {"later declaration wins",
         plugin("[events]\nproduces = [{ name = \"a:b\", version = 2 }, { name = \"a:b\", version = 5 }]\n"), {},
         events({{"a:b", {5}}}, {})},
        {"table form", plugin("[events.produces]\n\"a:b\" = { version = 3 }\n"), {}, events({{"a:b", {3}}}, {})},
        {"table form without version drops all",
         plugin("[events]\nconsumes = [{ name = \"c:d\" }]\n[events.produces]\n\"a:b\" = { other = 3 }\n"), {},
         events({}, {})},
        {"subscribes hides consumes",
         plugin("[events]\nsubscribes = []\nconsumes = [{ name = \"c:d\" }]\n"), {}, events({}, {})},
        {"consumes alone", plugin("[events]\nconsumes = [{ name = \"c:d\", version = 4 }]\n"), {},
         events({}, {{"c:d", {4}}})},
        {"subscribes alone", plugin("[events]\nsubscribes = [{ name = \"c:d\" }]\n"), {}, events({}, {{"c:d", {1}}})},
        {"bare strings drop every event",
         plugin("[events]\nproduces = [\"a:b\", \"c:d\"]\nconsumes = [{ name = \"e:f\" }]\n"), {}, events({}, {})},
        {"version 0 and the largest", plugin("[events]\nproduces = [{ name = \"a\", version = 0 }, { name = \"b\", version = 4294967295 }]\n"),
         {}, events({{"a", {0}}, {"b", {4294967295u}}}, {})},
        {"negative version", plugin("[events]\nproduces = [{ name = \"a\", version = -1 }]\n"), {}, events({}, {})},
        {"version too large", plugin("[events]\nproduces = [{ name = \"a\", version = 4294967296 }]\n"), {},
         events({}, {})},
        {"float version", plugin("[events]\nproduces = [{ name = \"a\", version = 2.0 }]\n"), {}, events({}, {})},
        {"description not a string", plugin("[events]\nproduces = [{ name = \"a\", description = 1 }]\n"), {},
         events({}, {})},
        {"produces is a string", plugin("[events]\nproduces = \"a\"\nconsumes = [{ name = \"b\" }]\n"), {},
         events({}, {})},
        {"unknown key and description ignored",
         plugin("[events]\nextra = 5\nproduces = [{ name = \"\", description = \"d\", other = true }]\n"), {},
         events({{"", {1}}}, {})},
        {"produced and consumed at once",
         plugin("[events]\nproduces = [{ name = \"x\", version = 2 }]\nconsumes = [{ name = \"x\", version = 3 }]\n"), {},
         events({{"x", {2}}}, {{"x", {3}}})},
        {"array of tables under events", plugin("[[events]]\nname = \"a\"\n"), {}, events({}, {})},
        {"events date-time", "events = 1979-05-27T07:32:00Z\n" + plugin(""), {}, events({}, {})},
        {"events string", "events = \"x\"\n" + plugin(""),
         {kParse, "data did not match any variant of untagged enum RawEventsField"}},
        {"events boolean", "events = true\n" + plugin(""),
         {kParse, "data did not match any variant of untagged enum RawEventsField"}},

        // ---- editor hooks ---------------------------------------------------
        {"empty editor table", plugin("[editor]\n"), {},
         [](const PluginManifest& m) {
             ASSERT_TRUE(m.editor.has_value());
             // An empty table still yields an editor, with every hook at its default, which is
             // distinct from having no editor section.
             EXPECT_EQ(*m.editor, EditorHooks{});
         }},
        {"nav after", plugin("[editor]\nnav_position = \"after:scene:tree\"\n"), {}, nav(NavPosition::after("scene:tree"))},
        {"nav before with empty id", plugin("[editor]\nnav_position = \"before:\"\n"), {}, nav(NavPosition::before(""))},
        {"nav end is silent", plugin("[editor]\nnav_position = \"end\"\n"), {}, nav(NavPosition::end())},
        {"nav End warns", plugin("[editor]\nnav_position = \"End\"\n"), {}, nav(NavPosition::end()), nav_warning("End")},
        {"nav after without colon warns", plugin("[editor]\nnav_position = \"after\"\n"), {}, nav(NavPosition::end()),
         nav_warning("after")},
        {"tier warning comes before nav warning", plugin("trust_tier = \"x\"\n[editor]\nnav_position = \"before\"\n"), {},
         nav(NavPosition::end()), tier_warning("x") + nav_warning("before")},
        {"settings as a table keep other hooks",
         plugin("[editor]\nnav_label = \"L\"\ntoolbar_actions = [{ name = \"go\", label = \"Go\" }]\n"
                "[editor.settings.speed]\nkey = \"speed\"\nlabel = \"S\"\nkind = \"int\"\ndefault = \"1\"\n"),
         {},
         [](const PluginManifest& m) {
             ASSERT_TRUE(m.editor.has_value());
             EXPECT_EQ(m.editor->nav_label, std::optional<std::string>("L"));
             // Settings given as a table are ignored on their own, and the label and action beside
             // them survive. A wrong type inside the list form would discard the whole section.
             EXPECT_TRUE(m.editor->settings.empty());
             ASSERT_EQ(m.editor->toolbar_actions.size(), 1u);
             EXPECT_EQ(m.editor->toolbar_actions[0], (EditorToolbarAction{"go", "Go", std::nullopt}));
         }},
        {"setting kinds and repeats",
         plugin("[editor]\nsettings = [\n"
                "  { key = \"a\", label = \"A\", kind = \"int\", default = \"x\" },\n"
                "  { key = \"a\", label = \"B\", kind = \"Int\", default = \"\", extra = 1 },\n"
                "  { key = \"c\", label = \"C\", kind = \"bool\", default = \"true\" },\n"
                "]\nstatus_widgets = [{ id = \"w\", label = \"W\" }, { id = \"w\", label = \"W2\" }]\n"),
         {},
         [](const PluginManifest& m) {
             ASSERT_TRUE(m.editor.has_value());
             // Settings form a list, so the repeated key "a" stays twice and in order. Kinds are
             // case-sensitive, and "Int" silently becomes String. The default is text that is not
             // checked against the kind: "x" is accepted for an int.
             EXPECT_EQ(m.editor->settings, (std::vector<EditorSetting>{{"a", "A", SettingKind::Int, "x"},
                                                                       {"a", "B", SettingKind::String, ""},
                                                                       {"c", "C", SettingKind::Bool, "true"}}));
             // Repeated widget ids are kept too, whereas a repeated event name keeps the later
             // declaration.
             EXPECT_EQ(m.editor->status_widgets,
                       (std::vector<EditorStatusWidget>{{"w", "W"}, {"w", "W2"}}));
         }},
        {"bare string action drops the editor", plugin("[editor]\nnav_label = \"L\"\ntoolbar_actions = [\"go\"]\n"), {},
         no_editor()},
        {"boolean default drops the editor",
         plugin("[editor]\nsettings = [{ key = \"a\", label = \"A\", kind = \"bool\", default = true }]\n"), {},
         no_editor()},
        {"action without label drops the editor", plugin("[editor]\ntoolbar_actions = [{ name = \"go\" }]\n"), {},
         no_editor()},
        {"nav_icon not a string drops the editor, silently",
         plugin("[editor]\nnav_icon = 1\nnav_position = \"nowhere\"\n"), {}, no_editor()},
        {"collection is a string", plugin("[editor]\nstatus_widgets = \"w\"\n"), {}, no_editor()},
        {"editor as an array", "editor = [1, 2]\n" + plugin(""), {}, no_editor()},
        {"editor string", "editor = \"x\"\n" + plugin(""),
         {kParse, "data did not match any variant of untagged enum RawEditorField"}},
        {"editor float", "editor = 1.5\n" + plugin(""),
         {kParse, "data did not match any variant of untagged enum RawEditorField"}},
    };
}

TEST(Manifest, FixtureTable) {
    for (const auto& c : cases()) {
        // Adds the row's name to each failure message, as the assertions below are shared by all
        // rows.
        SCOPED_TRACE(c.name);
        // Captures around the parse alone, so output from the checks cannot mix with the warnings
        // under test.
        testing::internal::CaptureStderr();
        auto result = parse_manifest(c.toml);
        // Fetched before any ASSERT can leave the test. The framework allows one standard-error
        // capture at a time, so an unfinished one would break the next CaptureStderr.
        std::string err = testing::internal::GetCapturedStderr();
        // Also compared for rows that fail, which is how the silence of a rejected manifest is
        // verified.
        EXPECT_EQ(err, c.warnings);
        if (c.error.empty()) {
            // A failure here ends the whole test and leaves the remaining rows unchecked, but it
            // keeps the check from reading a result that holds no manifest.
            ASSERT_TRUE(result.ok()) << result.error().joined();
            // A fatal assertion inside the check leaves only the lambda, so the loop carries on
            // with the next row.
            if (c.check) c.check(*result);
        } else {
            ASSERT_FALSE(result.ok());
            // The chain runs from the outermost message to its cause.
            const auto& chain = result.error().chain();
            EXPECT_EQ(chain.front(), c.error[0]);
            if (c.error.size() > 1) {
                // Exactly one cause is allowed, so an extra layer of context would fail here even
                // with the right texts.
                ASSERT_EQ(chain.size(), 2u) << result.error().joined();
                // A substring is enough, which leaves the rest of the parser's wording free to
                // change.
                EXPECT_NE(chain[1].find(c.error[1]), std::string::npos) << chain[1];
            } else {
                // A rejected value must report its message alone, without the general parse
                // message around it.
                EXPECT_EQ(chain.size(), 1u) << result.error().joined();
            }
        }
    }
}

TEST(Manifest, LoadsEveryTable) {
    testing::internal::CaptureStderr();
    // load_manifest takes the plugin's directory and adds plugin.toml itself.
    auto m = load_manifest(kFixtures / "full");
    // A manifest whose values are all recognised must load without a warning.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(m.ok()) << m.error().joined();
    EXPECT_EQ(m->name, "space-trader");
    EXPECT_EQ(m->version, "1.4.2");
    EXPECT_EQ(m->author, "Ada");
    EXPECT_EQ(m->description, std::optional<std::string>("Trade between stars"));
    EXPECT_EQ(m->contexts, (std::vector<PluginContext>{PluginContext::Game, PluginContext::Editor}));
    EXPECT_EQ(m->latency, PluginLatency::Async);
    EXPECT_EQ(m->trust_tier, TrustTier::Official);
    EXPECT_EQ(m->license, PluginLicense::OpenSource);
    // The licence is open source, but the declared Official tier is kept, so nothing was boosted.
    EXPECT_FALSE(m->license_boosted);
    // The explicit path wins; the name alone would have given space_trader.wasm.
    EXPECT_EQ(m->wasm_path, "target/space_trader.wasm");
    EXPECT_EQ(m->dependencies, (std::unordered_map<std::string, std::string>{{"kq-economy", "^1.0"}, {"physics", ">=0.2"}}));
    EXPECT_EQ(m->produces, (Events{{"trade:completed", {2}}, {"trade:opened", {1}}}));
    EXPECT_EQ(m->consumes, (Events{{"market:tick", {3}}}));
    ASSERT_TRUE(m->editor.has_value());
    // The expected hooks are built in full and compared as one value below, so a field that was
    // parsed wrongly or left unset shows up without an assertion of its own.
    EditorHooks hooks;
    hooks.nav_icon = "ship";
    hooks.nav_label = "Trader";
    hooks.nav_position = NavPosition::after("scene");
    hooks.panel_url = "/panel.html";
    // The second action has no icon, which must arrive as nullopt and not as an empty text.
    hooks.toolbar_actions = {{"refresh", "Refresh", "sync"}, {"reset", "Reset", std::nullopt}};
    hooks.settings = {{"speed", "Speed", SettingKind::Int, "5"},
                      {"debug", "Debug", SettingKind::Bool, "false"},
                      {"title", "Title", SettingKind::String, ""}};
    hooks.status_widgets = {{"credits", "Credits"}};
    EXPECT_EQ(*m->editor, hooks);
}

TEST(Manifest, ReadFailures) {
    // The process id keeps test processes that run at the same time out of each other's files.
    const fs::path tmp = fs::path(testing::TempDir()) / ("kq_manifest_read_" + std::to_string(::getpid()));
    // Clears leftovers: a failed ASSERT returns before the removal at the end, and process ids can
    // recur.
    fs::remove_all(tmp);
    // Makes plugin.toml itself a directory, so the path exists but cannot be read as a file. This
    // gives EISDIR, where a missing path gives ENOENT.
    fs::create_directories(tmp / "dir" / "plugin.toml");

    struct ReadCase {
        fs::path dir;
        std::string cause;
    };
    // The system's own error texts are used for the first two causes, so the expectations do not
    // depend on how the platform words them.
    const ReadCase reads[] = {
        {tmp / "absent", support::os_error_text(ENOENT)},
        {tmp / "dir", support::os_error_text(EISDIR)},
        {kFixtures / "not_utf8", "invalid data: file is not valid UTF-8"},
    };
    for (const auto& r : reads) {
        SCOPED_TRACE(r.dir.string());
        auto m = load_manifest(r.dir);
        ASSERT_FALSE(m.ok());
        // The full chain is compared: the outer message names the file, not just the directory
        // passed in, and the cause stands alone beneath it.
        EXPECT_EQ(m.error().chain(),
                  (std::vector<std::string>{"failed to read " + (r.dir / "plugin.toml").string(), r.cause}));
    }

    // A file beyond the size limit is refused before it is read.
    fs::create_directories(tmp / "huge");
    {
        // The inner scope closes the stream, so its text is written out before the file is
        // resized.
        std::ofstream huge(tmp / "huge" / "plugin.toml");
        huge << "[plugin]\nname = \"x\"\n";
    }
    // One byte over the limit. Growing the file leaves the valid text at its start in place.
    fs::resize_file(tmp / "huge" / "plugin.toml", kMaxManifestBytes + 1);  // sparse
    auto too_big = load_manifest(tmp / "huge");
    ASSERT_FALSE(too_big.ok());
    EXPECT_EQ(too_big.error().message(), "failed to read " + (tmp / "huge" / "plugin.toml").string());
    // There must be exactly one cause, but its text is left open.
    EXPECT_EQ(too_big.error().chain().size(), 2u);

    // A parse failure names plugin.toml, not the directory.
    std::ignore = support::write_file(tmp / "plugin.toml", "[plugin]\nname = 3\n");
    // The result of the write is ignored, but a failed write would not go unnoticed: the message
    // below would then begin with "failed to read".
    auto m = load_manifest(tmp);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().message(), "failed to parse plugin.toml");
    fs::remove_all(tmp);
}

TEST(Manifest, HostileInputFailsCleanly) {
    // Repeats the opening text n times after a valid header and never closes it, so the input is
    // unterminated as well as long.
    auto deep = [](std::string open, size_t n, std::string tail) {
        std::string s = "[plugin]\nname = \"x\"\n";
        for (size_t i = 0; i < n; ++i) s += open;
        return s + tail;
    };
    // Each dot in a header opens one more table, so this asks for over 100000 levels without
    // nesting a single bracket. A limit that counted brackets alone would miss it.
    std::string dotted_header = "[plugin]\nname = \"x\"\n[a";
    for (int i = 0; i < 100000; ++i) dotted_header += ".a";
    dotted_header += "]\n";
    // The same depth through a dotted key inside [events], which takes a different route through
    // the grammar than a header.
    std::string dotted_key = "[plugin]\nname = \"x\"\n[events]\na";
    for (int i = 0; i < 100000; ++i) dotted_key += ".a";
    dotted_key += " = 1\n";
    // Combines both kinds of nesting: 200 inline tables with five key parts each make 1000 levels,
    // though neither number is large by itself.
    std::string inline_keys = "[plugin]\nname = \"x\"\nq = ";
    for (int i = 0; i < 200; ++i) inline_keys += "{ a.b.c.d.e = ";
    // The last three inputs are short and test bytes instead of depth: invalid UTF-8 in a string,
    // a NUL, and an invalid byte after a byte order mark. The NUL case passes its length, 22,
    // because a plain C string would end at the NUL and lose the rest.
    const std::string inputs[] = {
        deep("[", 100000, ""),
        "[plugin]\nname = \"x\"\nevents = " + deep("{ a = ", 100000, ""),
        dotted_header,
        dotted_key,
        inline_keys,
        std::string("[plugin]\nname = \"caf\xe9\"\n"),
        std::string("[plugin]\nname = \"a\0b\"\n", 22),
        std::string("\xef\xbb\xbf[plugin\xff]\n"),
    };
    for (const auto& text : inputs) {
        auto m = parse_manifest(text);
        ASSERT_FALSE(m.ok());
        // These inputs must end in the same shape of error as an ordinary typing mistake, one
        // outer message with one cause, and not in a crash or a message of their own.
        EXPECT_EQ(m.error().message(), "failed to parse plugin.toml");
        EXPECT_EQ(m.error().chain().size(), 2u);
    }

    // A large but ordinary manifest still loads.
    std::string big = "[plugin]\nname = \"big\"\ndescription = \"" + std::string(1 << 20, 'x') + "\"\n[dependencies]\n";
    // The number in each key keeps them distinct; a repeated key would be a parse failure.
    for (int i = 0; i < 20000; ++i) big += "dep" + std::to_string(i) + " = \"1\"\n";
    auto m = parse_manifest(big);
    ASSERT_TRUE(m.ok()) << m.error().joined();
    // The count shows that no entry was lost on the way.
    EXPECT_EQ(m->dependencies.size(), 20000u);

    // Nesting that a manifest can reasonably use stays accepted.
    auto ok = parse_manifest("[plugin]\nname = \"x\"\n[editor.settings.a.b.c]\nk = { x = [[1, [2]], { y.z = 3 }] }\n");
    // Asserts acceptance alone. Settings in table form are not loaded as settings, but their depth
    // must not make the parse fail.
    EXPECT_TRUE(ok.ok()) << ok.error().joined();
}

TEST(Manifest, LicenceCategories) {
    const std::pair<const char*, PluginLicense> table[] = {
        {"MIT", PluginLicense::OpenSource},          {"0BSD", PluginLicense::OpenSource},
        {"Zlib", PluginLicense::OpenSource},         {"LGPL-2.1", PluginLicense::OpenSource},
        {"mit", PluginLicense::Proprietary},         {" MIT", PluginLicense::Proprietary},
        {"MIT ", PluginLicense::Proprietary},        {"MIT OR Apache-2.0", PluginLicense::Proprietary},
        {"LGPL-2.1-only", PluginLicense::Proprietary}, {"AGPL-3.0-only", PluginLicense::Proprietary},
        {"GPL-2.0+", PluginLicense::Proprietary},    {"BSL-1.1", PluginLicense::SourceAvailable},
        {"Commons-Clause", PluginLicense::SourceAvailable}, {"BSL-1.0", PluginLicense::Proprietary},
        {"", PluginLicense::Proprietary},
    };
    // Prints the identifier on failure, since the rows share this one line.
    for (const auto& [id, expected] : table) EXPECT_EQ(license_from_spdx(id), expected) << id;
    EXPECT_EQ(to_string(PluginLicense::SourceAvailable), "source-available");
    EXPECT_EQ(trust_tier_from_text("steam-workshop"), TrustTier::SteamWorkshop);
    // Fixes the number itself, so reordering the tiers cannot change it unnoticed.
    EXPECT_EQ(tier_number(TrustTier::Sideloaded), 5);
}

}  // namespace
