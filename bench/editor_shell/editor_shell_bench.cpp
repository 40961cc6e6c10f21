// Load benchmarks of the editor shell: the real program over loopback with
// keep-alive connections, and the plugin list in-process. Every phase is
// bounded in time; results are requests per second and latency percentiles.
#include <httplib.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "dispatcher.hpp"
#include "kernel/manifest/manifest.hpp"
#include "route.hpp"
#include "support/process.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Stats {
    size_t count = 0;
    double seconds = 0;
    double p50_us = 0, p99_us = 0, max_us = 0, mean_us = 0;
    double cpu_p50_us = -1, cpu_p99_us = -1;  // this thread's processor time, when measured
};

// Processor time of the calling thread: unlike wall time it does not grow
// while other programs hold the processors.
double thread_cpu_us() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

Stats summarise(std::vector<double> samples_us, double seconds) {
    Stats s;
    s.count = samples_us.size();
    s.seconds = seconds;
    if (samples_us.empty()) return s;
    std::sort(samples_us.begin(), samples_us.end());
    auto at = [&](double q) { return samples_us[std::min(samples_us.size() - 1, static_cast<size_t>(q * samples_us.size()))]; };
    s.p50_us = at(0.50);
    s.p99_us = at(0.99);
    s.max_us = samples_us.back();
    double sum = 0;
    for (double v : samples_us) sum += v;
    s.mean_us = sum / samples_us.size();
    return s;
}

void print(const std::string& label, const Stats& s) {
    std::printf("%-44s %9.0f req/s  mean %8.1f us  p50 %8.1f us  p99 %8.1f us  max %8.1f us  (%zu requests)",
                label.c_str(), s.count / s.seconds, s.mean_us, s.p50_us, s.p99_us, s.max_us, s.count);
    if (s.cpu_p50_us >= 0) std::printf("  cpu p50 %8.1f us  cpu p99 %8.1f us", s.cpu_p50_us, s.cpu_p99_us);
    std::printf("\n");
    std::fflush(stdout);
}

// The editor shell program on an ephemeral loopback port.
class Shell {
public:
    explicit Shell(const fs::path& plugins_dir) {
        support::SpawnOptions options;
        options.out = support::Stdio::Pipe;
        options.err = support::Stdio::Null;
        auto child = support::spawn({std::string(KQ_BIN_DIR) + "/kq-editor-shell", "--port", "0", "--plugins-dir",
                                     plugins_dir.string()},
                                    options);
        if (!child) throw std::runtime_error(child.error().message());
        child_ = std::move(*child);
        support::LineReader reader(child_.stdout_fd());
        auto line = reader.read_line(Clock::now() + std::chrono::seconds(20));
        if (line.state != support::LineReader::State::Line) throw std::runtime_error("the editor shell did not start");
        port_ = std::stoi(line.line.substr(line.line.rfind(':') + 1));
    }
    ~Shell() {
        (void)child_.kill();
        (void)child_.wait();
    }
    int port() const { return port_; }

private:
    support::Child child_;
    int port_ = 0;
};

// `connections` keep-alive clients, each sending GET `path` back to back for `seconds`.
Stats load(int port, const std::string& path, int connections, double seconds) {
    std::vector<std::vector<double>> samples(connections);
    std::atomic<bool> failed{false};
    auto start = Clock::now();
    auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> threads;
    for (int c = 0; c < connections; ++c) {
        threads.emplace_back([&, c] {
            httplib::Client client("127.0.0.1", port);
            client.set_keep_alive(true);
            client.set_read_timeout(30);
            while (Clock::now() < until) {
                auto t0 = Clock::now();
                auto res = client.Get(path.c_str());
                auto t1 = Clock::now();
                if (!res || res->status != 200) {
                    failed = true;
                    return;
                }
                samples[c].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
            }
        });
    }
    for (auto& t : threads) t.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (failed) std::fprintf(stderr, "warning: some requests to %s failed\n", path.c_str());
    std::vector<double> all;
    for (auto& s : samples) all.insert(all.end(), s.begin(), s.end());
    return summarise(std::move(all), elapsed);
}

// Runs `op` repeatedly for about `seconds` (at least `min_runs` times).
template <typename Op>
Stats repeat(Op&& op, double seconds, size_t min_runs = 20) {
    std::vector<double> samples, cpu;
    auto start = Clock::now();
    while (samples.size() < min_runs || std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
        double c0 = thread_cpu_us();
        auto t0 = Clock::now();
        op();
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        cpu.push_back(thread_cpu_us() - c0);
    }
    Stats s = summarise(std::move(samples), std::chrono::duration<double>(Clock::now() - start).count());
    Stats c = summarise(std::move(cpu), s.seconds);
    s.cpu_p50_us = c.p50_us;
    s.cpu_p99_us = c.p99_us;
    return s;
}

std::string fixture_manifest(int i) {
    std::string name = "plugin-" + std::to_string(i);
    return "[plugin]\nname = \"" + name +
           "\"\nversion = \"1.0." + std::to_string(i) +
           "\"\nauthor = \"Bench\"\ndescription = \"Benchmark plugin number " + std::to_string(i) +
           ".\"\ncontexts = [\"editor\", \"game\"]\nlatency = \"async\"\nlicense = \"MIT\"\n\n"
           "[events]\nproduces = [{ name = \"bench:tick\", version = 2 }, { name = \"bench:done\" }]\n"
           "consumes = [{ name = \"input:key_down\" }]\n\n"
           "[editor]\nnav_icon = \"cube\"\nnav_label = \"Bench\"\nnav_position = \"after:plugins\"\n\n"
           "[[editor.toolbar_actions]]\nname = \"run\"\nlabel = \"Run\"\nicon = \"play\"\n\n"
           "[[editor.settings]]\nkey = \"size\"\nlabel = \"Size\"\nkind = \"int\"\ndefault = \"16\"\n\n"
           "[[editor.settings]]\nkey = \"on\"\nlabel = \"On\"\nkind = \"bool\"\ndefault = \"true\"\n\n"
           "[[editor.status_widgets]]\nid = \"state\"\nlabel = \"State\"\n";
}

fs::path make_plugins(const fs::path& root, int count) {
    fs::path dir = root / ("plugins-" + std::to_string(count));
    for (int i = 0; i < count; ++i) {
        fs::create_directories(dir / ("plugin-" + std::to_string(i)));
        std::ofstream(dir / ("plugin-" + std::to_string(i)) / "plugin.toml") << fixture_manifest(i);
        if (i % 7 == 0) std::ofstream(dir / ("plugin-" + std::to_string(i)) / ".disabled");
    }
    return dir;
}

void server_bench(double seconds) {
    std::printf("== GET /api/health over loopback (the kq-editor-shell program, keep-alive connections)\n");
    fs::path empty = fs::temp_directory_path() / "kq-bench-empty";
    fs::create_directories(empty);
    Shell shell(empty);
    load(shell.port(), "/api/health", 1, 0.3);  // warm-up
    for (int connections : {1, 8})
        print("health, " + std::to_string(connections) + " connection(s)", load(shell.port(), "/api/health", connections, seconds));
}

void plugins_bench(double seconds) {
    std::string pattern = (fs::temp_directory_path() / "kq-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    fs::path root = pattern;
    std::printf("== GET /api/plugins\n");
    for (int count : {10, 100, 1000}) {
        fs::path dir = make_plugins(root, count);
        kq::editor::WidgetValueCache cache;
        kq::editor::PendingEventQueue queue;
        std::atomic<bool> hot{false};
        kq::PluginRegistry registry;
        kq::editor::LiveState live;
        size_t body_size = 0;
        auto in_process = repeat(
            [&] {
                auto r = kq::editor::handle_route_with_widget_cache(kq::editor::parse_route("GET", "/api/plugins"), dir, "",
                                                                    registry, live, cache, &queue, hot, "", nullptr);
                body_size = r.body.size();
            },
            seconds);
        print(std::to_string(count) + " plugins, in-process dispatch", in_process);

        // The same manifests read by a plain loop: listing plus load_manifest.
        auto plain = repeat(
            [&] {
                size_t loaded = 0;
                for (const auto& entry : fs::directory_iterator(dir))
                    if (kq::load_manifest(entry.path())) ++loaded;
                if (loaded != static_cast<size_t>(count)) std::abort();
            },
            seconds);
        print(std::to_string(count) + " plugins, plain load_manifest loop", plain);

        Shell shell(dir);
        load(shell.port(), "/api/plugins", 1, 0.2);
        print(std::to_string(count) + " plugins, loopback, 1 connection", load(shell.port(), "/api/plugins", 1, seconds));
        std::printf("%-44s %zu bytes\n", "  answer size", body_size);
    }
    fs::remove_all(root);
}

}  // namespace

int main(int argc, char** argv) {
    std::string what = argc > 1 ? argv[1] : "all";
    double seconds = argc > 2 ? std::atof(argv[2]) : 3.0;
    if (seconds <= 0) seconds = 3.0;
    if (what == "server" || what == "all") server_bench(seconds);
    if (what == "plugins" || what == "all") plugins_bench(seconds);
    return 0;
}
