// Feedback filed as issues: the handler's checks without a network, and the
// call against a fake issue tracker of our own on 127.0.0.1.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "fake_http_server.hpp"
#include "routes/feedback.hpp"
#include "test_support.hpp"

namespace kq::editor {
namespace {

using kq_test::FakeHttpServer;
using kq_test::Reply;

// Each part has something to normalise: blanks around the title and description, context keys out
// of alphabetical order at two levels, empty containers, and an unknown field that must not cause
// a refusal.
const std::string kValid = R"({"kind":"bug","title":"  Crash on save ","description":"  It crashed.\nTwice.  ",)"
                           R"("context":{"view":"plugins","zoom":1.5,"open":[],"nested":{"b":[1,{}],"a":null}},"extra":1})";

// The environment the handler reads, set for one test and put back after it.
class EditorShellFeedback : public ::testing::Test {
protected:
    // A new server for each test, so recorded requests and replies do not carry over. It is a
    // member because SetUp needs its address.
    FakeHttpServer tracker;
    void SetUp() override {
        tracker.on("/repos/o/r/issues", Reply::json(R"({"html_url":"https://tracker.example/o/r/issues/7","number":7})", 201));
        // The token has blanks on both sides, which must not make it unusable. The last argument
        // replaces a value already set.
        setenv("KQ_GITHUB_FEEDBACK_TOKEN", "  tok-123  ", 1);
        setenv("KQ_GITHUB_API_URL", tracker.url("/repos/o/r/issues").c_str(), 1);
    }
    // The environment belongs to the whole process, so values left behind would reach later tests.
    void TearDown() override {
        unsetenv("KQ_GITHUB_FEEDBACK_TOKEN");
        unsetenv("KQ_GITHUB_API_URL");
    }
};

// Follows one report all the way: the tracker's "html_url" comes back as "issue_url", and the
// recorded request shows what was sent.
TEST_F(EditorShellFeedback, FilesTheIssueWithTheExactPayloadAndHeaders) {
    auto r = handle_feedback_submit(kValid);
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(r.body, R"({"issue_url":"https://tracker.example/o/r/issues/7"})");

    // Asserted, not merely expected, because the next line reads the first element.
    ASSERT_EQ(tracker.request_count(), 1u);
    auto sent = tracker.requests()[0];
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/repos/o/r/issues");
    // Only the headers the handler chooses are compared, in the order sent; others, such as the
    // host with its changing port, are left out.
    std::vector<std::pair<std::string, std::string>> ours;
    for (const auto& [name, value] : sent.headers)
        if (name == "Authorization" || name == "User-Agent" || name == "Content-Type" || name == "Accept")
            ours.emplace_back(name, value);
    // The three blanks after "Bearer" are the separator and the token's own two leading blanks.
    EXPECT_EQ(ours, (std::vector<std::pair<std::string, std::string>>{
                        // Sent as set; the receiving side drops the trailing blanks that HTTP
                        // does not count as part of a field value.
                        {"Authorization", "Bearer   tok-123"},
                        {"User-Agent", "kq-editor-shell/0.1"},
                        {"Content-Type", "application/json"},
                        {"Accept", "application/vnd.github+json"}}));
    // The description loses its outer blanks but keeps the line break inside. The context is
    // printed with two-space indents and sorted keys, so "nested" comes first although it was sent
    // last, and empty containers stay on one line.
    const std::string body =
        "Kind: bug\n\nDescription:\nIt crashed.\nTwice.\n\nContext:\n```json\n"
        "{\n  \"nested\": {\n    \"a\": null,\n    \"b\": [\n      1,\n      {}\n    ]\n  },\n"
        "  \"open\": [],\n  \"view\": \"plugins\",\n  \"zoom\": 1.5\n}\n```";
    // Keys are inserted in alphabetical order because the ordered type writes them as inserted and
    // the comparison is on the text. The kind becomes the first label, next to a fixed one.
    EXPECT_EQ(sent.body, support::json::dump(OrderedJson{{"body", body},
                                                         {"labels", OrderedJson::array({"bug", "from-studio"})},
                                                         {"title", "Crash on save"}}));
    EXPECT_TRUE(sent.body.starts_with(R"({"body":"Kind: bug\n\nDescription:\n)")) << sent.body;
}

// Each object case breaks one rule and keeps the rest valid. The kind is matched exactly, without
// trimming or change of case, and the context must be an object, so null and an array are refused.
// A blank title is an error, but a blank description is allowed, as the last case shows.
TEST_F(EditorShellFeedback, InvalidBodiesAndConfiguration) {
    struct Case {
        std::string body;
        int status;
    };
    const std::string ctx = R"(,"context":{})";
    std::vector<Case> cases = {
        {"   ", 400},
        {"", 400},
        {"[]", 400},
        {R"({"kind":"Bug","title":"t","description":"d")" + ctx + "}", 400},
        {R"({"kind":" bug","title":"t","description":"d")" + ctx + "}", 400},
        {R"({"kind":"bug","title":"   ","description":"d")" + ctx + "}", 400},
        {R"({"kind":"bug","description":"d")" + ctx + "}", 400},
        {R"({"kind":"bug","title":"t","description":5)" + ctx + "}", 400},
        {R"({"kind":"bug","title":"t","description":"d"})", 400},
        {R"({"kind":"bug","title":"t","description":"d","context":"x"})", 400},
        {R"({"kind":"bug","title":"t","description":"d","context":null})", 400},
        {R"({"kind":"bug","title":"t","description":"d","context":[]})", 400},
        {R"({"kind":"idea","title":"t","description":"   ","context":{}})", 201},
    };
    for (const auto& c : cases) {
        auto r = handle_feedback_submit(c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        if (c.status == 400) {
            EXPECT_EQ(r.body, R"({"error":"invalid payload"})");
        }
    }
    ASSERT_EQ(tracker.request_count(), 1u);  // only the valid one went out
    // The blank description shrinks to nothing, which leaves three line breaks in a row. They
    // appear as backslash and n because this is the JSON text as sent.
    EXPECT_NE(tracker.requests()[0].body.find(R"(Description:\n\n\nContext:\n```json\n{}\n```")"), std::string::npos)
        << tracker.requests()[0].body;

    // No usable token: 503 for a valid body, still 400 for a bad one; nothing sent.
    tracker.clear_requests();
    // Besides missing and blank tokens, these hold line breaks, which would end the header early,
    // and a broken UTF-8 sequence. None may be sent.
    struct Token {
        const char* value;  // nullptr: unset
    } tokens[] = {{nullptr}, {""}, {"   "}, {"tok\r\nX-Evil: 1"}, {"tok\n"}, {"\xC3("}};
    for (const auto& t : tokens) {
        if (t.value) setenv("KQ_GITHUB_FEEDBACK_TOKEN", t.value, 1);
        else unsetenv("KQ_GITHUB_FEEDBACK_TOKEN");
        auto r = handle_feedback_submit(kValid);
        EXPECT_EQ(r.status, 503) << (t.value ? t.value : "(unset)");
        EXPECT_EQ(r.body, R"({"error":"feedback not configured"})");
        // The payload is checked before the token, so a bad body gets 400 even when nothing is
        // configured.
        EXPECT_EQ(handle_feedback_submit("{}").status, 400);
    }
    EXPECT_EQ(tracker.request_count(), 0u);
}

// Success takes exactly status 201 and a string "html_url". A 200 with a good address is still an
// error, and a redirect is reported, not followed. The last reply would be valid but for its two
// mebibytes of padding, so it shows that the size of an answer is limited.
TEST_F(EditorShellFeedback, TrackerAnswers) {
    struct Case {
        Reply reply;
        std::string error;  // empty: 201
    };
    std::vector<Case> cases = {
        {Reply::json(R"({"html_url":"https://x/1"})", 200), "github api error: 200"},
        {Reply::json(R"({"message":"Bad credentials"})", 401), "github api error: 401"},
        {Reply::json(R"({"message":"Validation Failed"})", 422), "github api error: 422"},
        {Reply::redirect("http://127.0.0.2:1/elsewhere", 301), "github api error: 301"},
        {Reply::json(R"({"number":1})", 201), "invalid response from github"},
        {Reply::json(R"({"html_url":5})", 201), "invalid response from github"},
        {Reply::text("created", 201), "invalid response from github"},
        {Reply::json(R"({"html_url":"https://x/2","pad":")" + std::string(2 << 20, 'p') + "\"}", 201),
         "invalid response from github"},
    };
    for (auto& c : cases) {
        tracker.on("/repos/o/r/issues", c.reply);
        auto r = handle_feedback_submit(kValid);
        EXPECT_EQ(r.status, 502) << c.error;
        EXPECT_EQ(r.body, R"({"error":")" + c.error + R"("})");
        // The token must not leak into the message returned to the caller.
        EXPECT_EQ(r.body.find("tok-123"), std::string::npos);
    }
}

// Failures without a usable HTTP answer share one message, whatever the cause.
TEST_F(EditorShellFeedback, TransportFailures) {
    FeedbackLimits quick;
    quick.connect_timeout = std::chrono::milliseconds(1000);
    // Shorter than the connect limit, so a server that accepts and then stays silent holds the
    // test for about half a second.
    quick.total_timeout = std::chrono::milliseconds(500);
    const std::string transport = R"({"error":"github api error: transport"})";

    Reply silent;
    silent.never_answer = true;
    tracker.on("/repos/o/r/issues", silent);
    EXPECT_EQ(handle_feedback_submit(kValid, quick).body, transport);

    // A closed port.
    std::string closed;
    {
        // Lives only in this block: the server claims a port, its address is copied out, and the
        // end of the scope shuts it down, so the address then leads to a port that was just
        // released.
        FakeHttpServer gone;
        closed = gone.url("/issues");
    }
    setenv("KQ_GITHUB_API_URL", closed.c_str(), 1);
    EXPECT_EQ(handle_feedback_submit(kValid, quick).body, transport);

    // Plain http to another host, or another scheme: refused without a connection.
    tracker.clear_requests();
    // The loop needs no reply from any of these hosts, since the address is judged before a
    // connection is made.
    for (const char* url : {"http://192.0.2.1:9/issues", "ftp://127.0.0.1/issues", "file:///etc/passwd", "not a url"}) {
        setenv("KQ_GITHUB_API_URL", url, 1);
        auto r = handle_feedback_submit(kValid, quick);
        EXPECT_EQ(r.status, 502) << url;
        EXPECT_EQ(r.body, transport) << url;
    }
    EXPECT_EQ(tracker.request_count(), 0u);
}

// Needs neither server nor environment. It checks the shape of the built-in address and not which
// repository it names.
TEST(EditorShellFeedbackEndpoint, DefaultIsAnHttpsCreateIssueUrl) {
    std::string_view url = default_feedback_endpoint();
    EXPECT_TRUE(url.starts_with("https://")) << url;
    EXPECT_NE(url.find("/repos/"), std::string_view::npos);
    EXPECT_TRUE(url.ends_with("/issues")) << url;
}

}  // namespace
}  // namespace kq::editor
