// Load benchmarks of the editor shell: the real program over loopback with
// keep-alive connections, side by side with nginx serving a small file, with
// and without many idle connections open; and the plugin list in-process.
// Every phase is bounded in time; results are requests per second and
// latency percentiles.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <signal.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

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
#include "server.hpp"
#include "support/process.hpp"
#include "tests/common/loopback.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Result of one measured phase. summarise fills the count, the duration and the wall-clock
// figures; the two cpu fields keep -1 unless repeat overwrites them, and print tests for that to
// decide whether to add the cpu columns.
struct Stats {
    size_t count = 0;
    double seconds = 0;
    double p50_us = 0, p99_us = 0, max_us = 0, mean_us = 0;
    double cpu_p50_us = -1, cpu_p99_us = -1;  // this thread's processor time, when measured
};

// Processor time of the calling thread: unlike wall time it does not grow
// while other programs hold the processors.
double thread_cpu_us() {
    // Readings mean something only as a difference between two calls on the same thread, which is
    // how repeat uses them. Seconds and nanoseconds are joined into microseconds: 1 s and 500000
    // ns give 1000500.
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

// Takes the samples by value because it sorts them in place; callers move their vector in. The
// rate is not stored: print and median_run derive it from count and seconds, so seconds has to be
// the length of the whole phase and not the sum of the samples.
Stats summarise(std::vector<double> samples_us, double seconds) {
    Stats s;
    s.count = samples_us.size();
    s.seconds = seconds;
    // No samples means no element to index or divide by. The zeros stay, and the rate still comes
    // out as 0 because seconds is already set.
    if (samples_us.empty()) return s;
    std::sort(samples_us.begin(), samples_us.end());
    // Nearest-rank pick without interpolation: the index is q times the size, rounded down. With
    // 200 samples p99 is index 198; with 20 samples 19.8 becomes 19, so p99 equals the maximum.
    // The min keeps the index inside the vector should q reach 1.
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
    // A negative value means processor time was not measured, as for the results of load.
    if (s.cpu_p50_us >= 0) std::printf("  cpu p50 %8.1f us  cpu p99 %8.1f us", s.cpu_p50_us, s.cpu_p99_us);
    std::printf("\n");
    std::fflush(stdout);
}

// The editor shell program on an ephemeral loopback port.
class Shell {
public:
    // Port 0 lets the system choose a free port, so the real number has to be read back from the
    // program's first output line. Returning from the constructor therefore means the port is
    // known; a failed spawn, or no line within 20 seconds, throws.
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
        // The port is what follows the last colon, so a line ending in ":41873" gives 41873.
        // Taking the last colon skips earlier ones, such as the one in a URL scheme.
        port_ = std::stoi(line.line.substr(line.line.rfind(':') + 1));
    }
    // The kill comes before the wait, since the server would otherwise keep running and the wait
    // would not return.
    ~Shell() {
        (void)child_.kill();
        (void)child_.wait();
    }
    int port() const { return port_; }

private:
    support::Child child_;
    int port_ = 0;
};

// Returns a connected blocking socket that the caller must close, or -1 with nothing left open.
int connect_loopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    // Turns off Nagle's algorithm, so a small request leaves at once instead of waiting for
    // earlier data to be acknowledged, which would distort the latencies.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// One keep-alive client on a plain socket: as little client work per request
// as possible, so the figures are the server's. Reconnects when the server
// ends the connection.
class KeepAliveClient {
public:
    // Only builds the request text. The connection is opened by the first exchange, so the first
    // sample of a client in load includes the TCP connect.
    KeepAliveClient(int port, const std::string& path)
        : port_(port), request_("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") {}
    ~KeepAliveClient() {
        if (fd_ >= 0) close(fd_);
    }

    // One request and its whole answer; false on a failure or a status other than 200.
    bool exchange() {
        // The second attempt exists for a server that closed the kept-alive connection between
        // requests: the send may still succeed, recv then ends with no byte of an answer,
        // read_answer sets fresh_, and the request goes out again on a new connection. Whatever
        // fails on the second attempt ends in false.
        for (int attempt = 0; attempt < 2; ++attempt) {
            // A refused connection fails at once without a second attempt. The start-up loop in
            // Nginx relies on this to poll a port nobody listens on yet.
            if (fd_ < 0 && (fd_ = connect_loopback(port_)) < 0) return false;
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
            // SIGPIPE would end the whole benchmark. A partial send counts as a failure, and the
            // answer is read only after the full request went out.
            if (send(fd_, request_.data(), request_.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request_.size()) &&
                read_answer())
                return status_ok_;
            // The descriptor is reset along with the close, so that the next connect test sees it
            // as missing and the destructor does not close it twice.
            close(fd_);
            fd_ = -1;
            if (!fresh_) return false;  // failed on a connection that had worked: not a reconnect case
        }
        return false;
    }

private:
    bool read_answer() {
        fresh_ = false;
        size_t head_end;
        // The head can arrive in several pieces, so the search is repeated over the whole buffer
        // after each receive until the blank line is there.
        while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) {
                // Tells a connection that ended before any byte of the answer, which exchange may
                // retry, from one that broke off in the middle of a head, which it does not.
                fresh_ = buffer_.empty();
                return false;
            }
        }
        // The status code starts at offset 9, after "HTTP/1.1 " with its trailing space.
        status_ok_ = buffer_.compare(9, 3, "200") == 0;
        size_t length = 0;
        auto at = buffer_.find("\r\nContent-Length: ");
        // Two spellings of the header name are tried; any other casing leaves length at 0, and the
        // answer is then taken to have no body.
        if (at == std::string::npos) at = buffer_.find("\r\ncontent-length: ");
        // The match must lie before head_end, so the same text inside a body is ignored. 18 is the
        // length of the searched text: the line break (2), the name with its colon (15) and one
        // space.
        if (at != std::string::npos && at < head_end) length = std::strtoul(buffer_.c_str() + at + 18, nullptr, 10);
        // Head, the 4 bytes of the blank line, then the body: a head ending at 100 with a length
        // of 40 makes 144 bytes to wait for.
        size_t total = head_end + 4 + length;
        while (buffer_.size() < total)
            if (!fill()) return false;
        // Removes just this answer. Bytes beyond it stay as the start of the next one, and an
        // empty buffer here is what lets the next call recognise a connection that closed while
        // idle.
        buffer_.erase(0, total);
        return true;
    }
    // One blocking receive appended to buffer_. An orderly close by the server (0) and an error
    // (negative) both give false; callers do not tell them apart.
    bool fill() {
        char chunk[16384];
        ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<size_t>(n));
        return true;
    }

    int port_;
    std::string request_;
    int fd_ = -1;
    // Bytes received but not yet consumed; it outlives a single exchange.
    std::string buffer_;
    bool status_ok_ = false;
    // Whether exchange may try once more. It starts true so that a failed send on the very first
    // connection is retried too.
    bool fresh_ = true;
};

// `connections` keep-alive clients, each sending GET `path` back to back for `seconds`.
Stats load(int port, const std::string& path, int connections, double seconds) {
    // One vector per thread, so samples are recorded without a lock. The outer vector gets its
    // full size here and must not be resized while the threads run, as they hold a reference to
    // it.
    std::vector<std::vector<double>> samples(connections);
    std::atomic<size_t> failures{0};
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int c = 0; c < connections; ++c) {
        // The index is captured by value because the loop goes on changing c; the rest is captured
        // by reference, which holds because all threads are joined before this function returns.
        threads.emplace_back([&, c] {
            KeepAliveClient client(port, path);
            // Room for 65536 samples up front, so that regrowing the vector does not disturb the
            // timing until then.
            samples[c].reserve(1 << 16);
            // Together with go this forms a starting gate: a thread reports itself ready and
            // spins, and the main thread opens the gate once all have arrived. The cost of
            // creating threads thus stays outside the measured time.
            ++ready;
            while (!go) std::this_thread::yield();
            auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
            // The deadline is checked between requests, so one that is under way is allowed to
            // finish. The real duration can therefore exceed `seconds`, which is why the caller's
            // rate uses the elapsed time measured after the joins.
            for (auto now = Clock::now(); now < until;) {
                bool ok = client.exchange();
                auto after = Clock::now();
                if (!ok) {
                    ++failures;
                    // A refused connection returns almost immediately; the pause keeps the thread
                    // from spinning on it and flooding the failure count.
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                } else {
                    samples[c].push_back(std::chrono::duration<double, std::micro>(after - now).count());
                }
                // The end of one request serves as the start of the next, which saves a second
                // clock reading per request.
                now = after;
            }
        });
    }
    while (ready < connections) std::this_thread::yield();
    // Read before the gate opens, so that no request falls outside the measured span.
    auto start = Clock::now();
    go = true;
    for (auto& t : threads) t.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    // Failed requests appear only in this warning; they enter neither the count nor the latencies.
    if (failures) std::fprintf(stderr, "warning: %zu requests to %s failed\n", failures.load(), path.c_str());
    std::vector<double> all;
    for (auto& s : samples) all.insert(all.end(), s.begin(), s.end());
    return summarise(std::move(all), elapsed);
}

// Connections that are opened and then say nothing.
class IdleConnections {
public:
    // The connections live as long as the object, so the caller's scope decides how long they load
    // the server. A count of 0 opens nothing and prints no warning.
    IdleConnections(int port, int count) {
        for (int i = 0; i < count; ++i) {
            int fd = connect_loopback(port);
            if (fd >= 0) fds_.push_back(fd);
        }
        // A shortfall does not stop the run; the figures are then taken with fewer idle
        // connections than the printed label says.
        if (fds_.size() != static_cast<size_t>(count))
            std::fprintf(stderr, "warning: only %zu of %d idle connections opened\n", fds_.size(), count);
    }
    ~IdleConnections() {
        for (int fd : fds_) close(fd);
    }

private:
    std::vector<int> fds_;
};

// Runs `op` repeatedly for about `seconds` (at least `min_runs` times).
template <typename Op>
Stats repeat(Op&& op, double seconds, size_t min_runs = 20) {
    std::vector<double> samples, cpu;
    auto start = Clock::now();
    // Both conditions have to be met before it stops. A slow operation of 1 s with `seconds` at
    // 0.5 still runs 20 times, about 20 s in all.
    while (samples.size() < min_runs || std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
        // The processor readings enclose the wall readings, so a cpu sample includes a little
        // clock overhead. Work that op hands to other threads would not show up in it.
        double c0 = thread_cpu_us();
        auto t0 = Clock::now();
        op();
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        cpu.push_back(thread_cpu_us() - c0);
    }
    Stats s = summarise(std::move(samples), std::chrono::duration<double>(Clock::now() - start).count());
    // Used for its percentiles alone; these are copied into the wall-clock result so that one
    // Stats carries both.
    Stats c = summarise(std::move(cpu), s.seconds);
    s.cpu_p50_us = c.p50_us;
    s.cpu_p99_us = c.p99_us;
    return s;
}

// The manifests differ in name, version and description only, so parsing cost per plugin is nearly
// the same: for 7 they are plugin-7, 1.0.7 and "number 7".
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
        // The stream is a temporary, destroyed at the end of the statement, so the file is flushed
        // and closed before anything reads it.
        std::ofstream(dir / ("plugin-" + std::to_string(i)) / "plugin.toml") << fixture_manifest(i);
        // Creates an empty marker file for every seventh plugin, starting with 0: 2 of 10, 15 of
        // 100, 143 of 1000.
        if (i % 7 == 0) std::ofstream(dir / ("plugin-" + std::to_string(i)) / ".disabled");
    }
    return dir;
}

// nginx from the system's package, run by this benchmark as the current user
// on a free loopback port with a configuration of its own, tuned as its users
// tune it for small static answers: a worker per processor, each on its own
// processor with its own listening socket (reuseport), no access log,
// keep-alive without a request limit, open-file cache, sendfile.
class Nginx {
public:
    explicit Nginx(const fs::path& root) : root_(root) {
        fs::create_directories(root / "html");
        fs::create_directories(root / "logs");
        std::ofstream(root / "html" / "health.json") << std::string(R"({"status":"ok","version":"0.1.0","x":1})") ;
        // Chosen before the start because the configuration file must name it; nginx is not asked
        // for its port as the shell is.
        port_ = kq_test::free_loopback_port();
        std::string user;
        // Started as root, nginx would run its workers under a default account, which cannot enter
        // the directory made by mkdtemp (mode 0700). Naming the current user and group avoids
        // that. For other users the directive has no effect, so it is left out.
        if (geteuid() == 0) {
            passwd* pw = getpwuid(geteuid());
            group* gr = getgrgid(getegid());
            if (pw && gr) user = "user " + std::string(pw->pw_name) + " " + gr->gr_name + ";\n";
        }
        // Logs, the pid file and the temporary paths all point below root, so no write access to
        // system directories is needed. "daemon off" keeps the master as the spawned child itself;
        // the destructor depends on this when it signals child_.pid().
        std::ofstream(root / "nginx.conf")
            << user << "worker_processes auto;\n"
            << "worker_cpu_affinity auto;\n"
            << "daemon off;\n"
            << "pid " << (root / "nginx.pid").string() << ";\n"
            << "error_log " << (root / "logs" / "error.log").string() << " warn;\n"
            << "events { worker_connections 8192; multi_accept on; }\n"
            << "http {\n"
            << "  access_log off;\n"
            << "  sendfile on; tcp_nopush on; tcp_nodelay on;\n"
            << "  keepalive_timeout 75s; keepalive_requests 100000000;\n"
            << "  open_file_cache max=100 inactive=60s; open_file_cache_valid 60s;\n"
            << "  client_body_temp_path " << (root / "body").string() << ";\n"
            << "  proxy_temp_path " << (root / "proxy").string() << ";\n"
            << "  fastcgi_temp_path " << (root / "fastcgi").string() << ";\n"
            << "  uwsgi_temp_path " << (root / "uwsgi").string() << ";\n"
            << "  scgi_temp_path " << (root / "scgi").string() << ";\n"
            << "  types { application/json json; }\n"
            << "  server {\n"
            << "    listen 127.0.0.1:" << port_ << " backlog=4096 reuseport;\n"
            << "    root " << (root / "html").string() << ";\n"
            << "  }\n"
            << "}\n";
        support::SpawnOptions options;
        options.out = support::Stdio::Null;
        options.err = support::Stdio::Null;
        // Master and workers in a group of their own, so nothing outlives the bench.
        options.own_process_group = true;
        // -e sets the error log for the time before the configuration has been read, so early
        // messages land in the same file.
        auto child = support::spawn({"/usr/sbin/nginx", "-p", root.string(), "-e", (root / "logs" / "error.log").string(),
                                     "-c", (root / "nginx.conf").string()},
                                    options);
        if (!child) throw std::runtime_error("nginx: " + child.error().message());
        child_ = std::move(*child);
        // Ready once it answers.
        for (int i = 0; i < 200; ++i) {
            // A new client per try, up to 200 tries 25 ms apart, so roughly 5 s. Only an answer
            // with status 200 ends the wait, which also proves that the file is being served.
            KeepAliveClient probe(port_, "/health.json");
            if (probe.exchange()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        throw std::runtime_error("nginx did not start (see " + (root / "logs" / "error.log").string() + ")");
    }
    ~Nginx() {
        // A fast shutdown (the master stops its workers), then the whole group
        // for anything left.
        ::kill(child_.pid(), SIGTERM);
        // Waits up to about 2 s (100 times 20 ms) for the orderly stop. An error from try_wait
        // ends the loop as well, since further polling would tell nothing more.
        for (int i = 0; i < 100; ++i) {
            auto ended = child_.try_wait();
            if (!ended || *ended) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(-child_.pid(), SIGKILL);
        (void)child_.wait();
    }
    int port() const { return port_; }

private:
    fs::path root_;
    int port_ = 0;
    support::Child child_;
};

double load_average() {
    double avg[3] = {0, 0, 0};
    // getloadavg returns how many values it filled in; the first is the one-minute average. -1
    // stands for not available.
    return getloadavg(avg, 3) > 0 ? avg[0] : -1;
}

// The median of several runs by requests per second.
Stats median_run(std::vector<Stats> runs) {
    std::sort(runs.begin(), runs.end(), [](const Stats& a, const Stats& b) {
        return a.count / a.seconds < b.count / b.seconds;
    });
    // Sorted from slow to fast: 3 runs give index 1, and an even number gives the upper of the
    // middle two, index 2 of 4. A whole run is returned, so its percentiles belong to the same run
    // as its rate. The list must not be empty; main ensures at least one round.
    return runs[runs.size() / 2];
}

void server_bench(double seconds, int rounds) {
    // Comes before the servers are spawned, because child processes inherit the limits of this
    // one. This process alone needs over 560 sockets in the largest case.
    kq::editor::raise_open_file_limit();
    std::string pattern = (fs::temp_directory_path() / "kq-bench-server-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real directory name from
    // here on.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    fs::path root = pattern;
    fs::create_directories(root / "plugins");
    std::printf("== GET over loopback, keep-alive connections: kq-editor-shell /api/health beside nginx serving a\n"
                "   40-byte file; each line the median of %d runs of %.1f s, the two servers taking turns\n",
                rounds, seconds);
    std::printf("   load average before: %.2f, %u processors\n", load_average(), std::thread::hardware_concurrency());

    // What the dispatching thread spends on one health request in-process.
    {
        kq::editor::WidgetValueCache cache;
        kq::editor::PendingEventQueue queue;
        std::atomic<bool> hot{false};
        kq::PluginRegistry registry;
        kq::editor::LiveState live;
        auto in_process = repeat(
            [&] {
                // One health request is too short to time singly, so a sample covers 1000 of them
                // and the printout divides by 1000: a batch of 2500 us prints as 2.50.
                for (int i = 0; i < 1000; ++i) {
                    auto r = kq::editor::handle_route_with_widget_cache(kq::editor::parse_route("GET", "/api/health"),
                                                                        root / "plugins", "", registry, live, cache,
                                                                        &queue, hot, "", nullptr);
                    // Stops the program rather than time an error answer as if it were the health
                    // answer.
                    if (r.status != 200) std::abort();
                }
            },
            0.5);
        std::printf("%-44s %9.2f us per request (cpu p50)\n", "health, in-process dispatch", in_process.cpu_p50_us / 1000);
    }
    {
        // Both servers stay up for all runs but are loaded in turn. The enclosing block stops them
        // before root is deleted, as their files lie in it.
        Shell shell(root / "plugins");
        Nginx nginx(root / "nginx");
        load(shell.port(), "/api/health", 1, 0.3);  // warm-up
        load(nginx.port(), "/health.json", 1, 0.3);
        // Six combinations, each run `rounds` times per server: with the defaults of 3 rounds and
        // 3 s that is 6 x 3 x 2 x 3 = 108 s.
        for (int idle : {0, 500}) {
            for (int connections : {1, 8, 64}) {
                std::vector<Stats> ours, theirs;
                for (int round = 0; round < rounds; ++round) {
                    // The idle connections are opened afresh for each run (the
                    // shell closes a connection that sends nothing for 10 s).
                    {
                        // The idle connections go to the server being measured, and the inner
                        // block closes them before the other server's turn.
                        IdleConnections quiet(shell.port(), idle);
                        ours.push_back(load(shell.port(), "/api/health", connections, seconds));
                    }
                    {
                        IdleConnections quiet(nginx.port(), idle);
                        theirs.push_back(load(nginx.port(), "/health.json", connections, seconds));
                    }
                }
                // The 500 in the label is fixed text and has to be changed together with the list
                // of idle counts above.
                std::string tail = std::to_string(connections) + " conn" + (idle ? ", 500 idle open" : "");
                Stats s = median_run(std::move(ours));
                Stats n = median_run(std::move(theirs));
                print("kq-editor-shell, " + tail, s);
                print("nginx,           " + tail, n);
                // Above 1 the shell answered more requests per second; 90000 against 100000 prints
                // 0.90.
                std::printf("%-44s %9.2f\n", "  shell / nginx requests per second",
                            (s.count / s.seconds) / (n.count / n.seconds));
            }
        }
    }
    std::printf("   load average after: %.2f\n", load_average());
    fs::remove_all(root);
}

void plugins_bench(double seconds) {
    std::string pattern = (fs::temp_directory_path() / "kq-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    fs::path root = pattern;
    std::printf("== GET /api/plugins\n");
    // For each size the same directory is measured three ways: the route called directly, a bare
    // loop over the manifests as a baseline, and the real program over a socket. The gaps between
    // them show what the route and the network add.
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
                // Keeps the size of the latest answer for the line printed at the end of this
                // round.
                body_size = r.body.size();
            },
            seconds);
        print(std::to_string(count) + " plugins, in-process dispatch", in_process);

        // The same manifests read by a plain loop: listing plus load_manifest.
        auto plain = repeat(
            [&] {
                // Counts every plugin, including those with a .disabled marker. One manifest that
                // fails to load aborts, because a baseline that skips work would look too fast.
                size_t loaded = 0;
                for (const auto& entry : fs::directory_iterator(dir))
                    if (kq::load_manifest(entry.path())) ++loaded;
                if (loaded != static_cast<size_t>(count)) std::abort();
            },
            seconds);
        print(std::to_string(count) + " plugins, plain load_manifest loop", plain);

        Shell shell(dir);
        // An untimed warm-up; its result is dropped.
        load(shell.port(), "/api/plugins", 1, 0.2);
        print(std::to_string(count) + " plugins, loopback, 1 connection", load(shell.port(), "/api/plugins", 1, seconds));
        std::printf("%-44s %zu bytes\n", "  answer size", body_size);
    }
    fs::remove_all(root);
}

}  // namespace

// Arguments are the part to run, seconds per measurement and rounds; rounds affects the server
// part alone. A first argument other than server, plugins or all runs nothing and still exits with
// 0.
int main(int argc, char** argv) {
    std::string what = argc > 1 ? argv[1] : "all";
    double seconds = argc > 2 ? std::atof(argv[2]) : 3.0;
    // atof and atoi give 0 for text that is not a number, so such input falls back to the default
    // just as zero or a negative value does.
    if (seconds <= 0) seconds = 3.0;
    int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    if (rounds <= 0) rounds = 3;
    if (what == "server" || what == "all") server_bench(seconds, rounds);
    if (what == "plugins" || what == "all") plugins_bench(seconds);
    return 0;
}
