/*
 * Runs the kq-pack executable as a child process and compares its exit status, standard output and
 * standard error with exact text. The fixture builds a small game in a temporary directory, and
 * run starts the program in a chosen working directory, which decides where relative arguments
 * such as the default dist end up. Tests then look at the file system and read the archive back to
 * see what was written, or that nothing was. Several tests replace or add manifests in the fixture
 * game before they call run.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "helpers.hpp"

using namespace kq_pack_test;

namespace {

struct Outcome {
    int status;
    std::string out, err;
};

// Built here rather than taken from the reporter, so a change of the rule's length or character
// there makes the output comparisons fail.
const std::string kRule = [] {
    std::string r;
    for (int i = 0; i < 44; ++i) r += "\u2501";
    return r;
}();

const std::string kHelp =
    "kq-pack \u2014 Oberquill game packager\n\nUsage: kq-pack [OPTIONS]\n\nOptions:\n"
    "  --manifest <PATH>  Path to pack.toml (default: pack.toml)\n"
    "  --output <DIR>     Output directory (default: dist/)\n"
    "  --dry-run          Show what would be packed without copying\n"
    "  --help, -h         Show this help\n";

// The game has one plugin with a source file and one, ghost, without, so an ordinary pack shows
// both the copied and the skipped case.
class KqPack : public ::testing::Test {
protected:
    // The sizes are picked for the report: 500 bytes of kernel print as "500 B" and 2048 bytes of
    // module as "2 KB".
    void SetUp() override {
        root_ = temp_dir("cli");
        game_ = root_ / "game";
        put(game_ / "bin/kernel", std::string(500, 'k'));
        put(game_ / "build/hero.wasm", std::string(2048, 'w'));
        put(game_ / "assets/text/intro.txt", "Once upon a time.");
        put(game_ / "pack.toml", R"([game]
name = "Quest"
version = "1.0.0"

[kernel]
binary = "bin/kernel"

[[plugins]]
path = "build/hero.wasm"
name = "hero"

[[plugins]]
path = "build/missing.wasm"
name = "ghost"

[assets]
path = "assets"
)");
    }
    void TearDown() override { fs::remove_all(root_); }

    // The child gets a fixed environment with just HOME and PATH, and HOME points below root_, so
    // the settings of the user running the tests have no effect on the output.
    Outcome run(const std::vector<std::string>& args, const fs::path& cwd) {
        std::vector<std::string> argv = {std::string(KQ_BIN_DIR) + "/kq-pack"};
        argv.insert(argv.end(), args.begin(), args.end());
        support::SpawnOptions opts;
        opts.cwd = cwd;
        opts.env = {{"HOME", (root_ / "home").string()}, {"PATH", "/usr/bin:/bin"}};
        auto r = support::run_capture(argv, opts);
        EXPECT_TRUE(r.ok());
        return {r->status.shell_code(), r->out, r->err};
    }
    fs::path root_, game_;
};

}  // namespace

// Arguments are handled from left to right and the first decisive one wins: "-h" before "--bogus"
// prints the help with status 0, while "--bogus" before "--help" fails with status 1. Matching is
// case-sensitive, and a bare path is no argument the program knows.
TEST_F(KqPack, HelpAndArgumentScanning) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        {{"--help"}, 0, kHelp, ""},
        {{"-h", "--bogus"}, 0, kHelp, ""},
        {{"--dry-run", "--help"}, 0, kHelp, ""},
        {{"--bogus", "--help"}, 1, "", "unknown argument: --bogus \u2014 run: kq-pack --help\n"},
        {{"--HELP"}, 1, "", "unknown argument: --HELP \u2014 run: kq-pack --help\n"},
        {{"pack.toml"}, 1, "", "unknown argument: pack.toml \u2014 run: kq-pack --help\n"},
        {{"--manifest", "nowhere/pack.toml"}, 1, "",
         "error: manifest not found: nowhere/pack.toml \u2014 run: kq-pack --help\n"},
        // The value of --manifest is taken whatever it looks like.
        {{"--manifest", "--help"}, 1, "", "error: manifest not found: --help \u2014 run: kq-pack --help\n"},
    };
    for (const auto& c : cases) {
        auto r = run(c.args, root_);
        EXPECT_EQ(r.status, c.status) << c.args[0];
        EXPECT_EQ(r.out, c.out) << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
    }
    // Neither the help nor a refused command line may create the default output directory, and
    // root_ is where it would appear.
    EXPECT_FALSE(fs::exists(root_ / "dist"));
}

TEST_F(KqPack, PacksFromTheCurrentDirectoryIntoDist) {
    // Just the owner's execute bit is added. The archive entry must still come out as 0100755,
    // since a single execute bit selects that mode and the source's own bits are not stored.
    fs::permissions(game_ / "bin/kernel", fs::perms::owner_exec, fs::perm_options::add);
    auto r = run({}, game_);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "warning: plugin not found, skipping: ghost (" + (game_ / "build/missing.wasm").string() + ")\n");
    const fs::path zip = game_ / "dist/Quest.zip";
    ASSERT_TRUE(fs::exists(zip));
    // The archive's size is read from the file because compression decides it. Writing it with "
    // B" relies on the archive staying below 1024 bytes, which holds because the 500 and 2048
    // repeated characters shrink to almost nothing.
    EXPECT_EQ(r.out, "Oberquill is packing: Quest v1.0.0\n" + kRule +
                         "\n  kernel:  kq-kernel (500 B)\n  plugin:  hero (2 KB)\n"
                         "  plugin:  ghost (skipped \u2014 not found)\n  assets:  1 files\n"
                         "  output:  dist/Quest.zip (" +
                         std::to_string(fs::file_size(zip)) + " B)\n" + kRule +
                         "\nPacked. \"Travel light: everything the journey needs is in the pack.\"\n");
    EXPECT_EQ(slurp(game_ / "dist/Quest/assets/text/intro.txt"), "Once upon a time.");
    auto a = read_archive(zip);
    EXPECT_TRUE(a.intact);
    // Three files went in: the kernel, hero.wasm and intro.txt. The missing ghost leaves no entry.
    EXPECT_EQ(a.entries.size(), 3u);
    ASSERT_NE(a.find("Quest/kq-kernel"), nullptr);
    EXPECT_EQ(a.find("Quest/kq-kernel")->mode, 0100755u) << "owner execute bit only";
}

// The manifest lies in game/ while the program runs in root_. Sources are found relative to the
// manifest, but the output directory is relative to the working directory, so dist appears in
// root_ and not in game/.
TEST_F(KqPack, OutputOptionAndManifestElsewhere) {
    // "--output" last is ignored; the output stays "dist" in the current directory.
    auto r = run({"--manifest", "game/pack.toml", "--output"}, root_);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(root_ / "dist/Quest.zip"));
    EXPECT_NE(r.out.find("\n  output:  dist/Quest.zip ("), std::string::npos);

    // "--output --dry-run" names a directory called "--dry-run"; a real pack follows.
    r = run({"--manifest", "game/pack.toml", "--output", "--dry-run"}, root_);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(root_ / "--dry-run/Quest/kq-kernel"));
    EXPECT_EQ(r.out.rfind("Oberquill is packing: Quest v1.0.0\n", 0), 0u);
}

// The manifest is reached through a symbolic link, yet the plan must print the real directory. The
// output path is printed as it was typed, and ghost is listed like the other plugin because a dry
// run does not report missing sources.
TEST_F(KqPack, DryRunListsThePlanAndTouchesNothing) {
    fs::create_directories(root_ / "link");
    fs::create_symlink(game_, root_ / "link/g");
    auto r = run({"--dry-run", "--manifest", "link/g/pack.toml", "--output", "out/x"}, root_);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "") << "no warning for the missing plugin";
    const std::string dir = game_.string();  // the canonical manifest directory
    EXPECT_EQ(r.out, "Oberquill would pack: Quest v1.0.0 (dry run)\n" + kRule + "\n  kernel:  " + dir +
                         "/bin/kernel\n  plugin:  hero (" + dir + "/build/hero.wasm)\n  plugin:  ghost (" + dir +
                         "/build/missing.wasm)\n  assets:  " + dir + "/assets\n  output:  out/x\n" + kRule +
                         "\nDry run complete. No files were copied.\n");
    EXPECT_FALSE(fs::exists(root_ / "out"));
}

// Goes through the failures stage by stage: parsing, missing fields, reading, copying and name
// checks. These begin with "Error:", unlike the lower-case "error:" of a manifest that does not
// exist.
TEST_F(KqPack, ErrorsAreReportedWithTheirCauses) {
    put(game_ / "broken.toml", "[game\n");
    auto r = run({"--manifest", "game/broken.toml"}, root_);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("Error: TOML parse error at line 1", 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");

    put(game_ / "nokernel.toml", "[game]\nname = \"Q\"\n");
    r = run({"--manifest", "game/nokernel.toml"}, root_);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: missing field `kernel`\n");

    r = run({"--manifest", "game"}, root_);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Is a directory (os error 21)\n");

    // "build" exists but is a directory, so it is not treated as a missing kernel, which would be
    // a mere warning. The copy itself fails, and the report shows the step first and its cause
    // below.
    put(game_ / "dirkernel.toml", "[game]\nname = \"Q\"\n[kernel]\nbinary = \"build\"\n");
    r = run({"--manifest", "game/dirkernel.toml"}, root_);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: copying kernel binary\n\nCaused by:\n    the source path is neither a regular file nor a "
                     "symlink to a regular file\n");
    EXPECT_EQ(r.out, "");

    // From root_/dist, "../../outside" leads to a sibling of root_, which is why the check below
    // looks in root_'s parent.
    put(game_ / "escape.toml", "[game]\nname = \"../../outside\"\n[kernel]\nbinary = \"bin/kernel\"\n");
    r = run({"--manifest", "game/escape.toml"}, root_);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("Error: invalid game name \"../../outside\"", 0), 0u) << r.err;
    EXPECT_FALSE(fs::exists(root_.parent_path() / "outside"));

    // "g/" would put the archive inside the game directory, packing itself.
    put(game_ / "slash.toml", "[game]\nname = \"g/\"\n[kernel]\nbinary = \"bin/kernel\"\n");
    // This run needs an output directory of its own: the failed kernel copy above has already made
    // dist, so its absence could not show that nothing was written.
    r = run({"--manifest", "game/slash.toml", "--output", "out"}, root_);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: invalid game name \"g/\": it contains \"/\", so it cannot name the game directory and "
                     "archive\n");
    EXPECT_FALSE(fs::exists(root_ / "out"));
}

// Reading /dev/zero would not end, and opening a FIFO without a writer blocks. The manifest must
// therefore be refused by its file type before it is read; otherwise this test hangs instead of
// failing.
TEST_F(KqPack, ManifestThatIsAnEndlessDeviceOrAFifoIsRefused) {
    fs::create_symlink("/dev/zero", game_ / "zero.toml");
    ASSERT_EQ(::mkfifo((game_ / "fifo.toml").c_str(), 0644), 0);
    for (std::string name : {"game/zero.toml", "game/fifo.toml"}) {
        auto r = run({"--manifest", name}, root_);
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Error: not a regular file\n");
    }
}

// Follows the kernel through the whole chain with a real executable: copy, archive, unzip, start.
// It can be started after unzipping only if the archive carried its execute bits and its bytes
// came through unchanged.
TEST_F(KqPack, UnpackedKernelStillRuns) {
    fs::copy_file(KQ_TESTBIN_DIR "/kq-kernel", game_ / "bin/kernel", fs::copy_options::overwrite_existing);
    auto r = run({"--output", (root_ / "dist").string()}, game_);
    ASSERT_EQ(r.status, 0) << r.err;
    auto unzip = support::run_capture({"unzip", "-q", (root_ / "dist/Quest.zip").string(), "-d", (root_ / "x").string()});
    ASSERT_TRUE(unzip.ok() && unzip->status.success());
    auto kernel = support::run_capture({(root_ / "x/Quest/kq-kernel").string(), "--help"});
    ASSERT_TRUE(kernel.ok()) << kernel.error().message();
    EXPECT_TRUE(kernel->status.success());
    EXPECT_EQ(slurp(root_ / "x/Quest/hero.wasm"), std::string(2048, 'w'));
}

// Both plugins would become hero.wasm although their sources differ. The message names both
// sources, and its target path is relative because the default output directory is.
TEST_F(KqPack, TwoPluginsOfOneNameAreAnError) {
    put(game_ / "build/other.wasm", "other");
    put(game_ / "pack.toml", "[game]\nname = \"Quest\"\n[kernel]\nbinary = \"bin/kernel\"\n"
                             "[[plugins]]\npath = \"build/hero.wasm\"\nname = \"hero\"\n"
                             "[[plugins]]\npath = \"build/other.wasm\"\nname = \"hero\"\n");
    auto r = run({}, game_);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: plugins \"hero\" (" + (game_ / "build/hero.wasm").string() + ") and \"hero\" (" +
                         (game_ / "build/other.wasm").string() +
                         ") would both be copied to dist/Quest/hero.wasm; give each plugin its own name\n");
    EXPECT_FALSE(fs::exists(game_ / "dist"));
}

// The limit is 256 * 2^20 = 268435456 bytes, and the file is one byte longer. Resizing makes it
// that long without writing the data.
TEST_F(KqPack, AModuleOverTheModuleLimitIsAnError) {
    fs::resize_file(game_ / "build/hero.wasm", (std::uintmax_t{256} << 20) + 1);  // sparse
    auto r = run({}, game_);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: plugin \"hero\": the module " + (game_ / "build/hero.wasm").string() +
                         " is too large (268435457 bytes; the limit is 268435456 bytes)\n");
    EXPECT_FALSE(fs::exists(game_ / "dist"));
}

TEST_F(KqPack, AFileWhereADirectoryIsIsAnError) {
    // This empty directory stands exactly where the plugin's copy has to go. Because it makes dist
    // exist beforehand, the test looks for the kernel copy and the archive to tell that the pack
    // stopped before writing.
    fs::create_directories(game_ / "dist/Quest/hero.wasm");
    auto r = run({}, game_);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: the file \"hero.wasm\" (copied by this pack) and the directory \"hero.wasm\" (in the "
                     "game directory) would both be at dist/Quest/hero.wasm; remove or rename one of them\n");
    EXPECT_FALSE(fs::exists(game_ / "dist/Quest/kq-kernel"));
    EXPECT_FALSE(fs::exists(game_ / "dist/Quest.zip"));
}
