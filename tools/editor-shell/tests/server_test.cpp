// The server in-process: every request reaches the dispatching thread, one at
// a time; connections that are slow or idle are closed at their deadlines;
// the server stops cleanly.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "server.hpp"

namespace kq::editor {
namespace {

using namespace std::chrono_literals;

TEST(EditorShellServer, DispatchesOneRequestAtATimeOnTheRunningThread) {
    EditorServer server;
    ASSERT_TRUE(server.bind("127.0.0.1", 0).ok());
    ASSERT_GT(server.port(), 0);

    std::atomic<int> in_flight{0}, max_in_flight{0}, served{0};
    std::thread::id loop_thread;
    std::atomic<bool> other_thread{false};
    std::thread runner([&] {
        loop_thread = std::this_thread::get_id();
        server.run([&](const ServerRequest& request) {
            if (std::this_thread::get_id() != loop_thread) other_thread = true;
            int now = ++in_flight;
            max_in_flight = std::max(max_in_flight.load(), now);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            --in_flight;
            ++served;
            return Response{200, kJsonType, "{\"target\":\"" + request.target + "\"}"};
        });
    });

    std::vector<std::thread> clients;
    std::atomic<int> ok{0};
    for (int c = 0; c < 6; ++c) {
        clients.emplace_back([&, c] {
            httplib::Client client("127.0.0.1", server.port());
            client.set_keep_alive(true);
            for (int i = 0; i < 10; ++i) {
                std::string target = "/t/" + std::to_string(c) + "/" + std::to_string(i) + "?q=%41";
                auto res = client.Get(target.c_str());
                if (res && res->status == 200 && res->body == "{\"target\":\"" + target + "\"}") ++ok;
            }
        });
    }
    for (auto& t : clients) t.join();
    server.stop();
    runner.join();

    EXPECT_EQ(ok.load(), 60);
    EXPECT_EQ(served.load(), 60);
    EXPECT_EQ(max_in_flight.load(), 1);
    EXPECT_FALSE(other_thread.load());
}

TEST(EditorShellServer, StopBeforeListeningIsNotLost) {
    EditorServer server;
    ASSERT_TRUE(server.bind("127.0.0.1", 0).ok());
    std::thread runner([&] { server.run([](const ServerRequest&) { return Response{}; }); });
    server.stop();
    runner.join();  // returns instead of serving forever
}

int connect_to(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads what arrives until the peer closes; `feed` may send more meanwhile.
// False when the connection is still open after `limit`.
template <typename Feed>
bool closed_by_peer(int fd, std::string& received, std::chrono::seconds limit, Feed feed) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        feed();
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return true;
        received.append(buf, static_cast<size_t>(n));
    }
    return false;
}

// A request must arrive whole within its deadlines, however steadily its
// bytes come, and a kept-alive connection may stay silent only for a while.
TEST(EditorShellServer, DeadlinesCloseSlowAndIdleConnections) {
    ServerLimits limits;
    limits.head_deadline = 300ms;
    limits.body_deadline = 300ms;
    limits.idle_timeout = 200ms;
    EditorServer server(limits);
    ASSERT_TRUE(server.bind("127.0.0.1", 0).ok());
    std::atomic<int> served{0};
    std::thread runner([&] {
        server.run([&](const ServerRequest&) {
            ++served;
            return Response{200, kJsonType, "{}"};
        });
    });
    const std::string head = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";

    // A head that trickles in, one byte every 20 ms, never ending.
    int trickler = connect_to(server.port());
    ASSERT_GE(trickler, 0);
    size_t at = 0;
    std::string got;
    EXPECT_TRUE(closed_by_peer(trickler, got, 30s, [&] {
        (void)send(trickler, head.data() + at % head.size(), 1, MSG_NOSIGNAL);
        ++at;
    }));
    EXPECT_EQ(got, "");
    close(trickler);

    // A body that stops short of its length.
    int short_body = connect_to(server.port());
    std::string post = "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n12";
    (void)send(short_body, post.data(), post.size(), MSG_NOSIGNAL);
    got.clear();
    EXPECT_TRUE(closed_by_peer(short_body, got, 30s, [] {}));
    EXPECT_EQ(got, "");
    close(short_body);

    // One answered request, then silence: the connection is closed.
    int quiet = connect_to(server.port());
    std::string get = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    (void)send(quiet, get.data(), get.size(), MSG_NOSIGNAL);
    got.clear();
    EXPECT_TRUE(closed_by_peer(quiet, got, 30s, [] {}));
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
    close(quiet);

    EXPECT_EQ(served.load(), 1);
    server.stop();
    runner.join();
}

}  // namespace
}  // namespace kq::editor
