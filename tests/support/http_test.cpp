// The HTTP client against loopback servers of our own: what goes out on the
// wire, what comes back, and every way an exchange can fail.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fake_http_server.hpp"
#include "support/http.hpp"
#include "tests/common/loopback.hpp"

using namespace support::http;
using kq_test::FakeHttpServer;
using kq_test::RecordedRequest;
using kq_test::Reply;
using namespace std::chrono_literals;

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Uses EXPECT and not ASSERT because ASSERT's bare return needs a void function. When the exchange
// succeeded against expectation, the status is logged and a default Failure comes back, so the
// caller's checks run on without asking a success for its failure.
Failure failure_of(const Outcome& o) {
    EXPECT_FALSE(o.ok()) << "status " << (o.ok() ? o->status : 0);
    return o.ok() ? Failure{} : o.failure();
}

}  // namespace

TEST(HttpClient, MethodsHeadersAndBodiesGoOutAsGiven) {
    FakeHttpServer server;
    // Echoes the method in the body and answers 201 to POST alone, so each reply shows which
    // method arrived. The route matches on the path: the query in the request below doesn't keep
    // it from being found.
    server.on("/things", [](const RecordedRequest& r) {
        Reply reply = Reply::json(R"({"got":")" + r.method + "\"}", r.method == "POST" ? 201 : 200);
        // Set-Cookie stands twice on purpose: the lookup below has to give the first of the two,
        // "a=1".
        reply.headers = {{"X-Trace", "abc"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}};
        return reply;
    });

    Request post{"POST", server.url("/things?x=1&y=%20"),
                 {{"Authorization", "Bearer t0k"}, {"User-Agent", "kq-test/1"}, {"Content-Type", "application/json"},
                  {"Accept", "application/vnd.test+json"}, {"X-Empty", ""}},
                 R"({"title":"Bug"})"};
    auto r = send(post);
    // ASSERT, since the lines below read the response through r and a failed outcome has none.
    ASSERT_TRUE(r.ok()) << r.failure().message();
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->status_line(), "201 Created");
    EXPECT_EQ(r->body, R"({"got":"POST"})");
    // Sent as X-Trace and asked for as x-trace: response header names are matched without regard
    // to case.
    EXPECT_EQ(r->header("x-trace"), "abc");
    EXPECT_EQ(r->header("set-cookie"), "a=1");
    EXPECT_EQ(r->url, post.url);
    EXPECT_FALSE(r->redirected());

    auto seen = server.requests().at(0);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/things?x=1&y=%20");
    EXPECT_EQ(seen.body, R"({"title":"Bug"})");
    // Host first, then the caller's headers in order; libcurl's own Accept is
    // replaced, and nothing else of its own but the length is added.
    std::vector<std::string> names;
    // Collecting the names into one vector makes the comparison catch a changed order and an extra
    // header as well as a lost one.
    for (const auto& [k, v] : seen.headers) names.push_back(k);
    EXPECT_EQ(names, (std::vector<std::string>{"Host", "Authorization", "User-Agent", "Content-Type", "Accept",
                                               "X-Empty", "Content-Length"}));
    EXPECT_EQ(seen.header("Accept"), "application/vnd.test+json");
    // libcurl takes "X-Empty:" with nothing behind the colon as an order to leave the header out,
    // and needs "X-Empty;" to send it empty. An empty value therefore has to be handed over in
    // that second form to arrive here.
    EXPECT_EQ(seen.header("X-Empty"), "");

    // Other methods carry their body too; GET carries none and no type.
    for (std::string method : {"PUT", "PATCH", "DELETE"}) {
        auto o = send({method, server.url("/things"), {}, "payload"});
        ASSERT_TRUE(o.ok()) << o.failure().message();
        EXPECT_EQ(o->body, R"({"got":")" + method + "\"}");
        EXPECT_EQ(server.requests().back().body, "payload");
        // libcurl labels post data application/x-www-form-urlencoded when no type is given, so the
        // default has to be suppressed for a caller who set none.
        EXPECT_FALSE(server.requests().back().header("Content-Type").has_value()) << "no form type made up";
    }
    // No route answers /elsewhere, so the server replies 404. That is still an ok outcome: a
    // failure means the exchange broke down, not that the status was an error.
    auto get = send({"GET", server.url("/elsewhere")});
    ASSERT_TRUE(get.ok());
    EXPECT_EQ(get->status_line(), "404 Not Found");
    EXPECT_EQ(server.requests().back().body, "");
    EXPECT_FALSE(server.requests().back().header("Content-Length").has_value());
}

TEST(HttpClient, HeadersWithLineBreaksOrNulAreRefusedBeforeSending) {
    FakeHttpServer server;
    // Each list breaks one rule: CRLF, a lone LF, a NUL, a line break in a name, a colon in a
    // name. The NUL case passes its length, 14, because a plain literal would end at "Bearer sec".
    // The fourth list opens with a good header, so checking just the first one would miss the bad
    // one.
    const std::vector<Header> bad[] = {
        {{"Authorization", "Bearer secret\r\nX-Injected: 1"}},
        {{"Authorization", "Bearer secret\nX"}},
        {{"Authorization", std::string("Bearer sec\0ret", 14)}},
        {{"X-Ok", "1"}, {"Bad\r\nName", "v"}},
        {{"Bad: name", "v"}},
    };
    for (const auto& headers : bad) {
        auto f = failure_of(send({"POST", server.url("/x"), headers, "body"}));
        EXPECT_EQ(f.kind, FailureKind::BadHeader);
        EXPECT_EQ(f.message().find("secret"), std::string::npos) << "a header value never shows: " << f.message();
        EXPECT_EQ(f.kind_name(), "Bad Header");
    }
    // Checked after the whole loop: one request getting out for any of the lists would raise the
    // count.
    EXPECT_EQ(server.request_count(), 0u);
    // Gives back the name of the offending header, not its value, so that an error text can be
    // built from it without showing a credential. A lone CR is enough to be refused.
    EXPECT_EQ(unsafe_header({{"Authorization", "a\rb"}}), "Authorization");
    EXPECT_EQ(unsafe_header({{"A", "b"}}), std::nullopt);
}

TEST(HttpClient, OnlyHttpAndHttpsUrlsAreRequested) {
    // Other schemes, text that is no URL, a URL without a host, and last a host and port without a
    // scheme. libcurl by itself would guess http for that last one; here it is refused.
    for (std::string url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/", "dict://127.0.0.1/",
                            "not a url", "", "http://", "127.0.0.1:80/x"}) {
        auto f = failure_of(send({"GET", url}));
        EXPECT_EQ(f.kind, FailureKind::BadUrl) << url << ": " << f.message();
        EXPECT_EQ(f.kind_name(), "Bad URL");
        // The predicate has to agree with send, so that a caller can test a URL beforehand and get
        // the same verdict.
        EXPECT_FALSE(is_http_url(url)) << url;
    }
    EXPECT_TRUE(is_http_url("http://127.0.0.1:1/x"));
    EXPECT_TRUE(is_http_url("HTTPS://example.com"));
}

TEST(HttpClient, TimeLimits) {
    FakeHttpServer server;
    // The lambda is called on the spot, so the route holds a finished Reply and not a handler. The
    // 20 s delay is far beyond the 300 ms limit, which leaves the client's own limit to end the
    // exchange.
    server.on("/slow", [] {
        Reply r = Reply::json("{}");
        r.delay = 20s;
        return r;
    }());
    server.on("/silent", [] {
        Reply r;
        r.never_answer = true;
        return r;
    }());
    server.on("/stall", [] {
        Reply r = Reply::text("first part");
        r.content_type = "application/octet-stream";
        r.stall_after_body = true;
        return r;
    }());

    Options whole;
    whole.total_timeout = 300ms;
    // The total limit must hold in each phase: while the answer is late, when none comes, and
    // after part of the body has arrived.
    for (std::string path : {"/slow", "/silent", "/stall"}) {
        auto f = failure_of(send({"GET", server.url(path)}, whole));
        EXPECT_EQ(f.kind, FailureKind::TimedOut) << path << ": " << f.message();
        // rfind with position 0 can match at the very start and nowhere else, so this is a
        // starts-with test.
        EXPECT_EQ(f.message().rfind("Timed Out: ", 0), 0u) << f.message();
    }

    // The idle limit: a server that answers and then sends nothing more.
    Options idle;
    idle.idle_timeout = 300ms;
    auto f = failure_of(send({"GET", server.url("/stall")}, idle));
    EXPECT_EQ(f.kind, FailureKind::TimedOut);
    EXPECT_EQ(f.detail, "no data received for 300 ms");
    // Here not one byte arrives, so the idle limit has to run while waiting for the first one too,
    // not just between pieces of a body.
    f = failure_of(send({"GET", server.url("/silent")}, idle));
    EXPECT_EQ(f.kind, FailureKind::TimedOut);
}

TEST(HttpClient, ClosedPortIsAConnectionFailure) {
    // Nothing in this test listens on the port, so the connection attempt itself is what fails.
    const std::string url = "http://127.0.0.1:" + std::to_string(kq_test::free_loopback_port()) + "/x";
    auto f = failure_of(send({"GET", url}));
    EXPECT_EQ(f.kind, FailureKind::ConnectionFailed);
    EXPECT_EQ(f.url, url);
    EXPECT_EQ(f.message().rfind("Connection Failed: ", 0), 0u) << f.message();
}

TEST(HttpClient, RedirectsAreOffUnlessAskedAndCountedWhenFollowed) {
    FakeHttpServer server;
    // /hop/N redirects to /hop/N-1 (a relative target), /hop/0 answers.
    server.otherwise([](const RecordedRequest& r) {
        if (r.path.rfind("/hop/", 0) != 0) return Reply::json("{}", 404);
        int n = std::stoi(r.path.substr(5));
        if (n == 0) return Reply::json(R"({"landed":true,"method":")" + r.method + "\"}");
        return Reply::redirect(std::to_string(n - 1));
    });

    auto off = send({"GET", server.url("/hop/1")});
    ASSERT_TRUE(off.ok());
    // With default options the redirect is itself the answer, an ok outcome, and its Location
    // comes back as sent, "0", not resolved to a full URL.
    EXPECT_EQ(off->status, 302);
    EXPECT_EQ(off->header("Location"), "0");
    EXPECT_EQ(server.request_count(), 1u);

    Options five;
    five.max_redirects = 5;
    auto on = send({"GET", server.url("/hop/5")}, five);
    ASSERT_TRUE(on.ok()) << on.failure().message();
    EXPECT_EQ(on->status, 200);
    // Five redirects lead from /hop/5 to /hop/0, so a limit of 5 allows exactly five. The final
    // URL and the first one are kept apart.
    EXPECT_EQ(on->redirects, 5);
    EXPECT_EQ(on->url, server.url("/hop/0"));
    EXPECT_EQ(on->first_url, server.url("/hop/5"));

    // Cleared so that the count below covers this one call.
    server.clear_requests();
    auto f = failure_of(send({"GET", server.url("/hop/6")}, five));
    EXPECT_EQ(f.kind, FailureKind::TooManyRedirects);
    EXPECT_EQ(f.message(), "Too Many Redirects: more than 5 redirects");
    // /hop/6 down to /hop/1 are requested, which uses up the five redirects. The answer of /hop/1
    // would be the sixth, so the client stops there and /hop/0 is not asked.
    EXPECT_EQ(server.request_count(), 6u);

    // 303 after a POST continues as GET without the body.
    server.on("/form", Reply::redirect("/hop/0", 303));
    auto post = send({"POST", server.url("/form"), {{"Content-Type", "text/plain"}}, "data"}, five);
    ASSERT_TRUE(post.ok());
    EXPECT_EQ(post->body, R"({"landed":true,"method":"GET"})");
    EXPECT_EQ(server.requests().back().body, "");

    // A redirect to another scheme is refused.
    server.on("/to-file", Reply::redirect("file:///etc/passwd"));
    // Redirects are allowed here, so it is the scheme that fails, with the same kind as a file URL
    // passed to send directly.
    f = failure_of(send({"GET", server.url("/to-file")}, five));
    EXPECT_EQ(f.kind, FailureKind::BadUrl);
}

TEST(HttpClient, CredentialsAreNotCarriedToAnotherOrigin) {
    FakeHttpServer first, second;
    // The relative target keeps the client on the first server, the absolute one leads to the
    // second: the same headers are tried within one origin and across two.
    first.on("/same", Reply::redirect("/final"));
    first.on("/away", Reply::redirect(second.url("/final")));
    first.on("/final", Reply::json("{}"));
    second.on("/final", Reply::json("{}"));
    Options follow;
    follow.max_redirects = 2;
    const std::vector<Header> secret = {{"Authorization", "Bearer s"}, {"Cookie", "c=1"}, {"X-Other", "kept"}};

    ASSERT_TRUE(send({"GET", first.url("/same"), secret}, follow).ok());
    // The last request recorded is the one for /final, so this shows the header surviving the
    // redirect and not merely the first request.
    EXPECT_EQ(first.requests().back().header("Authorization"), "Bearer s");

    ASSERT_TRUE(send({"GET", first.url("/away"), secret}, follow).ok());
    auto seen = second.requests().at(0);
    EXPECT_FALSE(seen.header("Authorization").has_value());
    EXPECT_FALSE(seen.header("Cookie").has_value());
    // Dropping every header at the change of origin would be wrong too: those that carry no
    // credentials go along.
    EXPECT_EQ(seen.header("X-Other"), "kept");
}

TEST(HttpClient, TlsIsVerifiedAndNeverDowngradedByARedirect) {
    auto secure = FakeHttpServer::https();
    FakeHttpServer plain;
    plain.on("/landing", Reply::json(R"({"plain":true})"));
    secure->on("/ok", Reply::json(R"({"secure":true})"));
    secure->on("/down", Reply::redirect(plain.url("/landing")));
    // A redirect that stays on https is the counterpart to /down: it shows that following works
    // under these options, so the refusal of /down comes from the change of scheme.
    secure->on("/up", Reply::redirect("/ok"));

    Options trusted;
    trusted.ca_file = FakeHttpServer::certificate_file();
    trusted.max_redirects = 5;

    auto ok = send({"GET", secure->url("/ok")}, trusted);
    ASSERT_TRUE(ok.ok()) << ok.failure().message();
    EXPECT_EQ(ok->body, R"({"secure":true})");
    auto same = send({"GET", secure->url("/up")}, trusted);
    ASSERT_TRUE(same.ok()) << same.failure().message();
    EXPECT_EQ(same->redirects, 1);

    auto f = failure_of(send({"GET", secure->url("/down")}, trusted));
    EXPECT_EQ(f.kind, FailureKind::BadUrl);
    EXPECT_NE(f.detail.find("https to http"), std::string::npos) << f.detail;
    // The refusal has to come before the plain server is contacted, since a request sent in clear
    // text could not be taken back.
    EXPECT_EQ(plain.request_count(), 0u);

    // Without the test certificate the system's store does not know it.
    Options system_store;
    // Nothing but the defaults is set, so verification has to be on without being asked for.
    f = failure_of(send({"GET", secure->url("/ok")}, system_store));
    EXPECT_EQ(f.kind, FailureKind::TlsFailed) << f.message();
}

TEST(HttpClient, BodyCapIsCountedAfterDecoding) {
    FakeHttpServer server;
    const std::string big(100'000, 'a');
    server.on("/plain", Reply::text(big));
    server.on("/gzip", [&] {
        Reply r = Reply::text(big);
        r.gzip = true;
        return r;
    }());
    server.on("/endless", [] {
        // The chunk is sent again and again without an end, so reading on until the body is
        // complete would not finish. The cap must be checked as data arrives.
        Reply r;
        r.content_type = "application/octet-stream";
        r.endless_chunk = std::string(65536, 'z');
        return r;
    }());

    Options exact;
    // The cap is inclusive: a body of exactly 100,000 bytes passes, and with 99,999 allowed the
    // same body fails.
    exact.max_body_bytes = big.size();
    auto whole = send({"GET", server.url("/plain")}, exact);
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(whole->body.size(), big.size());

    Options one_less;
    one_less.max_body_bytes = big.size() - 1;
    auto f = failure_of(send({"GET", server.url("/plain")}, one_less));
    EXPECT_EQ(f.kind, FailureKind::BodyTooLarge);
    EXPECT_EQ(f.message(), "Body Too Large: the answer body is larger than 99999 bytes");

    // gzip: decoded when announced; the compressed bytes are few, the cap still holds.
    Options gz = exact;
    gz.accept_gzip = true;
    auto decoded = send({"GET", server.url("/gzip")}, gz);
    ASSERT_TRUE(decoded.ok()) << decoded.failure().message();
    EXPECT_EQ(decoded->body, big);
    EXPECT_EQ(server.requests().back().header("Accept-Encoding"), "gzip");
    // One letter repeated 100,000 times compresses to well under 1000 bytes, so a cap counted on
    // the wire would let this through.
    gz.max_body_bytes = 1000;
    EXPECT_EQ(failure_of(send({"GET", server.url("/gzip")}, gz)).kind, FailureKind::BodyTooLarge);
    // Not announced: no Accept-Encoding goes out and nothing is decoded.
    auto raw = send({"GET", server.url("/gzip")}, exact);
    ASSERT_TRUE(raw.ok());
    EXPECT_FALSE(server.requests().back().header("Accept-Encoding").has_value());
    // The two bytes that open every gzip stream: the body is handed over still compressed.
    EXPECT_EQ(raw->body.substr(0, 2), "\x1f\x8b");

    Options capped;
    // 1,048,576 bytes, which sixteen chunks of 65,536 fill exactly; the seventeenth goes past it.
    capped.max_body_bytes = 1 << 20;
    EXPECT_EQ(failure_of(send({"GET", server.url("/endless")}, capped)).kind, FailureKind::BodyTooLarge);
}

TEST(HttpClient, SecretsOnlyOverHttpsOrToLoopback) {
    const std::pair<std::string, bool> cases[] = {
        {"https://api.example.com/v1", true},
        {"HTTPS://API.example.com", true},
        {"http://127.0.0.1:8080/v1", true},
        {"http://127.1.2.3/", true},
        {"http://localhost/x", true},
        {"http://LOCALHOST:1/x", true},
        {"http://[::1]:9/x", true},
        {"http://api.example.com/v1", false},
        {"http://128.0.0.1/", false},
        {"http://127.0.0.1.example.com/", false},
        {"http://localhost.example.com/", false},
        {"http://[::2]/", false},
        {"ftp://127.0.0.1/", false},
        {"file:///tmp/x", false},
        {"not a url", false},
        {"", false},
    };
    for (const auto& [url, allowed] : cases) EXPECT_EQ(url_may_carry_secret(url), allowed) << url;
}

TEST(HttpClient, ReasonPhrases) {
    EXPECT_EQ(reason_phrase(200), "OK");
    EXPECT_EQ(reason_phrase(401), "Unauthorized");
    EXPECT_EQ(reason_phrase(404), "Not Found");
    EXPECT_EQ(reason_phrase(422), "Unprocessable Content");
    EXPECT_EQ(reason_phrase(503), "Service Unavailable");
    EXPECT_EQ(reason_phrase(599), "");
    Response r;
    r.status = 599;
    // Without a phrase the status line is the bare number, with no space left behind it.
    EXPECT_EQ(r.status_line(), "599");
}

TEST(HttpClient, QueryParameterIsAppendedToTheParsedUrl) {
    EXPECT_EQ(with_query_parameter("http://127.0.0.1:8/api/plugins", "search=a+b%26c"),
              "http://127.0.0.1:8/api/plugins?search=a+b%26c");
    // A query is already there, so the parameter is joined with "&" and not a second "?".
    EXPECT_EQ(with_query_parameter("https://h.example/p?x=1", "search=q"), "https://h.example/p?x=1&search=q");
    EXPECT_EQ(with_query_parameter("HTTP://H.example", "a=1"), "http://H.example/?a=1");  // an empty path becomes "/"
    EXPECT_EQ(with_query_parameter("not a url", "a=1"), std::nullopt);
    EXPECT_EQ(with_query_parameter("http://", "a=1"), std::nullopt);
    // The caller's percent-escapes stay as built (upper-case hex), those of
    // the URL too, and a fragment stays last.
    EXPECT_EQ(with_query_parameter("http://h.example/a%2Fb?x=%C3%A9#top", "search=%C3%BC+x"),
              "http://h.example/a%2Fb?x=%C3%A9&search=%C3%BC+x#top");
    // A bare "?" is an empty query: the parameter follows it directly, without a stray "&" in
    // front.
    EXPECT_EQ(with_query_parameter("http://h.example/p?", "s=%E2%82%AC"), "http://h.example/p?s=%E2%82%AC");
}

TEST(HttpClient, TargetGoesOutExactlyAsBuilt) {
    FakeHttpServer server;
    server.on("/p", Reply::json("[]"));
    server.on("/hop", Reply::redirect("/p?q=%C3%A9%2Bx"));
    auto url = with_query_parameter(server.url("/p"), "search=%C3%BC+x");
    ASSERT_TRUE(url);
    ASSERT_TRUE(send({"GET", *url}).ok());
    // Lower-case and upper-case escapes side by side: both must reach the server as written, so
    // nothing on the way may normalize them.
    ASSERT_TRUE(send({"GET", server.url("/p?a=%c3%bc&b=%C3%BC")}).ok());
    Options follow;
    follow.max_redirects = 1;
    ASSERT_TRUE(send({"GET", server.url("/hop")}, follow).ok());
    std::vector<std::string> targets;
    for (const auto& r : server.requests()) targets.push_back(r.target);
    // Three sends make four targets, because the followed redirect adds its own request. The
    // escapes in its Location go out unchanged as well.
    EXPECT_EQ(targets, (std::vector<std::string>{"/p?search=%C3%BC+x", "/p?a=%c3%bc&b=%C3%BC", "/hop",
                                                 "/p?q=%C3%A9%2Bx"}));
}
