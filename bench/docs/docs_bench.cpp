// The docs renderer on a 20 MB generated document of its dialect, side by
// side in one run with cmark-gfm and Python-Markdown on the same file (median
// of 5 each), and the docs page served for a project of 200 documents and 50
// specs (p50/p99 per request over loopback HTTP).
//
//   docs_bench <kq-docs binary> [--runs N] [--python-runs N] [--requests N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "render.hpp"
#include "support/fs.hpp"
#include "support/process.hpp"
#include "tests/common/loopback.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Sorts its own copy and averages the middle two values for an even count. The vector must not be
// empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Picks the nearest measured value instead of interpolating; p runs from 0 to 1 and v must not be
// empty. For 200 times, p = 0.99 gives 0.99 * 199 + 0.5 = 197.51, hence index 197 of the sorted
// values, and p = 0.5 gives index 100.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

std::string load_average() {
    auto text = support::read_file("/proc/loadavg");
    if (!text) return "?";
    // The nested finds, read from the inside out, reach the first, second and third space, so the
    // cut keeps the three averages and drops the process figures behind them.
    auto parts = text->substr(0, text->find(' ', text->find(' ', text->find(' ') + 1) + 1));
    return parts;
}

// A document of the dialect: headings, paragraphs with emphasis and code
// spans, both list kinds, tables, fenced code, quotes and rules, with some
// markup characters to escape.
std::string generate_document(size_t target_bytes, unsigned seed) {
    // The same seed and size give the same document in repeated runs of one build. main uses seed
    // 7, and bench_page uses 100 + i so that its documents differ from each other.
    std::mt19937 rng(seed);
    static const char* words[] = {"player", "enemy", "level", "sword", "shield", "potion", "quest", "dragon",
                                  "castle", "forest", "spawn", "budget", "health", "mana", "loot", "boss",
                                  "jump", "dash", "combo", "score", "timer", "wave", "tile", "sprite"};
    auto word = [&] { return std::string(words[rng() % std::size(words)]); };
    // Fills n places, of which on average five in fourteen carry emphasis, a code span or
    // characters that HTML has to escape; the rest are plain words.
    auto sentence = [&](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) {
            if (i) s += ' ';
            switch (rng() % 14) {
                case 0: s += "**" + word() + "**"; break;
                case 1: s += "*" + word() + "*"; break;
                case 2: s += "`" + word() + "_id`"; break;
                case 3: s += word() + " & " + word(); break;
                case 4: s += "<" + word() + ">"; break;
                default: s += word(); break;
            }
        }
        return s + ".";
    };
    std::string doc;
    // The extra room is for the last section, which is written whole and so runs past the target.
    doc.reserve(target_bytes + 4096);
    int section = 0;
    while (doc.size() < target_bytes) {
        doc += "## Section " + std::to_string(++section) + ": " + word() + "\n\n";
        for (int p = 0; p < 3; ++p) {
            // Four lines without a blank line between them form a single paragraph; the newline
            // after the loop ends it.
            for (int l = 0; l < 4; ++l) doc += sentence(8 + static_cast<int>(rng() % 8)) + "\n";
            doc += "\n";
        }
        for (int i = 0; i < 5; ++i) doc += "- " + sentence(6) + "\n";
        doc += "\n";
        for (int i = 1; i <= 4; ++i) doc += std::to_string(i) + ". " + sentence(5) + "\n";
        // The empty line closes the numbered list before the table starts, and `---:` asks for a
        // right-aligned column.
        doc += "\n| Name | HP | Notes |\n|------|---:|-------|\n";
        for (int i = 0; i < 6; ++i)
            doc += "| " + word() + " | " + std::to_string(rng() % 500) + " | " + sentence(4) + " |\n";
        doc += "\n> " + sentence(10) + "\n\n";
        // The code holds `<`, `>` and `&&`, so escaping is exercised inside fences as well as in
        // running text.
        doc += "```rust\nfn " + word() + "(x: &mut State) -> Option<u32> {\n    if x.a < 3 && x.b > 4 { None } "
               "else { Some(1) }\n}\n```\n\n";
        // The blank line before `---` matters: directly under the text it would turn that text
        // into a heading instead of drawing a rule.
        doc += "### Notes\n\n" + sentence(12) + "\n\n---\n\n";
    }
    return doc;
}

// Runs a command with standard output to /dev/null; wall-clock milliseconds.
double time_command(const std::vector<std::string>& argv) {
    support::SpawnOptions opts;
    opts.out = support::Stdio::Null;
    opts.err = support::Stdio::Null;
    auto start = Clock::now();
    auto child = support::spawn(argv, opts);
    if (!child) return -1;
    auto st = child->wait();
    double ms = ms_since(start);
    // Only a successful exit counts as a measurement; a failed spawn, wait or command gives -1,
    // which `peer` in main reports as not available.
    return st && st->success() ? ms : -1;
}

// The rate is over the Markdown input, not the HTML produced. With `ours` at 0 the comparison is
// left out; otherwise 900 ms against our 300 ms prints 3.00x.
void report(const std::string& name, const std::vector<double>& times, size_t bytes, double ours) {
    double m = median(times);
    std::printf("  %-40s median %9.1f ms  %8.1f MB/s", name.c_str(), m, static_cast<double>(bytes) / 1e6 / (m / 1e3));
    if (ours > 0) std::printf("  (%.2fx our time)", m / ours);
    std::printf("\n");
}

// One GET / on a new connection, read to the end; the bytes received.
size_t fetch_page(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return 0;
    }
    // `Connection: close` makes the server end the connection after its reply, which is what lets
    // the read loop below finish.
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    size_t total = 0;
    char buf[1 << 16];
    // Stops at the end of the stream or on an error. The total includes the response headers.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) total += static_cast<size_t>(n);
    ::close(fd);
    return total;
}

// Writes the project, starts the server in it, and times requests one after another. It needs at
// least one request, since the percentiles and the maximum are taken from the recorded times.
void bench_page(const std::string& kq_docs, const fs::path& dir, int requests) {
    fs::path project = dir / "project";
    fs::create_directories(project / "docs");
    fs::create_directories(project / "specs");
    // Counts the Markdown documents only; the specs are not part of the size printed below.
    size_t doc_bytes = 0;
    for (int i = 0; i < 200; ++i) {
        std::string doc = "# Document " + std::to_string(i) + "\n\n" + generate_document(8 * 1024, 100 + i);
        doc_bytes += doc.size();
        std::ofstream(project / "docs" / ("DOC-" + std::to_string(i) + ".md"), std::ios::binary) << doc;
    }
    for (int i = 0; i < 50; ++i) {
        std::string spec = "# spec " + std::to_string(i) + "\n";
        // Twenty tables per spec, with speeds from 1.0 to 1.9 and a description holding `&` and
        // angle brackets.
        for (int e = 0; e < 20; ++e)
            spec += "\n[[enemy]]\nname = \"Grunt " + std::to_string(e) + "\"\nhp = " + std::to_string(10 + e) +
                    "\ndamage = 2\nspeed = 1." + std::to_string(e % 10) + "\nbehavior = \"patrol\"\n"
                    "tags = [\"a\", \"b\"]\ndescription = \"A basic enemy & <friend>.\"\n";
        std::ofstream(project / "specs" / ("spec-" + std::to_string(i) + ".toml"), std::ios::binary) << spec;
    }
    // The port is picked before the server binds it, so another process may take it in between. A
    // server that prints no line is killed and the next attempt picks a port again; a failed spawn
    // ends the attempts at once.
    for (int attempt = 0; attempt < 5; ++attempt) {
        int port = kq_test::free_loopback_port();
        support::SpawnOptions opts;
        opts.cwd = project;
        opts.out = support::Stdio::Pipe;
        opts.err = support::Stdio::Null;
        auto child = support::spawn({kq_docs, "serve", "--port", std::to_string(port)}, opts);
        if (!child) break;
        support::LineReader reader(child->stdout_fd());
        // The server's first output line serves as the sign that it is ready, with ten seconds
        // allowed. Requests sent earlier could be refused, and fetch_page would return 0.
        auto line = reader.read_line(Clock::now() + std::chrono::seconds(10));
        if (line.state != support::LineReader::State::Line) {
            (void)child->kill();
            (void)child->wait();
            continue;
        }
        // Not timed, but its size is the one printed as the page size.
        size_t page = fetch_page(port);  // warm-up
        std::vector<double> times;
        for (int i = 0; i < requests; ++i) {
            // Each time covers a new connection, the request and reading the whole reply.
            auto start = Clock::now();
            fetch_page(port);
            times.push_back(ms_since(start));
        }
        (void)child->kill();
        (void)child->wait();
        std::printf("\nDocs page for 200 documents (%.1f MB) and 50 specs, %d requests of GET / (%.1f MB each):\n",
                    static_cast<double>(doc_bytes) / 1e6, requests, static_cast<double>(page) / 1e6);
        std::printf("  p50 %.2f ms   p99 %.2f ms   max %.2f ms\n", percentile(times, 0.5), percentile(times, 0.99),
                    *std::max_element(times.begin(), times.end()));
        return;
    }
    // Reached when the spawn failed or none of the five attempts produced a ready line.
    std::printf("\nDocs page: could not start %s\n", kq_docs.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: docs_bench <kq-docs binary> [--runs N] [--python-runs N] [--requests N]\n");
        return 2;
    }
    // Made absolute because bench_page starts the server with the project as its working
    // directory.
    std::string kq_docs = fs::absolute(argv[1]).string();
    int runs = 5, python_runs = 5, requests = 200;
    // Options are read in pairs of name and value, so a last name without a value is ignored, and
    // an unknown one is skipped together with its value.
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string opt = argv[i];
        int value = std::atoi(argv[i + 1]);
        if (opt == "--runs") runs = value;
        if (opt == "--python-runs") python_runs = value;
        if (opt == "--requests") requests = value;
    }
    fs::path dir = fs::temp_directory_path() / ("kq_docs_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path file = dir / "document.md";
    {
        // The block frees the generated string before timing starts, so each run reads the
        // document from the file. 20u << 20 is 20,971,520 bytes, which prints as about 21.0 MB.
        std::string doc = generate_document(20u << 20, 7);
        std::ofstream(file, std::ios::binary) << doc;
    }
    const size_t bytes = fs::file_size(file);
    std::printf("Markdown rendering, %.1f MB generated document, load average %s\n",
                static_cast<double>(bytes) / 1e6, load_average().c_str());

    std::vector<double> ours;
    size_t html_bytes = 0;
    for (int i = 0; i < runs; ++i) {
        // Reading the file and writing the HTML are timed along with the rendering, as the peers
        // do both too. The peers' times also include starting a process, which this in-process
        // call does not have.
        auto start = Clock::now();
        auto text = support::read_file(file);
        std::string html = kq::docs::markdown_to_html(*text);
        if (FILE* null = std::fopen("/dev/null", "wb")) {
            std::fwrite(html.data(), 1, html.size(), null);
            std::fclose(null);
        }
        ours.push_back(ms_since(start));
        html_bytes = html.size();
    }
    double ours_median = median(ours);
    report("kq-docs markdown_to_html", ours, bytes, 0);
    std::printf("  %-40s %zu bytes of HTML\n", "", html_bytes);

    // Gives up at the first failed run and reports no median, even if earlier runs succeeded. With
    // n at 0 or below it prints nothing.
    auto peer = [&](const std::string& name, const std::vector<std::string>& argv, int n) {
        std::vector<double> times;
        for (int i = 0; i < n; ++i) {
            double ms = time_command(argv);
            if (ms < 0) {
                std::printf("  %-40s not available (%s)\n", name.c_str(), argv[0].c_str());
                return;
            }
            times.push_back(ms);
        }
        if (!times.empty()) report(name, times, bytes, ours_median);
    };
    peer("cmark-gfm", {"cmark-gfm", file.string()}, runs);
    // cmark-gfm handles tables only with this extension on; the run above treats the table lines
    // as ordinary text.
    peer("cmark-gfm -e table", {"cmark-gfm", "-e", "table", file.string()}, runs);
    peer("Python-Markdown (python3 -m markdown)", {"/usr/bin/python3", "-m", "markdown", file.string()}, python_runs);

    bench_page(kq_docs, dir, requests);
    fs::remove_all(dir);
    return 0;
}
