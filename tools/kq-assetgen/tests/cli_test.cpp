/*
 * Runs the built kq-assetgen as a separate process and compares its exit status, standard output
 * and standard error with the expected text. The cases stay on the paths that need no image
 * service: help, command line errors, dry runs and a standard output that cannot be written. Each
 * test has its own temporary directory, in which the tool is started, so relative output paths
 * fall inside it. The first three tests end by checking that this directory holds no files.
 */
#include <gtest/gtest.h>

#include "run_tool.hpp"

using namespace kq_assetgen_test;

namespace {

// Gives each test a fresh directory and removes it afterwards, so a file written by one test
// cannot show up in the check of another.
class Cli : public ::testing::Test {
protected:
    void SetUp() override { dir_ = temp_dir("assetgen_cli"); }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

// The tool's name appears twice because print_error puts its prefix before a usage text that
// itself names the command.
const char* kSpriteUsage = "kq-assetgen: Usage: kq-assetgen sprite <description> [OPTIONS]\n";
const char* kTextureUsage = "kq-assetgen: Usage: kq-assetgen texture <description> [OPTIONS]\n";

// The complete report of a dry run, compared as a whole, so additional output in such a run also
// fails the test.
std::string dry_run_output(const std::string& prompt, const std::string& path) {
    return "[dry-run] Would send this prompt to OpenAI Images API:\n\n  " + prompt +
           "\n\n[dry-run] Output would be: " + path + "\n";
}

}  // namespace

TEST_F(Cli, Help) {
    // Running without arguments is the reference; the spellings of the help request further down
    // are compared with its output.
    auto none = assetgen({}, dir_);
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.err, "");
    // rfind with position 0 can match only at the start, which makes this a "begins with" test.
    EXPECT_EQ(none.out.rfind("kq-assetgen — AI asset generation for game projects\n\nUSAGE:\n"
                             "    kq-assetgen sprite <description> [OPTIONS]\n"
                             "    kq-assetgen texture <description> [OPTIONS]\n\nCOMMANDS:\n",
                             0),
              0u)
        << none.out;
    // Samples from the middle of the text; several span a line break, which also fixes the order
    // of neighbouring lines.
    for (const char* line :
         {"\nSPRITE OPTIONS:\n    --output <path>     Output file path (default: assets/sprites/<name>.png)\n",
          "    --style <style>     Art style: pixel-art (default), cartoon, realistic, flat-icon, fantasy\n"
          "    --transparent       Request transparent background\n",
          "    --tileable          Request seamlessly tileable output\n"
          "    --dry-run           Print the prompt without calling the API\n\nENVIRONMENT:\n"
          "    OPENAI_API_KEY      Required for API calls (not needed for --dry-run)\n\n"})
        EXPECT_NE(none.out.find(line), std::string::npos) << line;
    const std::string examples =
        "EXAMPLES:\n"
        "    kq-assetgen sprite \"a red knight with a sword\" --style pixel-art\n"
        "    kq-assetgen sprite \"a dragon\" --style fantasy --transparent\n"
        "    kq-assetgen texture \"stone dungeon wall\" --tileable\n"
        "    kq-assetgen texture \"wooden floor\" --style painterly\n"
        "    kq-assetgen sprite \"my asset\" --dry-run\n";
    // Stops the test when the output is too short; otherwise the subtraction below would wrap
    // around and substr would throw.
    ASSERT_GE(none.out.size(), examples.size());
    EXPECT_EQ(none.out.substr(none.out.size() - examples.size()), examples);
    // Catches a line added or dropped between the passages compared above.
    EXPECT_EQ(std::count(none.out.begin(), none.out.end(), '\n'), 33);

    // The last case has a word after --help, which must be ignored.
    for (std::vector<std::string> args : {std::vector<std::string>{"help"}, {"-h"}, {"--help", "sprite"}}) {
        auto r = assetgen(args, dir_);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, none.out);
        EXPECT_EQ(r.err, "");
    }
    EXPECT_TRUE(files_below(dir_).empty());
}

TEST_F(Cli, ErrorsBeforeAnythingRuns) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // Besides the messages, the table fixes which error wins. In `--dry-run -x --size` the flag -x
    // is met before the missing value, and with `--size 512X512 --bogus` the flag wins because the
    // size is checked only after all arguments are read. Command words are case-sensitive, so
    // "Sprite" is unknown.
    const std::vector<Case> cases = {
        {{"sprites", "x"}, "kq-assetgen: unknown command sprites\nRun `kq-assetgen --help` for usage.\n"},
        {{"Sprite"}, "kq-assetgen: unknown command Sprite\nRun `kq-assetgen --help` for usage.\n"},
        {{"--dry-run"}, "kq-assetgen: unknown command --dry-run\nRun `kq-assetgen --help` for usage.\n"},
        {{""}, "kq-assetgen: unknown command \nRun `kq-assetgen --help` for usage.\n"},
        {{"sprite"}, kSpriteUsage},
        {{"sprite", "--dry-run"}, kSpriteUsage},
        {{"texture", "-o", "x.png"}, kTextureUsage},
        {{"sprite", "knight", "--size"}, kSpriteUsage},
        {{"texture", "wall", "--dry-run", "--style"}, kTextureUsage},
        {{"sprite", "knight", "-o"}, kSpriteUsage},
        {{"sprite", "knight", "--tileable"}, "kq-assetgen: unknown flag --tileable\n"},
        {{"texture", "wall", "--transparent"}, "kq-assetgen: unknown flag --transparent\n"},
        {{"sprite", "red", "knight"}, "kq-assetgen: unknown flag knight\n"},
        {{"sprite", "knight", "--dry-run", "-x", "--size"}, "kq-assetgen: unknown flag -x\n"},
        {{"sprite", "knight", "--size", "512X512", "--bogus"}, "kq-assetgen: unknown flag --bogus\n"},
        {{"sprite", "knight", "--size", "512X512"}, "kq-assetgen: Invalid size 512X512. Valid sizes: 256x256, 512x512, 1024x1024\n"},
        {{"texture", "wall", "--size", "", "--dry-run"}, "kq-assetgen: Invalid size . Valid sizes: 256x256, 512x512, 1024x1024\n"},
        // A later option overrides an earlier one.
        {{"sprite", "knight", "--size", "256x256", "--size", "64x64", "--dry-run"},
         "kq-assetgen: Invalid size 64x64. Valid sizes: 256x256, 512x512, 1024x1024\n"},
    };
    for (const auto& c : cases) {
        auto r = assetgen(c.args, dir_);
        // Naming the case by args[0] relies on every case having at least one argument.
        EXPECT_EQ(r.status, 1) << c.args[0];
        EXPECT_EQ(r.out, "") << c.err;
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_TRUE(files_below(dir_).empty());
}

TEST_F(Cli, DryRunShowsThePromptAndThePath) {
    // The description keeps its capitals and its "!", and the template's full stop follows
    // directly; only the slug is normalised.
    const std::string knight = "A game sprite of A Red Knight, with a Sword!. pixel art style, 16-bit aesthetic, crisp "
                               "pixels art style. clean background. Game-ready asset, clean edges, suitable for a 2D game.";
    const std::string dragon = "A game sprite of a dragon. fantasy RPG art style, painterly, rich colors art style. "
                               "transparent background, isolated object. Game-ready asset, clean edges, suitable for "
                               "a 2D game.";
    // The spaces typed around the description survive: two leading ones after "A " make three, and
    // the trailing one before " game texture" makes two.
    const std::string wall = "A   __Stone   Wall__  game texture. painterly, artistic brushwork, expressive. seamlessly "
                             "tileable, no visible seams, repeating pattern. Suitable for use as a 2D game surface "
                             "material.";
    struct Case {
        std::vector<std::string> args;
        std::string prompt, path;
    };
    // Also covers what a dry run does not print: 1792x1024 and 1024x1792 must pass the size check
    // although the help does not list them. Style words are tried in capitals, as the short form
    // FLAT and as the unknown "watercolor", which gives the pixel-art phrase. In the last case the
    // second output option replaces "first.png".
    const std::vector<Case> cases = {
        {{"sprite", "A Red Knight, with a Sword!", "--dry-run"}, knight, "assets/sprites/a-red-knight-with-a-sword.png"},
        {{"sprite", "a dragon", "--style", "fantasy", "--transparent", "--dry-run", "--size", "1792x1024"}, dragon,
         "assets/sprites/a-dragon.png"},
        {{"texture", "  __Stone   Wall__ ", "--tileable", "--style", "PAINTERLY", "--dry-run"}, wall,
         "assets/textures/stone-wall.png"},
        {{"sprite", "x", "--style", "FLAT", "--dry-run"},
         "A game sprite of x. flat design, minimal shading, icon style art style. clean background. Game-ready asset, "
         "clean edges, suitable for a 2D game.",
         "assets/sprites/x.png"},
        {{"sprite", "x", "--style", "watercolor", "--dry-run", "--size", "1024x1792"},
         "A game sprite of x. pixel art style, 16-bit aesthetic, crisp pixels art style. clean background. Game-ready "
         "asset, clean edges, suitable for a 2D game.",
         "assets/sprites/x.png"},
        // Value options take the next argument whatever it looks like.
        {{"sprite", "", "--dry-run", "-o", "--size", "--style", "--dry-run"},
         "A game sprite of . pixel art style, 16-bit aesthetic, crisp pixels art style. clean background. Game-ready "
         "asset, clean edges, suitable for a 2D game.",
         "--size"},
        {{"texture", "!!!", "--dry-run"},
         "A !!! game texture. pixel art style, crisp, game-ready. high-detail game texture. Suitable for use as a 2D "
         "game surface material.",
         "assets/textures/.png"},
        {{"texture", "moss", "--output", "first.png", "--dry-run", "-o", "out/gen/moss tile.png"},
         "A moss game texture. pixel art style, crisp, game-ready. high-detail game texture. Suitable for use as a 2D "
         "game surface material.",
         "out/gen/moss tile.png"},
    };
    for (const auto& c : cases) {
        auto r = assetgen(c.args, dir_);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, dry_run_output(c.prompt, c.path));
    }
    // No key, no network, nothing written.
    EXPECT_TRUE(files_below(dir_).empty());
}

TEST_F(Cli, FullStandardOutputFailsTheRun) {
    // /dev/full is a Linux device on which every write fails with "No space left on device";
    // systems without it skip the test.
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    for (std::vector<std::string> args : {std::vector<std::string>{"--help"}, {"sprite", "x", "--dry-run"}}) {
        std::vector<std::string> argv = {std::string(KQ_BIN_DIR) + "/kq-assetgen"};
        argv.insert(argv.end(), args.begin(), args.end());
        // The argument after the script becomes $0, so "$@" is exactly the tool and its arguments,
        // with no quoting needed. exec replaces the shell, so the status seen below is the tool's
        // own.
        std::vector<std::string> sh = {"/bin/sh", "-c", "exec \"$@\" >/dev/full", "sh"};
        sh.insert(sh.end(), argv.begin(), argv.end());
        support::SpawnOptions spawn;
        // Only standard error is captured here; the shell command has already sent standard output
        // to /dev/full.
        spawn.err = support::Stdio::Pipe;
        spawn.cwd = dir_;
        auto full = support::run_capture(sh, spawn);
        // Must stop the test on failure, because the lines below dereference the result.
        ASSERT_TRUE(full.ok());
        EXPECT_EQ(full->status.code, 1) << args[0];
        EXPECT_EQ(full->err, "kq-assetgen: failed to write to standard output: No space left on device (os error 28)\n");
    }
}
