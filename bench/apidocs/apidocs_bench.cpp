// kq-apidocs on a generated workspace of 20,000 source files (about 250 MB)
// with items, documentation and event literals: `list` side by side with
// ripgrep searching the declaration pattern, with its default threads and
// held to one (`-j1`), and universal-ctags indexing the same trees; plus the
// `events` and `generate` times, and the same three commands of an earlier
// build of kq-apidocs when one is given (`--baseline`) for the speed-up.
// The commands take turns round by round (each round in another order), so
// a change in the machine's load falls on all of them alike; medians are
// reported with the load average. ripgrep's matches are checked against the
// items `list` counts first.
//
//   apidocs_bench <kq-apidocs binary> [--runs N] [--files N] [--keep DIR]
//                 [--baseline <kq-apidocs binary>] [--no-ctags]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/fs.hpp"
#include "support/parallel.hpp"
#include "support/process.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Takes the vector by value, so sorting leaves the caller's times in run order. The middle two are
// averaged for an even count: {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5. The vector must hold at least
// one value.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string load_average() {
    auto text = support::read_file("/proc/loadavg");
    if (!text) return "?";
    size_t end = 0;
    // Each step moves to the next space, so three steps stop behind the third average: in "0.52
    // 0.58 0.59 1/234 5678" end goes 4, 9, 14 and the first 14 characters are returned. With fewer
    // spaces end becomes npos, which ends the loop and returns the whole text.
    for (int i = 0; i < 3 && end != std::string::npos; ++i) end = text->find(' ', end + 1);
    return text->substr(0, end);
}

// One source file of about `target` bytes: documented items of every kind,
// attributes, impl blocks with indented methods, bodies with event literals,
// event-kind calls and ordinary comments.
std::string source_file(std::mt19937& rng, size_t target) {
    static const char* words[] = {"mixer", "voice", "bus", "node", "graph", "body", "shape", "path", "grid",
                                  "timer", "tween", "lobby", "peer", "slot", "save", "frame", "widget", "camera"};
    static const char* kinds[] = {"struct", "enum", "fn", "type", "const", "trait"};
    static const char* namespaces[] = {"audio", "render", "scene", "physics", "ui", "asset", "input", "net", "ai"};
    auto word = [&] { return std::string(words[rng() % std::size(words)]); };
    auto ident = [&] {
        std::string w = word();
        // Upper-cases the first letter by its distance from 'a', which relies on the words being
        // lower-case ASCII: "mixer" becomes "Mixer", then a number below 1000 is added.
        w[0] = static_cast<char>(w[0] - 'a' + 'A');
        return w + std::to_string(rng() % 1000);
    };
    std::string text = "//! Module documentation for this part of the kernel.\n\nuse crate::prelude::*;\n\n";
    // Whole items are appended until the target is reached, so a file runs a little over the
    // target and never ends in the middle of an item.
    while (text.size() < target) {
        text += "/// " + word() + " " + word() + " handling for the " + word() + " service.\n";
        if (rng() % 2) text += "///\n/// Second paragraph about " + word() + " and " + word() + ".\n";
        if (rng() % 3 == 0) text += "#[derive(Debug, Clone)]\n";
        const char* kind = kinds[rng() % std::size(kinds)];
        std::string name = ident();
        if (std::string(kind) == "fn") {
            text += "pub fn " + word() + "_" + std::to_string(rng() % 100) + "(ctx: &mut Context, id: u32) -> Result<(), Error> {\n";
            text += "    // emit the " + word() + " event when the " + word() + " changes\n";
            // Builds a literal of the form "audio:mixer", a namespace and a word. The format
            // template on the next line also has a colon, but between placeholders.
            text += "    ctx.emit(\"" + std::string(namespaces[rng() % std::size(namespaces)]) + ":" + word() + "\", &[]);\n";
            text += "    let name = format!(\"{}:{}\", \"" + word() + "\", id);\n";
            text += "    Ok(())\n}\n\n";
        } else if (std::string(kind) == "struct") {
            // A struct yields two lines that the search pattern in main matches: this declaration
            // and the indented `pub fn new`. The public field does not match, since no item
            // keyword follows its `pub`.
            text += "pub struct " + name + " {\n    pub " + word() + ": u32,\n    " + word() + ": Vec<f32>,\n}\n\n";
            text += "impl " + name + " {\n    /// Creates one.\n    pub fn new() -> Self {\n        Self::default()\n    }\n\n";
            // `pub(crate)` has no space right after `pub`, so this method stays outside the
            // pattern; the count check in main depends on `list` leaving it out as well.
            text += "    pub(crate) fn " + word() + "(&self) -> u32 {\n        kernel_event_kind(\"" +
                    std::string(namespaces[rng() % std::size(namespaces)]) + ":" + word() + "_done\");\n        0\n    }\n}\n\n";
        } else if (std::string(kind) == "enum") {
            text += "pub enum " + name + " {\n    A,\n    B(u32),\n    C { x: f32 },\n}\n\n";
        } else if (std::string(kind) == "type") {
            text += "pub type " + name + " = std::collections::HashMap<u32, String>;\n\n";
        } else if (std::string(kind) == "const") {
            text += "pub const " + word() + "_LIMIT: usize = " + std::to_string(rng() % 4096) + ";\n\n";
        } else {
            text += "pub trait " + name + ": Send {\n    fn " + word() + "(&self, event: &str) -> bool {\n"
                    "        event == \"lifecycle:" + word() + "\"\n    }\n}\n\n";
        }
        // Follows each item with a function that has no `pub`, so both the pattern and the item
        // count have something to pass over.
        text += "fn private_" + word() + "() -> &'static str {\n    \"not an event: " + word() + "\"\n}\n\n";
    }
    return text;
}

size_t generate_workspace(const fs::path& root, size_t files) {
    // The fixed seed makes repeated runs of one build with the same file count work on the same
    // text.
    std::mt19937 rng(1234);
    fs::create_directories(root);
    // main takes this file as the sign that a workspace already exists and then skips generation.
    std::ofstream(root / "Cargo.toml") << "[workspace]\nmembers = [\"kernel\", \"sdk/kq_sdk\"]\n";
    size_t bytes = 0;
    for (size_t i = 0; i < files; ++i) {
        // Nine in ten files in the kernel tree, in two directory levels.
        fs::path tree = i % 10 == 9 ? root / "sdk/kq_sdk/src" : root / "kernel/src";
        // Spreads the files over 1,000 directories, 20 in each at the default count. File 1234
        // goes to kernel/src/m34/s5, as 1234 % 40 = 34 and 1234 / 40 = 30, 30 % 25 = 5.
        fs::path dir = tree / ("m" + std::to_string(i % 40)) / ("s" + std::to_string((i / 40) % 25));
        fs::create_directories(dir);
        // Targets run from 6 KiB to just under 19 KiB, about 12.5 KiB on average, which for 20,000
        // files comes to roughly 250 MB.
        std::string text = source_file(rng, 6 * 1024 + rng() % (13 * 1024));
        bytes += text.size();
        std::ofstream(dir / ("f" + std::to_string(i) + ".rs"), std::ios::binary) << text;
    }
    return bytes;
}

// Wall-clock milliseconds of one run with standard output to /dev/null, or
// -1 when the command fails.
double time_command(const std::vector<std::string>& argv, const fs::path& cwd) {
    support::SpawnOptions opts;
    opts.cwd = cwd;
    opts.out = support::Stdio::Null;
    opts.err = support::Stdio::Null;
    // The clock starts before the spawn and stops after the wait, so process start-up counts for
    // each tool alike.
    auto start = Clock::now();
    auto child = support::spawn(argv, opts);
    if (!child) return -1;
    auto st = child->wait();
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return st && st->exited() && st->code <= 1 ? ms : -1;  // rg exits 1 when nothing matches
}

}  // namespace

// Runs a command to its end with standard output captured.
std::string output_of(const std::vector<std::string>& argv, const fs::path& cwd) {
    support::SpawnOptions opts;
    opts.cwd = cwd;
    auto r = support::run_capture(argv, opts);
    // A command that could not be run looks like one that printed nothing. In main this makes the
    // matching line count 0, and the check then fails unless `list` counted 0 too.
    return r ? r->out : std::string();
}

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: apidocs_bench <kq-apidocs binary> [--runs N] [--files N] [--keep DIR] "
                     "[--baseline <kq-apidocs binary>] [--no-ctags]\n");
        return 2;
    }
    // Made absolute because the commands run with the workspace as working directory, where a
    // relative path would no longer lead to the binary.
    const std::string apidocs = fs::absolute(argv[1]).string();
    int runs = 5;
    size_t files = 20000;
    std::string keep, baseline;
    bool ctags = true;
    for (int i = 2; i < argc; ++i) {
        std::string opt = argv[i];
        // Handled ahead of the value check below, since this option takes no value and may stand
        // last.
        if (opt == "--no-ctags") {
            ctags = false;
            continue;
        }
        if (i + 1 >= argc) break;
        // At least one round is kept, also for text that atoi turns into 0, because median needs a
        // value.
        if (opt == "--runs") runs = std::max(1, std::atoi(argv[++i]));
        else if (opt == "--files") files = static_cast<size_t>(std::atol(argv[++i]));
        else if (opt == "--keep") keep = argv[++i];
        else if (opt == "--baseline") baseline = fs::absolute(argv[++i]).string();
    }
    // The process id keeps runs that overlap in time from sharing a temporary workspace.
    fs::path root = keep.empty() ? fs::temp_directory_path() / ("kq_apidocs_bench_" + std::to_string(::getpid()))
                                 : fs::path(keep);
    size_t bytes = 0;
    // An existing workspace is reused as it is: --files has no effect then, and the file and byte
    // counts are taken from the .rs files on disk so that the MB/s figures fit them.
    if (fs::exists(root / "Cargo.toml")) {
        files = 0;
        for (const auto& e : fs::recursive_directory_iterator(root))
            if (e.is_regular_file() && e.path().extension() == ".rs") {
                bytes += e.file_size();
                ++files;
            }
    } else {
        bytes = generate_workspace(root, files);
    }
    std::printf("Workspace of %zu source files, %.1f MB; load average before: %s; %u processors to use; "
                "median of %d interleaved rounds, warm cache\n",
                files, static_cast<double>(bytes) / 1e6, load_average().c_str(), support::worker_count(), runs);

    // The leading `\s*` lets indented methods match, and the `\s+` after `pub` shuts out
    // `pub(crate)`. The keyword list must cover the same kinds of item that `list` counts, or the
    // check below stops the run.
    const std::string pattern = "^\\s*pub\\s+(struct|enum|fn|type|const|trait)\\s+([A-Za-z_][A-Za-z0-9_]*)";
    // Relative to the workspace root, which is the working directory of each command.
    const std::vector<std::string> trees = {"kernel/src", "sdk/kq_sdk/src"};
    // Puts the flags between the program name and the pattern: {"-j1", "-n"} becomes rg -j1 -n,
    // the pattern, then both trees. Naming the trees keeps ripgrep from reading standard input.
    auto rg = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "rg");
        args.push_back(pattern);
        args.insert(args.end(), trees.begin(), trees.end());
        return args;
    };

    // The same matches first: one line of ripgrep per item `list` counts.
    const std::string listed = output_of({apidocs, "list"}, root);
    // Searches from the end, so an earlier occurrence in the listing is not taken for the total.
    // The 10 added below is the length of " modules, ", which puts strtoull on the first digit; it
    // stops at the first character that is not one. Without the phrase the count is 0.
    const size_t total_at = listed.rfind(" modules, ");
    const size_t items = total_at == std::string::npos ? 0 : std::strtoull(listed.c_str() + total_at + 10, nullptr, 10);
    const std::string found = output_of(rg({"-n"}), root);
    const auto lines = static_cast<size_t>(std::count(found.begin(), found.end(), '\n'));
    std::printf("  check: kq-apidocs list counts %zu items, ripgrep prints %zu matching lines: %s\n", items, lines,
                items == lines ? "equal" : "DIFFERENT");
    // Times of tools that find different things could not be compared, so nothing is timed after a
    // mismatch.
    if (items != lines) return 1;

    // The name is also the key by which median_of finds a command, so it must stay equal to the
    // strings in the ratio loops at the end. The times hold one entry per round.
    struct Command {
        std::string name;
        std::vector<std::string> argv;
        std::vector<double> times;
    };
    std::vector<Command> commands = {
        {"kq-apidocs list", {apidocs, "list"}, {}},
        {"rg -n (default threads)", rg({"-n"}), {}},
        {"rg -j1 -n", rg({"-j1", "-n"}), {}},
        {"kq-apidocs events", {apidocs, "events"}, {}},
        {"kq-apidocs generate", {apidocs, "generate", "--out", (root / "out").string()}, {}},
    };
    // `-f -` sends the tags to standard output, which time_command discards, so no tags file is
    // left in the workspace.
    if (ctags)
        commands.push_back(
            {"ctags -R --languages=Rust", {"ctags", "-R", "--languages=Rust", "-f", "-", trees[0], trees[1]}, {}});
    if (!baseline.empty()) {
        // The part after "baseline " must equal the part after "kq-apidocs " for the speed-up loop
        // to pair the two. `generate` gets a directory of its own, apart from the current build's
        // output.
        commands.push_back({"baseline list", {baseline, "list"}, {}});
        commands.push_back({"baseline events", {baseline, "events"}, {}});
        commands.push_back({"baseline generate", {baseline, "generate", "--out", (root / "out-baseline").string()}, {}});
    }
    // Warm-up, and the presence check.
    std::vector<Command> present;
    // This first run is not recorded; it fills the page cache and sorts out commands that fail.
    // Those that work are moved into `present`, so `commands` must not be used afterwards.
    for (auto& c : commands) {
        if (time_command(c.argv, root) < 0)
            std::printf("  %-28s not available or failed\n", c.name.c_str());
        else
            present.push_back(std::move(c));
    }
    for (int round = 0; round < runs; ++round)
        for (size_t k = 0; k < present.size(); ++k) {
            // Shifts the starting command by one each round while still running each once: with
            // three commands the order is 0 1 2, then 1 2 0, then 2 0 1.
            auto& c = present[(k + static_cast<size_t>(round)) % present.size()];
            c.times.push_back(time_command(c.argv, root));
        }
    // Returns -1 for a command that was dropped or never added; the ratio loops test for values
    // above 0 and so leave it out.
    auto median_of = [&](const std::string& name) {
        for (const auto& c : present)
            if (c.name == name) return median(c.times);
        return -1.0;
    };
    for (const auto& c : present) {
        // Throughput is over the source bytes, whatever the command reads: 250 MB in 500 ms prints
        // as 500.0 MB/s.
        const double m = median(c.times);
        std::printf("  %-28s median %9.1f ms  %8.1f MB/s\n", c.name.c_str(), m,
                    static_cast<double>(bytes) / 1e6 / (m / 1e3));
    }
    std::printf("load average after: %s\n", load_average().c_str());
    const double ours = median_of("kq-apidocs list");
    std::printf("ratios (peer time / kq-apidocs list time; above 1: kq-apidocs is faster)\n");
    for (const char* peer : {"rg -n (default threads)", "rg -j1 -n", "ctags -R --languages=Rust"})
        if (double t = median_of(peer); t > 0 && ours > 0) std::printf("  %-28s %.2fx\n", peer, t / ours);
    if (!baseline.empty()) {
        std::printf("speed-up over the baseline build (baseline time / this build's time)\n");
        for (const char* cmd : {"list", "events", "generate"}) {
            // The older time is divided by the newer one, so 600 ms before and 200 ms now prints
            // 3.00x.
            const double now = median_of(std::string("kq-apidocs ") + cmd), before = median_of(std::string("baseline ") + cmd);
            if (now > 0 && before > 0) std::printf("  %-28s %.2fx\n", cmd, before / now);
        }
    }
    // A directory given with --keep stays, ready to be reused by the next run.
    if (keep.empty()) fs::remove_all(root);
    return 0;
}
