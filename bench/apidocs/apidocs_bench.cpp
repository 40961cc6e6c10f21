// kq-apidocs on a generated workspace of 20,000 source files (about 250 MB)
// with items, documentation and event literals: `list` side by side in one run
// with single-threaded ripgrep searching the declaration pattern and
// universal-ctags indexing the same trees (median of 5 each), plus the
// `events` and `generate` times.
//
//   apidocs_bench <kq-apidocs binary> [--runs N] [--files N] [--keep DIR]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/fs.hpp"
#include "support/process.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string load_average() {
    auto text = support::read_file("/proc/loadavg");
    if (!text) return "?";
    size_t end = 0;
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
        w[0] = static_cast<char>(w[0] - 'a' + 'A');
        return w + std::to_string(rng() % 1000);
    };
    std::string text = "//! Module documentation for this part of the kernel.\n\nuse crate::prelude::*;\n\n";
    while (text.size() < target) {
        text += "/// " + word() + " " + word() + " handling for the " + word() + " service.\n";
        if (rng() % 2) text += "///\n/// Second paragraph about " + word() + " and " + word() + ".\n";
        if (rng() % 3 == 0) text += "#[derive(Debug, Clone)]\n";
        const char* kind = kinds[rng() % std::size(kinds)];
        std::string name = ident();
        if (std::string(kind) == "fn") {
            text += "pub fn " + word() + "_" + std::to_string(rng() % 100) + "(ctx: &mut Context, id: u32) -> Result<(), Error> {\n";
            text += "    // emit the " + word() + " event when the " + word() + " changes\n";
            text += "    ctx.emit(\"" + std::string(namespaces[rng() % std::size(namespaces)]) + ":" + word() + "\", &[]);\n";
            text += "    let name = format!(\"{}:{}\", \"" + word() + "\", id);\n";
            text += "    Ok(())\n}\n\n";
        } else if (std::string(kind) == "struct") {
            text += "pub struct " + name + " {\n    pub " + word() + ": u32,\n    " + word() + ": Vec<f32>,\n}\n\n";
            text += "impl " + name + " {\n    /// Creates one.\n    pub fn new() -> Self {\n        Self::default()\n    }\n\n";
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
        text += "fn private_" + word() + "() -> &'static str {\n    \"not an event: " + word() + "\"\n}\n\n";
    }
    return text;
}

size_t generate_workspace(const fs::path& root, size_t files) {
    std::mt19937 rng(1234);
    fs::create_directories(root);
    std::ofstream(root / "Cargo.toml") << "[workspace]\nmembers = [\"kernel\", \"sdk/kq_sdk\"]\n";
    size_t bytes = 0;
    for (size_t i = 0; i < files; ++i) {
        // Nine in ten files in the kernel tree, in two directory levels.
        fs::path tree = i % 10 == 9 ? root / "sdk/kq_sdk/src" : root / "kernel/src";
        fs::path dir = tree / ("m" + std::to_string(i % 40)) / ("s" + std::to_string((i / 40) % 25));
        fs::create_directories(dir);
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
    auto start = Clock::now();
    auto child = support::spawn(argv, opts);
    if (!child) return -1;
    auto st = child->wait();
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return st && st->exited() && st->code <= 1 ? ms : -1;  // rg exits 1 when nothing matches
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: apidocs_bench <kq-apidocs binary> [--runs N] [--files N] [--keep DIR]\n");
        return 2;
    }
    const std::string apidocs = fs::absolute(argv[1]).string();
    int runs = 5;
    size_t files = 20000;
    std::string keep;
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string opt = argv[i];
        if (opt == "--runs") runs = std::atoi(argv[i + 1]);
        if (opt == "--files") files = static_cast<size_t>(std::atol(argv[i + 1]));
        if (opt == "--keep") keep = argv[i + 1];
    }
    fs::path root = keep.empty() ? fs::temp_directory_path() / ("kq_apidocs_bench_" + std::to_string(::getpid()))
                                 : fs::path(keep);
    size_t bytes = 0;
    if (fs::exists(root / "Cargo.toml")) {
        for (const auto& e : fs::recursive_directory_iterator(root))
            if (e.is_regular_file() && e.path().extension() == ".rs") bytes += e.file_size();
    } else {
        bytes = generate_workspace(root, files);
    }
    std::printf("Workspace of %zu source files, %.1f MB; load average %s; median of %d runs, warm cache\n", files,
                static_cast<double>(bytes) / 1e6, load_average().c_str(), runs);

    const std::string pattern = "^\\s*pub\\s+(struct|enum|fn|type|const|trait)\\s+([A-Za-z_][A-Za-z0-9_]*)";
    struct Command {
        std::string name;
        std::vector<std::string> argv;
    };
    const Command commands[] = {
        {"kq-apidocs list", {apidocs, "list"}},
        {"rg -j1 -n (declaration pattern)", {"rg", "-j1", "-n", pattern, "kernel/src", "sdk/kq_sdk/src"}},
        {"ctags -R --languages=Rust", {"ctags", "-R", "--languages=Rust", "-f", "-", "kernel/src", "sdk/kq_sdk/src"}},
        {"kq-apidocs events", {apidocs, "events"}},
        {"kq-apidocs generate", {apidocs, "generate", "--out", (root / "out").string()}},
    };
    double ours = 0;
    for (const auto& c : commands) {
        if (time_command(c.argv, root) < 0) {  // warm-up, and the presence check
            std::printf("  %-34s not available or failed\n", c.name.c_str());
            continue;
        }
        std::vector<double> times;
        for (int i = 0; i < runs; ++i) times.push_back(time_command(c.argv, root));
        double m = median(times);
        if (c.name == "kq-apidocs list") ours = m;
        std::printf("  %-34s median %9.1f ms  %8.1f MB/s", c.name.c_str(), m,
                    static_cast<double>(bytes) / 1e6 / (m / 1e3));
        if (ours > 0 && c.name != "kq-apidocs list") std::printf("  (%.2fx the time of kq-apidocs list)", m / ours);
        std::printf("\n");
    }
    if (keep.empty()) fs::remove_all(root);
    return 0;
}
