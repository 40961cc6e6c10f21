// The knowledge base against the sqlite3 command-line shell, in one run:
//   1. indexing: 10,000 generated Markdown files (about 100 MB), one
//      transaction per file on both sides (the shell reads each file with
//      readfile(), as its users would);
//   2. searching: 1,000 three-word queries in one session each, taken in
//      turns (one query here, the same one there) so both meet the same load.
// Both sides use the same schema and statements, the same SQLite settings
// (no pragmas) and the same disk. Run: <build>/bench/kb_bench [files] [queries].
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kb.hpp"
#include "support/process.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A vocabulary of made-up words, drawn with a Zipf-like skew so that the
// queries find something and common words are common.
struct Vocabulary {
    std::vector<std::string> words;
    std::vector<double> cumulative;

    explicit Vocabulary(std::mt19937_64& rng, size_t count = 20000) {
        std::uniform_int_distribution<int> length(3, 10), letter(0, 25);
        double total = 0;
        for (size_t i = 0; i < count; ++i) {
            std::string w;
            int n = length(rng);
            for (int k = 0; k < n; ++k) w += static_cast<char>('a' + letter(rng));
            words.push_back(w);
            total += 1.0 / static_cast<double>(i + 1);
            cumulative.push_back(total);
        }
        for (auto& c : cumulative) c /= total;
    }
    const std::string& draw(std::mt19937_64& rng) const {
        double u = std::uniform_real_distribution<double>(0, 1)(rng);
        size_t i = std::lower_bound(cumulative.begin(), cumulative.end(), u) - cumulative.begin();
        return words[std::min(i, words.size() - 1)];
    }
};

std::string markdown_file(const Vocabulary& vocab, std::mt19937_64& rng, size_t target_bytes) {
    std::string out = "# " + vocab.draw(rng) + " " + vocab.draw(rng) + "\n\n";
    while (out.size() < target_bytes) {
        if (rng() % 8 == 0) out += "## " + vocab.draw(rng) + "\n\n";
        size_t words = 40 + rng() % 80;
        for (size_t i = 0; i < words; ++i) {
            out += vocab.draw(rng);
            out += (i + 1 == words) ? ".\n\n" : " ";
        }
    }
    return out;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

const char* kSchema =
    "CREATE TABLE IF NOT EXISTS documents (id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE, content TEXT NOT NULL, "
    "indexed_at INTEGER NOT NULL);\n"
    "CREATE VIRTUAL TABLE IF NOT EXISTS docs_fts USING fts5(path, content);\n";

// Runs the sqlite3 shell on a script file; false when it fails.
bool run_sqlite3(const fs::path& db, const fs::path& script) {
    std::string command = "sqlite3 -bail '" + db.string() + "' < '" + script.string() + "' > /dev/null";
    return std::system(command.c_str()) == 0;
}

// One sqlite3 session driven query by query: each query is followed by a
// marker line, and its latency is the time until the marker comes back, less
// the pipe's own round trip (measured with the marker alone).
class Sqlite3Session {
public:
    explicit Sqlite3Session(const fs::path& db) {
        support::SpawnOptions options;
        options.in = support::Stdio::Pipe;
        options.out = support::Stdio::Pipe;
        options.err = support::Stdio::Null;
        auto child = support::spawn({"sqlite3", db.string()}, options);
        if (!child) return;
        child_ = std::move(*child);
        reader_.emplace(child_.stdout_fd(), 1 << 16);
        std::vector<double> empty;
        for (int i = 0; i < 200; ++i) empty.push_back(round_trip(""));
        overhead_ = percentile(empty, 0.5);
    }
    ~Sqlite3Session() {
        child_.close_stdin();
        (void)child_.wait();
    }
    bool ok() const { return reader_.has_value(); }
    double overhead() const { return overhead_; }
    double query(const std::string& q) {
        double t = round_trip("SELECT path, content, rank FROM docs_fts WHERE docs_fts MATCH '" + q +
                              "' ORDER BY rank LIMIT 3;\n");
        return std::max(0.0, t - overhead_);
    }

private:
    double round_trip(const std::string& text) {
        auto start = Clock::now();
        (void)child_.write_stdin(text + ".print @@end@@\n");
        for (;;) {
            auto line = reader_->read_line();
            if (line.state != support::LineReader::State::Line || line.line == "@@end@@\n") break;
        }
        return seconds_since(start);
    }
    support::Child child_;
    std::optional<support::LineReader> reader_;
    double overhead_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const size_t files = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
    const size_t query_count = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1000;
    if (std::system("command -v sqlite3 > /dev/null") != 0) {
        std::fprintf(stderr, "sqlite3 not found (Debian package sqlite3)\n");
        return 1;
    }
    char pattern[] = "/tmp/kq_kb_bench.XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const fs::path tmp = pattern;
    const fs::path docs = tmp / "docs";

    std::mt19937_64 rng(42);
    Vocabulary vocab(rng);
    std::fprintf(stderr, "Generating %zu Markdown files under %s ...\n", files, docs.c_str());
    uint64_t bytes = 0;
    std::vector<fs::path> paths;
    for (size_t i = 0; i < files; ++i) {
        fs::path dir = docs / ("section" + std::to_string(i / 100));
        fs::create_directories(dir);
        fs::path file = dir / ("page" + std::to_string(i) + ".md");
        std::string text = markdown_file(vocab, rng, 8000 + rng() % 4000);
        std::ofstream(file, std::ios::binary) << text;
        bytes += text.size();
        paths.push_back(file);
    }
    std::sort(paths.begin(), paths.end());
    const double mb = static_cast<double>(bytes) / 1048576.0;

    // Queries of three words that occur often enough to match.
    std::vector<std::string> queries;
    std::mt19937_64 qrng(7);
    for (size_t i = 0; i < query_count; ++i) {
        std::string q;
        for (int k = 0; k < 3; ++k) q += (k ? " " : "") + vocab.words[qrng() % 300];
        queries.push_back(q);
    }

    // --- ours: KnowledgeBase::open + walk_and_index, then search(q, 3).
    const fs::path ours_db = tmp / "ours.db";
    auto start = Clock::now();
    auto kb = kq::assist::KnowledgeBase::open(ours_db);
    if (!kb) return std::fprintf(stderr, "open: %s\n", kb.error().message().c_str()), 1;
    uint64_t counter = 0;
    if (auto st = kb->walk_and_index(docs, counter); !st)
        return std::fprintf(stderr, "index: %s\n", st.error().message().c_str()), 1;
    const double ours_index = seconds_since(start);

    // --- sqlite3: the same statements in one session, one transaction per file.
    const fs::path peer_db = tmp / "peer.db";
    const fs::path script = tmp / "index.sql";
    {
        std::ofstream sql(script);
        sql << kSchema;
        for (const auto& p : paths) {
            const std::string path = p.string();  // generated names: no quotes to escape
            sql << "BEGIN DEFERRED;\n"
                << "SELECT COUNT(*) FROM documents WHERE path = '" << path << "';\n"
                << "INSERT INTO documents (path, content, indexed_at) VALUES ('" << path << "', CAST(readfile('"
                << path << "') AS TEXT), CAST(strftime('%s', 'now') AS INTEGER));\n"
                << "INSERT INTO docs_fts (path, content) SELECT path, content FROM documents WHERE rowid = "
                   "last_insert_rowid();\n"
                << "COMMIT;\n";
        }
    }
    start = Clock::now();
    if (!run_sqlite3(peer_db, script)) return std::fprintf(stderr, "sqlite3 indexing failed\n"), 1;
    const double peer_index = seconds_since(start);

    // Searching, one query on each side in turn, so that both meet the same machine load.
    Sqlite3Session session(peer_db);
    if (!session.ok()) return std::fprintf(stderr, "sqlite3 session failed\n"), 1;
    const double overhead = session.overhead();
    std::vector<double> ours_latency, peer_latency;
    size_t ours_hits = 0;
    for (const auto& q : queries) {
        auto t = Clock::now();
        auto hits = kb->search(q, 3);
        ours_latency.push_back(seconds_since(t));
        if (hits) ours_hits += hits->size();
        peer_latency.push_back(session.query(q));
    }

    double load[3] = {0, 0, 0};
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3) load[0] = load[1] = load[2] = 0;
        std::fclose(f);
    }

    std::printf("tree: %zu files, %.1f MB; %u cores; load average %.2f %.2f %.2f\n", files, mb,
                static_cast<unsigned>(::sysconf(_SC_NPROCESSORS_ONLN)), load[0], load[1], load[2]);
    std::printf("%-28s %9.2f s  %8.0f files/s  %7.2f MB/s\n", "index: kq-assist", ours_index,
                static_cast<double>(files) / ours_index, mb / ours_index);
    std::printf("%-28s %9.2f s  %8.0f files/s  %7.2f MB/s\n", "index: sqlite3 shell", peer_index,
                static_cast<double>(files) / peer_index, mb / peer_index);
    std::printf("index time ratio (ours / sqlite3): %.3f\n", ours_index / peer_index);
    std::printf("%-28s p50 %8.1f us  p99 %8.1f us  (%zu hits)\n", "search: kq-assist", percentile(ours_latency, 0.5) * 1e6,
                percentile(ours_latency, 0.99) * 1e6, ours_hits);
    std::printf("%-28s p50 %8.1f us  p99 %8.1f us  (pipe round trip %.1f us subtracted)\n", "search: sqlite3 shell",
                percentile(peer_latency, 0.5) * 1e6, percentile(peer_latency, 0.99) * 1e6, overhead * 1e6);
    std::printf("search p50 ratio (ours / sqlite3): %.3f; p99 ratio: %.3f\n",
                percentile(ours_latency, 0.5) / std::max(1e-9, percentile(peer_latency, 0.5)),
                percentile(ours_latency, 0.99) / std::max(1e-9, percentile(peer_latency, 0.99)));
    std::error_code ec;
    fs::remove_all(tmp, ec);
    return 0;
}
