#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "helpers.hpp"
#include "server.hpp"
#include "tests/common/loopback.hpp"
#include "tests/common/raw_http.hpp"

using namespace kq_apidocs_test;
using namespace std::chrono_literals;

namespace {

struct Reply {
    std::string head, body;
    std::string status() const { return head.substr(0, head.find("\r\n")); }
};

Reply split(const std::string& data) {
    size_t at = data.find("\r\n\r\n");
    if (at == std::string::npos) return {data, ""};
    return {data.substr(0, at), data.substr(at + 4)};
}

// Sends the bytes as they are (nothing for an empty text) and reads to the end.
Reply talk(int port, const std::string& request, bool close_write = false) {
    kq_test::RawConnection connection(port);
    if (!request.empty()) connection.send(request);
    if (close_write) connection.shutdown_write();
    return split(connection.read_to_end(30s));
}

Reply get(int port, const std::string& path, const std::string& method = "GET") {
    return talk(port, method + " " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
}

class Server {
public:
    static std::unique_ptr<Server> start(const fs::path& cwd, const std::string& out) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            auto s = std::make_unique<Server>();
            s->port = kq_test::free_loopback_port();
            support::SpawnOptions opts;
            opts.cwd = cwd;
            opts.out = support::Stdio::Pipe;
            opts.err = support::Stdio::Pipe;
            auto child = support::spawn({kApidocsBinary, "serve", "--out", out, "--port", std::to_string(s->port)}, opts);
            if (!child) return nullptr;
            s->child = std::make_unique<support::Child>(std::move(*child));
            support::LineReader reader(s->child->stdout_fd());
            auto deadline = std::chrono::steady_clock::now() + 30s;
            bool ok = true;
            for (int i = 0; i < 2 && ok; ++i) {
                auto line = reader.read_line(deadline);
                ok = line.state == support::LineReader::State::Line;
                s->start_lines += line.line;
            }
            if (ok) return s;
        }
        return nullptr;
    }
    ~Server() {
        if (child) {
            (void)child->kill();
            (void)child->wait();
        }
    }
    int port = 0;
    std::string start_lines;
    std::unique_ptr<support::Child> child;
};

class KqApidocsServe : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = temp_dir("apidocs_serve");
        out_ = root_ / "site";
        put(out_ / "index.html", "<h1>index</h1>");
        put(out_ / "kernel/audio.md", "# audio\n");
        put(out_ / "page.html", "<p>page</p>");
        put(out_ / "a..b.html", "x");
        put(out_ / "%2e%2e/x", "literal");
        put(out_ / "index.html?x=1", "query file");
        put(out_ / "latin1.txt", "caf\xE9");
        put(root_ / "secret.txt", "secret");
        fs::create_symlink(root_ / "secret.txt", out_ / "leak.txt");
    }
    void TearDown() override { fs::remove_all(root_); }
    fs::path root_, out_;
};

}  // namespace

TEST_F(KqApidocsServe, AnswersByPath) {
    auto server = Server::start(root_, "site");
    ASSERT_TRUE(server);
    EXPECT_EQ(server->start_lines,
              "Serving API docs on http://localhost:" + std::to_string(server->port) + "/\nPress Ctrl+C to stop.\n");
    const std::string html = "text/html; charset=utf-8", plain = "text/plain; charset=utf-8";
    struct Case {
        std::string request_path;
        std::string method;
        std::string status;
        std::string type;
        std::string body;
    };
    const std::string nf(kq::apidocs::not_found_page());
    const Case cases[] = {
        {"/", "GET", "200 OK", html, "<h1>index</h1>"},
        {"/index.html", "POST", "200 OK", html, "<h1>index</h1>"},
        {"//index.html", "GET", "200 OK", html, "<h1>index</h1>"},
        {"/kernel/audio.md", "GET", "200 OK", plain, "# audio\n"},
        {"/page.html", "DELETE", "200 OK", html, "<p>page</p>"},
        {"/index.html?x=1", "GET", "200 OK", plain, "query file"},
        {"/index.html?y=2", "GET", "404 Not Found", html, nf},
        {"/../secret.txt", "GET", "404 Not Found", html, nf},
        {"/kernel/..%2f", "GET", "404 Not Found", html, nf},
        {"/a..b.html", "GET", "404 Not Found", html, nf},
        {"/%2e%2e/x", "GET", "200 OK", plain, "literal"},
        {"/%2e%2e/y", "GET", "404 Not Found", html, nf},
        {"/kernel", "GET", "404 Not Found", html, nf},
        {"/latin1.txt", "GET", "404 Not Found", html, nf},
        {"/leak.txt", "GET", "404 Not Found", html, nf},
        {"/nothing", "GET", "404 Not Found", html, nf},
    };
    for (const auto& c : cases) {
        auto r = get(server->port, c.request_path, c.method);
        EXPECT_EQ(r.status(), "HTTP/1.1 " + c.status) << c.request_path;
        EXPECT_EQ(r.head, "HTTP/1.1 " + c.status + "\r\nContent-Type: " + c.type + "\r\nContent-Length: " +
                              std::to_string(c.body.size()) + "\r\nConnection: close")
            << c.request_path;
        EXPECT_EQ(r.body, c.body) << c.request_path;
    }
    EXPECT_EQ(nf.size(), 362u);

    // A request line in the first 4096 bytes of a 5000-byte request.
    std::string big = "GET /kernel/audio.md HTTP/1.1\r\nX-Pad: " + std::string(5000, 'a') + "\r\n\r\n";
    EXPECT_EQ(talk(server->port, big).body, "# audio\n");
    // Nothing sent: the page for "/"; a first line of one word: "/" too.
    EXPECT_EQ(talk(server->port, "", true).body, "<h1>index</h1>");
    EXPECT_EQ(talk(server->port, "GET\r\n\r\n").body, "<h1>index</h1>");

    // An idle client does not hold up the next one for long, and gets no answer.
    kq_test::RawConnection idle(server->port);
    EXPECT_EQ(get(server->port, "/").body, "<h1>index</h1>");
    EXPECT_EQ(idle.read_to_end(30s), "");

    // index.html is read per request: once gone, "/" is not found.
    fs::remove(out_ / "index.html");
    EXPECT_EQ(get(server->port, "/").status(), "HTTP/1.1 404 Not Found");
}

TEST_F(KqApidocsServe, StartFailures) {
    auto first = Server::start(root_, "site");
    ASSERT_TRUE(first);
    // The port is bound before the output directory is looked at.
    auto busy = run_apidocs(root_, {"serve", "--out", "missing", "--port", std::to_string(first->port)});
    EXPECT_EQ(busy.status, 1);
    EXPECT_EQ(busy.err, "Error: Failed to bind to 127.0.0.1:" + std::to_string(first->port) +
                            ": Address already in use (os error 98)\n");
    EXPECT_EQ(busy.out, "");
    EXPECT_EQ(get(first->port, "/").status(), "HTTP/1.1 200 OK");
}

namespace {

// A file of `size` bytes starting with `head`, the rest zero bytes (valid
// UTF-8) without writing them: the file system keeps it sparse.
void put_sparse(const fs::path& path, const std::string& head, std::uint64_t size, const std::string& tail = "") {
    put(path, head);
    fs::resize_file(path, size - tail.size());
    if (!tail.empty()) {
        std::ofstream f(path, std::ios::binary | std::ios::app);
        f << tail;
    }
}

}  // namespace

TEST_F(KqApidocsServe, FilesOfAnySizeAreSentFromDisk) {
    // Just over the 64 MiB that a whole-file read takes.
    const std::uint64_t big = (std::uint64_t{64} << 20) + 1;
    put_sparse(out_ / "index.html", "<h1>big</h1>", big);
    put_sparse(out_ / "kernel/big.md", "# big\n", big + 4096);
    put_sparse(out_ / "kernel/bad_end.md", "# bad\n", big, "\xFF");
    put_sparse(out_ / "kernel/cut_end.md", "# cut\n", big, "\xE2\x82");
    // Characters cut by the pieces the file is read in, wherever they fall.
    std::string two = "a", three = "ab";
    for (int i = 0; i < 300000; ++i) {
        two += "\xC3\xA9";
        three += "\xE2\x82\xAC";
    }
    put(out_ / "two.txt", two);
    put(out_ / "three.txt", three);
    put(out_ / "three_bad.txt", three + "\xE2\x82");

    auto server = Server::start(root_, "site");
    ASSERT_TRUE(server);
    const std::string html = "text/html; charset=utf-8", plain = "text/plain; charset=utf-8";
    auto check_big = [&](const std::string& path, const std::string& type, const std::string& head,
                         std::uint64_t size) {
        SCOPED_TRACE(path);
        auto r = get(server->port, path);
        EXPECT_EQ(r.head, "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(size) +
                              "\r\nConnection: close");
        ASSERT_EQ(r.body.size(), size);
        EXPECT_EQ(r.body.substr(0, head.size()), head);
        EXPECT_EQ(r.body.find_first_not_of('\0', head.size()), std::string::npos);
    };
    check_big("/", html, "<h1>big</h1>", big);
    check_big("/index.html", html, "<h1>big</h1>", big);
    check_big("/kernel/big.md", plain, "# big\n", big + 4096);
    EXPECT_EQ(get(server->port, "/two.txt").body, two);
    EXPECT_EQ(get(server->port, "/three.txt").body, three);
    // Text that turns out not to be UTF-8 at its very end is still refused.
    for (const char* path : {"/kernel/bad_end.md", "/kernel/cut_end.md", "/three_bad.txt"}) {
        auto r = get(server->port, path);
        EXPECT_EQ(r.status(), "HTTP/1.1 404 Not Found") << path;
        EXPECT_EQ(r.body, std::string(kq::apidocs::not_found_page())) << path;
    }
}

// index.html is held to the same rule as every other path: a link that
// leaves the output directory is not followed, one that stays inside is.
TEST_F(KqApidocsServe, IndexLinkedOutsideTheOutputDirectoryIsNotServed) {
    put(root_ / "outside.html", "<p>outside</p>");
    fs::remove(out_ / "index.html");
    fs::create_symlink(root_ / "outside.html", out_ / "index.html");
    auto server = Server::start(root_, "site");
    ASSERT_TRUE(server);
    for (const char* path : {"/", "/index.html", "//index.html"}) {
        auto r = get(server->port, path);
        EXPECT_EQ(r.status(), "HTTP/1.1 404 Not Found") << path;
        EXPECT_EQ(r.body, std::string(kq::apidocs::not_found_page())) << path;
    }
    fs::remove(out_ / "index.html");
    fs::create_symlink("page.html", out_ / "index.html");
    for (const char* path : {"/", "/index.html", "//index.html"}) EXPECT_EQ(get(server->port, path).body, "<p>page</p>") << path;
}

// A client that takes a large answer steadily but far too slowly is cut off
// once it falls below the pace, so the next client is answered soon after,
// not when the slow one has read the whole file.
TEST_F(KqApidocsServe, ASlowReaderDoesNotHoldTheServer) {
    const std::uint64_t size = std::uint64_t{64} << 20;
    put_sparse(out_ / "big.md", "# big\n", size);
    auto server = Server::start(root_, "site");
    ASSERT_TRUE(server);

    // 64 KiB every quarter second (256 KiB/s) through a small receive
    // buffer, until the server closes the connection.
    int slow = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(slow, 0);
    int small = 64 << 10;
    ::setsockopt(slow, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(server->port));
    ASSERT_EQ(::connect(slow, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string request = "GET /big.md HTTP/1.1\r\nHost: localhost\r\n\r\n";
    ASSERT_EQ(::send(slow, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::atomic<bool> cut{false};
    std::atomic<std::uint64_t> received{0};
    std::thread reader([&] {
        std::vector<char> piece(64 << 10);
        const auto give_up = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(250ms);
            ssize_t n = ::recv(slow, piece.data(), piece.size(), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                cut = true;
                return;
            }
            if (n > 0) received += static_cast<std::uint64_t>(n);
        }
    });
    std::this_thread::sleep_for(500ms);  // the slow client is being answered

    kq_test::RawConnection next(server->port);
    next.send("GET /index.html HTTP/1.1\r\nHost: localhost\r\n\r\n");
    auto answer = next.read_answer(30s);
    EXPECT_TRUE(answer);
    if (answer) {
        EXPECT_EQ(answer->body, "<h1>index</h1>");
    }
    reader.join();
    ::close(slow);
    EXPECT_TRUE(cut);
    EXPECT_LT(received.load(), size);
}

TEST(KqApidocsAnswerPace, ClientsBelowOneMebibytePerSecondOverFiveSecondsAreTooSlow) {
    using kq::apidocs::AnswerPace;
    using Ms = std::chrono::milliseconds;
    const auto t0 = AnswerPace::Clock::now();
    const std::uint64_t mib = std::uint64_t{1} << 20;

    // Nothing taken: the first five seconds are free, then it is too slow.
    AnswerPace idle(t0);
    EXPECT_FALSE(idle.too_slow(t0 + Ms(4999)));
    EXPECT_TRUE(idle.too_slow(t0 + Ms(5000)));

    // A steady reader, checked every 10 ms for a minute: the first moment it
    // is too slow, or -1.
    auto first_too_slow = [&](double mib_per_second) -> long {
        AnswerPace pace(t0);
        for (long ms = 10; ms <= 60000; ms += 10) {
            const auto now = t0 + Ms(ms);
            if (pace.too_slow(now)) return ms;
            pace.taken(now, static_cast<std::uint64_t>(mib_per_second * static_cast<double>(mib) * ms / 1000));
        }
        return -1;
    };
    EXPECT_EQ(first_too_slow(1000.0), -1);  // loopback speed
    EXPECT_EQ(first_too_slow(1.2), -1);
    EXPECT_EQ(first_too_slow(0.25), 5000);
    EXPECT_EQ(first_too_slow(0.9), 5000);

    // A burst, then a stall: too slow once the burst has left the window,
    // not before five seconds.
    AnswerPace burst(t0);
    for (long ms = 10; ms <= 1000; ms += 10) burst.taken(t0 + Ms(ms), 20 * mib * static_cast<std::uint64_t>(ms) / 1000);
    EXPECT_FALSE(burst.too_slow(t0 + Ms(5500)));
    EXPECT_TRUE(burst.too_slow(t0 + Ms(6600)));
}

TEST(KqApidocsNamespaces, EveryIndexLinkLeadsToItsOwnPage) {
    fs::path root = temp_dir("apidocs_namespaces");
    put(root / "Cargo.toml", "[workspace]\n");
    put(root / "kernel/src/a.rs",
        "let k = event_kind(\"a.b:one\");\nlet k = event_kind(\"a_b:two\");\nlet k = event_kind(\"a/b:three\");\n"
        "let k = event_kind(\"../../x:y\");\nemit(\"audio:play\");\n");
    ASSERT_EQ(run_apidocs(root, {"generate"}).status, 0);
    EXPECT_FALSE(fs::exists(root / "x.md"));
    EXPECT_FALSE(fs::exists(root / "apidocs/x.md"));
    // Five namespaces, five pages.
    size_t pages = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(root / "apidocs/events")) ++pages;
    EXPECT_EQ(pages, 5u);
    const std::string html = slurp(root / "apidocs/index.html");
    for (const char* ns : {"a.b", "a_b", "a/b", "../../x", "audio"})
        EXPECT_NE(html.find(std::string("<a href=\"#event-") + ns + "\""), std::string::npos) << ns;

    // Each link of the index, followed as a browser follows it, gives the
    // page of the namespace it names.
    auto server = Server::start(root, "apidocs");
    ASSERT_TRUE(server);
    const std::string index = slurp(root / "apidocs/index.md");
    size_t links = 0;
    for (size_t at = index.find("\n- ["); at != std::string::npos; at = index.find("\n- [", at + 1)) {
        const size_t name_end = index.find("](", at);
        const size_t link_end = index.find(')', name_end);
        const std::string ns = index.substr(at + 4, name_end - at - 4);
        const std::string link = index.substr(name_end + 2, link_end - name_end - 2);
        auto r = get(server->port, "/" + link);
        EXPECT_EQ(r.status(), "HTTP/1.1 200 OK") << link;
        EXPECT_EQ(r.body.rfind("# " + ns + " Events\n", 0), 0u) << link;
        ++links;
    }
    EXPECT_EQ(links, 5u);
    server.reset();
    fs::remove_all(root);
}
