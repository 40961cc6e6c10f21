/*
 * Runs the built kq-run executable as a child process and checks its exit status, its output and
 * what the started program recorded. Each test gets its own temporary tree with a home, a project
 * directory and a log path, and the child's environment points there. The kernel found through
 * PATH plays small script files named .wasm and appends its arguments, working directory and
 * terminal state to the log as JSON. A test therefore writes its files first, then runs the
 * launcher, then reads the log. Most output is compared exactly, so changes to the launcher's
 * wording show up here.
 */
#include <gtest/gtest.h>

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "helpers.hpp"
#include "support/fs.hpp"
#include "support/process.hpp"

using namespace kq_run_test;

namespace {

// The status uses the shell convention, so a child killed by a signal shows up as 128 plus the
// signal number.
struct Outcome {
    int status;
    std::string out, err;
};

class KqRun : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = temp_dir("cli");
        home_ = root_ / "home";
        project_ = root_ / "game";
        fs::create_directories(home_);
        fs::create_directories(project_);
        log_ = root_ / "kernel.log";
    }
    void TearDown() override { fs::remove_all(root_); }

    // path_front is searched before the system directories, which lets a test choose which
    // kq-kernel or cargo is found. NO_COLOR keeps escape codes out of the compared text.
    std::map<std::string, std::optional<std::string>> env(const std::string& path_front = KQ_TESTBIN_DIR) {
        return {{"HOME", home_.string()},
                {"PATH", path_front + ":/usr/bin:/bin"},
                {"KQ_KERNEL_STANDIN_LOG", log_.string()},
                {"NO_COLOR", "1"}};
    }
    Outcome run(const std::vector<std::string>& args, std::map<std::string, std::optional<std::string>> vars = {}) {
        std::vector<std::string> argv = {std::string(KQ_BIN_DIR) + "/kq-run"};
        argv.insert(argv.end(), args.begin(), args.end());
        support::SpawnOptions opts;
        opts.cwd = project_;
        // An empty map selects the default environment, so a test that needs changes starts from
        // env() and adds to it.
        opts.env = vars.empty() ? env() : vars;
        // Output is captured, so the launcher sees no terminal on stdout and takes the headless
        // path. The terminal case needs the pseudo-terminal test below.
        auto r = support::run_capture(argv, opts);
        EXPECT_TRUE(r.ok());
        return {r->status.shell_code(), r->out, r->err};
    }
    // Parses the last line of the log. The final newline is dropped first, then everything up to
    // the previous one: "a\nb\n" becomes "a\nb" and then "b". A log of one line has no earlier
    // newline and is used from position 0.
    nlohmann::json kernel_log() {
        auto text = support::read_file(log_);
        EXPECT_TRUE(text.ok());
        auto last = text->substr(0, text->size() - 1);
        last = last.substr(last.rfind('\n') == std::string::npos ? 0 : last.rfind('\n') + 1);
        return nlohmann::json::parse(last);
    }
    // Puts the script in the project root, where discovery finds it without arguments.
    fs::path game(const std::string& directives) {
        return put(project_ / "game.wasm", "# kq-kernel script\n" + directives);
    }
    fs::path root_, home_, project_, log_;
};

}  // namespace

TEST_F(KqRun, HelpVersionAndArgumentErrors) {
    auto v = run({"-V", "--release"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, "kq-run 0.2.0\n");
    // -h is met before the dangling --project-dir, so help is printed instead of the error.
    auto h = run({"-V", "-h", "--project-dir"});
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.out.rfind("kq run\n\nkq-run — Run WASM plugins with the Zandrel Engine\n", 0), 0u);
    EXPECT_NE(h.out.find("\nIf no .wasm files are given, discovers built plugins from the project.\n"), std::string::npos);
    // The missing value is found while parsing, before -V is acted on.
    auto missing = run({"-V", "--project-dir"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "kq-run: --project-dir requires a path\n");
}

TEST_F(KqRun, StartsTheKernelAndPassesItsStatusThrough) {
    game("open hello\nexit 3\n");
    auto r = run({"--foo", "--x=1", "--watch", "--hot-reload", "--no-tty-warn"});
    EXPECT_EQ(r.status, 3);
    // The kernel's "hello" coming last depends on the launcher flushing its own text before the
    // spawn.
    EXPECT_EQ(r.out, "Running 1 plugin:\n  " + (project_ / "game.wasm").string() +
                         "\n\nGame running — Press Ctrl+C to stop (headless mode).\n\nhello\n");
    EXPECT_EQ(r.err, "");
    auto log = kernel_log();
    // A text-only project forces interactive mode.
    EXPECT_EQ(log["args"], nlohmann::json({"--interactive", "--foo", "--x=1", "--hot-reload",
                                           (project_ / "game.wasm").string()}));
    EXPECT_EQ(log["cwd"], project_.string());
}

TEST_F(KqRun, TerminalWarningAndJsonStartLine) {
    game("open hi\n");
    // A backslash is an ordinary character in a Linux file name, so this is one file whose name
    // needs both a quote and a backslash escaped in JSON.
    auto quoted = put(project_ / "we\"ird\\name.wasm", "# kq-kernel script\nopen x\n");
    auto warned = run({"game.wasm"});
    EXPECT_NE(warned.err.find("kq-run: no interactive terminal detected (running over SSH or in a pipe).\n"
                              "    Terminal menu games require an interactive TTY to display.\n"),
              std::string::npos);
    auto j = run({"--json", quoted.string(), "game.wasm"});
    EXPECT_EQ(j.err, "");
    // The kernel writes to the same stdout after the start line, so only the first line is
    // compared.
    auto first_line = j.out.substr(0, j.out.find('\n'));
    // The relative "game.wasm" is reported with its full path, and the files keep their
    // command-line order.
    EXPECT_EQ(first_line, "{\"status\":\"starting\",\"wasm_files\":[\"" + project_.string() +
                              "/we\\\"ird\\\\name.wasm\",\"" + project_.string() +
                              "/game.wasm\"],\"kernel\":\"kq-kernel\",\"windowed\":false}");
}

TEST_F(KqRun, NothingToRun) {
    auto r = run({"--json"});
    EXPECT_EQ(r.status, 1);
    // Parsing all of stdout also proves that nothing but the one JSON value was printed there.
    auto line = nlohmann::json::parse(r.out);
    EXPECT_EQ(line["status"], "error");
    EXPECT_TRUE(line["rust_installed"].is_boolean());
    EXPECT_EQ(r.err.rfind("kq-run: ", 0), 0u);
    EXPECT_NE(r.err.find("no WASM files were found"), std::string::npos);  // HOME has no toolchain, PATH no cargo
}

TEST_F(KqRun, KernelMissingNotExecutableOrKilled) {
    game("open hi\n");
    auto missing = run({"--no-tty-warn"}, env("/nonexistent"));
    EXPECT_EQ(missing.status, 1);
    // The second line is indented by eight spaces, the width of "kq-run: ".
    EXPECT_EQ(missing.err, "kq-run: 'kq-kernel' not found.\n        run: cargo install --path tools/kq-kernel\n");

    auto bin = root_ / "bin";
    // Without execute permission the spawn fails with error 13 instead of 2, which selects the
    // general message rather than the install hint.
    put(bin / "kq-kernel", "#!/bin/sh\nexit 0\n");
    auto not_exec = run({"--no-tty-warn"}, env(bin.string()));
    EXPECT_EQ(not_exec.status, 1);
    EXPECT_EQ(not_exec.err, "kq-run: failed to run kq-kernel: Permission denied (os error 13)\n");

    put(bin / "kq-kernel", "#!/bin/sh\nkill -9 $$\n");
    make_executable(bin / "kq-kernel");
    auto killed = run({"--no-tty-warn"}, env(bin.string()));
    // The script kills itself with signal 9, and 128 + 9 = 137.
    EXPECT_EQ(killed.status, 137);
}

TEST_F(KqRun, OnATerminalTheKernelInheritsIt) {
    put(project_ / "Cargo.toml", "[features]\nwindowed = []\n");  // windowed-capable: not forced
    game("open hi\n");
    int master = -1;
    // The child gets the pseudo-terminal as stdin, stdout and stderr, so both isatty checks in the
    // launcher succeed.
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    // The child must not return into the test framework, so a failed exec ends it at once with
    // 127.
    if (pid == 0) {
        ::chdir(project_.c_str());
        ::setenv("PATH", (std::string(KQ_TESTBIN_DIR) + ":/usr/bin:/bin").c_str(), 1);
        ::setenv("HOME", home_.c_str(), 1);
        ::setenv("KQ_KERNEL_STANDIN_LOG", log_.c_str(), 1);
        std::string exe = std::string(KQ_BIN_DIR) + "/kq-run";
        ::execl(exe.c_str(), exe.c_str(), "--no-color", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Close the game's input so it ends, then collect its output.
    char eot = 4;
    ::write(master, &eot, 1);
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(master, buf, sizeof buf);
        // On Linux, reading the master fails with EIO once the other side is closed, so an error
        // ends the loop just as end of file does.
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    // The search text stops before the line end because the terminal turns "\n" into "\r\n".
    EXPECT_NE(out.find("Game running — press Ctrl+C to stop."), std::string::npos) << out;
    EXPECT_EQ(out.find("no interactive terminal"), std::string::npos);
    auto log = kernel_log();
    // The project is windowed-capable and --interactive was not given, so the flag here results
    // from the terminal alone.
    EXPECT_EQ(log["args"][0], "--interactive");
    EXPECT_TRUE(log["stdin_tty"]);
    EXPECT_TRUE(log["stdout_tty"]);
}

TEST_F(KqRun, WindowedThroughCargo) {
    auto text_only = run({"--windowed", "--json"});
    EXPECT_EQ(text_only.status, 0);
    EXPECT_EQ(text_only.out, "{\"status\":\"ok\",\"windowed\":false,\"message\":\"This is a text-only game. Run "
                             "without --windowed: kq run\"}\n");

    // A recording stand-in for cargo.
    put(project_ / "Cargo.toml", "[features]\nwindowed = []\n");
    auto bin = root_ / "fakebin";
    // Records the working directory and arguments as "dir|args". Status 5 is distinctive enough to
    // show that cargo's status comes through.
    put(bin / "cargo", "#!/bin/sh\necho \"$PWD|$*\" > \"$CARGO_LOG\"\nexit 5\n");
    make_executable(bin / "cargo");
    auto vars = env(bin.string());
    vars["CARGO_LOG"] = (root_ / "cargo.log").string();
    auto r = run({"--windowed", "--release", "--json", "--interactive", "x.wasm"}, vars);
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.out, "{\"status\":\"starting\",\"wasm_files\":[],\"kernel\":\"cargo\",\"windowed\":true}\n");
    // --json, --interactive and x.wasm must not reach cargo.
    EXPECT_EQ(*support::read_file(root_ / "cargo.log"), project_.string() + "|run --release --features windowed\n");

    // cargo only in the toolchain directory: the child's PATH starts there.
    auto toolchain = home_ / ".cargo/bin";
    fs::create_directories(toolchain);
    fs::copy_file(bin / "cargo", toolchain / "cargo");
    make_executable(toolchain / "cargo");
    auto no_path = env("/nonexistent");
    no_path["CARGO_LOG"] = (root_ / "cargo2.log").string();
    auto t = run({"--windowed"}, no_path);
    EXPECT_EQ(t.status, 5);
    EXPECT_EQ(t.out, "Running in windowed mode...\n");

    auto none = env("/nonexistent");
    fs::remove(toolchain / "cargo");
    // With cargo gone from both PATH and the toolchain directory, the spawn fails with error 2 and
    // gives the hint.
    auto n = run({"--windowed"}, none);
    EXPECT_EQ(n.status, 1);
    EXPECT_EQ(n.err, "kq-run: 'cargo' not found in PATH. If Rust is installed, run: source ~/.cargo/env  then retry.\n");
}

TEST_F(KqRun, WindowedBuildWithRealCargo) {
    auto cargo = support::find_in_path("cargo");
    if (!cargo) GTEST_SKIP() << "cargo is not installed; the windowed build is checked with a stand-in only";
    put(project_ / "Cargo.toml",
        "[package]\nname = \"tiny\"\nversion = \"0.1.0\"\nedition = \"2021\"\n\n[features]\nwindowed = []\n");
    // The line is printed only when the feature is on, so seeing it proves that --features
    // windowed took effect.
    put(project_ / "src/main.rs",
        "fn main() {\n    #[cfg(feature = \"windowed\")]\n    println!(\"windowed build running\");\n"
        "    std::process::exit(7);\n}\n");
    auto vars = env(cargo->parent_path().string());
    // rustup and cargo keep their state under the real home directory.
    vars["HOME"] = std::getenv("HOME") ? std::getenv("HOME") : "/root";
    vars["CARGO_TARGET_DIR"] = (root_ / "cargo-target").string();
    // The package has no dependencies, so it builds without a network.
    vars["CARGO_NET_OFFLINE"] = "true";
    auto r = run({"--windowed"}, vars);
    EXPECT_EQ(r.status, 7) << r.err;
    // cargo reports its progress on stderr, which leaves only the launcher's and the game's lines
    // on stdout.
    EXPECT_EQ(r.out, "Running in windowed mode...\nwindowed build running\n");
}
