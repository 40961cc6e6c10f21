/*
 * Runs the real server as a child process and talks to it over loopback sockets, comparing its
 * answers with pages built in the test process by build_index_page. Server owns the child: launch
 * starts it and waits for two announcement lines, from which the port is read, so requests may
 * follow once it returns true. Plain requests go through get and send_raw, which read until the
 * server closes; tests of connection handling drive RawConnection themselves. Each test works in a
 * temporary project directory of its own.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>

#include "helpers.hpp"
#include "render.hpp"
#include "serve.hpp"
#include "tests/common/loopback.hpp"
#include "tests/common/raw_http.hpp"

using namespace kq_docs_test;
using namespace std::chrono_literals;

namespace {

struct Reply {
    // Stays 0 when the connection fails or no complete head arrives, so a check for a real status
    // code fails.
    int status = 0;
    std::string head;  // status line and headers
    std::string body;
    // Counts the header lines with this name in exactly this letter case. The leading line break
    // keeps a match from starting in the middle of a line.
    int header_count(const std::string& name) const {
        int n = 0;
        for (size_t at = head.find("\r\n" + name + ":"); at != std::string::npos;
             at = head.find("\r\n" + name + ":", at + 1))
            ++n;
        return n;
    }
};

// Steps on by one character, so overlapping matches count: "aa" occurs twice in "aaa".
int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Sends `request` as it is and reads the answer until the server closes.
Reply send_raw(int port, const std::string& request) {
    Reply reply;
    std::string data;
    try {
        kq_test::RawConnection connection(port);
        connection.send(request);
        data = connection.read_to_end(std::chrono::seconds(30));
    } catch (const std::runtime_error&) {
        return reply;
    }
    size_t split = data.find("\r\n\r\n");
    if (split == std::string::npos) return reply;
    reply.head = data.substr(0, split);
    reply.body = data.substr(split + 4);
    // The code is the three characters after "HTTP/1.1 ", which is nine long.
    if (reply.head.size() > 12) reply.status = std::stoi(reply.head.substr(9, 3));
    return reply;
}

// Asks for Connection: close because send_raw reads until the server closes; on a connection kept
// open it would go on waiting after the answer. An empty body sends no Content-Length.
Reply get(int port, const std::string& target, const std::string& method = "GET", const std::string& body = "") {
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return send_raw(port, request + "\r\n" + body);
}

// kq-docs serve running in a project, stopped when the test ends.
class Server {
public:
    // Starts on a port the system picks (the last --port given wins), read
    // from the announcement.
    static std::optional<Server> start(const fs::path& project, std::vector<std::string> extra = {}) {
        Server s;
        std::vector<std::string> argv = {kDocsBinary, "serve"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back("--port");
        argv.push_back("0");
        if (!s.launch(project, argv)) return std::nullopt;
        return s;
    }

    bool launch(const fs::path& project, const std::vector<std::string>& argv) {
        support::SpawnOptions opts;
        opts.cwd = project;
        opts.out = support::Stdio::Pipe;
        opts.err = support::Stdio::Null;
        opts.env = {{"NO_COLOR", "1"}};
        auto child = support::spawn(argv, opts);
        if (!child) return false;
        // child_ takes the process over before the first read, so that stop() can end it if no
        // announcement comes.
        child_ = std::make_unique<support::Child>(std::move(*child));
        support::LineReader reader(child_->stdout_fd());
        // One deadline covers both lines together, not 30 seconds for each.
        auto deadline = std::chrono::steady_clock::now() + 30s;
        for (int i = 0; i < 2; ++i) {
            auto line = reader.read_line(deadline);
            if (line.state != support::LineReader::State::Line) {
                stop();
                return false;
            }
            start_lines += line.line;
        }
        const std::string prefix = "http://localhost:";
        const size_t at = start_lines.find(prefix);
        // atoi stops at the slash after the number. If the prefix is not in the output, port stays
        // 0.
        if (at != std::string::npos) port = std::atoi(start_lines.c_str() + at + prefix.size());
        return true;
    }

    pid_t pid() const { return child_ ? child_->pid() : -1; }

    // Kills the child and then waits for it, so no finished process is left behind. Clearing
    // child_ makes a second call, such as the destructor's after a failed launch, do nothing.
    void stop() {
        if (!child_) return;
        (void)child_->kill();
        (void)child_->wait();
        child_.reset();
    }

    Server() = default;
    // Moving leaves child_ empty in the source, so when start hands its Server over, the
    // destructor of the old object does not kill the running process.
    Server(Server&&) = default;
    Server& operator=(Server&&) = default;
    ~Server() { stop(); }

    int port = 0;
    std::string start_lines;

private:
    std::unique_ptr<support::Child> child_;
};

class KqDocsServe : public ::testing::Test {
protected:
    void SetUp() override { root_ = temp_dir("kq_docs_serve"); }
    // Runs after the test body, whose local Server objects are destroyed by then, so their
    // processes are stopped before the directory goes.
    void TearDown() override { fs::remove_all(root_); }
    fs::path root_;
};

}  // namespace

TEST_F(KqDocsServe, PageOfDocumentsAndSpecs) {
    // The scaffold supplies DESIGN.md, CHANGELOG.md and specs/enemies.toml, which the checks below
    // look for.
    EXPECT_EQ(run_docs(root_, {"new", "G"}).status, 0);
    put(root_ / "docs/a.b.md", "# A\n");
    // The extension must match in letter case, so this file appears nowhere on the page.
    put(root_ / "docs/Readme.MD", "# not shown\n");
    // The byte E9 followed by a newline is not valid UTF-8. The document keeps its link in the
    // navigation but gets no section.
    put(root_ / "docs/notes.md", "caf\xE9\n");
    put(root_ / "docs/<img src=x onerror=alert(1)>.md", "hi\n");
    put(root_ / "specs/broken.toml", "x = [\n");

    auto page = kq::docs::build_index_page(root_);
    // The anchor is the file name in lower case with dots turned into dashes: a.b.md gives a-b-md,
    // and DESIGN.md gives design-md.
    EXPECT_NE(page.find("<a href=\"#a-b-md\" class=\"nav-item\">a.b.md</a>\n"), std::string::npos);
    EXPECT_NE(page.find("<section id=\"a-b-md\">\n<h1>A</h1>\n\n</section>\n<hr>\n"), std::string::npos);
    EXPECT_EQ(page.find("Readme"), std::string::npos);
    EXPECT_NE(page.find("<a href=\"#notes-md\" class=\"nav-item\">notes.md</a>\n"), std::string::npos);
    EXPECT_EQ(page.find("id=\"notes-md\""), std::string::npos);
    EXPECT_NE(page.find("<a href=\"#&lt;img src=x onerror=alert(1)&gt;-md\" class=\"nav-item\">"
                        "&lt;img src=x onerror=alert(1)&gt;.md</a>\n"),
              std::string::npos);
    EXPECT_EQ(page.find("<img"), std::string::npos);
    EXPECT_NE(page.find("<a href=\"#design-md\" class=\"nav-item\">DESIGN.md</a>\n"), std::string::npos);
    EXPECT_NE(page.find("<section id=\"design-md\">\n<h1>G \xE2\x80\x94 Game Design Document</h1>\n"),
              std::string::npos);
    // Documents in byte order first, then the specs under their heading.
    EXPECT_LT(page.find(">CHANGELOG.md<"), page.find(">DESIGN.md<"));
    // Upper-case letters have lower byte values: D is 0x44 and a is 0x61.
    EXPECT_LT(page.find(">DESIGN.md<"), page.find(">a.b.md<"));
    EXPECT_NE(page.find("notes.md</a>\n<div class=\"nav-section\">Specs</div>\n"
                        "<a href=\"#spec-broken-toml\" class=\"nav-item\">broken.toml</a>\n"),
              std::string::npos);
    EXPECT_NE(page.find("<section id=\"spec-enemies-toml\">\n<h3>enemies.toml</h3>\n<table>\n"), std::string::npos);
    EXPECT_NE(page.find("<section id=\"spec-broken-toml\">\n<h3>broken.toml</h3>\n<p class=\"error\">Parse error: "),
              std::string::npos);

    // start adds --port 0 after these arguments, so the server gets a system port only because the
    // later value overrides 1.
    auto server = Server::start(root_, {"--port", "1"});
    ASSERT_TRUE(server);
    EXPECT_EQ(server->start_lines, "Quennet's Guide is serving on http://localhost:" + std::to_string(server->port) +
                                       "/\nPress Ctrl+C to stop. DON'T PANIC.\n");
    // The method plays no part in choosing the page: a POST with a body and a DELETE get the same
    // bytes as a GET.
    for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/"}, {"GET", "/index.html"}, {"POST", "/"}, {"DELETE", "/index.html"}}) {
        auto r = get(server->port, target, method, method == "POST" ? "a=1" : "");
        EXPECT_EQ(r.status, 200) << method << " " << target;
        EXPECT_EQ(r.body, page);
        EXPECT_EQ(r.header_count("Content-Type"), 1);
        EXPECT_NE(r.head.find("\r\nContent-Type: text/html; charset=utf-8"), std::string::npos);
        EXPECT_NE(r.head.find("\r\nContent-Length: " + std::to_string(page.size())), std::string::npos);
    }
    // Targets are matched as they were sent. A query, the escape %69 for i or a doubled slash is
    // not resolved first, so these miss both known paths.
    for (const std::string target : {"/index.html?x=1", "/docs", "/favicon.ico", "/%69ndex.html", "//", "/?"}) {
        auto r = get(server->port, target);
        EXPECT_EQ(r.status, 404) << target;
        EXPECT_EQ(r.body, kq::docs::not_found_page());
        EXPECT_EQ(r.header_count("Content-Type"), 1);
    }
    auto posted = get(server->port, "/docs", "POST", std::string(5000, 'x'));
    EXPECT_EQ(posted.status, 404);

    // The page is rebuilt for each request.
    put(root_ / "docs/new.md", "fresh\n");
    EXPECT_NE(get(server->port, "/").body.find("<p>fresh</p>"), std::string::npos);
}

TEST_F(KqDocsServe, EmptyProjectPage) {
    const std::string page = kq::docs::build_index_page(root_);
    EXPECT_EQ(page.rfind("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                         "<title>Quennet's Guide</title>\n<style>\n\n* { margin: 0; padding: 0; box-sizing: border-box; }\n"
                         "body {\n    background: #1a1a2e;\n",
                         0),
              0u);
    EXPECT_NE(page.find("\n.nav-item:hover { background: #0f3460; color: #4fc3f7; }\nmain {\n    margin-left: 240px;\n"),
              std::string::npos);
    // The blank lines inside nav and main are where links and sections would go; the project has
    // neither docs nor specs yet.
    const std::string tail =
        ".error { color: #ef5350; }\n\n</style>\n</head>\n<body>\n<nav>\n"
        "<div class=\"nav-title\">Quennet's Guide</div>\n\n</nav>\n<main>\n\n</main>\n</body>\n</html>\n";
    EXPECT_EQ(page.substr(page.size() - tail.size()), tail);

    // The Specs heading depends on the directory being there, not on its holding a spec.
    fs::create_directories(root_ / "specs");
    EXPECT_NE(kq::docs::build_index_page(root_).find(
                  "<div class=\"nav-title\">Quennet's Guide</div>\n<div class=\"nav-section\">Specs</div>\n\n</nav>"),
              std::string::npos);
}

TEST_F(KqDocsServe, PortArguments) {
    const std::string usage = "Run `kq-docs --help` for usage.";
    const std::string port_hint = "Pass a valid port number, for example `kq-docs serve --port 4242`.";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // 70000 is above the highest port, 65535, and the run of nines does not fit in 64 bits. A
    // leading blank is not trimmed, and a plus needs digits after it. The last case shows that a
    // valid port does not hide an unknown option behind it.
    const Case cases[] = {
        {{"serve", "extra"}, block("unknown option 'extra'", usage)},
        {{"serve", "--port"}, block("missing required value for `--port`", "Run `kq-docs serve --port 4242`.")},
        {{"serve", "--port", "70000"}, block("invalid port '70000'", port_hint)},
        {{"serve", "--port", "-1"}, block("invalid port '-1'", port_hint)},
        {{"serve", "--port", ""}, block("invalid port ''", port_hint)},
        {{"serve", "--port", "+"}, block("invalid port '+'", port_hint)},
        {{"serve", "--port", " 80"}, block("invalid port ' 80'", port_hint)},
        {{"serve", "--port", "99999999999999999999999"}, block("invalid port '99999999999999999999999'", port_hint)},
        {{"serve", "--port", "80", "--bind", "x"}, block("unknown option '--bind'", usage)},
    };
    for (const auto& c : cases) {
        auto r = run_docs(root_, c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }

    // "+" before the number; port 0 is announced as the port the system picked.
    int free_port = 0;
    // Declared outside the loop, because the destructor would otherwise stop the server at the end
    // of the successful attempt.
    Server plus;
    bool launched = false;
    for (int attempt = 0; attempt < 5 && !launched; ++attempt) {  // in case another process takes the port first
        free_port = kq_test::free_loopback_port();
        // A server that finds the port taken exits without its two lines, so launch returns false
        // and the loop tries another port.
        launched = plus.launch(root_, {kDocsBinary, "serve", "--port", "+" + std::to_string(free_port)});
    }
    ASSERT_TRUE(launched);
    EXPECT_EQ(plus.port, free_port);
    EXPECT_EQ(get(plus.port, "/").status, 200);
    Server zero;
    ASSERT_TRUE(zero.launch(root_, {kDocsBinary, "serve", "--port", "0"}));
    EXPECT_GT(zero.port, 0);
    EXPECT_EQ(zero.start_lines, "Quennet's Guide is serving on http://localhost:" + std::to_string(zero.port) +
                                    "/\nPress Ctrl+C to stop. DON'T PANIC.\n");
    EXPECT_EQ(get(zero.port, "/").status, 200);
}

TEST_F(KqDocsServe, BusyPort) {
    auto first = Server::start(root_);
    ASSERT_TRUE(first);
    auto second = run_docs(root_, {"serve", "--port", std::to_string(first->port)});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, "");
    // 98 is the number of EADDRINUSE on Linux, so the expected text is tied to that platform.
    EXPECT_EQ(second.err, block("failed to serve docs: Failed to bind to 127.0.0.1:" + std::to_string(first->port) +
                                    ": Address already in use (os error 98)",
                                "Check whether the port is already in use, then retry with `kq-docs serve --port "
                                "<port>`."));
    EXPECT_EQ(get(first->port, "/").status, 200);
}

// Two names that the page's id form maps onto one id ("a.b.md" and "a-b.md"
// are both "a-b-md") get ids of their own; the name that spells its id
// plainly keeps it, and a name alone keeps the page's form.
TEST_F(KqDocsServe, EveryDocumentHasItsOwnAnchor) {
    // The text "# x" is a heading in Markdown and a comment in TOML, so one content serves both
    // kinds of file.
    for (const char* name : {"docs/a.b.md", "docs/a-b.md", "docs/A.B.md", "docs/x.y.md", "specs/a.b.toml",
                             "specs/a-b.toml"})
        put(root_ / name, "# x\n");
    const std::string page = kq::docs::build_index_page(root_);
    struct Case {
        const char* name;
        const char* id;
    };
    // Three documents map onto a-b-md. The name a-b.md spells it already and keeps it; the other
    // two take numbers in byte order, A.B.md the 2 and a.b.md the 3. Specs are numbered apart from
    // documents, since their ids begin with "spec-".
    for (const Case& c : {Case{"A.B.md", "a-b-md-2"}, Case{"a-b.md", "a-b-md"}, Case{"a.b.md", "a-b-md-3"},
                          Case{"x.y.md", "x-y-md"}, Case{"a-b.toml", "spec-a-b-toml"},
                          Case{"a.b.toml", "spec-a-b-toml-2"}}) {
        EXPECT_NE(page.find("<a href=\"#" + std::string(c.id) + "\" class=\"nav-item\">" + c.name + "</a>\n"),
                  std::string::npos)
            << c.name;
        // The quote after the id keeps a-b-md from also matching the section a-b-md-2.
        EXPECT_EQ(count(page, "<section id=\"" + std::string(c.id) + "\">"), 1) << c.name;
    }
}

// Connections as browsers, tabs and proxies make them: pipelined requests,
// a write half-close, half-sent heads that stall, bodies over 1 MiB.
TEST_F(KqDocsServe, ConnectionsAsBrowsersAndProxiesMakeThem) {
    put(root_ / "docs/a.md", "# A\n");
    auto server = Server::start(root_);
    ASSERT_TRUE(server);
    const std::string page = kq::docs::build_index_page(root_);
    // Without a Connection header an HTTP/1.1 connection stays open by default, which is why
    // read_answer takes the answers one at a time below.
    auto request = [](const std::string& method, const std::string& target) {
        return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    };

    // Two requests in one send: both answered, in order, on the one connection.
    kq_test::RawConnection pipelined(server->port);
    pipelined.send(request("GET", "/") + request("GET", "/missing"));
    auto first = pipelined.read_answer(10s);
    auto second = pipelined.read_answer(10s);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->status(), 200);
    EXPECT_EQ(first->body, page);
    EXPECT_EQ(second->status(), 404);
    EXPECT_EQ(second->body, kq::docs::not_found_page());

    // The request, then no more bytes from the client: still answered.
    kq_test::RawConnection half(server->port);
    half.send(request("GET", "/index.html"));
    half.shutdown_write();
    std::string bytes = half.read_to_end(10s);
    auto answer = kq_test::take_answer(bytes);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status(), 200);
    EXPECT_EQ(answer->body, page);

    // Connections that sent half a head hold nothing up: a normal request is
    // answered long before their deadline (10 s).
    std::vector<kq_test::RawConnection> stalled;
    for (int i = 0; i < 64; ++i) {
        stalled.emplace_back(server->port);
        // No blank line ends the head, so the request stays incomplete. The vector keeps all 64
        // connections open while the normal one is served.
        stalled.back().send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: half");
    }
    kq_test::RawConnection normal(server->port);
    normal.send(request("GET", "/"));
    // Five seconds is less than the ten after which stalled heads expire, so an answer that had to
    // wait for them would come too late.
    answer = normal.read_answer(5s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status(), 200);

    // Bodies over 1 MiB are refused, by length or chunked.
    auto posted = get(server->port, "/", "POST", std::string((size_t{1} << 20) + 1, 'x'));
    EXPECT_EQ(posted.status, 413);
    kq_test::RawConnection chunked(server->port);
    chunked.send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n");
    // Each chunk is hex 10000, or 65536 bytes, so 16 make exactly 1 MiB and the 17th goes over it.
    // No length is announced, so the size shows only as the chunks arrive. The loop ends early
    // when a send fails, since the server may refuse before all 32 are out.
    for (int i = 0; i < 32 && chunked.send("10000\r\n" + std::string(65536, 'x') + "\r\n"); ++i) {
    }
    chunked.send("0\r\n\r\n");
    answer = chunked.read_answer(10s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status(), 413);
    // The server goes on.
    EXPECT_EQ(get(server->port, "/").status, 200);
}

// A request whose Transfer-Encoding does not end in chunked carries a second
// request in its body: it is refused and the connection closed, so the
// second one is never answered.
TEST_F(KqDocsServe, TransferEncodingThatDoesNotEndInChunkedIsRefused) {
    auto server = Server::start(root_);
    ASSERT_TRUE(server);
    // A complete request for a page that exists: if the server took it for a second request, a 200
    // would follow the first answer.
    const std::string hidden = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // The last value continues on a second line that starts with a space, so the word chunked
    // stands on a folded header line.
    for (std::string coding : {"chunked, identity", "identity", "gzip", "identity\r\n chunked"}) {
        kq_test::RawConnection connection(server->port);
        connection.send("POST /missing HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: " + coding + "\r\n\r\n" +
                        hidden);
        std::string bytes = connection.read_to_end(10s);
        // take_answer removes the first answer from bytes, so what is left would be an answer to
        // the hidden request.
        auto answer = kq_test::take_answer(bytes);
        ASSERT_TRUE(answer) << coding;
        EXPECT_EQ(answer->status(), 400) << coding;
        EXPECT_EQ(answer->header("Connection"), "close") << coding;
        // Nothing more: the hidden request got no answer.
        EXPECT_TRUE(bytes.empty()) << coding << ": " << bytes.substr(0, bytes.find("\r\n"));
    }
    // Exactly chunked, in any letter case, is read as before.
    for (std::string coding : {"chunked", "CHUNKED"}) {
        // The body is one chunk of two bytes and the zero chunk that ends it. Connection: close
        // lets send_raw see the end of the answer.
        auto reply = send_raw(server->port, "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                            "Transfer-Encoding: " + coding + "\r\n\r\n2\r\nab\r\n0\r\n\r\n");
        EXPECT_EQ(reply.status, 200) << coding;
    }
}

// Started with the common soft limit of open files, the server raises it to
// the hard limit, so that a crowd of idle connections does not fill its
// connection cap and keep a normal request waiting in the listen backlog
// until their deadline (10 s).
TEST_F(KqDocsServe, IdleConnectionsBeyondTheSoftOpenFileLimitHoldNothingUp) {
    rlimit limit{};
    // These are the test's own limits; the child inherits the hard one.
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 1024) GTEST_SKIP() << "hard limit of open files too low";
    Server server;
    // The shell lowers only its soft limit and then execs the server: the argument after the
    // script becomes $0 and the rest $@. Because exec keeps the process, pid() is the server's own
    // id and stop() ends the server itself.
    ASSERT_TRUE(server.launch(root_, {"/bin/sh", "-c", "ulimit -Sn 256 && exec \"$0\" \"$@\"", kDocsBinary, "serve",
                                      "--port", "0"}));
    // The running server's soft limit: its hard limit, no longer 256.
    const std::string limits = slurp(fs::path("/proc") / std::to_string(server.pid()) / "limits");
    const size_t at = limits.find("Max open files");
    ASSERT_NE(at, std::string::npos);
    std::istringstream fields(limits.substr(at + std::string_view("Max open files").size()));
    std::string soft, hard;
    // Read as text, because a limit can also be given as "unlimited".
    fields >> soft >> hard;
    EXPECT_EQ(soft, hard) << limits;

    std::vector<kq_test::RawConnection> idle;
    // 300 connections are more than 256 descriptors can hold, so the server can keep them all open
    // only with the raised limit.
    for (int i = 0; i < 300; ++i) idle.emplace_back(server.port);
    kq_test::RawConnection normal(server.port);
    normal.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // Eight seconds stays under the ten-second deadline of the idle connections, so an answer that
    // waits for them to expire fails the test.
    auto answer = normal.read_answer(8s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status(), 200);
}
