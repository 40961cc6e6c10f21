// kq-run: finds a project's plugin files and the kernel executable and
// starts the game, or starts a windowed build through cargo.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "launcher.hpp"
#include "support/fs.hpp"
#include "support/process.hpp"
#include "support/stdout.hpp"
#include "support/utf8.hpp"
#include "tools/kq-output/kq_output.hpp"

namespace {

using namespace kq::run;

// The -V test in cli_test.cpp compares the exact text "kq-run 0.2.0", so a new number has to go
// into both places.
constexpr const char* kVersion = "0.2.0";
constexpr const char* kLabel = "kq-run";

constexpr const char* kHelpBody =
    "kq-run — Run WASM plugins with the Zandrel Engine\n"
    "\n"
    "USAGE:\n"
    "    kq run [OPTIONS] [EXTRA.wasm ...]\n"
    "\n"
    "OPTIONS:\n"
    "    --release          Use release-built .wasm files\n"
    "    --windowed         Run in windowed/graphical mode via `cargo run --features windowed`\n"
    "    --watch, --hot-reload\n"
    "                       Enable hot-reload mode (Bistromathic Drive): reloads plugins on change\n"
    "    --project-dir <P>  Path to the project root (default: current directory)\n"
    "    --interactive      Pass --interactive to the kernel\n"
    "    --json             Print a machine-readable startup summary before launch\n"
    "    --no-tty-warn      Suppress the non-interactive terminal warning\n"
    "    -V, --version      Print version\n"
    "    -h, --help         Print this help\n"
    "\n"
    "Any .wasm file arguments are passed directly to the kernel.\n"
    "If no .wasm files are given, discovers built plugins from the project.";

constexpr const char* kTtyWarning =
    "\u26A0\uFE0F  kq-run: no interactive terminal detected (running over SSH or in a pipe).\n"
    "    Terminal menu games require an interactive TTY to display.\n"
    "    If you see no output, try running kq run in a local terminal session.\n"
    "    To suppress this warning: kq run --no-tty-warn";

// The parsed command line. Plugin files and unrecognised arguments go into separate lists, each in
// the order typed, because the kernel gets the pass-through arguments ahead of the files.
struct Options {
    bool release = false;
    bool windowed = false;
    bool watch = false;
    // Unset means the current directory, which main looks up only in that case.
    std::optional<std::string> project_dir;
    bool interactive = false;
    bool json = false;
    bool no_tty_warn = false;
    bool version = false;
    std::vector<std::string> wasm_files;
    std::vector<std::string> pass_through;
};

[[noreturn]] void fail(const std::string& message) {
    // Flushing first puts text already written to stdout ahead of the error. std::exit does not
    // unwind the stack, so destructors of the callers' locals do not run.
    std::cout.flush();
    kq_output::print_error_message(kLabel, message);
    std::exit(1);
}

// The kernel's or cargo's status passes through; a child ended by a signal
// gives 128 plus the signal number.
[[noreturn]] void exit_with(const support::ExitStatus& st) {
    std::cout.flush();
    std::exit(st.shell_code());
}

// Ends the process on every path: status 0 for a text-only project, 1 through fail, otherwise
// cargo's own status. Nothing placed after a call to it in main will run.
[[noreturn]] void run_windowed(const fs::path& project_dir, bool release, bool json) {
    auto answer = project_supports_windowed(project_dir);
    // An unreadable project is an error here because the user asked for a window; main treats the
    // same error as "not windowed" when --windowed is absent.
    if (!answer) fail(answer.error().message());
    if (!*answer) {
        if (json)
            std::cout << "{\"status\":\"ok\",\"windowed\":false,\"message\":\"This is a text-only game. Run without "
                         "--windowed: kq run\"}\n";
        else
            std::cout << "This is a text-only game (no graphical renderer).\nRun without --windowed: kq run\n";
        std::cout.flush();
        std::exit(0);
    }
    std::vector<std::string> argv = {"cargo", "run"};
    if (release) argv.push_back("--release");
    argv.push_back("--features");
    argv.push_back("windowed");
    support::SpawnOptions opts;
    // cargo looks for Cargo.toml from its working directory, so it has to start in the project
    // even when --project-dir points elsewhere.
    opts.cwd = project_dir;
    // Covers a toolchain that is installed under the home directory but not on PATH. F_OK tests
    // existence only, so a cargo file without execute permission still changes PATH and then fails
    // at the spawn.
    if (!which_cargo()) {
        auto home = detected_home_dir();
        if (home && ::access((*home / ".cargo" / "bin" / "cargo").c_str(), F_OK) == 0) {
            std::string toolchain = (*home / ".cargo" / "bin").string();
            const char* path = std::getenv("PATH");
            // An unset, empty or non-UTF-8 PATH is replaced rather than extended. Joining an empty
            // one would leave a trailing colon, which a PATH search reads as the current
            // directory.
            if (path && *path && support::is_valid_utf8(path))
                opts.env["PATH"] = toolchain + ":" + path;
            else
                opts.env["PATH"] = toolchain;
        }
    }
    if (json)
        std::cout << "{\"status\":\"starting\",\"wasm_files\":[],\"kernel\":\"cargo\",\"windowed\":true}\n";
    else
        std::cout << "Running in windowed mode...\n";
    // The child writes to the same stdout, so text still buffered here would appear after cargo's
    // output.
    std::cout.flush();
    auto child = support::spawn(argv, opts);
    if (!child) {
        // The closing parenthesis is part of the match: error 2, no such file, matches, while 20
        // or 13 does not and falls through to the general message.
        if (child.error().message().find("(os error 2)") != std::string::npos)
            fail("'cargo' not found in PATH. If Rust is installed, run: source ~/.cargo/env  then retry.");
        fail("failed to run cargo: " + child.error().message());
    }
    auto st = child->wait();
    if (!st) fail("failed to run cargo: " + st.error().message());
    exit_with(*st);
}

// Returns only to report an error. Once the kernel has been waited for, exit_with ends the process
// with its status, so main sees no successful return.
support::Status run(const fs::path& project_dir, bool release, const std::vector<std::string>& explicit_files,
                    const std::vector<std::string>& pass_through, bool json, bool terminal,
                    bool forced_interactive) {
    std::string profile = release ? "release" : "debug";
    auto found = discover_runnable_wasm_files(project_dir, profile, explicit_files);
    if (!found) return std::move(found).error();
    std::vector<fs::path> files = std::move(*found);
    place_io_plugin(project_dir, profile, files);
    if (files.empty()) {
        bool rust = rust_toolchain_seems_installed();
        std::string message =
            rust ? "No WASM files found — run `kq build` first or verify the .wasm path you passed to `kq run`"
                 : "Rust is not installed and no WASM files were found — install Rust from https://rustup.rs, then "
                   "run `kq build`, or verify the .wasm path you passed to `kq run`";
        // With --json the failure is reported twice: as one JSON line on stdout for programs, and
        // as the returned error, which main prints on stderr before exiting with 1.
        if (json)
            std::cout << "{\"status\":\"error\",\"error\":" << json_string(message)
                      << ",\"rust_installed\":" << (rust ? "true" : "false") << "}\n";
        return support::Error(message);
    }

    // A kq-kernel in the same directory as this executable wins; otherwise the bare name is left
    // for the spawn to find through PATH. The error_code overload makes a failed file check count
    // as "not there" instead of throwing.
    std::string kernel = "kq-kernel";
    if (auto exe = support::current_exe()) {
        std::error_code ec;
        auto beside = exe->parent_path() / "kq-kernel";
        if (fs::is_regular_file(beside, ec)) kernel = beside.string();
    }
    std::vector<std::string> argv = {kernel};
    auto args = kernel_arguments(forced_interactive, terminal, pass_through, files);
    // The kernel name stays at index 0 as the program to start, and its arguments follow.
    argv.insert(argv.end(), args.begin(), args.end());

    if (json) {
        std::cout << "{\"status\":\"starting\",\"wasm_files\":[";
        // The separator is written before each entry except the first, so two files give ["a","b"]
        // with no trailing comma.
        for (size_t i = 0; i < files.size(); ++i) std::cout << (i ? "," : "") << json_string(support::display_path(files[i]));
        // The kernel field is a fixed name, even when the path beside the executable was chosen.
        std::cout << "],\"kernel\":\"kq-kernel\",\"windowed\":false}\n";
    } else {
        std::cout << "Running " << files.size() << " plugin" << (files.size() == 1 ? "" : "s") << ":\n";
        for (const auto& f : files) std::cout << "  " << support::display_path(f) << "\n";
        std::cout << "\n"
                  << (terminal ? "Game running — press Ctrl+C to stop."
                               : "Game running — Press Ctrl+C to stop (headless mode).")
                  << "\n\n";
    }
    std::cout.flush();

    // No working directory is set, unlike for cargo: the kernel inherits the launcher's own,
    // whatever --project-dir says.
    auto child = support::spawn(argv);
    if (!child) {
        if (child.error().message().find("(os error 2)") != std::string::npos)
            return support::Error("'kq-kernel' not found.\nrun: cargo install --path tools/kq-kernel");
        return support::Error("failed to run kq-kernel: " + child.error().message());
    }
    auto st = child->wait();
    if (!st) return support::Error("failed to run kq-kernel: " + st.error().message());
    exit_with(*st);
}

}  // namespace

int main(int argc, char** argv) {
    // Registered before anything is printed, so the early returns for help and version are covered
    // too.
    support::check_standard_output_at_exit(
        [](std::string_view message) { kq_output::print_error_message(kLabel, message); });
    std::vector<std::string> all(argv + 1, argv + argc);
    // The colour setup has to see the full list, since the next line drops the colour flag so that
    // it is not passed on to the kernel.
    kq_output::init_color_from_strings(all);
    std::vector<std::string> args = kq_output::strip_no_color(all);

    Options o;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-h" || a == "--help") {
            // Help returns from inside the loop, so it wins over whatever follows it, including a
            // --project-dir without a value.
            std::cout << kq_output::render_help("kq run", kHelpBody) << "\n";
            return 0;
        } else if (a == "--release") {
            o.release = true;
        } else if (a == "--windowed") {
            o.windowed = true;
        } else if (a == "--watch" || a == "--hot-reload") {
            o.watch = true;
        } else if (a == "--project-dir") {
            if (i + 1 >= args.size()) fail("--project-dir requires a path");
            // Steps over the value, so that it is not parsed again as an option or a plugin file.
            o.project_dir = args[++i];
        } else if (a == "--interactive") {
            o.interactive = true;
            o.pass_through.push_back(a);
        } else if (a == "--json") {
            o.json = true;
        } else if (a == "--no-tty-warn") {
            o.no_tty_warn = true;
        } else if (a == "-V" || a == "--version") {
            o.version = true;
        } else if (a.size() >= 5 && a.compare(a.size() - 5, 5, ".wasm") == 0) {
            // The length test keeps size() - 5 from wrapping around on shorter arguments. For
            // "game.wasm" the comparison starts at 9 - 5 = 4. It is case-sensitive, so "GAME.WASM"
            // goes to pass_through.
            o.wasm_files.push_back(a);
        } else {
            // There is no unknown-option error: what the launcher does not recognise is left to
            // the kernel.
            o.pass_through.push_back(a);
        }
    }
    // Checked after the loop, so a later -h or a missing --project-dir value takes precedence over
    // -V.
    if (o.version) {
        std::cout << kq_output::command_name("kq-run") << " " << kq_output::success_text(kVersion) << "\n";
        return 0;
    }

    fs::path project_dir;
    if (o.project_dir) {
        project_dir = *o.project_dir;
    } else {
        std::error_code ec;
        project_dir = fs::current_path(ec);
        if (ec)
            fail("could not determine the current working directory: " + ec.message() + " (os error " +
                 std::to_string(ec.value()) + ")\n\nSuggestion:\n• Change into your project folder and run " +
                 kq_output::command_name("kq run") + " again.");
    }

    // Both stdin and stdout must be terminals; piping either one makes the run headless.
    bool terminal = ::isatty(0) == 1 && ::isatty(1) == 1;
    bool forced_interactive = o.interactive;
    if (!o.windowed) {
        auto windowed = project_supports_windowed(project_dir);
        // A text-only project, or one whose check failed, needs the kernel's interactive mode. The
        // error is not reported here, since it does not stop a normal run.
        if (!windowed || !*windowed) forced_interactive = true;
    }
    if (forced_interactive && !terminal && !o.no_tty_warn && !o.json)
        std::cerr << kq_output::warning_text(kTtyWarning) << "\n";
    // Added once after parsing, so giving both --watch and --hot-reload still yields a single
    // flag, placed behind the other pass-through arguments.
    if (o.watch) o.pass_through.push_back("--hot-reload");
    // Does not return. Plugin files and pass-through arguments are not used for a windowed build.
    if (o.windowed) run_windowed(project_dir, o.release, o.json);

    auto result = run(project_dir, o.release, o.wasm_files, o.pass_through, o.json, terminal, forced_interactive);
    if (!result) fail(result.error().message());
    return 0;
}
