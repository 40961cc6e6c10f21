/*
 * Runs the built kq-bundler as a child process on a small throwaway project and compares its exit
 * status, output streams, copied files and archive with exact expectations. The fixture writes the
 * project and a fake cargo, puts that fake first on PATH and gives it a log file, so a test can
 * tell which builds were started, in what order and with which arguments. A test usually changes
 * the project or the environment, calls run(), then checks the Outcome together with the log and
 * the dist directory. An empty log is the proof that a refusal or a dry run came before the first
 * build.
 */
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "reporter.hpp"

using namespace kq_bundler_test;

namespace {

struct Outcome {
    // Comes from shell_code(), so the tests compare it as the number a shell would report.
    int status;
    std::string out, err;
};

// Compared byte for byte with the program's output, so a change of wording or spacing in the real
// help text has to be made here as well.
const std::string kHelp =
    "kq-bundler \u2014 one-shot build and package tool\n\nUsage: kq-bundler [OPTIONS]\n\nOptions:\n"
    "  --project-dir <PATH>   Project directory (default: current directory)\n"
    "  --output <DIR>         Output directory (default: dist/)\n"
    "  --release              Build plugins in release mode\n"
    "  --dry-run              Show plan without building or copying\n"
    "  --no-zip               Copy files only, no zip archive\n"
    "  --kernel <PATH>        Override kernel binary path (auto-detected if not given)\n"
    "  -h, --help             Print this help\n";

// A stand-in for cargo: logs its working directory and arguments, then
// writes the plugin's module where a real build would put it, unless told
// to fail, to die or to write nothing for one plugin.
const char* kFakeCargo = R"SH(#!/bin/sh
printf '%s|%s\n' "$(pwd -P)" "$*" >> "$FAKE_CARGO_LOG"
name="$5"
profile=debug
[ "$6" = "--release" ] && profile=release
[ "$name" = "$FAKE_CARGO_FAIL" ] && exit "${FAKE_CARGO_STATUS:-101}"
[ "$name" = "$FAKE_CARGO_KILL" ] && kill -9 $$
[ "$name" = "$FAKE_CARGO_NOWASM" ] && exit 0
file=$(printf '%s' "$name" | tr - _)
mkdir -p "target/wasm32-unknown-unknown/$profile"
printf 'wasm of %s' "$name" > "target/wasm32-unknown-unknown/$profile/$file.wasm"
)SH";

// Builds a fresh project for each test, with three real plugins, several entries that must not
// count as plugins, two assets and a debug kernel. A full bundle of it therefore holds 1 + 3 + 2 =
// 6 files, the number the summaries are checked against.
class KqBundler : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = temp_dir("cli");
        project_ = root_ / "proj";
        bin_ = root_ / "fakebin";
        log_ = root_ / "cargo.log";
        put(bin_ / "cargo", kFakeCargo);
        // Without the execute permission the PATH search would not start this script as cargo.
        fs::permissions(bin_ / "cargo", fs::perms::owner_all);
        // Created out of order on purpose of the ordering check: the expected log is a, b,
        // my-plugin, whatever order the directory listing gives. The hyphen in my-plugin exercises
        // the difference between a plugin's name and its module's file name.
        for (const char* p : {"b", "a", "my-plugin"}) put(project_ / "plugins" / p / "Cargo.toml", "[package]\n");
        // This directory has no Cargo.toml, so it must not be built. The plain file and the
        // symbolic link added next must be passed over too.
        fs::create_directories(project_ / "plugins/not-a-crate/src");
        put(project_ / "plugins/README.md", "notes");
        // The link text is relative to the plugins directory, so it leads to plugins/a, which does
        // have a Cargo.toml. The expected logs show no build for "linked", so a link to a real
        // plugin is not taken as a plugin.
        fs::create_directory_symlink("a", project_ / "plugins/linked");
        put(project_ / "assets/music/theme.ogg", std::string(3000, 'o'));
        put(project_ / "assets/readme.txt", "read me");
        fs::create_directories(project_ / "target/debug");
        // A real executable is needed here because one test starts the kernel again after
        // unpacking. The copy keeps the source's permission bits. The path is joined at compile
        // time, so KQ_TESTBIN_DIR must be a string literal.
        fs::copy_file(KQ_TESTBIN_DIR "/kq-kernel", project_ / "target/debug/kq-kernel");
    }
    void TearDown() override { fs::remove_all(root_); }

    // Starts the bundler with a small fixed environment, in the project directory unless cwd is
    // given. Extra entries are applied last, so they can replace a default such as PATH as well as
    // add the FAKE_ switches that steer the fake tools.
    Outcome run(const std::vector<std::string>& args, std::map<std::string, std::optional<std::string>> extra = {},
                std::optional<fs::path> cwd = std::nullopt) {
        std::vector<std::string> argv = {std::string(KQ_BIN_DIR) + "/kq-bundler"};
        argv.insert(argv.end(), args.begin(), args.end());
        support::SpawnOptions opts;
        opts.cwd = cwd.value_or(project_);
        opts.env = {{"HOME", (root_ / "home").string()},
                    {"PATH", bin_.string() + ":/usr/bin:/bin"},
                    {"FAKE_CARGO_LOG", log_.string()}};
        for (auto& [k, v] : extra) opts.env[k] = v;
        auto r = support::run_capture(argv, opts);
        // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in
        // a function that returns an Outcome.
        EXPECT_TRUE(r.ok());
        return {r->status.shell_code(), r->out, r->err};
    }
    // A missing log reads as empty, which means the fake cargo was never started since the log was
    // last removed.
    std::string cargo_log() { return fs::exists(log_) ? slurp(log_) : ""; }
    // The exact log line for one build. The argument order matters beyond this comparison: the
    // fake takes the plugin's name from its fifth argument and looks for --release in the sixth.
    // It logs the physical working directory, so project_ must contain no symbolic link for the
    // two to match.
    std::string built(const std::string& name, const char* profile = "debug") {
        return project_.string() + "|build --target wasm32-unknown-unknown -p " + name +
               (std::string(profile) == "release" ? " --release" : "") + "\n";
    }
    // Takes the file name as the build writes it, with hyphens turned into underscores: my-plugin
    // is looked up as "my_plugin.wasm".
    std::string wasm(const std::string& file, const char* profile = "debug") {
        return (project_ / "target/wasm32-unknown-unknown" / profile / file).string();
    }
    fs::path root_, project_, bin_, log_;
};

}  // namespace

TEST_F(KqBundler, BuildsEveryPluginInNameOrderAndBundles) {
    auto r = run({});
    ASSERT_EQ(r.status, 0) << r.err;
    // Comparing the whole log checks the order and also that nothing else was built.
    EXPECT_EQ(cargo_log(), built("a") + built("b") + built("my-plugin"));
    EXPECT_EQ(r.err,
              "Building plugins...\n  building plugin: a\n  building plugin: b\n  building plugin: my-plugin\n"
              "Built 3 plugin(s).\n");
    const fs::path dir = project_ / "dist/proj";
    const fs::path zip = project_ / "dist/proj.zip";
    ASSERT_TRUE(fs::exists(zip));
    // The six files are the kernel, three modules and two assets. The paths are shown relative
    // because the default output directory is, and the archive's size is taken from the real file
    // since it is not fixed.
    EXPECT_EQ(r.out, "Bundle complete:\n" + rule() + "\n  files copied: 6\n  output dir:   dist/proj\n" +
                         "  zip archive:  dist/proj.zip (" + kq::bundler::size_text(fs::file_size(zip)) + ")\n" +
                         rule() + "\n");
    // The bundled file keeps the plugin's hyphen although the build wrote my_plugin.wasm, so the
    // copy step has to rename it.
    EXPECT_EQ(slurp(dir / "my-plugin.wasm"), "wasm of my-plugin");
    EXPECT_EQ(slurp(dir / "assets/readme.txt"), "read me");

    auto a = read_archive(zip);
    EXPECT_TRUE(a.intact);
    // Compares the order as well as the names: a directory's entry has to stand before its
    // contents, as the walk yields them.
    EXPECT_EQ(a.names(), walk_entries(dir, "proj"));
    // Octal 0100000 marks a regular file and 0755 gives rwxr-xr-x. Unpacking relies on these bits
    // to make the kernel executable again.
    EXPECT_EQ(a.find("proj/kq-kernel")->mode, 0100755u);

    // The unpacked kernel still starts.
    auto unzip = support::run_capture({"unzip", "-q", zip.string(), "-d", (root_ / "x").string()});
    ASSERT_TRUE(unzip.ok() && unzip->status.success());
    auto kernel = support::run_capture({(root_ / "x/proj/kq-kernel").string(), "--help"});
    ASSERT_TRUE(kernel.ok());
    EXPECT_TRUE(kernel->status.success());
}

TEST_F(KqBundler, ReleaseProfileNoZipAndOutputElsewhere) {
    // The debug kernel from SetUp is still present, so finding this text in the bundle shows that
    // --release also selects the kernel's directory.
    put(project_ / "target/release/kq-kernel", "release kernel");
    auto r = run({"--release", "--no-zip", "--output", (root_ / "out").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(cargo_log(), built("a", "release") + built("b", "release") + built("my-plugin", "release"));
    EXPECT_EQ(slurp(root_ / "out/proj/kq-kernel"), "release kernel");
    EXPECT_EQ(slurp(root_ / "out/proj/a.wasm"), "wasm of a");
    EXPECT_FALSE(fs::exists(root_ / "out/proj.zip"));
    // The count stays at six without the archive, which is not a copied file, and its line is
    // absent from the summary.
    EXPECT_EQ(r.out, "Bundle complete:\n" + rule() + "\n  files copied: 6\n  output dir:   " +
                         (root_ / "out/proj").string() + "\n" + rule() + "\n");
}

TEST_F(KqBundler, BuildFailuresStopTheRun) {
    struct Case {
        std::map<std::string, std::optional<std::string>> env;
        // The expected log includes the plugin that failed, because the fake logs before it exits.
        // In the first case b fails with the default status 101, so a and b are logged and
        // my-plugin is never reached. A process killed by a signal has no exit code and is
        // reported as None. With PATH pointing nowhere cargo cannot start at all, so the log stays
        // empty.
        std::string log, err;
    } cases[] = {
        {{{"FAKE_CARGO_FAIL", "b"}}, built("a") + built("b"),
         "Building plugins...\n  building plugin: a\n  building plugin: b\n"
         "Error: cargo build failed for plugin 'b' (exit code: Some(101))\n"},
        {{{"FAKE_CARGO_FAIL", "a"}, {"FAKE_CARGO_STATUS", "3"}}, built("a"),
         "Building plugins...\n  building plugin: a\nError: cargo build failed for plugin 'a' (exit code: Some(3))\n"},
        {{{"FAKE_CARGO_KILL", "a"}}, built("a"),
         "Building plugins...\n  building plugin: a\nError: cargo build failed for plugin 'a' (exit code: None)\n"},
        {{{"PATH", (root_ / "nowhere").string()}}, "",
         "Building plugins...\n  building plugin: a\nError: failed to run cargo build for plugin 'a'\n\n"
         "Caused by:\n    No such file or directory (os error 2)\n"},
    };
    for (auto& c : cases) {
        // The fake appends to its log, so lines from the previous case would otherwise remain in
        // front of this one's.
        fs::remove(log_);
        auto r = run({}, c.env);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(cargo_log(), c.log);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(fs::exists(project_ / "dist")) << "nothing is copied";
    }
}

TEST_F(KqBundler, BuildWithoutOutputIsLeftOutWithAWarning) {
    auto r = run({}, {{"FAKE_CARGO_NOWASM", "my-plugin"}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "Building plugins...\n  building plugin: a\n  building plugin: b\n  building plugin: my-plugin\n"
                     "  warning: plugin 'my-plugin' compiled but no wasm output found at " +
                         wasm("my_plugin.wasm") + "\nBuilt 2 plugin(s).\n");
    // One fewer than the usual six, since the plugin without a module is dropped while the run
    // still succeeds.
    EXPECT_NE(r.out.find("  files copied: 5\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(project_ / "dist/proj/my-plugin.wasm"));
}

TEST_F(KqBundler, DryRunShowsThePlanOnly) {
    // "--output" given last is ignored.
    auto r = run({"--dry-run", "--output"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The module paths are listed although no build has created them, so the plan works them out
    // from the plugin names instead of looking for files.
    EXPECT_EQ(r.out, "Bundle plan (dry run):\n" + rule() + "\n  kernel:  " +
                         (project_ / "target/debug/kq-kernel").string() + "\n  plugin:  a (" + wasm("a.wasm") +
                         ")\n  plugin:  b (" + wasm("b.wasm") + ")\n  plugin:  my-plugin (" + wasm("my_plugin.wasm") +
                         ")\n  assets:  " + (project_ / "assets").string() + "\n  output:  dist/\n" + rule() +
                         "\nDry run complete. No files were built or copied.\n");
    EXPECT_EQ(cargo_log(), "");
    EXPECT_FALSE(fs::exists(project_ / "dist"));

    // Without a plugins directory the plan has none; the real run fails.
    fs::remove_all(project_ / "plugins");
    // Started from the parent directory, so this also checks that --project-dir, not the working
    // directory, decides where plugins are sought.
    r = run({"--dry-run", "--project-dir", project_.string(), "--output", "out"}, {}, root_);
    ASSERT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("\n  plugins: (none)\n"), std::string::npos);
    EXPECT_NE(r.out.find("\n  output:  out/\n"), std::string::npos);
    r = run({"--project-dir", "proj"}, {}, root_);
    EXPECT_EQ(r.status, 1);
    // The project was given as the relative "proj", yet the message shows its full path.
    EXPECT_EQ(r.err, "Building plugins...\nError: plugins directory not found: " + (project_ / "plugins").string() + "\n");

    // A plugins path that cannot be listed: the plain system error in the plan,
    // with a context in the build.
    put(project_ / "plugins", "not a directory");
    r = run({"--dry-run"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Not a directory (os error 20)\n");
    r = run({});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Building plugins...\nError: reading plugins directory\n\nCaused by:\n    Not a directory (os error 20)\n");
}

TEST_F(KqBundler, KernelOverrideAndLookup) {
    // A missing override is a warning; the lookup is not tried.
    auto r = run({"--kernel", "nope", "--no-zip"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Searching backwards from position 0 can match only at the start, so this tests a prefix: the
    // warning must come before the build messages.
    EXPECT_EQ(r.err.rfind("warning: specified kernel path not found: nope\nBuilding plugins...\n", 0), 0u) << r.err;
    EXPECT_FALSE(fs::exists(project_ / "dist/proj/kq-kernel"));
    // Three modules and two assets. The debug kernel exists but is not used in place of the
    // missing override.
    EXPECT_NE(r.out.find("  files copied: 5\n"), std::string::npos);

    put(project_ / "tools/k", "override kernel");
    r = run({"--kernel", "tools/k", "--dry-run"});
    EXPECT_NE(r.out.find("\n  kernel:  tools/k\n"), std::string::npos) << "shown as given";

    // The checks below expect lookups to end in "(not found)", which assumes no kernel in that
    // directory. Skipping leaves the test here, after the override checks have run.
    if (fs::exists("/usr/local/bin/kq-kernel")) GTEST_SKIP() << "a kernel is installed in /usr/local/bin";
    // Without target/<profile>/kq-kernel, `which` is asked.
    fs::remove(project_ / "target/debug/kq-kernel");
    // Accepts exactly the one argument kq-kernel and pads its answer with blanks, so the expected
    // path appears only if the bundler trims the output.
    put(bin_ / "which", "#!/bin/sh\n[ \"$*\" = kq-kernel ] || exit 2\nprintf '  %s \\n' \"$FAKE_WHICH\"\n");
    fs::permissions(bin_ / "which", fs::perms::owner_all);
    r = run({"--dry-run"}, {{"FAKE_WHICH", KQ_TESTBIN_DIR "/kq-kernel"}});
    EXPECT_NE(r.out.find("\n  kernel:  " KQ_TESTBIN_DIR "/kq-kernel\n"), std::string::npos) << r.out;
    // An answer of nothing but blanks and a path that does not exist must both count as no kernel,
    // without a warning.
    for (const std::string& answer : {std::string(), (root_ / "not-there").string()}) {
        r = run({"--dry-run"}, {{"FAKE_WHICH", answer}});
        EXPECT_NE(r.out.find("\n  kernel:  (not found)\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "");
    }
    fs::remove(bin_ / "which");
    // The system directories are dropped from PATH as well, or the real which would be found
    // there.
    r = run({"--dry-run"}, {{"PATH", bin_.string()}});
    EXPECT_NE(r.out.find("\n  kernel:  (not found)\n"), std::string::npos) << "no which at all";
}

// Plugin directories whose bundled files or build outputs would be one:
// refused, naming both, before any build.
TEST_F(KqBundler, PluginDirectoriesThatWouldShareAFileAreRefusedBeforeAnyBuild) {
    const std::string target = (fs::canonical(project_) / "target/wasm32-unknown-unknown/debug").string();
    // The first pair meets in the build directory, where both hyphen and underscore give
    // foo_bar.wasm. The second pair has different build names but meets in the bundle: the bytes
    // E9 and E8 are not valid UTF-8 alone, and each becomes the replacement character EF BF BD.
    // The message lists E8 first although E9 is created first, so the names are sorted.
    struct Case {
        std::vector<std::string> dirs;
        std::string error;
    } cases[] = {
        {{"foo-bar", "foo_bar"},
         "plugin directories \"foo-bar\" and \"foo_bar\" would both be built to " + target +
             "/foo_bar.wasm; rename one of them"},
        {{"n\xE9", "n\xE8"},
         "plugin directories \"n\\xE8\" and \"n\\xE9\" would both be bundled as \"n\xEF\xBF\xBD.wasm\"; rename "
         "one of them"},
    };
    for (const auto& c : cases) {
        for (const auto& d : c.dirs) put(project_ / "plugins" / d / "Cargo.toml", "[package]\n");
        auto r = run({});
        EXPECT_EQ(r.status, 1) << c.dirs[0];
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Building plugins...\nError: " + c.error + "\n");
        EXPECT_EQ(cargo_log(), "") << "nothing is built";
        EXPECT_FALSE(fs::exists(project_ / "target/wasm32-unknown-unknown"));
        EXPECT_FALSE(fs::exists(project_ / "dist"));
        // Removed so that the next case, and the successful build after the loop, do not meet this
        // pair again.
        for (const auto& d : c.dirs) fs::remove_all(project_ / "plugins" / d);
    }
    // Apart, each is built and bundled under its own name.
    put(project_ / "plugins/foo-bar/Cargo.toml", "[package]\n");
    auto r = run({});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(project_ / "dist/proj/foo-bar.wasm"), "wasm of foo-bar");
}

TEST_F(KqBundler, UsageErrorsAndRefusals) {
    // Arguments are judged from left to right, so -h before --bogus prints the help and succeeds,
    // while the reverse order fails. Option names are case-sensitive.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        {{"--help"}, 0, kHelp, ""},
        {{"-h", "--bogus"}, 0, kHelp, ""},
        {{"--bogus", "-h"}, 1, "", "unknown argument: --bogus\n"},
        {{"--Help"}, 1, "", "unknown argument: --Help\n"},
        {{"--project-dir", "missing/dir", "--dry-run"}, 1, "", "error: project directory not found: missing/dir\n"},
    };
    for (const auto& c : cases) {
        auto r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0];
        EXPECT_EQ(r.out, c.out) << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
    }

    // An output directory inside the assets is refused before anything is built.
    auto r = run({"--output", "assets/out"});
    EXPECT_EQ(r.status, 1);
    // Checks just the start of the message, which leaves the rest of its wording free. The path is
    // the output directory plus the project's name.
    EXPECT_EQ(r.err.rfind("Error: the bundle directory assets/out/proj lies inside the assets directory", 0), 0u) << r.err;
    EXPECT_EQ(cargo_log(), "");
    EXPECT_FALSE(fs::exists(project_ / "assets/out"));
    EXPECT_EQ(cargo_log(), "");
}
