// Every program run as a user runs it with standard output that cannot be
// written: to /dev/full, or to a file whose first write fails with a full
// disk. None may end with status 0; each says so in one line on standard
// error, in its own style, and a failure status of its own is kept.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/common/fault_inject.hpp"
#include "tools/kq-output/tests/run_program.hpp"

namespace {

namespace fs = std::filesystem;

const std::string kFull = "failed to write to standard output: No space left on device (os error 28)";

struct Program {
    std::string name;
    std::vector<std::string> args;  // a cheap command that prints on standard output
    std::string report;             // the last line of standard error when that output fails
};

// One command per program, each with the report line in its program's style.
const std::vector<Program> kPrograms = {
    {"kq-editor-shell", {"--help"}, "Failed to write to standard output: No space left on device (os error 28)"},
    {"kq-inspector", {"--help"}, "Error: " + kFull},
    {"kq-plugin-manager", {"list", "plugins"}, "Error: " + kFull},
    {"kq-run", {"--version"}, "kq-run: " + kFull},
    {"kq-smoke", {"--help"}, "Error: " + kFull},
    {"kq-qa", {"personalities"}, "Error: " + kFull},
    {"kq-registry", {"help"}, "kq-registry: " + kFull},
    {"kq-pack", {"--help"}, "Error: " + kFull},
    {"kq-bundler", {"--help"}, "Error: " + kFull},
    {"kq-convert", {"--list-formats"}, "Error: " + kFull},
    {"kq-assist", {"--version"}, "Oh no! Orlix encountered an error \xE2\x80\x94 this is most embarrassing: " + kFull},
    {"kq-assetgen", {"--help"}, "kq-assetgen: " + kFull},
    {"kq-docs", {"--help"}, "kq-docs: " + kFull},
    {"kq-apidocs", {"list"}, "Error: " + kFull},
};

fs::path program_path(const std::string& name) { return fs::path(KQ_BIN_DIR) / name; }

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

class StandardOutput : public ::testing::Test {
protected:
    void SetUp() override {
        // A workspace root with an empty plugins directory; no colour.
        kq_test::write_text(tmp / "ws/Cargo.toml", "[workspace]\nmembers = []\n");
        fs::create_directories(tmp / "ws/plugins");
        fs::create_directories(tmp / "home");
    }

    kq_test::RunSpec spec(const std::string& name, const std::vector<std::string>& args) const {
        kq_test::RunSpec s;
        s.program = program_path(name).string();
        s.args = args;
        s.cwd = tmp / "ws";
        s.env = {{"HOME", (tmp / "home").string()},
                 {"NO_COLOR", "1"},
                 {"PATH", std::string(KQ_TESTBIN_DIR) + ":/usr/bin:/bin"}};
        return s;
    }

    kq_test::TempDir tmp;
};

TEST_F(StandardOutput, FullDeviceFailsEveryProgram) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    int ran = 0;
    for (const auto& p : kPrograms) {
        if (!fs::exists(program_path(p.name))) continue;  // a build limited to some tools
        ++ran;
        // The command itself succeeds and prints something ...
        auto piped = kq_test::run(spec(p.name, p.args));
        EXPECT_EQ(piped.status, 0) << p.name << ": " << piped.err;
        EXPECT_FALSE(piped.out.empty()) << p.name;

        // ... which a full device cannot take.
        auto s = spec(p.name, p.args);
        s.out = kq_test::Sink::File;
        s.out_file = "/dev/full";
        auto full = kq_test::run(s);
        EXPECT_EQ(full.status, 1) << p.name << ": " << full.err;
        EXPECT_TRUE(full.err.ends_with(p.report + "\n")) << p.name << ": " << full.err;
        EXPECT_EQ(count_of(full.err, "standard output"), 1u) << p.name << ": " << full.err;
    }
    if (ran == 0) GTEST_SKIP() << "no program built";
}

// A status of the program's own is not replaced: the launcher passes the
// game's status through, and still reports the output it could not write.
TEST_F(StandardOutput, OwnFailureStatusIsKept) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    if (!fs::exists(program_path("kq-run"))) GTEST_SKIP() << "kq-run not built";
    kq_test::write_text(tmp / "ws/game.wasm", "# kq-kernel script\nopen hello\nexit 3\n");
    auto s = spec("kq-run", {"--no-tty-warn"});
    s.out = kq_test::Sink::File;
    s.out_file = "/dev/full";
    auto r = kq_test::run(s);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.err, "kq-run: " + kFull + "\n");
}

// Standard output to a file whose first write fails with a full disk: the
// report is not there, so the run fails, naming the cause where the program
// kept it.
TEST_F(StandardOutput, FirstWriteToTheReportFileFails) {
    const fs::path ws = tmp / "ws";
    // A kernel built in the workspace, the IO plugin, and no game built: every
    // game is skipped and the smoke report says so.
    fs::create_directories(ws / "target/debug");
    fs::create_symlink(fs::path(KQ_TESTBIN_DIR) / "kq-kernel", ws / "target/debug/kq-kernel");
    kq_test::write_text(ws / "plugins/io/kq_plugin_io.wasm", "io plugin\n");
    kq_test::write_text(ws / "win.wasm", "# kq-kernel script\nopen Pick a door.\n");
    kq_test::write_text(ws / "win.toml",
                        "[spec]\nname = \"win\"\ngame = \"win.wasm\"\n[[steps]]\nexpect_output_contains = \"Pick\"\n"
                        "[win]\ncondition = \"output_contains\"\noutput_contains = \"door\"\n");
    kq_test::write_text(ws / "plugins/demo/plugin.toml", "[plugin]\nname = \"demo\"\nversion = \"1.0.0\"\n");

    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string report;
    };
    const std::vector<Case> cases = {
        {"kq-smoke", {"--json"}, "Error: " + kFull + "\n"},
        {"kq-qa", {"--json", "win.toml"}, "Error: " + kFull + "\n"},
        {"kq-plugin-manager", {"list", "plugins"}, "Error: " + kFull + "\n"},
    };
    const fs::path report = tmp / "report.json";
    for (const auto& c : cases) {
        if (!fs::exists(program_path(c.program))) continue;
        auto s = spec(c.program, c.args);
        s.out = kq_test::Sink::File;
        s.out_file = report;

        auto whole = kq_test::run(s);
        EXPECT_EQ(whole.status, 0) << c.program << ": " << whole.err;
        EXPECT_GT(fs::file_size(report), 0u) << c.program;

        s.env.merge(kq_test::fault_env({"write", 1, "report.json", "ENOSPC", ""}));
        auto failed = kq_test::run(s);
        EXPECT_EQ(failed.status, 1) << c.program << ": " << failed.err;
        EXPECT_TRUE(failed.err.ends_with(c.report)) << c.program << ": " << failed.err;
        EXPECT_EQ(count_of(failed.err, "standard output"), 1u) << c.program << ": " << failed.err;
    }
}

}  // namespace
