// The program as a user meets it: the real binary on an ephemeral loopback
// port, spoken to over HTTP with a real client.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fake_http_server.hpp"
#include "running_shell.hpp"
#include "server.hpp"
#include "support/process.hpp"
#include "test_support.hpp"
#include "tests/common/raw_http.hpp"

namespace kq::editor {
namespace {

using kq_test::raw_exchange;
using kq_test::RawConnection;
using testing::kBinary;
using testing::RunningShell;

// With no CRLF in the answer, find gives npos and substr returns the whole text, so an empty or
// broken answer shows up in the failing comparison and throws nothing.
std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
// Skips the four bytes of the blank line that ends the head. An answer without that blank line
// gives the same empty string as an answer with an empty body, so the tests compare the status
// line as well. Nothing is decoded here.
std::string body_of(const std::string& answer) {
    auto end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// GoogleTest builds a new fixture object for each test, so no test sees plugins, saves or marker
// files written by another.
class EditorShellServerEndToEnd : public ::testing::Test {
protected:
    testing::TempDir dir;
    // Initialised from dir, so it has to stay declared after it: members are initialised in the
    // order of their declaration.
    std::filesystem::path plugins = dir.path() / "plugins";
    // Runs before the test body, so the directory is there before a test starts its shell or lists
    // plugins.
    void SetUp() override { std::filesystem::create_directories(plugins); }
};

// The return type has to stay void, because a failing ASSERT_TRUE leaves the function with a plain
// return. Content-Type is counted, not just read, so that an answer carrying the header twice
// fails.
void expect_api_headers(const support::http::Outcome& res) {
    ASSERT_TRUE(res) << res.failure().message();
    EXPECT_EQ(testing::header_count(*res, "Content-Type"), 1u);
    EXPECT_EQ(res->header("Access-Control-Allow-Origin"), "*");
}

TEST_F(EditorShellServerEndToEnd, StartLinesAndHeaders) {
    RunningShell shell(plugins, dir.path());
    EXPECT_GT(shell.port(), 0);
    // The expected texts include the newline, so lines() has to hand back the printed lines with
    // their endings.
    EXPECT_EQ(shell.lines()[1], "Plugins dir: " + plugins.string() + "\n");
    EXPECT_EQ(shell.lines()[2], "Press Ctrl+C to stop.\n");

    auto client = shell.client();
    auto health = client.get("/api/health");
    expect_api_headers(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(health->header("Content-Type"), "application/json");
    // Bodies are compared as exact text, so the order of the keys and the lack of spaces are part
    // of what the test pins down.
    EXPECT_EQ(health->body, R"({"status":"ok","version":"0.1.0"})");

    auto page = client.get("/");
    expect_api_headers(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page->body.find("<title>RA Vadeve"), std::string::npos);

    auto missing = client.get("/api/nothing");
    expect_api_headers(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, R"({"error":"not found"})");

    // OPTIONS gets the same 404 as an unknown path, yet the answer still has to carry
    // Access-Control-Allow-Origin, which expect_api_headers checks.
    auto preflight = client.request("OPTIONS", "/api/plugins");
    expect_api_headers(preflight);
    EXPECT_EQ(preflight->status, 404);
    EXPECT_EQ(preflight->body, R"({"error":"not found"})");
}

TEST_F(EditorShellServerEndToEnd, HotReloadToggleQueuesOnePendingEvent) {
    RunningShell shell(plugins, dir.path());
    auto client = shell.client();
    auto toggle = client.post("/api/dev/hot-reload/toggle", "");
    expect_api_headers(toggle);
    EXPECT_EQ(toggle->body, R"({"enabled":true})");
    auto pending = client.get("/api/events/pending");
    expect_api_headers(pending);
    EXPECT_EQ(pending->body, R"({"events":["hot_reload:enabled"]})");
    // Reading the queue empties it, so the second read finds nothing. The flag itself is separate
    // state and stays on, as the status route shows next.
    EXPECT_EQ(client.get("/api/events/pending")->body, R"({"events":[]})");
    EXPECT_EQ(client.get("/api/dev/hot-reload/status")->body, R"({"enabled":true})");
}

TEST_F(EditorShellServerEndToEnd, RefusesForeignHostsAndOrigins) {
    RunningShell shell(plugins, dir.path());
    auto client = shell.client();

    auto foreign_origin = client.post("/api/dev/hot-reload/toggle", "", {{"Origin", "http://attacker.example"}});
    expect_api_headers(foreign_origin);
    EXPECT_EQ(foreign_origin->status, 403);
    EXPECT_EQ(foreign_origin->body, R"({"error":"origin not allowed"})");
    // A sandboxed page or a local file can send "null" as its origin. The second value starts with
    // "localhost", so a comparison by prefix would wrongly let it in. The third has no host at
    // all.
    for (const char* origin : {"null", "http://localhost.attacker.example", "file://"}) {
        auto r = client.post("/api/dev/hot-reload/toggle", "", {{"Origin", origin}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 403) << origin;
    }
    // The refused toggles changed nothing.
    EXPECT_EQ(client.get("/api/dev/hot-reload/status")->body, R"({"enabled":false})");

    // An origin that names this machine, here by name and with the shell's own port, is accepted
    // where the foreign ones got 403.
    std::string own = "http://localhost:" + std::to_string(shell.port());
    auto same_machine = client.post("/api/dev/hot-reload/toggle", "", {{"Origin", own}});
    ASSERT_TRUE(same_machine);
    EXPECT_EQ(same_machine->status, 200);

    // Reads too: the answers carry "Access-Control-Allow-Origin: *", and a
    // read can drain the pending-event queue.
    auto read = client.get("/api/health", {{"Origin", "http://attacker.example"}});
    expect_api_headers(read);
    EXPECT_EQ(read->status, 403);
    EXPECT_EQ(read->body, R"({"error":"origin not allowed"})");

    auto rebinding = client.get("/api/health", {{"Host", "attacker.example:" + std::to_string(shell.port())}});
    expect_api_headers(rebinding);
    EXPECT_EQ(rebinding->status, 403);
    EXPECT_EQ(rebinding->body, R"({"error":"host not allowed"})");
}

TEST_F(EditorShellServerEndToEnd, BodiesAreLimitedAndReadAsUtf8) {
    RunningShell shell(plugins, dir.path());
    auto client = shell.client();

    // One byte over the limit is the smallest body that has to be refused. It also holds nothing
    // but spaces, so an answer about bad JSON would mean that the size was not checked first.
    auto big = client.post("/api/bridge/load_model", std::string(kMaxBodyBytes + 1, ' '));
    expect_api_headers(big);
    EXPECT_EQ(big->status, 413);
    EXPECT_EQ(big->body, R"({"error":"request body too large"})");

    // A body that is not UTF-8 reaches the route as an empty body.
    auto latin1 = client.post("/api/bridge/define_prefab", "{\"name\":\"caf\xE9\",\"root\":1}");
    // In Latin-1 the byte E9 is an accented e. In UTF-8 it opens a three-byte sequence, and the
    // quote that follows is no continuation byte, so the body is not valid UTF-8.
    ASSERT_TRUE(latin1);
    EXPECT_EQ(latin1->status, 400);
    EXPECT_TRUE(latin1->body.starts_with(R"({"error":"invalid JSON: )")) << latin1->body;
    // "End of input" is what the parser reports for an empty body. A complaint about a character
    // inside the text would mean that the raw bytes had come through.
    EXPECT_NE(latin1->body.find("end of input"), std::string::npos) << latin1->body;

    // Deep nesting is bad input, never a crash.
    std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // The body is 200000 bytes long and the answer is 400, not 413, so it is the parser that turns
    // it down and not the size limit.
    auto nested = client.post("/api/bridge/define_prefab", deep);
    ASSERT_TRUE(nested);
    EXPECT_EQ(nested->status, 400);
    // A further answer proves that the process outlived the nested body, for example that it did
    // not run out of stack.
    EXPECT_EQ(client.get("/api/health")->status, 200);
}

TEST_F(EditorShellServerEndToEnd, PluginRoutesOverHttp) {
    testing::write_text(plugins / "demo" / "plugin.toml", "[plugin]\nname = \"demo\"\ndescription = \"Demo\"\n");
    testing::write_text(plugins / "demo" / "README.md", "# Demo\n");
    // This manifest makes the parent directory look like a plugin too. Without it, a 404 for ".."
    // could simply mean that no plugin.toml was found there.
    testing::write_text(dir.path() / "plugin.toml", "[plugin]\nname = \"outside\"\n");
    RunningShell shell(plugins, dir.path());
    auto client = shell.client();

    auto list = client.get("/api/plugins");
    expect_api_headers(list);
    // The manifest gives a name and a description only. The contexts, the latency and the version
    // 0.0.1 are the defaults for keys left out, and "enabled" is true while no .disabled file
    // exists.
    EXPECT_EQ(list->body,
              R"([{"contexts":["game"],"description":"Demo","dir_name":"demo","enabled":true,"latency":"realtime","name":"demo","version":"0.0.1"}])");

    EXPECT_EQ(client.post("/api/plugins/demo/disable", "")->status, 200);
    // Disabling is recorded as a marker file in the plugin's own directory. The docs are still
    // served afterwards, as the next check shows.
    EXPECT_TRUE(std::filesystem::exists(plugins / "demo" / ".disabled"));
    EXPECT_EQ(client.get("/api/plugins/demo/docs")->body, R"({"html":"<h1>Demo</h1>\n","found":true})");

    // Targets reach the router undecoded: an escaped slash or dot names no directory.
    EXPECT_EQ(client.get("/api/plugins/demo%2F..%2F..%2Fdemo/docs")->body, R"({"html":"","found":false})");
    // %2E%2E is ".." in escaped form. It has to fail as an unknown name, and must not be decoded
    // and then followed to the parent directory.
    EXPECT_EQ(client.post("/api/plugins/%2E%2E/disable", "")->status, 404);
    // (The client would resolve "..": sent as written.)
    std::string dotted = raw_exchange(shell.port(), "POST /api/plugins/../disable HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                    "Connection: close\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(status_line(dotted), "HTTP/1.1 404 Not Found");
    // Covers both forms of "..": had either request reached the parent directory, the marker file
    // would be there.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / ".disabled"));
}

TEST_F(EditorShellServerEndToEnd, SlowAndIdleClientsDoNotStarveOthers) {
    // The test holds 350 connections open at once (150 + 150 + 50), and the server holds the other
    // ends. The limit is raised before the shell starts because a new process inherits the limits
    // of the one that starts it.
    raise_open_file_limit();
    RunningShell shell(plugins, dir.path());
    // Idle connections that never send a byte, connections that trickle a
    // request head one byte at a time, and kept-alive clients that made one
    // request and went quiet.
    std::vector<RawConnection> idle, trickling;
    for (int i = 0; i < 150; ++i) idle.emplace_back(shell.port());
    for (int i = 0; i < 150; ++i) trickling.emplace_back(shell.port());
    std::vector<RawConnection> quiet;
    for (int i = 0; i < 50; ++i) {
        quiet.emplace_back(shell.port());
        quiet.back().send("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        // Reading the answer makes sure the server has finished this request before the client
        // goes quiet. The request has no "Connection: close", so under HTTP/1.1 the connection
        // stays open.
        ASSERT_TRUE(quiet.back().read_answer());
    }
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        // The text holds no blank line, not even where its end meets its start again, so the
        // request head never completes however long the thread runs. It is 51 bytes long, so one
        // pass at a byte per 100 ms takes a little over five seconds.
        const std::string head = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
        for (size_t at = 0; !done; at = (at + 1) % head.size()) {
            for (auto& c : trickling) c.send(head.substr(at, 1));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });

    // Well inside the head deadline (10 s), the others are answered.
    support::http::Options within;
    // The timeout must stay below the head deadline. With a longer one, a server whose workers
    // were all tied up could drop the slow clients at 10 s, answer late and still pass.
    within.total_timeout = std::chrono::seconds(8);
    for (int i = 0; i < 20; ++i) {
        auto res = support::http::send({"GET", "http://127.0.0.1:" + std::to_string(shell.port()) + "/api/health"},
                                       within);
        ASSERT_TRUE(res) << "request " << i << ": " << res.failure().message();
        EXPECT_EQ(res->body, R"({"status":"ok","version":"0.1.0"})");
    }
    // The flag has to be set before the join, or the join would wait for ever. The join in turn
    // has to come before the end of the scope, because the thread uses trickling and done by
    // reference.
    done = true;
    trickle.join();
}

TEST_F(EditorShellServerEndToEnd, ChunkedBodiesAreLimitedToo) {
    RunningShell shell(plugins, dir.path());
    const std::string head = "POST /api/bridge/define_prefab HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                             "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Frames data as one HTTP chunk: the length in hexadecimal, CRLF, the data, CRLF. 16 bytes get
    // the size line "10" and 65536 bytes get "10000". Data must not be empty, since a size of 0
    // marks the end of the body.
    auto chunk = [](const std::string& data) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", data.size());
        return size + data + "\r\n";
    };
    // 2 MiB in chunks of 64 KiB: answered 413 once the limit is passed.
    RawConnection big(shell.port());
    big.send(head);
    // The sending is all in the loop condition, so the loop ends as soon as a send fails. That is
    // no error here: the server may answer and close before it has taken all 32 chunks.
    for (int i = 0; i < 32 && big.send(chunk(std::string(65536, ' '))); ++i) {
    }
    big.send("0\r\n\r\n");
    std::string answer = big.read_to_end();
    EXPECT_EQ(status_line(answer), "HTTP/1.1 413 Payload Too Large");
    // The search text includes the CRLF on both sides, so it matches a whole header line and not a
    // part of a longer one.
    EXPECT_NE(answer.find("\r\nAccess-Control-Allow-Origin: *\r\n"), std::string::npos);
    EXPECT_EQ(body_of(answer), R"({"error":"request body too large"})");

    // A chunked body within the limit is read whole.
    answer = raw_exchange(shell.port(), head + chunk(R"({"name":"crate",)") + chunk(R"("root":{}})") + "0\r\n\r\n");
    // The JSON object is cut between two chunks and neither half parses alone, so a 200 that names
    // "crate" shows that the halves were joined before parsing.
    EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
    EXPECT_EQ(body_of(answer),
              R"({"event":"prefab:define","message":"Prefab queued for definition","name":"crate","status":"ok"})");
}

TEST_F(EditorShellServerEndToEnd, RawMethodAndTargetReachTheRouter) {
    testing::write_text(plugins / "demo" / "plugin.toml", "[plugin]\nname = \"demo\"\n");
    RunningShell shell(plugins, dir.path());
    struct Case {
        std::string line;
        std::string status;
        std::string body;
    };
    const std::string not_found = R"({"error":"not found"})";
    // Method names are case-sensitive, and an unknown method gets 404 like an unknown path. The
    // query starts at the first "?", so the value keeps the second one: "a?b". A "#" is an
    // ordinary character here: "/api/health#top" is a different path from "/api/health", and
    // "demo#x" is taken as a plugin name, for which the docs route answers 200 with found false.
    std::vector<Case> cases = {
        {"get /api/health", "HTTP/1.1 404 Not Found", not_found},
        {"BREW /api/health", "HTTP/1.1 404 Not Found", not_found},
        {"OPTIONS /api/plugins", "HTTP/1.1 404 Not Found", not_found},
        {"GET /api/health", "HTTP/1.1 200 OK", R"({"status":"ok","version":"0.1.0"})"},
        {"GET /api/i18n/resolve-asset?path=a?b", "HTTP/1.1 200 OK",
         R"({"base_path":"a?b","locale":"","resolution_type":"Original","resolved_path":"a?b"})"},
        {"GET /api/health#top", "HTTP/1.1 404 Not Found", not_found},
        {"GET /api/plugins/demo#x/docs", "HTTP/1.1 200 OK", R"({"html":"","found":false})"},
        {"GET /api/plugins/d%65mo/docs", "HTTP/1.1 200 OK", R"({"html":"","found":false})"},
    };
    for (const auto& c : cases) {
        std::string answer = raw_exchange(shell.port(), c.line + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(status_line(answer), c.status) << c.line;
        EXPECT_EQ(body_of(answer), c.body) << c.line;
        EXPECT_NE(answer.find("\r\nAccess-Control-Allow-Origin: *\r\n"), std::string::npos) << c.line;
    }

    // HEAD gets the head of the not-found answer, without its body.
    std::string head = raw_exchange(shell.port(), "HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    // GET on the same path answers 200, so HEAD is not treated as a GET without a body; it falls
    // through to not found.
    EXPECT_EQ(status_line(head), "HTTP/1.1 404 Not Found");
    // The length is that of the body a GET would have had, 21 bytes, although none of them are
    // sent.
    EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(not_found.size()) + "\r\n"), std::string::npos);
    EXPECT_EQ(body_of(head), "");

    // A body announced with "Expect: 100-continue" is asked for, then read.
    RawConnection expecting(shell.port());
    std::string body = R"({"name":"x","root":1})";
    expecting.send("POST /api/bridge/define_prefab HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                   "Expect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    // The buffer starts zeroed and recv may fill 63 of its 64 bytes, so the text always ends in a
    // zero byte and can be turned into a string.
    char interim[64] = {};
    // The body has not been sent yet. A server that waited for it without sending the interim
    // answer would leave this call blocked.
    ASSERT_GT(recv(expecting.fd(), interim, sizeof interim - 1, 0), 0);
    EXPECT_EQ(std::string(interim), "HTTP/1.1 100 Continue\r\n\r\n");
    expecting.send(body);
    // The interim answer was consumed above, so what remains starts with the status line of the
    // final answer.
    EXPECT_EQ(status_line(expecting.read_to_end()), "HTTP/1.1 200 OK");
}

TEST_F(EditorShellServerEndToEnd, RepeatedHostOriginOrLengthIsRefused) {
    RunningShell shell(plugins, dir.path());
    // The shell's own origin would pass if sent once, so the refusal below is due to the
    // repetition and not to the value.
    std::string own = "http://127.0.0.1:" + std::to_string(shell.port());
    struct Case {
        std::string head;
        std::string body;
    };
    // Repeating a header is refused even when both values agree. Two Content-Length headers with
    // the same value get their own message, while 0 against 1 is turned down with the general "bad
    // request". The heads stop before the blank line, since the loop adds "Connection: close" and
    // the end of the head.
    std::vector<Case> cases = {
        {"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n", R"({"error":"repeated Host header"})"},
        {"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + own + "\r\nOrigin: " + own + "\r\n",
         R"({"error":"repeated Origin header"})"},
        {"POST /api/dev/hot-reload/toggle HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nContent-Length: 0\r\n",
         R"({"error":"repeated Content-Length header"})"},
        {"POST /api/dev/hot-reload/toggle HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nContent-Length: 1\r\n",
         R"({"error":"bad request"})"},
    };
    for (const auto& c : cases) {
        std::string answer = raw_exchange(shell.port(), c.head + "Connection: close\r\n\r\n");
        EXPECT_EQ(status_line(answer), "HTTP/1.1 400 Bad Request") << c.head;
        EXPECT_EQ(body_of(answer), c.body) << c.head;
        EXPECT_NE(answer.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << c.head;
    }
    // None of them reached the dispatcher.
    EXPECT_EQ(shell.client().get("/api/dev/hot-reload/status")->body, R"({"enabled":false})");
}

// A request whose Transfer-Encoding does not end in chunked hides a second
// request in its body: it is refused, the connection closed, and the hidden
// request never runs.
TEST_F(EditorShellServerEndToEnd, TransferEncodingThatDoesNotEndInChunkedIsRefused) {
    RunningShell shell(plugins, dir.path());
    // A complete request with a visible effect: if it ran, it would change the flag and leave an
    // event in the queue.
    const std::string hidden = "POST /api/dev/hot-reload/toggle HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
    // The last value is folded: the header goes on in a second line that starts with a space.
    // Joined up, it would end in "chunked", but it is refused like the others.
    for (std::string coding : {"chunked, identity", "identity", "gzip", "identity\r\n chunked"}) {
        RawConnection connection(shell.port());
        // Both requests go out in one send and neither asks for the connection to close, so a
        // server that kept the connection would take the hidden text for the next request.
        connection.send("POST /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: " + coding + "\r\n\r\n" +
                        hidden);
        std::string answer = connection.read_to_end();
        EXPECT_EQ(status_line(answer), "HTTP/1.1 400 Bad Request") << coding;
        EXPECT_EQ(body_of(answer), R"({"error":"Transfer-Encoding does not end in chunked"})") << coding;
        EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << coding;
    }
    EXPECT_EQ(shell.client().get("/api/dev/hot-reload/status")->body, R"({"enabled":false})");
    // The queue is checked as well as the flag, because two toggles would bring the flag back to
    // false but would leave two events behind.
    EXPECT_EQ(shell.client().get("/api/events/pending")->body, R"({"events":[]})");

    // Chunked, in any letter case, frames the body as before.
    for (std::string coding : {"chunked", "Chunked"}) {
        // The body is just the closing zero-size chunk, so it is empty. Leaving it unread would
        // make the framing wrong for whatever came next.
        std::string answer = raw_exchange(shell.port(), "POST /api/dev/hot-reload/toggle HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                        "Connection: close\r\nTransfer-Encoding: " + coding +
                                                            "\r\n\r\n0\r\n\r\n");
        EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK") << coding;
    }
    // The two spellings toggled once each, on and then off, and the events come back in that
    // order.
    EXPECT_EQ(shell.client().get("/api/events/pending")->body,
              R"({"events":["hot_reload:enabled","hot_reload:disabled"]})");
}

TEST_F(EditorShellServerEndToEnd, CrossSiteReadsAreRefused) {
    RunningShell shell(plugins, dir.path());
    auto client = shell.client();
    // Puts one event in the queue first. With an empty queue, the final check could not tell a
    // refused read from one that had drained it.
    ASSERT_EQ(client.post("/api/dev/hot-reload/toggle", "")->status, 200);

    struct Case {
        std::vector<support::http::Header> headers;
        int status;
    };
    // Browsers may leave out Origin on a plain GET, so Sec-Fetch-Site has to be enough for a
    // refusal. For this route the mode and the destination make no difference: even a top-level
    // navigation gets 403.
    std::vector<Case> refused = {
        {{{"Origin", "http://attacker.example"}}, 403},
        {{{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "cors"}}, 403},
        {{{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "no-cors"}}, 403},
        {{{"Sec-Fetch-Site", "cross-site"}}, 403},
        // A frame inside another site's page is no top-level navigation.
        {{{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "iframe"}}, 403},
        // A link on another site, followed: it may open the page, not drain the queue.
        {{{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}}, 403},
        {{{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-User", "?1"}}, 403},
    };
    for (const auto& c : refused) {
        auto res = client.get("/api/events/pending", c.headers);
        expect_api_headers(res);
        // The value of the last header labels a failure, which tells most of these cases apart.
        EXPECT_EQ(res->status, c.status) << c.headers.back().value;
    }
    // A top-level navigation from another site may open the page.
    auto navigation = client.get(
        "/", {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}});
    // The headers are the same as in the refused "document" case above. Only the target differs,
    // so the exception belongs to the page and not to navigation in general.
    ASSERT_TRUE(navigation);
    EXPECT_EQ(navigation->status, 200);
    // The refused reads left the queue as it was.
    EXPECT_EQ(client.get("/api/events/pending", {{"Sec-Fetch-Site", "same-origin"}})->body,
              R"({"events":["hot_reload:enabled"]})");
}

TEST_F(EditorShellServerEndToEnd, RegistryFlagScanAndAuditViews) {
    testing::write_text(plugins / "demo" / "plugin.toml", "[plugin]\nname = \"demo\"\n");
    // A minimal module with two exports and no imports, which gives the counts 2 and 0 in the scan
    // result below.
    testing::write_text(plugins / "demo" / "demo.wat",
                        "(module (func (export \"plugin_init\") (result i32) (i32.const 0))"
                        " (func (export \"plugin_update\") (param f32)))");
    // The test needs wat2wasm on the PATH. The module is built before the shell starts and lies
    // beside the manifest, where the scan finds it.
    auto wat = support::run_capture(
        {"wat2wasm", (plugins / "demo" / "demo.wat").string(), "-o", (plugins / "demo" / "demo.wasm").string()});
    ASSERT_TRUE(wat && wat->status.code == 0);
    RunningShell shell(plugins, dir.path());
    auto client = shell.client();
    // The path goes into the expected JSON as it is, without escaping, so it must not contain
    // quotes, backslashes or control characters.
    const std::string module = (plugins / "demo" / "demo.wasm").string();
    struct Case {
        std::string target;
        int status;
        std::string body;
    };
    // The plugin lies on disk but the registry and flag views are empty, so they do not draw on
    // the plugins directory; the scan views do. Lists with no entries answer 200 with a count of
    // 0, while asking for one entry that is not there gives 404.
    std::vector<Case> cases = {
        {"/api/registry/plugins", 200, R"({"count":0,"plugins":[]})"},
        {"/api/registry/plugins/demo/trust", 404, R"({"error":"plugin not found"})"},
        {"/api/registry/events/ui:click", 404, R"({"error":"event not found"})"},
        {"/api/registry/budget", 200, R"({"plugins":[]})"},
        {"/api/registry/license-stats", 200, R"({"open_source":0,"proprietary":0,"source_available":0,"total":0})"},
        {"/api/flags", 200, R"({"count":0,"flagged_plugins":[]})"},
        {"/api/flags/auto-hidden", 200, R"({"auto_hidden_plugins":[],"count":0})"},
        {"/api/flags/delisted", 200, R"({"count":0,"delisted_plugins":[]})"},
        {"/api/flags/demo", 404, R"({"error":"no flags found for plugin"})"},
        {"/api/scan", 200, R"({"count":1,"scannable_plugins":[{"name":"demo","wasm_path":")" + module + R"("}]})"},
        {"/api/scan/demo", 200,
         R"({"exports_count":2,"imports_count":0,"missing_required_exports":[],"plugin_name":"demo","unknown_host_imports":[],"verdict":"Passed","wasm_path":")" +
             module + R"("})"},
        {"/api/scan/%2E%2E", 404, R"({"error":"plugin not found"})"},
    };
    for (const auto& c : cases) {
        auto res = client.get(c.target);
        expect_api_headers(res);
        EXPECT_EQ(res->status, c.status) << c.target;
        EXPECT_EQ(res->header("Content-Type"), "application/json") << c.target;
        EXPECT_EQ(res->body, c.body) << c.target;
    }
    auto audit = client.get("/api/security/audit");
    expect_api_headers(audit);
    EXPECT_EQ(audit->status, 200);
    // Checks the tail of the answer only, and prints the last 40 characters on failure instead of
    // the whole body.
    EXPECT_TRUE(audit->body.ends_with(R"(,"total":64})")) << audit->body.substr(audit->body.size() - 40);
}

TEST_F(EditorShellServerEndToEnd, SavesAndProjectCreationBesideThePluginsDirectory) {
    // A fake `kq` of our own: records its arguments and makes the project folder.
    std::filesystem::path bin = dir.path() / "bin";
    // Called as "init NAME --preset PRESET", the script finds the name in $2 and makes that
    // folder. It writes its arguments to its working directory, so the place where kq-args turns
    // up also shows where the shell ran it.
    testing::write_text(bin / "kq", "#!/bin/sh\necho \"$@\" > \"$PWD/kq-args\"\nmkdir \"$2\"\n");
    // The shell has to be able to execute the script, so the owner gets the execute permission.
    std::filesystem::permissions(bin / "kq", std::filesystem::perms::owner_all);
    // Our directory comes first, so this kq is found before an installed one. The rest of the PATH
    // is kept because the script itself needs mkdir.
    std::string path = bin.string() + ":" + (getenv("PATH") ? getenv("PATH") : "");
    // Sixteen header bytes, then four bytes of data: size_bytes below is 4, so the header is not
    // counted. The length is passed to the constructor because a literal would end at its first
    // zero byte.
    std::string slot = std::string(16, '\0') + "data";
    // The time is stored with its lowest byte first, so the byte at index 1 counts 256s: 0x10 is
    // 16, and 16 * 256 = 4096. The remaining zero bytes leave updated_at_ms at 0.
    slot[1] = 0x10;  // created at 4096 ms
    // The folder gives the name of the game and the file name without ".bin" gives the slot. The
    // saves folder lies beside the plugins directory, not in it.
    testing::write_text(dir.path() / "saves" / "quest" / "one.bin", slot);

    RunningShell shell(plugins, dir.path(), {{"PATH", path}});
    auto client = shell.client();
    auto games = client.get("/api/saves");
    expect_api_headers(games);
    EXPECT_EQ(games->body, R"({"count":1,"games":["quest"]})");
    EXPECT_EQ(client.get("/api/saves/quest")->body,
              R"({"count":1,"game_name":"quest","slots":[{"created_at_ms":4096,"game_name":"quest","size_bytes":4,"slot_name":"one","updated_at_ms":0}]})");
    auto deleted = client.del("/api/saves/quest/one");
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->status, 200);
    // The second delete finds nothing, which shows that the first one removed the slot.
    EXPECT_EQ(client.del("/api/saves/quest/one")->status, 404);

    auto created = client.post("/api/projects/new", R"({"name":"space_game","preset":"sandbox"})");
    expect_api_headers(created);
    EXPECT_EQ(created->status, 201);
    EXPECT_EQ(created->body, R"({"created":true,"name":"space_game","path":")" + (dir.path() / "space_game").string() +
                                 R"(","preset":"sandbox"})");
    // The file lies in the parent of the plugins directory, so the tool ran there, and the name
    // and the preset arrived as separate arguments in this order.
    EXPECT_EQ(testing::read_text(dir.path() / "kq-args"), "init space_game --preset sandbox\n");
    EXPECT_EQ(client.get("/api/events/pending")->body, R"({"events":["project_created:space_game"]})");
    // The folder now exists, so the same name is a conflict. The body leaves out the preset, and
    // the answer is still 409.
    EXPECT_EQ(client.post("/api/projects/new", R"({"name":"space_game"})")->status, 409);
}

TEST_F(EditorShellServerEndToEnd, FeedbackIsFiledAtTheTrackerAndTheTokenStaysSecret) {
    kq_test::FakeHttpServer tracker;
    tracker.on("/repos/o/r/issues", kq_test::Reply::json(R"({"html_url":"https://tracker.example/issues/3"})", 201));
    const std::string token = "secret-token-4711";
    // Both settings come from the environment. The URL points the shell at the fake tracker, so
    // the test sends nothing to the real service.
    RunningShell shell(plugins, dir.path(),
                       {{"KQ_GITHUB_FEEDBACK_TOKEN", token}, {"KQ_GITHUB_API_URL", tracker.url("/repos/o/r/issues")}});
    auto client = shell.client();
    auto filed = client.post("/api/feedback", R"({"kind":"idea","title":"Dark mode","description":"","context":{}})");
    expect_api_headers(filed);
    EXPECT_EQ(filed->status, 201);
    EXPECT_EQ(filed->body, R"({"issue_url":"https://tracker.example/issues/3"})");
    // Has to be an ASSERT, because the next line reads the first recorded request.
    ASSERT_EQ(tracker.request_count(), 1u);
    EXPECT_EQ(tracker.requests()[0].header("Authorization"), "Bearer " + token);

    // Registers a new answer for the same path, so the next report is turned down.
    tracker.on("/repos/o/r/issues", kq_test::Reply::json(R"({"message":"Bad credentials"})", 401));
    auto refused = client.post("/api/feedback", R"({"kind":"bug","title":"x","description":"y","context":{}})");
    ASSERT_TRUE(refused);
    // A failure at the tracker becomes 502, since the user's own request was in order. The body
    // passes on the status 401 but not the tracker's message.
    EXPECT_EQ(refused->status, 502);
    EXPECT_EQ(refused->body, R"({"error":"github api error: 401"})");
    EXPECT_EQ(client.get("/api/events/pending")->body, R"({"events":[]})");

    // Stops the shell, so it comes after the last request. By then both a filed and a refused
    // report have been handled, and the token must not show up in the output of either.
    std::string printed = shell.stop_and_collect();
    EXPECT_EQ(printed.find(token), std::string::npos) << printed;
}

// Many clients that reset their connections while their answers are still
// being sent: each failure is reported on one whole line of its own, never
// in pieces mixed with another thread's.
TEST_F(EditorShellServerEndToEnd, SendFailuresAreReportedInWholeLines) {
    raise_open_file_limit();
    RunningShell shell(plugins, dir.path());
    // Each client asks for the editor page (~100 kB) again and again and
    // reads nothing, until what the system buffers for it is full and an
    // answer is still being sent; then all clients reset their connections
    // at the same moment, from several threads.
    std::string requests;
    // At 35 bytes a request this is 2100 bytes per client, little enough for one send to take it
    // whole, yet it asks for about 6 MB of answers. That is meant to be more than the socket
    // buffers hold.
    for (int i = 0; i < 60; ++i) requests += "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (int round = 0; round < 3; ++round) {
        std::vector<int> fds;
        for (int i = 0; i < 64; ++i) {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            ASSERT_GE(fd, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(static_cast<uint16_t>(shell.port()));
            ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
            // MSG_NOSIGNAL turns a write to a closed connection into an error code; otherwise
            // SIGPIPE could end the whole test program.
            ASSERT_EQ(send(fd, requests.data(), requests.size(), MSG_NOSIGNAL), static_cast<ssize_t>(requests.size()));
            fds.push_back(fd);
        }
        // Gives the server time to fill the buffers, so that answers are stuck halfway when the
        // resets come.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::atomic<int> ready{0};
        std::vector<std::thread> closers;
        for (int t = 0; t < 8; ++t) {
            // The thread number is captured by value because the loop goes on changing t. The rest
            // is captured by reference and outlives the threads, which are joined within the
            // round.
            closers.emplace_back([&, t] {
                ++ready;
                // A starting gate: the threads spin until the eighth has counted itself in, so the
                // resets come close together and the server's threads report at about the same
                // time.
                while (ready < 8) {
                }
                // Shares out the sockets without overlap, so none is closed twice: thread 3 takes
                // 3, 11, 19 and so on up to 59, eight of the 64.
                for (size_t i = t; i < fds.size(); i += 8) {
                    // Lingering switched on with a time of zero makes close drop unsent data and
                    // send a reset instead of an orderly end, which is what makes the server's
                    // send fail.
                    linger reset{1, 0};
                    setsockopt(fds[i], SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                    close(fds[i]);
                }
            });
        }
        for (auto& t : closers) t.join();
    }
    // Leaves the server time to notice the resets of the last round and write its reports before
    // it is stopped.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(shell.client().get("/api/health")->status, 200);

    const std::string errors = shell.stop_and_collect_errors();
    const std::string prefix = "Failed to send response: ";
    size_t reports = 0;
    // Walks through the output line by line. Since at moves past each newline, the loop ends
    // cleanly only if the last line is terminated too. A report torn apart by another one fails
    // either here or at the prefix check.
    for (size_t at = 0; at < errors.size();) {
        size_t end = errors.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "unterminated: " << errors.substr(at);
        std::string line = errors.substr(at, end - at);
        at = end + 1;
        ASSERT_TRUE(line.starts_with(prefix)) << line;
        std::string reason = line.substr(prefix.size());
        // Both are normal after a reset on Linux: the first is ECONNRESET, the second is EPIPE,
        // for a write to a connection already known to be gone.
        EXPECT_TRUE(reason == "Connection reset by peer (os error 104)" || reason == "Broken pipe (os error 32)")
            << line;
        ++reports;
    }
    EXPECT_GT(reports, 0u);  // the resets did cut answers short
}

TEST(EditorShellProgram, SecondInstanceOnAPortInUseFails) {
    testing::TempDir dir;
    RunningShell first(dir.path() / "plugins", dir.path());
    auto second = support::run_capture({kBinary, "--port", std::to_string(first.port())});
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status.code, 1);
    // The complete error output is compared, so the failing instance may print nothing else there,
    // and nothing at all to standard output.
    EXPECT_EQ(second->err, "Failed to bind to 127.0.0.1:" + std::to_string(first.port()) +
                               ": Address already in use (os error 98)\n");
    EXPECT_EQ(second->out, "");
    // The failed start must not disturb the instance that holds the port.
    EXPECT_EQ(first.client().get("/api/health")->status, 200);
}

TEST(EditorShellProgram, HelpAndUsageErrors) {
    auto help = support::run_capture({kBinary, "--help"});
    ASSERT_TRUE(help);
    EXPECT_EQ(help->status.code, 0);
    // The three escaped bytes are an em dash in UTF-8. The space after them matters: a hex escape
    // goes on for as long as hex digits follow.
    EXPECT_TRUE(help->out.starts_with("kq-editor-shell \xE2\x80\x94 Zandrel Plugin Manager UI\n"));

    // 65535 is the highest port, so this is the first number out of range. Cut down to 16 bits it
    // would become 0, which asks for a free port instead of failing.
    auto bad_port = support::run_capture({kBinary, "--port", "65536"});
    ASSERT_TRUE(bad_port);
    EXPECT_EQ(bad_port->status.code, 1);
    EXPECT_EQ(bad_port->err, "Invalid port: 65536\n");

    // The error takes precedence although --help follows, so no help text appears on standard
    // output.
    auto unknown = support::run_capture({kBinary, "--bogus", "--help"});
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status.code, 1);
    EXPECT_EQ(unknown->err, "Unknown argument: --bogus\n");
    EXPECT_EQ(unknown->out, "");
}

TEST(EditorShellProgram, BindFailureNamesTheAddress) {
    // Hold a loopback port, then ask the shell for the same one.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, so the test cannot collide with a port already in
    // use. getsockname reads back which one it was.
    addr.sin_port = 0;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int port = ntohs(addr.sin_port);

    auto run = support::run_capture({kBinary, "--port", std::to_string(port)});
    // The socket must stay open until the shell has finished, because closing it sooner would free
    // the port and let the bind succeed.
    close(fd);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->status.code, 1);
    EXPECT_EQ(run->err, "Failed to bind to 127.0.0.1:" + std::to_string(port) +
                            ": Address already in use (os error 98)\n");
    EXPECT_EQ(run->out, "");
}

TEST(EditorShellLoopbackChecks, HostAndOriginForms) {
    // The name may be in any letter case and the port may be missing, or even empty after the
    // colon. An IPv6 address needs its brackets.
    for (const char* host : {"localhost", "LOCALHOST:80", "127.0.0.1", "127.0.0.1:4242", "[::1]", "[::1]:4242",
                             "localhost:"})
        EXPECT_TRUE(is_loopback_host(host)) << host;
    for (const char* host : {"", "example.com", "localhost.example.com", "127.0.0.2", "127.0.0.1.nip.io",
                             "[::1", "[::2]:80", "localhost:80x", "localhost:80:90", "user@localhost"})
        EXPECT_FALSE(is_loopback_host(host)) << host;
    for (const char* origin : {"http://localhost:4242", "https://127.0.0.1", "http://[::1]:8080"})
        EXPECT_TRUE(is_loopback_origin(origin)) << origin;
    for (const char* origin : {"null", "file://", "http://example.com", "ftp://localhost", "http://localhost/x",
                               "http://localhost@example.com", "localhost"})
        EXPECT_FALSE(is_loopback_origin(origin)) << origin;
}

}  // namespace
}  // namespace kq::editor
