// The shell's policies on support's server, in-process: the screening of
// request heads, the body a route sees, and the form of every answer. (The
// server itself - one dispatching thread, deadlines, limits, keep-alive -
// is tested in tests/support/http_server_test.cpp.)
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "server.hpp"
#include "tests/common/raw_http.hpp"

namespace kq::editor {
namespace {

// Builds a head that passes the screen as it stands: one Host header naming a loopback address and
// port, with Origin and the fetch metadata left at their defaults. A case alters only what it is
// about, so a refusal can be traced to that change. The default target is an API route, so cases
// about the page itself pass "/".
RequestHead loopback_head(std::string target = "/api/events/pending") {
    RequestHead head;
    head.target = std::move(target);
    head.host_count = 1;
    head.host = "127.0.0.1:4242";
    return head;
}

TEST(EditorShellScreening, HostOriginAndFetchMetadata) {
    struct Case {
        const char* what;
        RequestHead head;
        int status;  // 0: let through
        std::string error;
    };
    // The head is taken by value, so a change stays within its own case.
    auto with = [](RequestHead head, auto change) {
        change(head);
        return head;
    };
    // Returns the change to apply rather than a head. The inner lambda copies the two pointers
    // because it runs after this call has returned; they point at string literals, which outlive
    // it.
    auto cross_site = [](const char* mode, const char* dest) {
        return [=](RequestHead& h) {
            h.sec_fetch_site = "cross-site";
            h.sec_fetch_mode = mode;
            h.sec_fetch_dest = dest;
        };
    };
    // Refusals come in two kinds: 400 for a repeated header, 403 for a single or absent one that
    // is not acceptable. A cross-site request passes only as a navigation to exactly "/", with
    // "document" or no destination, and the mode is matched in any letter case. The same
    // navigation to "/?next=/api/events/pending" gets 403, so a query string is enough to lose the
    // exception.
    const std::vector<Case> cases = {
        {"plain loopback request", loopback_head(), 0, ""},
        {"no Host", with(loopback_head(), [](RequestHead& h) { h.host_count = 0, h.host = ""; }), 403,
         "host not allowed"},
        {"foreign Host", with(loopback_head(), [](RequestHead& h) { h.host = "attacker.example"; }), 403,
         "host not allowed"},
        {"two Hosts", with(loopback_head(), [](RequestHead& h) { h.host_count = 2; }), 400, "repeated Host header"},
        {"two Origins",
         with(loopback_head(), [](RequestHead& h) { h.origin_count = 2, h.origin = "http://localhost"; }), 400,
         "repeated Origin header"},
        {"foreign Origin",
         with(loopback_head(), [](RequestHead& h) { h.origin_count = 1, h.origin = "http://attacker.example"; }), 403,
         "origin not allowed"},
        {"own Origin",
         with(loopback_head(), [](RequestHead& h) { h.origin_count = 1, h.origin = "http://127.0.0.1:4242"; }), 0, ""},
        {"same-origin fetch (the page's own polling)",
         with(loopback_head(),
              [](RequestHead& h) { h.sec_fetch_site = "same-origin", h.sec_fetch_mode = "cors", h.sec_fetch_dest = "empty"; }),
         0, ""},
        {"typed in the address bar",
         with(loopback_head(), [](RequestHead& h) { h.sec_fetch_site = "none", h.sec_fetch_mode = "navigate"; }), 0, ""},
        {"cross-site fetch", with(loopback_head(), cross_site("cors", "empty")), 403, "cross-site request not allowed"},
        {"cross-site frame", with(loopback_head("/"), cross_site("navigate", "iframe")), 403,
         "cross-site request not allowed"},
        {"link from another site to the page", with(loopback_head("/"), cross_site("navigate", "document")), 0, ""},
        {"link from another site to the page, no destination", with(loopback_head("/"), cross_site("NAVIGATE", "")),
         0, ""},
        {"link from another site to the event queue", with(loopback_head(), cross_site("navigate", "document")), 403,
         "cross-site request not allowed"},
        {"link from another site to an API route",
         with(loopback_head("/api/health"), cross_site("navigate", "document")), 403, "cross-site request not allowed"},
        {"link from another site to the page with a query",
         with(loopback_head("/?next=/api/events/pending"), cross_site("navigate", "document")), 403,
         "cross-site request not allowed"},
    };
    for (const auto& c : cases) {
        auto refusal = screen_request(c.head);
        if (c.status == 0) {
            EXPECT_FALSE(refusal) << c.what;
            continue;
        }
        // Must be an ASSERT: the checks below dereference the refusal, which is empty when the
        // request was let through.
        ASSERT_TRUE(refusal) << c.what;
        EXPECT_EQ(refusal->status, c.status) << c.what;
        EXPECT_EQ(refusal->content_type, kJsonType) << c.what;
        EXPECT_EQ(refusal->body, "{\"error\":\"" + c.error + "\"}") << c.what;
    }
}

// The shell's server in-process: what reaches the dispatch function, and how
// every answer looks on the wire.
TEST(EditorShellServer, BodyRuleAndAnswerForm) {
    EditorServer server;
    // Port 0 lets the system pick a free port, so parallel runs do not collide; server.port()
    // tells which one it was.
    ASSERT_TRUE(server.bind(0).ok());
    std::atomic<int> dispatched{0};
    // run() holds its thread until stop() is called, so it gets one of its own while the test acts
    // as the client.
    std::thread runner([&] {
        server.run([&](const ServerRequest& request) {
            ++dispatched;
            // Echoes what the route was given. Status 201 and the HTML type differ from those of
            // the refusals, so an answer shows whether it came from here.
            return Response{201, kHtmlType, request.method + " " + request.target + " [" + request.body + "]"};
        });
    });
    const std::string host = "Host: localhost:" + std::to_string(server.port()) + "\r\nConnection: close\r\n";
    struct Case {
        std::string request;
        std::string status_line;
        std::string content_type;
        std::string body;
    };
    // Lengths count bytes: "caf\xC3\xA9" is 5, its last letter taking two, while the lone \xE9 in
    // the 4-byte body is an unfinished sequence. The 413 case sends no body at all, so the
    // declared length alone must trigger the refusal. The HTTX request has no Host either, yet is
    // answered 400 and not 403, so the malformed request line decides.
    const std::vector<Case> cases = {
        {"POST /p?x HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\ncaf\xC3\xA9", "HTTP/1.1 201 Created",
         "text/html; charset=utf-8", "POST /p?x [caf\xC3\xA9]"},
        // Not UTF-8: an empty body.
        {"POST /p HTTP/1.1\r\n" + host + "Content-Length: 4\r\n\r\ncaf\xE9", "HTTP/1.1 201 Created",
         "text/html; charset=utf-8", "POST /p []"},
        // Only a POST's body reaches the route.
        {"DELETE /d HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\nhi", "HTTP/1.1 201 Created",
         "text/html; charset=utf-8", "DELETE /d []"},
        {"PUT /d HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\nhi", "HTTP/1.1 201 Created",
         "text/html; charset=utf-8", "PUT /d []"},
        // Refusals, the server's and the screen's, in the shell's JSON form.
        {"GET / HTTP/1.1\r\nHost: attacker.example\r\nConnection: close\r\n\r\n", "HTTP/1.1 403 Forbidden",
         "application/json", R"({"error":"host not allowed"})"},
        {"POST /p HTTP/1.1\r\n" + host + "Content-Length: " + std::to_string(kMaxBodyBytes + 1) + "\r\n\r\n",
         "HTTP/1.1 413 Payload Too Large", "application/json", R"({"error":"request body too large"})"},
        {"GET /x HTTX/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", "application/json", R"({"error":"bad request"})"},
    };
    for (const auto& c : cases) {
        std::string bytes = kq_test::raw_exchange(server.port(), c.request);
        auto answer = kq_test::take_answer(bytes);
        ASSERT_TRUE(answer) << c.request;
        EXPECT_EQ(answer->status_line(), c.status_line) << c.request;
        EXPECT_EQ(answer->count("Content-Type"), 1) << c.request;
        EXPECT_EQ(answer->header("Content-Type"), c.content_type) << c.request;
        // Expected on refusals as well as on routed answers.
        EXPECT_EQ(answer->header("Access-Control-Allow-Origin"), "*") << c.request;
        EXPECT_EQ(answer->body, c.body) << c.request;
    }
    server.stop();
    // The runner uses the server and the counter by reference, so it has to end before they go out
    // of scope.
    runner.join();
    // The two POSTs, the DELETE and the PUT. The three refusals must not reach the dispatch
    // function.
    EXPECT_EQ(dispatched.load(), 4);
}

}  // namespace
}  // namespace kq::editor
