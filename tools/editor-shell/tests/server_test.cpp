// The server in-process: every request reaches the dispatching thread, one at
// a time, and the server stops cleanly.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "server.hpp"

namespace kq::editor {
namespace {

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

}  // namespace
}  // namespace kq::editor
