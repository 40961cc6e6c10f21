// The HTTP server in-process, spoken to over loopback with raw sockets: one
// dispatching thread, requests handed over raw, keep-alive and pipelining,
// deadlines and limits, the application's screening, refusals and headers,
// the bind error.
#include "support/http_server.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/raw_http.hpp"

namespace support::http {
namespace {

using namespace std::chrono_literals;
using kq_test::RawConnection;

// A server on an ephemeral loopback port, run on a thread of its own.
class RunningServer {
public:
    RunningServer(ServerOptions options, Server::Dispatch dispatch) : server_(std::move(options)) {
        auto bound = server_.bind("127.0.0.1", 0);
        if (!bound) throw std::runtime_error(bound.error().message());
        thread_ = std::thread([this, dispatch = std::move(dispatch)] {
            dispatching_thread_ = std::this_thread::get_id();
            server_.run(dispatch);
        });
    }
    ~RunningServer() { stop(); }
    void stop() {
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    int port() const { return server_.port(); }
    std::thread::id dispatching_thread() const { return dispatching_thread_; }

private:
    Server server_;
    std::thread thread_;
    std::atomic<std::thread::id> dispatching_thread_{};
};

// Answers with the method, the target and the body as it got them.
ServerResponse echo(ServerRequest& request) {
    return ServerResponse{200, "text/plain", request.method + " " + request.target + " [" + request.body + "]"};
}

std::string get(std::string_view target, std::string_view extra = "") {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra) + "\r\n";
}

TEST(HttpServer, DispatchesOneRequestAtATimeOnTheRunningThread) {
    std::atomic<int> in_flight{0}, max_in_flight{0}, served{0};
    std::atomic<bool> other_thread{false};
    RunningServer* running = nullptr;  // set before the first request
    RunningServer server({}, [&](ServerRequest& request) {
        if (std::this_thread::get_id() != running->dispatching_thread()) other_thread = true;
        int now = ++in_flight;
        max_in_flight = std::max(max_in_flight.load(), now);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        --in_flight;
        ++served;
        return ServerResponse{200, "application/json", "{\"target\":\"" + request.target + "\"}"};
    });
    running = &server;

    std::vector<std::thread> clients;
    std::atomic<int> ok{0};
    for (int c = 0; c < 6; ++c) {
        clients.emplace_back([&, c] {
            RawConnection connection(server.port());  // kept alive for all ten
            for (int i = 0; i < 10; ++i) {
                std::string target = "/t/" + std::to_string(c) + "/" + std::to_string(i) + "?q=%41";
                connection.send(get(target));
                auto answer = connection.read_answer();
                if (answer && answer->status() == 200 && answer->body == "{\"target\":\"" + target + "\"}") ++ok;
            }
        });
    }
    for (auto& t : clients) t.join();
    server.stop();

    EXPECT_EQ(ok.load(), 60);
    EXPECT_EQ(served.load(), 60);
    EXPECT_EQ(max_in_flight.load(), 1);
    EXPECT_FALSE(other_thread.load());
}

TEST(HttpServer, StopBeforeRunIsNotLost) {
    Server server;
    ASSERT_TRUE(server.bind("127.0.0.1", 0).ok());
    std::thread runner([&] { server.run([](ServerRequest&) { return ServerResponse{}; }); });
    server.stop();
    runner.join();  // returns instead of serving forever
}

TEST(HttpServer, RawRequestsAndTheAnswersForm) {
    ServerOptions options;
    options.headers = {{"Access-Control-Allow-Origin", "*"}, {"X-Frame-Options", "DENY"}};
    RunningServer server(std::move(options), echo);

    struct Case {
        std::string request;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"get /a%2Fb/../c?x=%41#f HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", "get /a%2Fb/../c?x=%41#f []"},
        {"BREW //pot HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", "BREW //pot []"},
        // The body's bytes as sent, whatever the method; de-chunked.
        {"DELETE /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: 3\r\n\r\n\xE9\xFFz",
         "DELETE /x [\xE9\xFFz]"},
        {"POST /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
         "2\r\nab\r\n1\r\nc\r\n0\r\n\r\n",
         "POST /x [abc]"},
    };
    for (const auto& c : cases) {
        std::string bytes = kq_test::raw_exchange(server.port(), c.request);
        auto answer = kq_test::take_answer(bytes);
        ASSERT_TRUE(answer) << c.request;
        EXPECT_EQ(answer->head, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nAccess-Control-Allow-Origin: *\r\n"
                                "X-Frame-Options: DENY\r\nContent-Length: " +
                                    std::to_string(c.body.size()) + "\r\nConnection: close");
        EXPECT_EQ(answer->body, c.body);
        EXPECT_EQ(bytes, "");  // and the connection closed
    }

    // HEAD: the head with the body's length, no body.
    RawConnection head(server.port());
    head.send("HEAD /h HTTP/1.1\r\nHost: h\r\n\r\n");
    auto answer = head.read_answer(20s, true);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->header("Content-Length"), "10");  // "HEAD /h []"
    EXPECT_EQ(answer->body, "");
    // The connection stays open for the next request, HTTP/1.0 with keep-alive too.
    head.send("GET /next HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    answer = head.read_answer();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->head.starts_with("HTTP/1.0 200 OK\r\n"));
    EXPECT_EQ(answer->header("Connection"), "keep-alive");
    EXPECT_EQ(answer->body, "GET /next []");
}

TEST(HttpServer, PipelinedRequestsAreAnsweredInOrderAndAHalfCloseStillGetsItsAnswer) {
    RunningServer server({}, echo);
    RawConnection pipelined(server.port());
    pipelined.send(get("/one") + "POST /two HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nhi" + get("/three"));
    for (const char* expected : {"GET /one []", "POST /two [hi]", "GET /three []"}) {
        auto answer = pipelined.read_answer();
        ASSERT_TRUE(answer) << expected;
        EXPECT_EQ(answer->body, expected);
    }

    // A client that sends its request and shuts its sending side.
    RawConnection half(server.port());
    half.send(get("/half") + get("/after"));
    half.shutdown_write();
    std::string rest = half.read_to_end();
    auto first = kq_test::take_answer(rest);
    auto second = kq_test::take_answer(rest);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->body, "GET /half []");
    EXPECT_EQ(second->body, "GET /after []");
}

TEST(HttpServer, LimitsAndFramingAreRefusedInTheApplicationsForm) {
    ServerOptions options;
    options.limits.max_body_bytes = 1000;
    options.limits.max_head_bytes = 2000;
    options.headers = {{"Access-Control-Allow-Origin", "*"}};
    options.refusal = [](uint16_t status, std::string_view message) {
        return ServerResponse{status, "application/json", "{\"error\":\"" + std::string(message) + "\"}"};
    };
    std::atomic<int> dispatched{0};
    RunningServer server(std::move(options), [&](ServerRequest& request) {
        ++dispatched;
        return echo(request);
    });

    struct Case {
        std::string request;
        std::string status_line;
        std::string body;
    };
    const std::string post = "POST /x HTTP/1.1\r\nHost: h\r\n";
    const std::vector<Case> cases = {
        {post + "Content-Length: 1001\r\n\r\n" + std::string(1001, 'x'), "HTTP/1.1 413 Payload Too Large",
         R"({"error":"request body too large"})"},
        {post + "Transfer-Encoding: chunked\r\n\r\n400\r\n" + std::string(1024, 'x') + "\r\n0\r\n\r\n",
         "HTTP/1.1 413 Payload Too Large", R"({"error":"request body too large"})"},
        {post + "X-Big: " + std::string(3000, 'x') + "\r\n\r\n", "HTTP/1.1 431 Request Header Fields Too Large",
         R"({"error":"request head too large"})"},
        {post + "Content-Length: 1\r\nContent-Length: 1\r\n\r\nx", "HTTP/1.1 400 Bad Request",
         R"({"error":"repeated Content-Length header"})"},
        {post + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nxy", "HTTP/1.1 400 Bad Request",
         R"({"error":"bad request"})"},
        {"GET /x HTTX/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", R"({"error":"bad request"})"},
        // A chunk's size line and a trailer whose lines never end: neither
        // may hold the connection's memory growing until the deadline.
        {post + "Transfer-Encoding: chunked\r\n\r\n1;a=" + std::string(300000, 'b'), "HTTP/1.1 400 Bad Request",
         R"({"error":"bad request"})"},
        {post + "Transfer-Encoding: chunked\r\n\r\n0\r\nX: " + std::string(300000, 'b'), "HTTP/1.1 400 Bad Request",
         R"({"error":"bad request"})"},
    };
    for (const auto& c : cases) {
        std::string bytes = kq_test::raw_exchange(server.port(), c.request);
        auto answer = kq_test::take_answer(bytes);
        ASSERT_TRUE(answer) << c.request.substr(0, 80);
        EXPECT_EQ(answer->status_line(), c.status_line) << c.request.substr(0, 80);
        EXPECT_EQ(answer->body, c.body) << c.request.substr(0, 80);
        EXPECT_EQ(answer->count("Content-Type"), 1);
        EXPECT_EQ(answer->header("Access-Control-Allow-Origin"), "*");
        EXPECT_EQ(answer->header("Connection"), "close");
    }
    EXPECT_EQ(dispatched.load(), 0);

    // A body at the limit is read whole; a large body's bytes arrive as sent.
    std::string at_limit(1000, 'y');
    std::string bytes = kq_test::raw_exchange(
        server.port(), post + "Connection: close\r\nContent-Length: 1000\r\n\r\n" + at_limit);
    auto answer = kq_test::take_answer(bytes);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "POST /x [" + at_limit + "]");
}

// A Transfer-Encoding that does not end in chunked leaves the body's end
// unknown: the request is refused and the connection closed, so the bytes
// after its head are never read as a request of their own.
TEST(HttpServer, TransferEncodingMustEndInChunked) {
    std::atomic<int> dispatched{0};
    RunningServer server({}, [&](ServerRequest& request) {
        ++dispatched;
        return echo(request);
    });
    const std::string post = "POST /x HTTP/1.1\r\nHost: h\r\n";
    const std::string hidden = "POST /hidden HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n";
    const std::vector<std::string> codings = {
        "Transfer-Encoding: chunked, identity\r\n",
        "Transfer-Encoding: identity\r\n",
        "Transfer-Encoding: gzip\r\n",
        "Transfer-Encoding: \r\n",
        "Transfer-Encoding: chunked, chunked\r\n",
        "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n",
        "Transfer-Encoding: identity\r\n chunked\r\n",  // folded onto a second line
        "Transfer-Encoding: identity\r\nContent-Length: " + std::to_string(hidden.size()) + "\r\n",
        "Content-Length: " + std::to_string(hidden.size()) + "\r\nTransfer-Encoding: chunked\r\n",
    };
    for (const auto& coding : codings) {
        RawConnection connection(server.port());
        connection.send(post + coding + "\r\n" + hidden);
        auto answer = connection.read_answer();
        ASSERT_TRUE(answer) << coding;
        EXPECT_EQ(answer->status_line(), "HTTP/1.1 400 Bad Request") << coding;
        EXPECT_EQ(answer->header("Connection"), "close") << coding;
        EXPECT_TRUE(connection.closed_by_peer(10s)) << coding;
        EXPECT_FALSE(connection.read_answer(100ms)) << coding;  // no second answer
    }
    EXPECT_EQ(dispatched.load(), 0);

    // Exactly chunked, in any letter case, frames the body; the connection
    // goes on.
    for (std::string coding : {"chunked", "CHUNKED", "Chunked"}) {
        RawConnection connection(server.port());
        connection.send(post + "Transfer-Encoding: " + coding + "\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + get("/after"));
        auto answer = connection.read_answer();
        ASSERT_TRUE(answer) << coding;
        EXPECT_EQ(answer->body, "POST /x [abc]") << coding;
        answer = connection.read_answer();
        ASSERT_TRUE(answer) << coding;
        EXPECT_EQ(answer->body, "GET /after []") << coding;
    }
}

TEST(HttpServer, DefaultRefusalsArePlainText) {
    ServerOptions options;
    options.limits.max_body_bytes = 4;
    RunningServer server(std::move(options), [](ServerRequest&) -> ServerResponse {
        throw std::runtime_error("no answer for this");
    });
    std::string bytes = kq_test::raw_exchange(server.port(), "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\n12345");
    auto answer = kq_test::take_answer(bytes);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status(), 413);
    EXPECT_EQ(answer->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(answer->body, "request body too large\n");

    // A dispatch that throws is a 500 with its text; the server goes on.
    RawConnection connection(server.port());
    for (int i = 0; i < 2; ++i) {
        connection.send(get("/"));
        answer = connection.read_answer();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status(), 500);
        EXPECT_EQ(answer->body, "no answer for this\n");
    }
}

TEST(HttpServer, TheScreenSeesTheHeadBeforeTheBody) {
    ServerOptions options;
    std::mutex seen_mutex;
    std::vector<std::string> seen;
    options.screen = [&](const RequestHead& head) -> std::optional<ServerResponse> {
        {
            std::lock_guard lock(seen_mutex);
            seen.push_back(std::string(head.method()) + " " + std::string(head.target()) + " " +
                           std::to_string(head.count("x-key")) + " [" + std::string(head.field("X-KEY")) + "]");
        }
        if (head.field("X-Key") == "let me in") return std::nullopt;
        return ServerResponse{403, "text/plain", "no\n"};
    };
    std::atomic<int> dispatched{0};
    RunningServer server(std::move(options), [&](ServerRequest& request) {
        ++dispatched;
        return echo(request);
    });

    // Refused with a body announced but not sent, and without the interim
    // answer to "Expect: 100-continue": nothing waits for the body.
    RawConnection refused(server.port());
    refused.send("POST /r HTTP/1.1\r\nHost: h\r\nX-Key: a\r\nX-Key: b\r\nExpect: 100-continue\r\n"
                 "Content-Length: 100000\r\n\r\n");
    auto answer = refused.read_answer(5s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status_line(), "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(answer->body, "no\n");
    EXPECT_TRUE(refused.closed_by_peer(5s));

    // Let through: the interim answer, then the body is read.
    RawConnection allowed(server.port());
    allowed.send("POST /a HTTP/1.1\r\nHost: h\r\nX-Key: let me in\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
    char interim[64] = {};
    ASSERT_GT(recv(allowed.fd(), interim, sizeof interim - 1, 0), 0);
    EXPECT_EQ(std::string(interim), "HTTP/1.1 100 Continue\r\n\r\n");
    allowed.send("ok");
    answer = allowed.read_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "POST /a [ok]");

    EXPECT_EQ(dispatched.load(), 1);
    std::lock_guard lock(seen_mutex);
    EXPECT_EQ(seen, (std::vector<std::string>{"POST /r 2 [a]", "POST /a 1 [let me in]"}));
}

// A request must arrive whole within its deadlines, however steadily its
// bytes come, and a kept-alive connection may stay silent only for a while.
TEST(HttpServer, DeadlinesCloseSlowAndIdleConnections) {
    ServerOptions options;
    options.limits.head_deadline = 300ms;
    options.limits.body_deadline = 300ms;
    options.limits.idle_timeout = 200ms;
    std::atomic<int> served{0};
    RunningServer server(std::move(options), [&](ServerRequest& request) {
        ++served;
        return echo(request);
    });
    const std::string head = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";

    // A head that trickles in, one byte every 20 ms, never ending.
    RawConnection trickler(server.port());
    bool closed = false;
    for (size_t at = 0; at < 1500 && !closed; ++at) {
        trickler.send(head.substr(at % head.size(), 1));
        closed = trickler.closed_by_peer(20ms);
    }
    EXPECT_TRUE(closed);
    EXPECT_EQ(trickler.read_to_end(1ms), "");

    // A body that stops short of its length.
    RawConnection short_body(server.port());
    short_body.send("POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n12");
    EXPECT_TRUE(short_body.closed_by_peer(30s));
    EXPECT_EQ(short_body.read_to_end(1ms), "");

    // One answered request, then silence: the connection is closed.
    RawConnection quiet(server.port());
    quiet.send(get("/x"));
    EXPECT_TRUE(quiet.read_answer());
    EXPECT_TRUE(quiet.closed_by_peer(30s));

    EXPECT_EQ(served.load(), 1);
}

// Connections that sent half a head hold only their sockets: others are
// answered at once, long before those connections' deadline.
TEST(HttpServer, StalledConnectionsDoNotDelayOthers) {
    ServerOptions options;
    options.limits.head_deadline = 120s;
    RunningServer server(std::move(options), echo);
    std::vector<RawConnection> stalled;
    for (int i = 0; i < 64; ++i) {
        stalled.emplace_back(server.port());
        stalled.back().send("GET /stalled HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Half: ");
    }
    for (int i = 0; i < 5; ++i) {
        RawConnection connection(server.port());
        connection.send(get("/normal"));
        auto answer = connection.read_answer(10s);
        ASSERT_TRUE(answer) << "request " << i;
        EXPECT_EQ(answer->body, "GET /normal []");
    }
}

TEST(HttpServer, ABusyPortIsABindErrorNamingTheAddress) {
    Server first;
    ASSERT_TRUE(first.bind("127.0.0.1", 0).ok());
    Server second;
    auto bound = second.bind("127.0.0.1", first.port());
    ASSERT_FALSE(bound.ok());
    EXPECT_EQ(bound.error().message(), "Failed to bind to 127.0.0.1:" + std::to_string(first.port()) +
                                           ": Address already in use (os error 98)");

    Server nameless;
    auto bad = nameless.bind("localhost", 8080);  // a numeric address only
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(bad.error().message().starts_with("Failed to bind to localhost:8080: ")) << bad.error().message();
}

}  // namespace
}  // namespace support::http
