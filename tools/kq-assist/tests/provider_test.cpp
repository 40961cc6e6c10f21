/*
 * Checks how a chat request is built, sent and answered, and how the prompt around a question is
 * put together. The ChatProvider tests point LlmProvider at a fake HTTP server in this process,
 * then inspect the recorded requests or the error text that comes back. The PromptAssembly tests
 * need no server: they call build_messages and format_kb_context directly and compare the
 * resulting text. Error messages and JSON bodies are compared literally, key order included.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "personality.hpp"
#include "provider.hpp"
#include "support/json.hpp"
#include "support/unicode.hpp"
#include "test_support.hpp"
#include "tests/common/fake_http_server.hpp"

using namespace kq::assist;
using namespace kq_assist_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The suffix is the path part of the base URL, to which the provider adds its own endpoint path.
ProviderConfig config_for(const kq_test::FakeHttpServer& server, const std::string& base_suffix = "/v1") {
    ProviderConfig config;
    config.base_url = server.url(base_suffix);
    return config;
}

// Adds fields the provider has no use for and a second choice with other content, so a test passes
// only if the reader tolerates the extras and takes the first choice. The content is quoted as
// JSON because callers pass line breaks.
std::string answer_body(const std::string& content) {
    return "{\"id\":\"x\",\"choices\":[{\"index\":0,\"message\":{\"role\":\"assistant\",\"content\":" +
           support::json::quote(content) + "}},{\"message\":{\"content\":\"second\"}}],\"usage\":{}}";
}

const std::vector<ChatMessage> kMessages = {ChatMessage::system("S"), ChatMessage::user("U")};

}  // namespace

TEST(ChatProvider, RequestLineHeadersAndBody) {
    kq_test::FakeHttpServer server;
    // A reply is set for this one path. The three base URLs below must all lead to it, whatever
    // number of slashes they end in.
    server.on("/v1/chat/completions", kq_test::Reply::json(answer_body("\n\n  the answer  \n\n")));

    for (const char* suffix : {"/v1", "/v1/", "/v1//"}) {
        auto answer = LlmProvider(config_for(server, suffix)).chat(kMessages, std::nullopt);
        ASSERT_TRUE(answer.ok()) << answer.error().message();
        EXPECT_EQ(*answer, "\n\n  the answer  \n\n");  // unchanged, not trimmed
    }
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v1/chat/completions");
    // max_tokens and temperature come from the defaults of ProviderConfig, since config_for sets
    // nothing but the URL. Changing a default breaks this line.
    EXPECT_EQ(r.body,
              "{\"model\":\"gpt-4o-mini\",\"messages\":[{\"role\":\"system\",\"content\":\"S\"},{\"role\":\"user\","
              "\"content\":\"U\"}],\"max_tokens\":1024,\"temperature\":0.7}");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    // These calls passed nullopt as the key, so the header must be absent, not empty.
    EXPECT_EQ(r.header("Authorization"), std::nullopt);
    // The request made with "/v1//": both extra slashes are gone.
    EXPECT_EQ(requests[2].target, "/v1/chat/completions");

    // Clearing first makes the indexes below start again at the keyed call.
    server.clear_requests();
    ASSERT_TRUE(LlmProvider(config_for(server)).chat(kMessages, std::string("sk-test")).ok());
    ASSERT_TRUE(LlmProvider(config_for(server)).chat(kMessages, std::string("")).ok());
    requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-test");
    ASSERT_TRUE(requests[1].header("Authorization").has_value());  // an empty key still counts
    // Trimmed because nothing but a blank follows the scheme when the key is empty, and that blank
    // need not survive the header's parsing.
    EXPECT_EQ(support::trim(*requests[1].header("Authorization")), "Bearer");
}

TEST(ChatProvider, BodyNumbersAndText) {
    ChatRequest request{"m\"odel", {ChatMessage::user("line\nbreak é \x01")}, 0, 1.0};
    EXPECT_EQ(request.to_json(),
              "{\"model\":\"m\\\"odel\",\"messages\":[{\"role\":\"user\",\"content\":\"line\\nbreak é \\u0001\"}],"
              "\"max_tokens\":0,\"temperature\":1.0}");
    // JSON has no way to write NaN, so null stands in and the body remains valid.
    request.temperature = std::nan("");
    EXPECT_NE(request.to_json().find("\"temperature\":null}"), std::string::npos);
    // The sum is not exactly 0.3 in binary floating point. All 17 digits are needed for the number
    // to read back as the same double.
    request.temperature = 0.1 + 0.2;
    EXPECT_NE(request.to_json().find("\"temperature\":0.30000000000000004}"), std::string::npos);
}

TEST(ChatProvider, ReplyErrors) {
    kq_test::FakeHttpServer server;
    // An empty body is quoted as nothing, but a body that is not valid UTF-8 is reported as "(no
    // body)". The last case is a successful status with an empty choices array, which has a
    // message of its own.
    const std::vector<std::pair<kq_test::Reply, std::string>> cases = {
        {kq_test::Reply::text("invalid key", 401), "LLM returned 401 — invalid key. Check your API key and provider config!"},
        {kq_test::Reply::text("", 500), "LLM returned 500 — . Check your API key and provider config!"},
        {kq_test::Reply::text("\xff\xfe", 503), "LLM returned 503 — (no body). Check your API key and provider config!"},
        {kq_test::Reply::json("{\"choices\":[]}"), "LLM returned no choices — that's not very helpful!"},
    };
    for (const auto& [reply, message] : cases) {
        server.on("/v1/chat/completions", reply);
        auto r = LlmProvider(config_for(server)).chat(kMessages, std::nullopt);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), message);
    }
    // Unlike an empty array, these replies have the wrong shape: content null or absent, choices
    // an object or absent, no message, a top-level array, or no JSON at all. All must share the
    // parse-failure prefix.
    for (const char* body : {"{\"choices\":[{\"message\":{\"content\":null}}]}", "{\"choices\":{}}", "{}", "[]",
                             "not json", "{\"choices\":[{\"message\":{}}]}", "{\"choices\":[{}]}", "\xff"}) {
        server.on("/v1/chat/completions", kq_test::Reply::json(body));
        auto r = LlmProvider(config_for(server)).chat(kMessages, std::nullopt);
        ASSERT_FALSE(r.ok()) << body;
        EXPECT_EQ(r.error().message().rfind("Failed to parse LLM response: ", 0), 0u) << r.error().message();
    }
}

TEST(ChatProvider, TransportFailures) {
    // A key is never sent in the clear to another machine.
    ProviderConfig remote;
    remote.base_url = "http://192.0.2.1/v1";
    auto refused = LlmProvider(remote).chat(kMessages, std::string("sk-secret"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message().rfind("Failed to reach the LLM — is the provider running? ", 0), 0u);
    // The text may reach a terminal or a log, so the key must not be repeated in it.
    EXPECT_EQ(refused.error().message().find("sk-secret"), std::string::npos);
    EXPECT_NE(refused.error().message().find("use https"), std::string::npos);

    kq_test::FakeHttpServer server;
    // The handler marks its reply as one that is not sent, which leaves the client waiting until
    // its own timeout ends the call.
    server.on("/v1/chat/completions", [](const kq_test::RecordedRequest&) {
        kq_test::Reply r = kq_test::Reply::json(answer_body("late"));
        r.never_answer = true;
        return r;
    });
    LlmProvider slow(config_for(server));
    // Short enough to keep the test quick; the call below waits the full 300 ms.
    slow.set_timeout(300ms);
    auto timed_out = slow.chat(kMessages, std::nullopt);
    ASSERT_FALSE(timed_out.ok());
    EXPECT_EQ(timed_out.error().message().rfind("Failed to reach the LLM — is the provider running? Timed Out", 0), 0u)
        << timed_out.error().message();

    // Declared outside the block so that the URL outlives the server it was taken from.
    ProviderConfig gone;
    {
        kq_test::FakeHttpServer stopped;
        gone.base_url = stopped.url("/v1");
    }  // its port is closed now
    auto unreachable = LlmProvider(gone).chat(kMessages, std::nullopt);
    ASSERT_FALSE(unreachable.ok());
    EXPECT_EQ(unreachable.error().message().rfind("Failed to reach the LLM — is the provider running? ", 0), 0u);
}

TEST(PromptAssembly, BuildMessages) {
    auto home = temp_dir("assist_prompt");
    put(home / ".kq/personalities/mine.toml",
        "[personality]\nname = \"mine\"\ndisplay_name = \"M\"\ndescription = \"d\"\nsystem_prompt = \"Mine.\"\n");
    // build_messages runs in this process and looks up personalities under HOME, so the variable
    // itself has to be changed. The guard puts it back when the test ends.
    EnvGuard env(Vars{{"HOME", home.string()}});
    // Taken from the registry instead of copied here, so rewording the built-in prompt does not
    // break this test.
    const std::string assistant = PersonalityRegistry::load().get("assistant").system_prompt;

    // An empty mode and an empty context add neither a heading nor blank lines around the
    // personality's prompt.
    auto plain = build_messages("assistant", "", "", "Q?");
    ASSERT_EQ(plain.size(), 2u);
    EXPECT_EQ(plain[0], ChatMessage::system(assistant));
    EXPECT_EQ(plain[1], ChatMessage::user("Q?"));

    auto full = build_messages("mine", "MODE", "CTX", "  q  ");
    // The order is mode, personality, then documentation, with a blank line between the parts. The
    // question keeps its outer blanks.
    EXPECT_EQ(full[0].content, "MODE\n\nMine.\n\n## Relevant Documentation\n\nCTX");
    EXPECT_EQ(full[1].content, "  q  ");
    // An unknown personality falls back to assistant without an error.
    EXPECT_EQ(build_messages("no-such", "", "CTX", "q")[0].content,
              assistant + "\n\n## Relevant Documentation\n\nCTX");
    EXPECT_EQ(build_messages("marvin", "M", "", "q")[0].content,
              "M\n\n" + PersonalityRegistry::load().get("marvin").system_prompt);
    fs::remove_all(home);
}

TEST(PromptAssembly, KnowledgeContext) {
    EXPECT_EQ(format_kb_context({}), "");
    // The rule line stands between entries only, with none after the last.
    EXPECT_EQ(format_kb_context({{"a.md", "text a"}, {"b.md", "text b"}}),
              "### a.md\n\ntext a\n\n---\n\n### b.md\n\ntext b");
    // The limit is 2000 bytes for an entry's text. Exactly 2000 pass unchanged, and one more
    // brings the cut and the marker.
    const std::string exact(2000, 'x');
    EXPECT_EQ(format_kb_context({{"p", exact}}), "### p\n\n" + exact);
    EXPECT_EQ(format_kb_context({{"p", exact + "y"}}), "### p\n\n" + exact + "...\n[truncated]");
    // A three-byte character starting at byte 1999 would be split by the cut at 2000.
    const std::string split = std::string(1999, 'x') + "\xE2\x82\xAC" + "tail";
    // The cut moves back to 1999, so the result is one byte short of the limit instead of ending
    // in a broken character.
    EXPECT_EQ(format_kb_context({{"p", split}}), "### p\n\n" + std::string(1999, 'x') + "...\n[truncated]");
    // Here 1997 + 3 = 2000: the character ends exactly at the limit and is kept, and only "tail"
    // is dropped.
    const std::string whole = std::string(1997, 'x') + "\xE2\x82\xAC" + "tail";
    EXPECT_EQ(format_kb_context({{"p", whole}}),
              "### p\n\n" + std::string(1997, 'x') + "\xE2\x82\xAC" + "...\n[truncated]");
}
