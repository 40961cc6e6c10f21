/*
 * Checks how a model's answer becomes a plugin project, first through the single functions and
 * then through the generate command. An answer is split into a plugin name and source code; a
 * name, an output directory and the description then decide where the three files go. The name
 * comes from the request if given, else from a marker line in the answer, else from the
 * description. As the name becomes a directory, many cases try to lead it out of plugins/. The
 * command tests run against a fake model whose canned answer holds a fence, an emoji and a marker.
 */
#include <gtest/gtest.h>

#include "codegen.hpp"
#include "fake_llm.hpp"
#include "kernel/manifest/manifest.hpp"
#include "support/toml.hpp"

using namespace kq::assist;
using namespace kq_assist_test;
namespace fs = std::filesystem;

TEST(PluginNames, DerivedFromTheDescription) {
    // Words are lower-cased, stripped of outer punctuation, freed of fillers such as "make", "a"
    // and "that", and the first three left are joined by dashes, up to 30 bytes.
    // "internationalization-handlers-registry" is cut after byte 30, which is the second dash, and
    // that dash is then dropped. With no word left, as for the ideographic space U+3000, the name
    // is "plugin".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"timer that counts down", "timer-counts-down"},
        {"make a player movement controller", "player-movement-controller"},
        {"please make it!", "plugin"},
        {"Enemy, that patrols back-and-forth", "enemy-patrols-back-and-forth"},
        {"internationalization handlers registry", "internationalization-handlers"},
        {"", "plugin"},
        {"  \t\u3000 ", "plugin"},
        {"(((Boss))) 'fight' arena music", "boss-fight-arena"},
        {"ÜBER Straße", "über-straße"},
        // Byte 30 falls inside "é" (bytes 29 and 30): the cut moves before it; then a cut after a dash.
        {"abcdefghijklmnopqrstuvwxyzabc\xC3\xA9", "abcdefghijklmnopqrstuvwxyzabc"},
        {"abcdefghijklmnopqrstuvwxyzabc é", "abcdefghijklmnopqrstuvwxyzabc"},
        // Names that would leave plugins/ or name no single directory fall back to "plugin".
        {"make a/../../../x thing", "plugin"},
        {"x\\..\\y", "plugin"},
        {"c:drive", "plugin"},
    };
    for (const auto& [description, name] : cases) EXPECT_EQ(name_from_description(description), name) << description;
}

TEST(PluginNames, MarkerAndCodeExtraction) {
    struct Case {
        std::string answer;
        std::optional<std::string> marker;
        std::string code;
    };
    // The two functions treat markers differently. The name is the last usable one, so a blank or
    // "a/b" marker falls back to the one before. The code loses only the last marker line, usable
    // or not, so earlier markers stay in the source. With a closed fence just its content counts,
    // and text behind it is dropped.
    const std::vector<Case> cases = {
        {"fn a() {}\n# PLUGIN_NAME: snake-game\n", "snake-game", "fn a() {}"},
        {"fn a() {}\n# PLUGIN_NAME: first\n  # PLUGIN_NAME:   second  \r\n", "second", "fn a() {}\n# PLUGIN_NAME: first"},
        {"fn a() {}\n# PLUGIN_NAME: good\n# PLUGIN_NAME:   \n", "good", "fn a() {}\n# PLUGIN_NAME: good"},
        {"fn a() {}\n# PLUGIN_NAME: ok-one\n# PLUGIN_NAME: a/b\n", "ok-one", "fn a() {}\n# PLUGIN_NAME: ok-one"},
        {"x\n# PLUGIN_NAME: ..\n", std::nullopt, "x"},
        {"x\n# PLUGIN_NAME: c:x\n", std::nullopt, "x"},
        {"```rust\nfn main() {}\n```\n# PLUGIN_NAME: fenced\n", "fenced", "fn main() {}"},
        // A marker inside the fence names the plugin but stays in the source.
        {"```rust\nfn main() {}\n# PLUGIN_NAME: inside\n```", "inside", "fn main() {}\n# PLUGIN_NAME: inside"},
        // An unclosed fence loses only its first line.
        {"```rust\nfn main() {}\n", std::nullopt, "fn main() {}"},
        {"```\n\n  code  \n```\ntrailing prose", std::nullopt, "code"},
        {"```", std::nullopt, ""},
        {"\n\n  plain code  \n\n", std::nullopt, "plain code"},
        {"", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        // Both functions get the same full answer; neither depends on the other having run.
        EXPECT_EQ(name_from_marker(c.answer), c.marker) << c.answer;
        EXPECT_EQ(extract_code(c.answer), c.code) << c.answer;
    }
}

TEST(PluginNames, NameSourcesAndLayout) {
    const std::string answer = "code\n# PLUGIN_NAME: from-marker\n";
    // The second field is the output directory and the third the name. A given name wins although
    // the answer carries a marker.
    GenerateRequest by_name{"a timer", std::nullopt, std::string("given"), false};
    EXPECT_EQ(assemble_plugin(by_name, answer).name, "given");
    GenerateRequest by_marker{"a timer", std::nullopt, std::nullopt, false};
    auto marked = assemble_plugin(by_marker, answer);
    EXPECT_EQ(marked.name, "from-marker");
    // The order is fixed: source, plugin manifest, Cargo manifest. Later checks, here and for the
    // command's output, rely on it.
    ASSERT_EQ(marked.files.size(), 3u);
    EXPECT_EQ(marked.files[0].path, fs::path("plugins/from-marker/src/lib.rs"));
    EXPECT_EQ(marked.files[1].path, fs::path("plugins/from-marker/plugin.toml"));
    EXPECT_EQ(marked.files[2].path, fs::path("plugins/from-marker/Cargo.toml"));
    EXPECT_EQ(marked.files[0].content, "code");
    // A given output directory is the project directory itself, with no name appended. The name is
    // still worked out, here from the description, as the answer has no marker.
    GenerateRequest into{"a timer", fs::path("out/x"), std::nullopt, false};
    auto placed = assemble_plugin(into, "no marker");
    EXPECT_EQ(placed.name, "timer");
    EXPECT_EQ(placed.files[0].path, fs::path("out/x/src/lib.rs"));
    EXPECT_EQ(placed.files[2].path, fs::path("out/x/Cargo.toml"));
}

TEST(PluginNames, ManifestsReadBackThroughTheKernelReader) {
    // Quotes and backslashes must be escaped, or a description could end its TOML string early and
    // break the manifest.
    EXPECT_EQ(plugin_manifest("timer", "a \"quoted\" \\ description"),
              "[plugin]\nname = \"timer\"\nversion = \"0.1.0\"\ndescription = \"a \\\"quoted\\\" \\\\ description\"\n"
              "context = \"game\"\nlatency = \"realtime\"\ntrust_tier = \"kestrowan-community\"\n\n[events]\n"
              "produces = []\nconsumes = []\n");
    // Cargo resolves a path dependency from the directory of the manifest, so the two ".." climb
    // out of plugins/timer to the directory that holds plugins/.
    EXPECT_EQ(cargo_manifest("timer"),
              "[package]\nname = \"timer\"\nversion = \"0.1.0\"\nedition = \"2021\"\n\n[lib]\n"
              "crate-type = [\"cdylib\"]\n\n[dependencies]\nkq_sdk = { path = \"../../sdk/kq_sdk\" }\n");

    auto dir = temp_dir("assist_manifest");
    // Holds the characters a TOML basic string cannot carry raw or must escape: quote, backslash,
    // newline and a control byte, with a tab added. Reading it back unchanged proves the escaping.
    const std::string description = "line \"one\"\\two\n\ttabbed\x01";
    put(dir / "plugin.toml", plugin_manifest("odd \"name\"", description));
    testing::internal::CaptureStderr();
    auto manifest = kq::load_manifest(dir);
    // Fetched before the assertion below, so that the capture has ended even if loading failed and
    // the test stops there.
    const std::string warnings = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(manifest.ok()) << manifest.error().joined();
    EXPECT_EQ(warnings, "");
    EXPECT_EQ(manifest->name, "odd \"name\"");
    EXPECT_EQ(manifest->description, description);
    EXPECT_EQ(manifest->version, "0.1.0");
    EXPECT_EQ(manifest->contexts, std::vector<kq::PluginContext>{kq::PluginContext::Game});
    EXPECT_EQ(manifest->latency, kq::PluginLatency::Realtime);
    EXPECT_EQ(manifest->trust_tier, kq::TrustTier::KestrowanCommunity);
    EXPECT_TRUE(manifest->produces.empty());
    EXPECT_TRUE(manifest->consumes.empty());

    // The Cargo manifest has no kernel reader, so a general TOML parser checks that a quote in the
    // name survives.
    auto cargo = support::parse_toml(cargo_manifest("x\"y"));
    ASSERT_TRUE(cargo.ok());
    EXPECT_EQ((*cargo)["package"]["name"].value<std::string>(), "x\"y");
    fs::remove_all(dir);
}

TEST(PluginNames, SystemPromptShape) {
    const std::string& prompt = codegen_system_prompt();
    EXPECT_EQ(prompt.rfind("You are Orlix, the shipboard computer, generating Rust plugin code for the Zandrel game "
                           "engine. You write complete, compiling, well-commented code.\n\n## Plugin Trait\n",
                           0),
              0u);
    // These pieces are only searched for, not compared in order. Rule 7 matters most: it tells the
    // model to write the very marker that name_from_marker looks for, so the two spellings have to
    // change together.
    for (const char* part : {"\n\n## Context Methods\n", "\n\n## Common Events\n", "\n\n## Rules\n",
                             "- `ctx.random(min, max)` — random i32\n", "```rust\nuse kq_sdk::prelude::*;\n",
                             "7. On the VERY LAST LINE, output: `# PLUGIN_NAME: kebab-case-name`\n"})
        EXPECT_NE(prompt.find(part), std::string::npos) << part;
    const std::string last = "\n8. The code must compile with just `kq_sdk` as a dependency\n";
    EXPECT_EQ(prompt.substr(prompt.size() - last.size()), last);
}

namespace {

// The emoji lies in the filtered ranges, so it shows where filtering applies and where it does
// not. The marker stands behind the fence and names the plugin differently from any description
// used below.
const char* kAnswer = "```rust\nuse kq_sdk::prelude::*;\n// timer \xE2\x8F\xB0\n```\n# PLUGIN_NAME: countdown-timer\n";

class GenerateCommand : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = temp_dir("assist_gen");
        opts_ = RunOptions{home_, home_, {}, {}};
        write_settings(home_, llm_.base_url());
    }
    void TearDown() override { fs::remove_all(home_); }
    FakeLlm llm_{kAnswer};
    fs::path home_;
    RunOptions opts_;
};

}  // namespace

TEST_F(GenerateCommand, WritesTheProject) {
    // An existing project directory is reused: its three files are replaced, other files stay.
    put(home_ / "plugins/countdown-timer/src/lib.rs", "old source");
    put(home_ / "plugins/countdown-timer/README.md", "keep me");
    auto r = kq_assist({"gen", "timer", "that", "counts", "down", "--no-emoji"}, opts_);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // Progress and result go to standard error. The name is the marker's "countdown-timer", not
    // the "timer-counts-down" that the description would give.
    EXPECT_EQ(r.err, "Generating plugin from: \"timer that counts down\"\n"
                     "Searching the knowledge base for relevant context...\n"
                     "Asking the LLM to generate code...\n"
                     "\nPlugin 'countdown-timer' generated successfully!\n\n"
                     "  plugins/countdown-timer/src/lib.rs\n"
                     "  plugins/countdown-timer/plugin.toml\n"
                     "  plugins/countdown-timer/Cargo.toml\n"
                     "\nBuild with: cargo build --release --target wasm32-unknown-unknown -p countdown-timer\n");
    const fs::path dir = home_ / "plugins/countdown-timer";
    EXPECT_EQ(slurp(dir / "src/lib.rs"), "use kq_sdk::prelude::*;\n// timer \xE2\x8F\xB0");  // files are not filtered
    EXPECT_EQ(slurp(dir / "plugin.toml"), plugin_manifest("countdown-timer", "timer that counts down"));
    EXPECT_EQ(slurp(dir / "Cargo.toml"), cargo_manifest("countdown-timer"));
    // Only the three generated files are replaced; a file the user added to the project survives.
    EXPECT_EQ(slurp(dir / "README.md"), "keep me");
    // No temporary file may be left beside the source after a successful run.
    EXPECT_FALSE(fs::exists(dir / "src/lib.rs.tmp"));
    EXPECT_EQ(llm_.last_user(), "Generate a Zandrel plugin: timer that counts down");
    // An engine on that port may add context to the prompt. A condition is used here and not a
    // skip, so the rest of the test still runs.
    if (!engine_port_in_use()) {
        EXPECT_EQ(llm_.last_system(), codegen_system_prompt());
    }

    // --name wins over the marker; --output is the plugin directory itself; an existing project is rewritten.
    auto named = kq_assist({"generate", "x", "--output", "out/x", "--name", "given"}, opts_);
    ASSERT_EQ(named.status, 0) << named.err;
    EXPECT_NE(named.err.find("Plugin 'given' generated successfully!\n\n  out/x/src/lib.rs\n  out/x/plugin.toml\n"),
              std::string::npos);
    EXPECT_TRUE(fs::exists(home_ / "out/x/src/lib.rs"));
    // The name goes into the manifests and messages, but makes no further directory below
    // --output.
    EXPECT_FALSE(fs::exists(home_ / "out/x/given"));
}

TEST_F(GenerateCommand, DryRunAndRefusals) {
    // The description ends at the first option, so it is "a timer" and "more words" is ignored.
    auto dry = kq_assist({"gen", "a", "timer", "--dry-run", "more words", "--no-emoji"}, opts_);
    ASSERT_EQ(dry.status, 0) << dry.err;
    // Printed output passes through the emoji filter, so the clock is gone from "// timer ",
    // unlike in the written file of the test above.
    EXPECT_EQ(dry.out, "=== plugins/countdown-timer/src/lib.rs ===\nuse kq_sdk::prelude::*;\n// timer \n\n"
                       "=== plugins/countdown-timer/plugin.toml ===\n" +
                           plugin_manifest("countdown-timer", "a timer") +
                           "\n\n=== plugins/countdown-timer/Cargo.toml ===\n" + cargo_manifest("countdown-timer") +
                           "\n\n");
    EXPECT_NE(dry.err.find("\n--- Dry run (no files written) ---\n\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(home_ / "plugins"));

    // An empty name is refused like the others: the option was given, so there is no falling back
    // to the marker or the description.
    for (std::string name : {"../escape", "a/b", "..", "", "c:d"}) {
        auto refused = kq_assist({"gen", "thing", "--name", name}, opts_);
        EXPECT_EQ(refused.status, 1) << name;
        EXPECT_EQ(refused.err.rfind("Oh no! Orlix encountered an error — this is most embarrassing: invalid plugin name '",
                                    0),
                  0u)
            << refused.err;
    }
    // The single request is that of the dry run, so a bad name is refused before the model is
    // asked.
    EXPECT_EQ(llm_.request_count(), 1u);
    EXPECT_FALSE(fs::exists(home_ / "escape"));

    // A description that would climb out of plugins/ gives "plugin"; a model failure writes nothing.
    llm_.server().on("/v1/chat/completions", kq_test::Reply::json("{\"choices\":[{\"message\":{\"content\":\"fn x() {}\"}}]}"));
    // The reply registered above has no marker, so the name has to come from the description,
    // which falls back to "plugin".
    ASSERT_EQ(kq_assist({"gen", "make a/../../../x thing"}, opts_).status, 0);
    EXPECT_TRUE(fs::exists(home_ / "plugins/plugin/src/lib.rs"));
    EXPECT_FALSE(fs::exists(home_ / "x-thing"));

    llm_.server().on("/v1/chat/completions", kq_test::Reply::text("down", 503));
    auto failed = kq_assist({"gen", "broken", "thing"}, opts_);
    EXPECT_EQ(failed.status, 1);
    // Progress lines come before the apology, so the comparison starts at "Oh no!". Only the outer
    // message is shown, without the 503.
    EXPECT_EQ(failed.err.substr(failed.err.find("Oh no!")),
              "Oh no! Orlix encountered an error — this is most embarrassing: Failed to generate plugin code\n");
    EXPECT_FALSE(fs::exists(home_ / "plugins/broken-thing"));

    // A description that starts with an option is empty.
    llm_.server().on("/v1/chat/completions", kq_test::Reply::json("{\"choices\":[{\"message\":{\"content\":\"\"}}]}"));
    // The description is empty because an option comes first; the words behind the options are not
    // collected. Neither that nor an empty answer is an error, so the project is written with an
    // empty source file.
    auto empty = kq_assist({"gen", "--name", "foo", "make", "a", "timer"}, opts_);
    ASSERT_EQ(empty.status, 0) << empty.err;
    EXPECT_EQ(llm_.last_user(), "Generate a Zandrel plugin: ");
    EXPECT_EQ(slurp(home_ / "plugins/foo/src/lib.rs"), "");
}
