/*
 * Checks how wasm modules are picked for a run, and the argument and JSON text helpers beside it.
 * The discovery tests build a small project under a temporary directory, call the function under
 * test on it and compare paths in exact order, so both selection and ranking are pinned. HOME
 * points into the same temporary tree, because some lookups read ~/.kq. The later steps of a test
 * often add files to what the earlier steps left, so the order of statements within a test
 * matters.
 */
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "launcher.hpp"

using namespace kq::run;
using namespace kq_run_test;

namespace {

// A fresh root for each test, holding an empty home and an empty project. HOME is process-wide
// state, so it is saved in SetUp and put back in TearDown before the tree is deleted.
class Discovery : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = temp_dir("disc");
        home_ = root_ / "home";
        fs::create_directories(home_);
        project_ = root_ / "game";
        fs::create_directories(project_);
        // getenv may return null, which must not reach a std::string, so an unset HOME is saved as
        // empty text.
        saved_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
        ::setenv("HOME", home_.c_str(), 1);
    }
    void TearDown() override {
        ::setenv("HOME", saved_home_.c_str(), 1);
        fs::remove_all(root_);
    }
    fs::path target() const { return project_ / "target/wasm32-unknown-unknown/debug"; }
    std::vector<fs::path> discover(std::vector<std::string> explicit_files = {}) {
        auto r = discover_runnable_wasm_files(project_, "debug", explicit_files);
        // EXPECT_TRUE does not stop the test, so a failed result must not be dereferenced below;
        // the empty list then trips the caller's size check.
        EXPECT_TRUE(r.ok());
        return r.ok() ? *r : std::vector<fs::path>{};
    }
    fs::path root_, home_, project_;
    std::string saved_home_;
};

}  // namespace

// None of these files exist, so explicit names are taken without a disk check. Letter case, '-'
// against '_' and the directory do not tell two stems apart: six names leave three, and the first
// spelling of each is returned.
TEST_F(Discovery, ExplicitFilesAreDedupedByStemKey) {
    auto files = discover({"a.wasm", "a.wasm", "x/Foo.wasm", "y/foo.wasm", "My-Game.wasm", "my_game.wasm"});
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0], fs::path("a.wasm"));
    EXPECT_EQ(files[1], fs::path("x/Foo.wasm"));
    EXPECT_EQ(files[2], fs::path("My-Game.wasm"));
}

// The directory name gives the module name when the manifest has no [lib] name: my-game yields
// my_game although its package is called x. For core, [lib] name wins, and the near-miss key
// "names" is not taken for it. The no-cargo directory has no Cargo.toml, so its built module stays
// out.
TEST_F(Discovery, PluginProjectsUseLibNamesAndPrebuiltFallbacks) {
    put(project_ / "plugins/my-game/Cargo.toml", "[package]\nname = \"x\"\n");
    put(project_ / "plugins/my_game/Cargo.toml", "");
    put(target() / "my_game.wasm");
    put(project_ / "plugins/core/Cargo.toml", "[package]\nname = \"a\"\n[lib]\nnames = \"no\"\nname = \"io-core\"\n");
    put(home_ / ".kq/engine/prebuilt/io-core.wasm");
    put(project_ / "plugins/no-cargo/src.rs");
    put(target() / "no_cargo.wasm");
    auto files = discover();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0], home_ / ".kq/engine/prebuilt/io-core.wasm");  // "core" sorts first
    EXPECT_EQ(files[1], target() / "my_game.wasm");                    // found twice, kept once
}

// Only the title under [game] counts: "Deep Space" becomes deep_space. The absence of
// not-this.wasm also shows that a slug match ends the search before the general scan.
TEST_F(Discovery, GameTomlSlugs) {
    put(project_ / "game.toml", "[package]\ntitle = \"Not This\"\n[game]\ntitle = \"Deep Space\"\n");
    put(project_ / "deep_space.wasm");
    put(project_ / "not-this.wasm");
    auto files = discover();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0], project_ / "deep_space.wasm");
}

TEST_F(Discovery, ScansSkipTargetDirectories) {
    // Without target/: shallow scan, one level down.
    put(project_ / "b.wasm");
    put(project_ / "sub/a.wasm");
    put(project_ / "sub/deeper/c.wasm");
    auto shallow = discover();
    ASSERT_EQ(shallow.size(), 2u);
    EXPECT_EQ(shallow[0], project_ / "b.wasm");
    EXPECT_EQ(shallow[1], project_ / "sub/a.wasm");

    // With target/: the recursive scan, never entering any "target".
    put(project_ / "target/other.wasm");
    put(project_ / "sub/target/hidden.wasm");
    auto deep = discover();
    ASSERT_EQ(deep.size(), 3u);
    EXPECT_EQ(deep[2], project_ / "sub/deeper/c.wasm");
}

TEST_F(Discovery, BuildOutputIsTheLastResort) {
    put(target() / "only.wasm");
    auto files = discover();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0], target() / "only.wasm");
}

TEST_F(Discovery, IoPluginGoesFirstUnlessAlreadyListed) {
    put(home_ / ".kq/engine/plugins/io/kq_plugin_io.wasm");
    std::vector<fs::path> empty;
    place_io_plugin(project_, "debug", empty);
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_EQ(empty[0], home_ / ".kq/engine/plugins/io/kq_plugin_io.wasm");

    // The copy in the home directory is still there, so this shows that the project's own build
    // output is preferred to it.
    put(target() / "kq_plugin_io.wasm");
    std::vector<fs::path> files = {"game.wasm"};
    place_io_plugin(project_, "debug", files);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(files, (std::vector<fs::path>{target() / "kq_plugin_io.wasm", "game.wasm"}));

    // A match on the file name in another directory is enough to leave the list alone.
    std::vector<fs::path> listed = {"game.wasm", "x/kq_plugin_io.wasm"};
    place_io_plugin(project_, "debug", listed);
    EXPECT_EQ(listed.size(), 2u);
}

TEST_F(Discovery, WindowedFeatureDetection) {
    EXPECT_FALSE(*project_supports_windowed(project_));  // no Cargo.toml at all
    put(project_ / "Cargo.toml", "[features]\nwindowed = []\n");
    EXPECT_TRUE(*project_supports_windowed(project_));
    // Two near misses: the right key in the wrong section, and a longer key in the right one. The
    // root manifest still declares windowed, yet the answer turns false.
    put(project_ / "plugins/a/Cargo.toml", "[package]\nwindowed = []\n[features]\nwindowed_gpu = []\n");
    EXPECT_FALSE(*project_supports_windowed(project_));  // plugin projects decide once one has a Cargo.toml
    put(project_ / "plugins/b/Cargo.toml", "[features]\n  windowed   = [\"x\"]\n");
    EXPECT_TRUE(*project_supports_windowed(project_));
}

TEST(KernelArguments, InteractiveRules) {
    std::vector<fs::path> files = {"io.wasm", "g.wasm"};
    EXPECT_EQ(kernel_arguments(false, true, {"--foo", "--interactive"}, files),
              (std::vector<std::string>{"--foo", "--interactive", "io.wasm", "g.wasm"}));
    // With the first flag true, --interactive is put in front even though the list already has it,
    // so it appears twice; in the case above, with that flag false, it is not repeated.
    EXPECT_EQ(kernel_arguments(true, true, {"--interactive", "--hot-reload"}, files),
              (std::vector<std::string>{"--interactive", "--interactive", "--hot-reload", "io.wasm", "g.wasm"}));
    EXPECT_EQ(kernel_arguments(false, true, {"--x=1"}, {}), (std::vector<std::string>{"--interactive", "--x=1"}));
    EXPECT_EQ(kernel_arguments(false, false, {""}, {}), (std::vector<std::string>{""}));
}

TEST(JsonString, Escapes) {
    // The bytes C2 85 are U+0085, a control character, so they are escaped like 01 and 7F, while é
    // passes through as UTF-8.
    EXPECT_EQ(json_string("a\"b\\c\n\t\x01\x7f\xc2\x85é"), "\"a\\\"b\\\\c\\n\\t\\u0001\\u007f\\u0085é\"");
}
