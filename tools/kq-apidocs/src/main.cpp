// kq-apidocs: the engine's API and event reference from the kernel and SDK
// source trees of the workspace, as Markdown pages and one HTML page, listed
// on the console or served over HTTP.
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <system_error>
#include <vector>

#include "events.hpp"
#include "renderer.hpp"
#include "scanner.hpp"
#include "server.hpp"
#include "support/error.hpp"
#include "support/fs.hpp"
#include "support/number.hpp"
#include "support/stdout.hpp"
#include "support/utf8.hpp"
#include "writer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kq::apidocs;

constexpr const char* kDefaultOut = "apidocs";
constexpr std::uint16_t kDefaultPort = 4242;

std::string padded(std::string text, size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

void print_usage() {
    const std::string port = std::to_string(kDefaultPort);
    std::string usage = "kq-apidocs \xE2\x80\x94 API documentation generator for Zandrel\n\nUsage:\n";
    usage += padded("  kq-apidocs generate [--out <dir>]", 40) + "Scan source, write markdown + HTML docs\n";
    usage += padded("  kq-apidocs serve [--port <port>]", 41) + "Serve generated docs via HTTP (default: " + port + ")\n";
    usage += padded("  kq-apidocs list", 41) + "List all discovered public APIs\n";
    usage += padded("  kq-apidocs events [--namespace <ns>]", 41) + "List all event kinds from source\n";
    usage += "\nOptions:\n";
    usage += padded("  --out <dir>", 22) + "Output directory (default: " + kDefaultOut + "/)\n";
    usage += padded("  --port <port>", 22) + "Server port (default: " + port + ")\n";
    usage += padded("  --namespace <ns>", 22) + "Filter events by namespace\n";
    usage += padded("  --help, -h", 22) + "Show this help\n";
    std::cout.flush();
    std::fwrite(usage.data(), 1, usage.size(), stderr);
}

// The value after the first occurrence of `name` among the arguments after
// the command (a name that is the last argument has none).
std::optional<std::string> option(const std::vector<std::string>& args, std::string_view name) {
    for (size_t i = 1; i + 1 < args.size(); ++i)
        if (args[i] == name) return args[i + 1];
    return std::nullopt;
}

support::Result<fs::path> find_workspace_root() {
    std::error_code ec;
    fs::path dir = fs::current_path(ec);
    if (ec) return support::Error("Failed to get current directory: " + support::os_error_text(ec.value()));
    for (;;) {
        if (auto text = support::read_file(dir / "Cargo.toml");
            text && support::is_valid_utf8(*text) && text->find("[workspace]") != std::string::npos)
            return dir;
        if (!dir.has_relative_path()) break;
        dir = dir.parent_path();
    }
    return support::Error("Could not find workspace root (Cargo.toml with [workspace])");
}

// The first line of a doc text, cut to 57 bytes (on a character boundary)
// and "..." when longer than 60 bytes: the text kept, and whether "..."
// follows.
std::pair<std::string_view, bool> summary_line(std::string_view doc) {
    std::string_view first = doc.substr(0, doc.find('\n'));
    if (first.ends_with('\r')) first.remove_suffix(1);
    if (first.size() <= 60) return {first, false};
    size_t cut = 57;
    while (cut > 0 && (static_cast<unsigned char>(first[cut]) & 0xC0) == 0x80) --cut;
    return {first.substr(0, cut), true};
}

support::Status run_generate(const std::vector<std::string>& args) {
    const std::string out = option(args, "--out").value_or(kDefaultOut);
    auto root = find_workspace_root();
    if (!root) return std::move(root).error();
    std::cout << "Scanning source from: " << support::display_path(*root) << "\n";
    CrewScope crew;
    auto [modules, events] = scan_sources(*root);
    if (auto st = write_all(out, modules, events); !st) return st;
    if (auto st = write_html(out, modules, events); !st) return st;
    size_t items = 0, kinds = 0;
    for (const auto& m : modules) items += m.entries.size();
    for (const auto& [ns, list] : events) kinds += list.size();
    std::cout << "Generated docs in " << out << "/\n"
              << "  " << modules.size() << " modules, " << items << " API items, " << events.size()
              << " event namespaces, " << kinds << " events\n"
              << "  index.html \xE2\x80\x94 browsable HTML docs\n"
              << "  index.md   \xE2\x80\x94 markdown index\n";
    return {};
}

support::Status run_serve(const std::vector<std::string>& args) {
    std::uint16_t port = kDefaultPort;
    if (auto value = option(args, "--port")) {
        auto number = support::parse_count(*value);
        if (!number || *number > 65535) return support::Error("Invalid port: " + *value);
        port = static_cast<std::uint16_t>(*number);
    }
    return serve_docs(option(args, "--out").value_or(kDefaultOut), port);
}

// Appends the lines `list` prints for one module: their length is worked
// out first, then the pieces are copied in.
void append_listing(std::string& out, std::string_view name, const std::vector<ItemSummary>& items) {
    static constexpr std::string_view kDash = "  \xE2\x80\x94 ";
    const std::string count = std::to_string(items.size());
    size_t size = 1 + name.size() + 2 + count.size() + 8 + name.size() + 10 + 1;
    for (const auto& item : items) {
        size += 2 + std::max<size_t>(kind_word(item.kind).size(), 6) + 1 + item.name.size() + 1;
        if (item.has_doc) {
            const auto [text, cut] = summary_line(item.first_doc_line);
            size += kDash.size() + text.size() + (cut ? 3 : 0);
        }
    }
    const size_t from = out.size();
    out.resize(from + size);
    char* p = out.data() + from;
    auto put = [&](std::string_view piece) {
        std::memcpy(p, piece.data(), piece.size());
        p += piece.size();
    };
    *p++ = '\n';
    put(name);
    put(" (");
    put(count);
    put(" items)\n");
    std::memset(p, '-', name.size() + 10);
    p += name.size() + 10;
    *p++ = '\n';
    for (const auto& item : items) {
        const std::string_view word = kind_word(item.kind);
        put("  ");
        put(word);
        for (size_t pad = word.size(); pad < 6; ++pad) *p++ = ' ';
        *p++ = ' ';
        put(item.name);
        if (item.has_doc) {
            const auto [text, cut] = summary_line(item.first_doc_line);
            put(kDash);
            put(text);
            if (cut) put("...");
        }
        *p++ = '\n';
    }
}

// Listings of modules built ahead of the one being printed, counted in jobs:
// enough that a worker held up by the system seldom stops the others.
constexpr size_t kListingWindow = 256;

support::Status run_list() {
    auto root = find_workspace_root();
    if (!root) return std::move(root).error();
    CrewScope crew;
    // The names come from the paths alone, so the order is known before any
    // file is read. The files are read, scanned and their lines built on all
    // cores, and printed in order as they come.
    SourceList list = collect_source_files(*root);
    std::vector<SourceFile>& files = list.files;
    sort_by_module(files);
    struct Listing {
        std::string text;
        size_t modules = 0, items = 0;
    };
    struct State {
        SourceReader reader;
        std::vector<ItemSummary> items;
    };
    // The texts of printed listings are used again.
    Spares<std::string> spares;
    size_t modules = 0, items = 0;
    run_in_order<State>(
        job_count(files.size(), kFilesPerJob),
        [&](size_t job, State& state) {
            Listing listing;
            listing.text = spares.take();
            listing.text.clear();
            const auto [begin, end] = job_items(job, files.size(), kFilesPerJob);
            for (size_t i = begin; i < end; ++i) {
                if (!summarize_source_items(files[i], state.reader, state.items) || state.items.empty()) continue;
                append_listing(listing.text, files[i].module, state.items);
                ++listing.modules;
                listing.items += state.items.size();
            }
            return listing;
        },
        [&](size_t, Listing&& listing) {
            modules += listing.modules;
            items += listing.items;
            (void)support::write_standard_output(listing.text);
            spares.give(std::move(listing.text));
            return true;
        },
        kListingWindow);
    std::string out;
    if (modules == 0) {
        std::cout << "No public API items found.\n";
        return {};
    }
    out += "\n" + std::to_string(modules) + " modules, " + std::to_string(items) + " items total\n";
    (void)support::write_standard_output(out);
    return {};
}

support::Status run_events(const std::vector<std::string>& args) {
    auto root = find_workspace_root();
    if (!root) return std::move(root).error();
    CrewScope crew;
    DivIrarScanner scanner(*root);
    std::string out;
    if (auto ns = option(args, "--namespace")) {
        auto kinds = scanner.scan_namespace(*ns);
        if (kinds.empty()) {
            std::cout << "No events found in namespace '" << *ns << "'.\n";
            return {};
        }
        out += std::to_string(kinds.size()) + " events in namespace '" + *ns + "':\n";
        for (const auto& k : kinds)
            out += "  " + k.kind + " (" + support::display_path(k.file) + ":" + std::to_string(k.line) + ")\n";
        std::cout << out;
        return {};
    }
    auto map = scanner.scan_all();
    if (map.empty()) {
        std::cout << "No event kinds found in source.\n";
        return {};
    }
    size_t total = 0;
    for (const auto& [ns, list] : map) total += list.size();
    out += std::to_string(map.size()) + " event namespaces, " + std::to_string(total) + " events total:\n\n";
    for (const auto& [ns, list] : map) {
        out += ns + "/ (" + std::to_string(list.size()) + " events)\n";
        for (const auto& k : list) out += "  " + k.kind + "\n";
        out += "\n";
    }
    std::cout << out;
    return {};
}

int run(const std::vector<std::string>& args) {
    if (args.empty()) {
        print_usage();
        return 1;
    }
    const std::string& command = args.front();
    if (command == "help" || command == "--help" || command == "-h") {
        print_usage();
        return 0;
    }
    support::Status status;
    if (command == "generate")
        status = run_generate(args);
    else if (command == "serve")
        status = run_serve(args);
    else if (command == "list")
        status = run_list();
    else if (command == "events")
        status = run_events(args);
    else
        status = support::Error("Unknown command: " + command + ". Run `kq-apidocs --help` for usage.");
    std::cout.flush();
    if (status) return 0;
    std::string line = "Error: " + status.error().message() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    support::check_standard_output_at_exit("Error: ");
    // The scans allocate and free many blocks on many threads at once.
    // Memory that is freed stays with the process for reuse: handing it back
    // to the system piece by piece made every thread wait while it was
    // unmapped, and more threads made the scans slower, not faster. For the
    // same reason each thread's heap is made ready in one large step instead
    // of a page at a time as it grows (each step stops every thread of the
    // process for a moment); the pages are still taken only when used.
    ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
    ::mallopt(M_TOP_PAD, 32 << 20);
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return run(args);
}
