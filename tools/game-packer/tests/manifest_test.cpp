/*
 * Checks how manifest text becomes a PackManifest, which defaults fill the gaps, and what the
 * error says when the text is refused. Most cases hand a string straight to parse_manifest; the
 * last test goes through read_manifest, where the file itself can be the problem. The path helpers
 * resolve and manifest_dir_of are tested on the parsed values, without touching the disk.
 */
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "manifest.hpp"

using namespace kq::pack;
using namespace kq_pack_test;

// Only the game's name and the kernel's path are given. An absent [assets] table has to stay
// distinguishable from one with a path, hence the optional.
TEST(PackManifest, MinimalFileTakesTheDefaults) {
    auto m = parse_manifest("[game]\nname = \"Tiny\"\n[kernel]\nbinary = \"bin/kq-kernel\"\n");
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(m->game.name, "Tiny");
    EXPECT_EQ(m->game.version, "0.1.0");
    EXPECT_EQ(default_version(), "0.1.0");
    EXPECT_EQ(m->game.description, "");
    EXPECT_EQ(m->kernel.binary, fs::path("bin/kq-kernel"));
    EXPECT_TRUE(m->plugins.empty());
    EXPECT_FALSE(m->assets.has_value());
}

// The blanks around the name must survive, and the plugins are written bravo before alpha so that
// sorting them would be noticed. Unknown keys are ignored at the top level, inside a known table
// and as a whole table.
TEST(PackManifest, FullFileKeepsValuesAsWrittenAndIgnoresUnknownKeys) {
    auto m = parse_manifest(R"(
title = "ignored"
[game]
name = " Star Drift "
version = "2.0.0-beta+7"
description = "A game."
author = "someone"
[kernel]
binary = "/opt/kq/kq-kernel"
[[plugins]]
path = "build/b.wasm"
name = "bravo"
[[plugins]]
name = "alpha"
path = "build/a.wasm"
[assets]
path = "assets"
[extra]
anything = 1
)");
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(m->game.name, " Star Drift ");
    EXPECT_EQ(m->game.version, "2.0.0-beta+7");
    EXPECT_EQ(m->game.description, "A game.");
    ASSERT_EQ(m->plugins.size(), 2u);
    EXPECT_EQ(m->plugins[0].name, "bravo");
    EXPECT_EQ(m->plugins[0].path, fs::path("build/b.wasm"));
    EXPECT_EQ(m->plugins[1].name, "alpha");
    ASSERT_TRUE(m->assets.has_value());
    EXPECT_EQ(m->assets->path, fs::path("assets"));

    // Absolute values stand for themselves; relative ones join the manifest directory.
    EXPECT_EQ(resolve("/games/star", m->kernel.binary), fs::path("/opt/kq/kq-kernel"));
    EXPECT_EQ(resolve("/games/star", m->plugins[0].path), fs::path("/games/star/build/b.wasm"));
    EXPECT_EQ(manifest_dir_of("/games/star/pack.toml"), fs::path("/games/star"));
    // The root has no file name to strip, and the result here is the current directory rather than
    // "/".
    EXPECT_EQ(manifest_dir_of("/"), fs::path("."));
}

// When several things are wrong, one is reported, in the order game, kernel, plugins, assets.
// Empty text lacks both required tables and names `game`; text with only [game] names `kernel`.
TEST(PackManifest, ErrorsNameTheFirstProblemInDeclaredOrder) {
    const std::string kernel = "[kernel]\nbinary = \"k\"\n";
    const std::string game = "[game]\nname = \"G\"\n";
    struct Case {
        std::string text;
        std::string message;  // expected prefix of the error message
    } cases[] = {
        {"", "missing field `game`"},
        {"[other]\nx = 1\n", "missing field `game`"},
        {game, "missing field `kernel`"},
        {kernel, "missing field `game`"},
        {"[game]\nversion = \"1\"\n" + kernel, "missing field `name` in `game`"},
        {game + "[kernel]\n", "missing field `binary` in `kernel`"},
        {game + kernel + "[[plugins]]\n", "missing field `path` in `plugins[0]`"},
        {game + kernel + "[[plugins]]\npath = \"a\"\nname = \"a\"\n[[plugins]]\npath = \"b\"\n",
         "missing field `name` in `plugins[1]`"},
        {game + kernel + "[assets]\n", "missing field `path` in `assets`"},
        {"[game]\nname = \"G\"\nversion = 3\n" + kernel,
         "invalid type: integer `3`, expected a string for key `game.version` at line 3, column 11"},
        {"game = \"G\"\n" + kernel, "invalid type: string \"G\", expected a table for key `game`"},
        {"plugins = 5\n" + game + kernel, "invalid type: integer `5`, expected an array of tables for key `plugins`"},
        {"plugins = [1]\n" + game + kernel, "invalid type: integer `1`, expected a table for key `plugins[0]`"},
        {"[game]\nname = \"G\"\nname = \"H\"\n" + kernel, "TOML parse error at line 3"},
        {"[game\n", "TOML parse error at line 1"},
        {"[game]\nname = \"a\\u0000b\"\n" + kernel, "invalid value for key `game.name` at line 2, column 8: it contains a NUL"},
        {std::string(100000, '['), "TOML parse error"},
    };
    for (const auto& c : cases) {
        auto m = parse_manifest(c.text);
        ASSERT_FALSE(m.ok()) << c.text.substr(0, 80);
        // Finding the expected text at position 0 makes it a prefix test, so details that follow,
        // such as the parser's own wording, may vary.
        EXPECT_EQ(m.error().message().rfind(c.message, 0), 0u) << m.error().message();
        // A chain of one means the message stands alone, with no cause below it.
        EXPECT_EQ(m.error().chain().size(), 1u);
    }
    // Deeply dotted headers are refused before the TOML library sees them.
    std::string deep = "[a";
    // The header ends up with 50001 components, deep enough to endanger a parser that recurses
    // once per level.
    for (int i = 0; i < 50000; ++i) deep += ".a";
    deep += "]\n";
    auto m = parse_manifest(deep);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().message().rfind("TOML parse error", 0), 0u);
}

TEST(PackManifest, ReadingFailures) {
    auto dir = temp_dir("manifest");
    // The byte 0xFF cannot occur in UTF-8, so this fails as a reading error before any TOML error
    // is reported.
    auto bad = put(dir / "bad.toml", "[game]\nname = \"\xff\"\n");
    auto r = read_manifest(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "stream did not contain valid UTF-8");
    auto d = read_manifest(dir);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().message(), "Is a directory (os error 21)");
    auto good = put(dir / "pack.toml", "[game]\nname = \"G\"\n[kernel]\nbinary = \"k\"\n");
    EXPECT_TRUE(read_manifest(good).ok());
    fs::remove_all(dir);
}
