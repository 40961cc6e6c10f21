/*
 * Checks the play mode in which a language model picks the moves of a text game, from parsing one
 * reply up to running the finished kq-qa program. The session tests script both ends: server_
 * answers as the chat service and a short directive file plays the game, so a round goes from game
 * output to request, from reply to move, and back to game output. The in-process tests pass the
 * service address and search path through this process's own environment, while tests of the
 * program put them in the child's. Routes and recorded requests last across the sessions of one
 * test, so the order of steps inside a test matters.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "ai_reporter.hpp"
#include "ai_session.hpp"
#include "spec.hpp"
#include "support/json.hpp"
#include "test_support.hpp"
#include "tests/common/fake_http_server.hpp"
#include "tests/common/peak_memory.hpp"

using namespace kq::qa;
using namespace kq_qa_test;
using namespace std::chrono_literals;
using kq_test::FakeHttpServer;
using kq_test::RecordedRequest;
using kq_test::Reply;

namespace {

// A chat-completions answer whose message content is `content`.
Reply chat(const std::string& content) {
    // The extra pair of braces around the message makes choices an array with one element, not an
    // object.
    support::json::Value body = {{"choices", {{{"message", {{"content", content}, {"role", "assistant"}}}}}}};
    return Reply::json(support::json::dump(body));
}

// Gives the text the model is meant to write. chat() then embeds it as a string, so its quotes are
// escaped a second time and the session has to parse twice: first the service's answer, then the
// content inside it.
std::string move_json(const std::string& input, const std::string& reasoning) {
    return support::json::dump(support::json::Value{{"input", input}, {"reasoning", reasoning}});
}

// Short limits: a read ends 300 ms after it began, or 150 ms after it began
// once a line has come.
const AiLimits kShort{20'000ms, 300ms, 150ms, 10'000ms};

// gtest builds a new fixture object for each test, so server, folder and routes start fresh, but
// the environment belongs to the process and has to be put back by hand.
class AiSession : public ::testing::Test {
protected:
    // server_ is a member and already constructed when this runs, which is why its address can go
    // into the environment here.
    void SetUp() override {
        dir_ = make_temp_dir("ai");
        // The value is copied into a string before PATH is replaced, because the pointer from
        // getenv may not survive a later setenv. An unset PATH is kept as an empty text.
        saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", path_with_standin().c_str(), 1);
        ::setenv("OPENAI_BASE_URL", server_.url("/chat").c_str(), 1);
    }
    // OPENAI_BASE_URL is removed rather than restored, which also clears an address that a test
    // body has put there itself.
    void TearDown() override {
        ::setenv("PATH", saved_path_.c_str(), 1);
        ::unsetenv("OPENAI_BASE_URL");
        std::filesystem::remove_all(dir_);
    }
    // A spec of the door game: "open" wins, anything else is a wall.
    SpecFile door_spec(std::optional<std::string> win = "treasure", std::string extra = "") {
        // Passing no win text switches the condition to game_over and leaves output_contains
        // unset. Lines in `extra` are appended as further directives of the game.
        SpecFile s;
        s.spec.name = "door";
        // The file name is the same at each call, so a second door_spec in a test rewrites the
        // game: a spec built earlier would then play the later directives.
        s.spec.game = game(dir_, "door.wasm",
                           "open Pick a door.\nreply left => A wall.\nreply open => Treasure! You win.\n" + extra)
                          .string();
        s.win.condition = win ? "output_contains" : "game_over";
        s.win.output_contains = win;
        return s;
    }
    // The key has to be non-empty, or the session ends before the game starts. Five rounds are
    // more than these sessions use, so tests about the round limit pass their own number.
    AiSessionConfig config(uint32_t rounds = 5) {
        AiSessionConfig c;
        c.api_key = "sk-test-123";
        c.model = "test-model";
        c.max_rounds = rounds;
        return c;
    }
    // Counts requests over all sessions of one test. A test that checks the count after several
    // sessions checks their sum, unless it calls clear_requests first.
    FakeHttpServer server_;
    std::filesystem::path dir_;
    std::string saved_path_;
};

}  // namespace

// A reply is accepted when, once blanks and code fences around it are stripped, the rest is one
// JSON object with `input` and `reasoning` as strings. Extra fields are ignored, while prose
// before or after the object refuses the reply: the object is not searched for.
TEST(AiParse, RepliesWithAndWithoutFences) {
    struct Case {
        std::string reply;
        std::optional<LlmResponse> parsed;  // none: refused
    };
    // Markers are peeled off repeatedly, not just once: case "b" ends in two closing fences and
    // case "c" begins with two opening ones, and both still parse.
    const Case cases[] = {
        {R"({"input": "50", "reasoning": "middle"})", LlmResponse{"50", "middle"}},
        {"  \n```json\n{\"input\": \"a\", \"reasoning\": \"r\", \"extra\": 1}\n```\n", LlmResponse{"a", "r"}},
        {"```\n{\"input\": \"b\", \"reasoning\": \"r\"}\n``````", LlmResponse{"b", "r"}},
        {"```json```json{\"input\": \"c\", \"reasoning\": \"r\"}```", LlmResponse{"c", "r"}},
        {"```JSON\n{\"input\": \"d\", \"reasoning\": \"r\"}\n```", std::nullopt},  // upper case is not the marker
        {"Sure! {\"input\": \"e\", \"reasoning\": \"r\"}", std::nullopt},
        {"{\"input\": \"f\", \"reasoning\": \"r\"} and more", std::nullopt},
        {"{\"input\": \"g\"}", std::nullopt},
        {"{\"input\": 5, \"reasoning\": \"r\"}", std::nullopt},
        {"[]", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = parse_llm_response(c.reply);
        // An assertion, not an expectation: past this line both sides agree on whether there is a
        // value, so *c.parsed is read only when it exists.
        ASSERT_EQ(r.ok(), c.parsed.has_value()) << c.reply;
        if (r.ok()) {
            EXPECT_EQ(*r, *c.parsed);
        }
    }
    // The message names the missing field and repeats the reply, so a failed session shows what
    // the model said.
    EXPECT_EQ(parse_llm_response("{\"input\": \"g\"}").error().message(),
              "failed to parse LLM JSON: missing field `reasoning` \xE2\x80\x94 raw: {\"input\": \"g\"}");
    // The column counts in the trimmed text, where the unexpected "o" of "nope" is character 2.
    // The raw part keeps the leading blank, so there the same letter is character 3.
    EXPECT_EQ(parse_llm_response(" nope").error().message(),
              "failed to parse LLM JSON: syntax error while parsing value - invalid literal; last read: 'no' at line 1 "
              "column 2 \xE2\x80\x94 raw:  nope");
}

// The prompt carries only the last 500 bytes of the transcript. A plain byte cut could begin
// inside a UTF-8 character and put invalid text into the JSON request, so the start moves forward
// to the next whole character.
TEST(AiPrompt, ExcerptStartsOnACharacterBoundary) {
    // The 500-byte cut falls on the dash's last byte, then on its second one:
    // the excerpt starts after the dash, shorter than 500 bytes.
    for (const std::string head : {"head", "x"}) {
        // With "head" the text has 4 + 3 + 499 = 506 bytes, so the cut is at index 6, the last
        // byte of a dash at 4 to 6. With "x" it has 502 bytes and the cut is at index 2, the
        // middle of a dash at 1 to 3.
        const std::string transcript = head + "\xE2\x80\x94" + std::string(head == "head" ? 499 : 498, 'c');
        EXPECT_EQ(transcript_excerpt(transcript), std::string(head == "head" ? 499 : 498, 'c')) << head;
    }
    // A cut on the dash's first byte keeps it whole.
    const std::string whole = "ab\xE2\x80\x94" + std::string(497, 'c');
    // 2 + 3 + 497 = 502 bytes put the cut at index 2, where the dash begins, so the full 500 bytes
    // remain.
    EXPECT_EQ(transcript_excerpt(whole), "\xE2\x80\x94" + std::string(497, 'c'));
    EXPECT_EQ(transcript_excerpt("short"), "short");

    SpecFile spec;
    spec.spec.name = "guess";
    spec.win.condition = "output_contains";
    // A missing win text is described by a placeholder, so the prompt can be built for an
    // incomplete spec too.
    EXPECT_EQ(win_description(spec), "output_contains \xE2\x80\x94 look for \"(unset)\" in the game output");
    spec.win.output_contains = "You win";
    // Compared in full because the prompt and parse_llm_response depend on each other: the two
    // fields requested here are the two the parser insists on.
    EXPECT_EQ(default_system_prompt(spec),
              "You are an AI play-tester for a text-based game. Your job is to play the game and try to win.\n\n"
              "Game spec: guess\nWin condition: output_contains \xE2\x80\x94 look for \"You win\" in the game output\n\n"
              "Respond with ONLY valid JSON: {\"input\": \"<what to type>\", \"reasoning\": \"<brief explanation>\"}\n"
              "Do not include any other text, only the JSON object.");
    // The win text is still set at this point, yet it is left out: only the output_contains
    // condition mentions it.
    spec.win.condition = "game_over";
    EXPECT_EQ(win_description(spec), "game_over");
}

// Follows one round through all its parts: the opening output goes into the request, the reply
// becomes the move, and the answer to that move meets the win condition.
TEST_F(AiSession, WinAfterOneRoundSendsTheExactRequest) {
    server_.on("/chat", chat(move_json("open", "doors are for opening")));
    auto spec = door_spec();
    AiSessionConfig c = config();
    c.personality = find_personality("speedrunner");
    auto r = run_ai_session(spec, c, kShort);
    EXPECT_EQ(r.error, std::nullopt);
    EXPECT_TRUE(r.passed);
    EXPECT_TRUE(r.win_met);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.total_rounds, 1u);
    ASSERT_EQ(r.turns.size(), 1u);
    // A turn records what the game printed after the move. The opening text belongs to no turn and
    // shows up only in the request.
    EXPECT_EQ(r.turns[0].output_seen, "Treasure! You win.\n");
    EXPECT_EQ(r.turns[0].input_sent, "open");
    EXPECT_EQ(r.turns[0].reasoning, "doors are for opening");

    auto requests = server_.requests();
    // Asserted before requests[0] is read. One request for one round also shows that the session
    // stops asking once the game is won.
    ASSERT_EQ(requests.size(), 1u);
    const RecordedRequest& q = requests[0];
    EXPECT_EQ(q.method, "POST");
    EXPECT_EQ(q.target, "/chat");  // the address as given, nothing appended
    EXPECT_EQ(q.header("Authorization"), "Bearer sk-test-123");
    EXPECT_EQ(q.header("Content-Type"), "application/json");
    // Built with the program's own functions, so this test pins how the prompt is sent, while
    // AiPrompt pins its wording.
    const std::string system = apply_personality(default_system_prompt(spec), c.personality);
    // The expected keys stand in alphabetical order because the body is compared as text. Of the
    // three line breaks after "door." the first ends the game's own line and the other two
    // separate the question from the output.
    EXPECT_EQ(q.body, "{\"max_tokens\":200,\"messages\":[{\"content\":" + support::json::quote(system) +
                          ",\"role\":\"system\"},{\"content\":\"Game output so far:\\nPick a door.\\n\\n\\nWhat do you "
                          "type next?\",\"role\":\"user\"}],\"model\":\"test-model\",\"temperature\":0.3}");
}

// No route is set on the server, and the request count has to stay at zero through all four
// sessions.
TEST_F(AiSession, EndsWithoutAModelCall) {
    // The win text in the opening output (any case).
    SpecFile opening = door_spec("PICK A DOOR");
    // The condition is tested on the opening output before the first round, so a win there leaves
    // the round count at zero and the turns empty.
    auto won = run_ai_session(opening, config(), kShort);
    EXPECT_TRUE(won.passed);
    EXPECT_EQ(won.total_rounds, 0u);
    EXPECT_TRUE(won.turns.empty());

    // No rounds: the opening output alone decides.
    auto none = run_ai_session(door_spec(), config(0), kShort);
    EXPECT_FALSE(none.passed);
    // Using up the rounds sets timed_out, the same flag as running out of time, and is not
    // reported as an error.
    EXPECT_TRUE(none.timed_out);
    EXPECT_EQ(none.error, std::nullopt);

    // The session limit, checked at the start of a round.
    AiLimits expired = kShort;
    // Reading the opening output alone takes far longer than 1 ms, so the limit has passed by the
    // time round 0 would begin.
    expired.session = 1ms;
    auto late = run_ai_session(door_spec(), config(), expired);
    EXPECT_TRUE(late.timed_out);
    EXPECT_FALSE(late.passed);
    EXPECT_EQ(late.total_rounds, 0u);
    EXPECT_EQ(server_.request_count(), 0u);

    // No key: nothing is started and nothing is sent.
    const auto log = dir_ / "starts.log";
    ::setenv("KQ_KERNEL_STANDIN_LOG", log.c_str(), 1);
    // The key is checked before the game is launched, so a missing key costs no process and no
    // wait.
    AiSessionConfig no_key = config();
    no_key.api_key.clear();
    auto keyless = run_ai_session(door_spec(), no_key, kShort);
    ::unsetenv("KQ_KERNEL_STANDIN_LOG");
    EXPECT_EQ(keyless.error, "OPENAI_API_KEY not set \xE2\x80\x94 AI mode requires an API key");
    EXPECT_FALSE(std::filesystem::exists(log));
    EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(AiSession, RoundsRunOutWithoutAWin) {
    // The reply comes fenced, which takes the fence stripping through a whole session as well.
    server_.on("/chat", chat("```json\n" + move_json("left", "walls are honest") + "\n```"));
    auto r = run_ai_session(door_spec(std::nullopt), config(2), kShort);  // "game_over" can never be won here
    EXPECT_FALSE(r.passed);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.total_rounds, 2u);
    ASSERT_EQ(r.turns.size(), 2u);
    // Rounds are numbered from 0, so the last of two turns is round 1 while total_rounds is 2.
    EXPECT_EQ(r.turns[1].round, 1u);
    // One wall, not two: a turn holds just the output that followed its own move.
    EXPECT_EQ(r.turns[1].output_seen, "A wall.\n");
}

TEST_F(AiSession, OneRetryAfterAReplyThatIsNotJson) {
    // The handler below refers to this local, so it must be replaced before the test body ends;
    // the second server_.on does that. Calls cannot overlap, since the session waits for one
    // answer before it asks again.
    int calls = 0;
    server_.on("/chat", [&](const RecordedRequest&) {
        return ++calls == 1 ? chat("I think I would open the door.") : chat(move_json("open", "as asked"));
    });
    auto r = run_ai_session(door_spec(), config(), kShort);
    EXPECT_TRUE(r.passed) << r.error.value_or("");
    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The retry repeats the question and appends the complaint to the same user message. The
    // quotes look doubly escaped because this searches the raw JSON body.
    EXPECT_NE(requests[1].body.find("What do you type next?\\n\\nYour previous response was not valid JSON. Please "
                                    "respond with ONLY valid JSON: {\\\"input\\\": \\\"<what to type>\\\", "
                                    "\\\"reasoning\\\": \\\"<brief explanation>\\\"}\""),
              std::string::npos)
        << requests[1].body;

    // Valid JSON without `reasoning` counts as a bad reply just as prose does. This route gives
    // the same answer each time, so the retry fails too and the session ends.
    server_.on("/chat", chat("{\"input\": \"open\"}"));
    auto twice = run_ai_session(door_spec(), config(), kShort);
    EXPECT_EQ(twice.error, "LLM returned invalid JSON twice (round 0): failed to parse LLM JSON: missing field "
                           "`reasoning` \xE2\x80\x94 raw: {\"input\": \"open\"}");
    EXPECT_FALSE(twice.passed);
    EXPECT_FALSE(twice.timed_out);
    // Both attempts belong to round 0, and a round that ends in an error is not counted. Nor does
    // it set timed_out.
    EXPECT_EQ(twice.total_rounds, 0u);
}

// Failures of the service end the session with one common prefix that names the round, followed by
// the reason. The game's own failure has a message of its own.
TEST_F(AiSession, ServiceAndGameFailures) {
    server_.on("/chat", Reply::json("{\"error\":\"bad key\"}", 401));
    auto denied = run_ai_session(door_spec(), config(), kShort);
    EXPECT_EQ(denied.error, "LLM call failed (round 0): LLM API error 401 Unauthorized: {\"error\":\"bad key\"}");
    // An error body that is not text is shown as an empty text.
    server_.on("/chat", Reply::text("b\xFF\nA", 500));
    // The byte FF cannot occur in UTF-8, so nothing follows the colon, not even the readable
    // letters around it.
    EXPECT_EQ(run_ai_session(door_spec(), config(), kShort).error,
              "LLM call failed (round 0): LLM API error 500 Internal Server Error: ");

    // A service that never answers runs into the request limit.
    Reply stall;
    stall.never_answer = true;
    server_.on("/chat", stall);
    AiLimits quick_request = kShort;
    // The request limit in kShort is counted in seconds; 300 ms keeps the wait for the silent
    // service short.
    quick_request.request = 300ms;
    auto stalled = run_ai_session(door_spec(), config(), quick_request);
    // rfind with position 0 tests for a prefix. The rest of the message is left open, since it
    // depends on how the timeout is worded.
    EXPECT_EQ(stalled.error->rfind("LLM call failed (round 0): LLM API request failed: ", 0), 0u) << *stalled.error;
    EXPECT_EQ(stalled.total_rounds, 0u);

    // A redirect is an error answer; the key never follows it.
    server_.clear_requests();
    // The target is on this same server, so a client that followed the redirect would be counted
    // here. The reset just before drops the requests of the earlier sessions.
    server_.on("/chat", Reply::redirect(server_.url("/elsewhere"), 307));
    auto moved = run_ai_session(door_spec(), config(), kShort);
    EXPECT_EQ(moved.error->rfind("LLM call failed (round 0): LLM API error 307 Temporary Redirect: ", 0), 0u)
        << *moved.error;
    EXPECT_EQ(server_.request_count(), 1u);

    server_.on("/chat", Reply::json("{\"choices\":[]}"));
    // A well-formed answer without choices is reported as a failed call, not as invalid JSON from
    // the model.
    EXPECT_EQ(run_ai_session(door_spec(), config(), kShort).error,
              "LLM call failed (round 0): no content in LLM response: {\"choices\":[]}");

    // The game ends after its first input: the next write fails.
    server_.on("/chat", chat(move_json("left", "try")));
    // The first move is still answered and makes a full turn. The write in round 1 then fails, so
    // the error names round 1 while one round and one turn are counted.
    auto ended = run_ai_session(door_spec("treasure", "die-after 1 0\n"), config(), kShort);
    EXPECT_EQ(ended.error, "kernel stdin closed at round 1");
    EXPECT_EQ(ended.total_rounds, 1u);
    EXPECT_EQ(ended.turns.size(), 1u);
    EXPECT_FALSE(ended.timed_out);
}

TEST_F(AiSession, TheKeyGoesOnlyWhereItIsSafe) {
    struct Case {
        std::string address, key, reason;
    };
    // The first host is under .invalid, a reserved top-level domain that does not resolve. The
    // second case uses the address that works elsewhere in these tests, so its refusal can only
    // come from the key: a line break in a header value would begin a new header.
    const Case cases[] = {
        {"http://example.invalid/v1/chat/completions", "sk-secret-1",
         "the API key is only sent over https or to a loopback address, and OPENAI_BASE_URL is plain http to another "
         "host; nothing was sent"},
        {server_.url("/chat"), "sk-secret-2\r\nX-Evil: 1",
         "the API key holds a line break or a NUL character, so it cannot be sent in a header; nothing was sent"},
    };
    for (const auto& c : cases) {
        ::setenv("OPENAI_BASE_URL", c.address.c_str(), 1);
        AiSessionConfig cfg = config();
        cfg.api_key = c.key;
        auto r = run_ai_session(door_spec(), cfg, kShort);
        EXPECT_EQ(r.error, "LLM call failed (round 0): LLM API request failed: " + c.reason);
        // Both keys contain this word, so one search shows that the message does not repeat the
        // key it rejects.
        EXPECT_EQ(r.error->find("secret"), std::string::npos);
    }
    EXPECT_EQ(server_.request_count(), 0u);
    // Plain http to a loopback name is allowed.
    ::setenv("OPENAI_BASE_URL", ("http://localhost:" + std::to_string(server_.port()) + "/chat").c_str(), 1);
    // The same server is reached by name here, which shows that the host rule accepts localhost as
    // well as the numeric address.
    server_.on("/chat", chat(move_json("open", "ok")));
    EXPECT_TRUE(run_ai_session(door_spec(), config(), kShort).passed);
}

TEST_F(AiSession, ATurnKeepsTheStartOfItsOutputAndIsSearchedWhole) {
    // The answer to "knock" is one long line with the win text at its end: the
    // turn keeps its first 1000 bytes, counts the rest, and the win is found.
    server_.on("/chat", chat(move_json("knock", "try")));
    // 6 + 5000 + 16 = 5022 bytes, so the win text lies far beyond the 1000 bytes that the turn
    // keeps.
    const std::string answer = "A wall" + std::string(5000, '.') + " and a treasure!";
    AiLimits limits = kShort;
    limits.turn_output_bytes = 1000;
    auto r = run_ai_session(door_spec("TREASURE", "reply knock => " + answer + "\n"), config(), limits);
    EXPECT_TRUE(r.passed) << r.error.value_or("");
    EXPECT_EQ(r.total_rounds, 1u);
    ASSERT_EQ(r.turns.size(), 1u);
    EXPECT_EQ(r.turns[0].output_seen, answer.substr(0, 1000));
    // The line break after the answer is output too: 5022 + 1 - 1000 = 4023 bytes are left out.
    EXPECT_EQ(r.turns[0].output_omitted, answer.size() + 1 - 1000);
    // The report names what was left out.
    r.turns[0].output_seen = "x";
    // The kept text is cut to "x" to keep the expected string short. The count is a field of its
    // own and stays 4023.
    EXPECT_NE(format_ai_json(r).find("\"output_seen\": \"x\",\n      \"output_omitted_bytes\": " +
                                     std::to_string(answer.size() + 1 - 1000) + ",\n"),
              std::string::npos)
        << format_ai_json(r);
}

// A game that prints one endless line: the program reads it in pieces, keeps
// a bounded part of each turn's output and only the end of the transcript.
TEST_F(AiSession, AFloodingGameTakesBoundedMemory) {
    server_.on("/chat", chat(move_json("left", "keep going")));
    game(dir_, "flood.wasm", "flood-forever x\n");
    // A single round gives one request and one turn, so the checks below look at one flood of
    // output after one move.
    write(dir_ / "flood.toml", "[spec]\nname = \"flood\"\ngame = \"flood.wasm\"\n[win]\ncondition = "
                               "\"output_contains\"\noutput_contains = \"treasure\"\n[ai]\nmax_rounds = 1\n");
    support::SpawnOptions opts;
    opts.cwd = dir_;
    opts.env["PATH"] = path_with_standin();
    opts.env["OPENAI_API_KEY"] = "sk-flood";
    opts.env["OPENAI_BASE_URL"] = server_.url("/chat");
    // Runs the real program as a child, so the peak measured is its own and not that of this test
    // process.
    auto run =
        kq_test::run_measuring_memory({std::string(KQ_BIN_DIR) + "/kq-qa", "--ai", "--json", "flood.toml"}, opts);
    EXPECT_EQ(run.status, 1) << run.err;
    // The report of the one turn, read as text (a 64 MiB string is slow to
    // parse under the sanitizer): its output, all of it 'x', and the count
    // of what it left out when there was more.
    const std::string seen_key = "\"output_seen\": \"";
    const size_t seen_at = run.out.find(seen_key);
    ASSERT_NE(seen_at, std::string::npos) << run.out.substr(0, 200);
    const size_t seen_begin = seen_at + seen_key.size();
    // The first character that is not an x has to be the closing quote, which shows that the kept
    // text holds nothing but the flood.
    const size_t seen_end = run.out.find_first_not_of('x', seen_begin);
    ASSERT_NE(seen_end, std::string::npos);
    ASSERT_EQ(run.out[seen_end], '"') << run.out.substr(seen_end, 100);
    // From here on only the tail is searched and printed on failure, not the megabytes before it.
    const std::string rest = run.out.substr(seen_end);
    EXPECT_NE(rest.find("\"input_sent\": \"left\""), std::string::npos) << rest;
    EXPECT_NE(rest.find("\"win_met\": false"), std::string::npos) << rest;
    EXPECT_NE(rest.find("\"timed_out\": true"), std::string::npos) << rest;
    // What a turn keeps. The turn reads for a fixed time: a machine loaded
    // enough may see less than that before it ends, and then nothing was
    // left out; whenever more came, exactly that much is kept.
    constexpr size_t kKept = size_t{64} << 20;
    const size_t seen = seen_end - seen_begin;
    EXPECT_GT(seen, 0u);
    // The field appears only when bytes were dropped. In that case the turn must be filled to the
    // limit exactly, not merely close to it.
    if (rest.find("\"output_omitted_bytes\": ") != std::string::npos)
        EXPECT_EQ(seen, kKept);
    else
        EXPECT_LE(seen, kKept);
    ASSERT_EQ(server_.request_count(), 1u);
    // The text on both sides of the x's pins the excerpt at exactly 500 bytes, however much the
    // game had printed before the request.
    EXPECT_NE(server_.requests()[0].body.find("Game output so far:\\n" + std::string(500, 'x') + "\\n\\nWhat do you"),
              std::string::npos);
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's own memory would swamp the bound
    // About 390 MiB, roughly six times the 64 MiB that a turn may keep, which leaves room for the
    // copies made while the report is built.
    EXPECT_LT(run.peak_rss_kib, 400'000) << "peak resident memory of kq-qa, KiB";
#endif
}

TEST(AiReport, TextAndJson) {
    AiSessionResult r;
    r.spec_name = "door";
    // The three outputs are two lines with mixed line endings, nothing at all, and a lone line
    // break. The last two look alike to a reader but are reported differently.
    r.turns = {{0, "A wall.\r\nMore\n", "left", "try left"}, {1, "", "up", "why not"}, {2, "\n", "x\ny", "two\nlines"}};
    r.timed_out = true;
    r.total_rounds = 3;
    // Only the first output line is shown, without its carriage return. An empty output gets no
    // output line, while a lone line break gets an empty one. Input and reasoning are printed as
    // they are, line breaks included.
    EXPECT_EQ(format_ai_text(r),
              "[FAIL] door (AI mode)\n"
              "  round 0: input=\"left\" \xE2\x80\x94 try left\n"
              "    output: A wall.\n"
              "  round 1: input=\"up\" \xE2\x80\x94 why not\n"
              "  round 2: input=\"x\ny\" \xE2\x80\x94 two\nlines\n"
              "    output: \n"
              "  total rounds: 3\n"
              "  win condition met: no\n"
              "  TIMED OUT (max rounds exceeded)\n");
    // Unlike the request body, the report keeps a fixed field order that is not alphabetical. A
    // missing error is written as null, and output_omitted_bytes is absent because nothing was
    // left out.
    EXPECT_EQ(format_ai_json(r),
              "{\n  \"spec_name\": \"door\",\n  \"passed\": false,\n  \"turns\": [\n    {\n      \"round\": 0,\n"
              "      \"output_seen\": \"A wall.\\r\\nMore\\n\",\n      \"input_sent\": \"left\",\n"
              "      \"reasoning\": \"try left\"\n    },\n    {\n      \"round\": 1,\n      \"output_seen\": \"\",\n"
              "      \"input_sent\": \"up\",\n      \"reasoning\": \"why not\"\n    },\n    {\n      \"round\": 2,\n"
              "      \"output_seen\": \"\\n\",\n      \"input_sent\": \"x\\ny\",\n      \"reasoning\": \"two\\nlines\"\n"
              "    }\n  ],\n  \"win_met\": false,\n  \"timed_out\": true,\n  \"error\": null,\n  \"total_rounds\": 3\n}");

    AiSessionResult failed;
    failed.spec_name = "x";
    failed.error = "OPENAI_API_KEY not set \xE2\x80\x94 AI mode requires an API key";
    // An error without any turn gets a placeholder line, and the ERROR line takes the place of the
    // TIMED OUT one.
    EXPECT_EQ(format_ai_text(failed),
              "[FAIL] x (AI mode)\n  (no turns played)\n  total rounds: 0\n  win condition met: no\n"
              "  ERROR: OPENAI_API_KEY not set \xE2\x80\x94 AI mode requires an API key\n");
    EXPECT_EQ(format_ai_json(failed),
              "{\n  \"spec_name\": \"x\",\n  \"passed\": false,\n  \"turns\": [],\n  \"win_met\": false,\n"
              "  \"timed_out\": false,\n  \"error\": \"OPENAI_API_KEY not set \xE2\x80\x94 AI mode requires an API key\",\n"
              "  \"total_rounds\": 0\n}");
}

// The program as a user runs it: one spec won, one without a key.
TEST_F(AiSession, CommandLine) {
    server_.on("/chat", chat(move_json("open", "obviously")));
    // The game ends after its first move, so the read after it ends at once.
    game(dir_, "door.wasm", "open Pick a door.\nreply open => Treasure! You win.\ndie-after 1 0\n");
    write(dir_ / "door.toml", "[spec]\nname = \"door\"\ngame = \"door.wasm\"\n[win]\ncondition = "
                              "\"output_contains\"\noutput_contains = \"treasure\"\n[ai]\nmax_rounds = 3\n");
    // The spec path may stand between options and the personality is matched without regard to
    // case. Despite --multi 5, the checks below expect one game and one request.
    auto won = kq_qa({"--ai", "--personality", "Chaos", "door.toml", "--multi", "5"}, dir_,
                     {{"OPENAI_API_KEY", "sk-e2e"}, {"OPENAI_BASE_URL", server_.url("/chat")}, {"KQ_AI_MODEL", "m1"}});
    EXPECT_EQ(won.status, 0);
    EXPECT_EQ(won.out, "[PASS] door (AI mode)\n  round 0: input=\"open\" \xE2\x80\x94 obviously\n"
                       "    output: Treasure! You win.\n  total rounds: 1\n  win condition met: yes\n");
    // The first line of standard error is dropped before comparing; the rest has to match word for
    // word.
    EXPECT_EQ(first_line_removed(won.err),
              "Personality: Chaos \xE2\x80\x94 Edge-case hunter \xE2\x80\x94 weird inputs, special characters, "
              "out-of-range values\n"
              "Oh, I managed to get it right. Don't sound so surprised. 1 spec(s) run, all passed.\n");
    ASSERT_EQ(server_.request_count(), 1u);
    EXPECT_NE(server_.requests()[0].body.find("\"model\":\"m1\""), std::string::npos);
    EXPECT_EQ(won.err.find("sk-e2e"), std::string::npos);

    // A null value removes the variable from the child's environment. The same path given twice
    // counts as two specs, each with its own warning and its own failure in the summary.
    auto keyless = kq_qa({"--ai", "--json", "door.toml", "door.toml"}, dir_,
                         {{"OPENAI_API_KEY", std::nullopt}, {"OPENAI_BASE_URL", server_.url("/chat")}});
    EXPECT_EQ(keyless.status, 1);
    EXPECT_EQ(first_line_removed(keyless.err),
              "Warning: OPENAI_API_KEY not set \xE2\x80\x94 AI mode will fail\n"
              "Warning: OPENAI_API_KEY not set \xE2\x80\x94 AI mode will fail\n"
              "I told you it wouldn't work. I could feel it in my diodes. 2 spec(s) run, 0 passed, 2 failed.\n");
    EXPECT_EQ(keyless.out.rfind("{\n  \"spec_name\": \"door\",\n  \"passed\": false,\n  \"turns\": [],", 0), 0u);
}
