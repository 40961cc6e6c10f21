/*
 * Lets a chat model play a text game through the pipes of a child process and decides whether the
 * win text appeared. run_ai_session starts the game, then loops: the end of the transcript goes
 * into a prompt, call_llm fetches a reply, parse_llm_response takes the input line out of it, the
 * line is written to the game, and read_output collects the answer. Each piece of output feeds
 * both the win matcher and the kept transcript end. Failures come back inside the result, with the
 * turns played so far.
 */
#include "ai_session.hpp"

#include <cstdlib>

#include "runner.hpp"
#include "support/http.hpp"
#include "support/json.hpp"
#include "support/json_describe.hpp"
#include "support/unicode.hpp"
#include "support/utf8.hpp"

namespace kq::qa {
namespace {

using Clock = std::chrono::steady_clock;

// Used when OPENAI_BASE_URL is unset or not valid text. That variable replaces the whole address,
// path included; nothing is appended to it.
constexpr std::string_view kDefaultAddress = "https://api.openai.com/v1/chat/completions";
constexpr std::string_view kJsonOnly =
    "Respond with ONLY valid JSON: {\"input\": \"<what to type>\", \"reasoning\": \"<brief explanation>\"}";
constexpr std::string_view kFence = "```";

// The value of an environment variable when it is set and valid text.
std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !support::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

// The end of the transcript, enough of it for the prompt's excerpt: the
// whole transcript is never held.
class TranscriptEnd {
public:
    void add(std::string_view piece) {
        text_.append(piece);
        // Trimming waits until the text passes 2000 bytes and then cuts it to the last 500, so
        // most short lines cost only an append. At 1990 bytes, a 30-byte line makes 2020 and the
        // first 1520 are erased.
        if (text_.size() > 4 * kExcerptBytes) text_.erase(0, text_.size() - kExcerptBytes);
    }
    // transcript_excerpt of the whole transcript: it looks no further back
    // than kExcerptBytes from the end.
    std::string_view excerpt() const { return transcript_excerpt(text_); }

private:
    // excerpt() returns a view into this string, so the view holds only until the next add; the
    // prompt copies it at once.
    std::string text_;
};

// Strips a code fence only when the trimmed text starts with one; a reply with words before its
// fence comes back with the fence still in it. The json form has to go first, because removing the
// bare fence from "```json" would leave "json" in front of the object.
std::string_view trim_fences(std::string_view text) {
    text = support::trim(text);
    if (text.size() < 3 || text.substr(0, 3) != kFence) return text;
    while (text.substr(0, 7) == "```json") text.remove_prefix(7);
    while (text.substr(0, 3) == kFence) text.remove_prefix(3);
    while (text.size() >= 3 && text.substr(text.size() - 3) == kFence) text.remove_suffix(3);
    return support::trim(text);
}

// The reply object's two texts; other keys are ignored.
support::Result<LlmResponse> read_reply_object(std::string_view text) {
    support::json::ParseOptions options;
    options.report_position = true;
    auto value = support::json::parse(text, options);
    if (!value) return std::move(value).error();
    if (!value->is_object()) return support::json::invalid_type(*value, "struct LlmResponse");
    LlmResponse out;
    // Both keys are required, and "input" is checked first, so an empty object is reported as
    // missing `input`. A value of another type is an error and is not converted: {"input": 42}
    // fails.
    for (auto [key, target] : {std::pair{"input", &out.input}, std::pair{"reasoning", &out.reasoning}}) {
        auto it = value->find(key);
        if (it == value->end()) return support::Error("missing field `" + std::string(key) + "`");
        if (!it->is_string()) return support::json::invalid_type(*it, "a string");
        *target = it->get<std::string>();
    }
    return out;
}

}  // namespace

std::string win_description(const SpecFile& spec) {
    // Any other condition is given to the model as its bare name, though run_ai_session still
    // decides the win by output_contains alone.
    if (spec.win.condition != "output_contains") return spec.win.condition;
    return "output_contains \xE2\x80\x94 look for \"" + spec.win.output_contains.value_or("(unset)") +
           "\" in the game output";
}

std::string default_system_prompt(const SpecFile& spec) {
    return "You are an AI play-tester for a text-based game. Your job is to play the game and try to win.\n"
           "\n"
           "Game spec: " + spec.spec.name + "\n"
           "Win condition: " + win_description(spec) + "\n"
           "\n" + std::string(kJsonOnly) + "\n"
           "Do not include any other text, only the JSON object.";
}

std::string_view transcript_excerpt(std::string_view transcript, size_t max_bytes) {
    if (transcript.size() <= max_bytes) return transcript;
    // The cut may fall inside a UTF-8 character, so the start moves forward over continuation
    // bytes (10xxxxxx). With 502 bytes and a limit of 500 the start is 2; if byte 2 is the second
    // half of a two-byte character, the start becomes 3 and 499 bytes are returned.
    size_t start = transcript.size() - max_bytes;
    while (start < transcript.size() && (static_cast<unsigned char>(transcript[start]) & 0xC0) == 0x80) ++start;
    return transcript.substr(start);
}

void read_output(support::LineReader& reader, const AiLimits& limits,
                 const std::function<void(std::string_view)>& take) {
    const auto start = Clock::now();
    for (;;) {
        if (Clock::now() - start >= limits.read_wait) return;
        // The wait runs to one fixed deadline, not to a new one for each line. With the default
        // limits, a game that prints its prompt and goes quiet holds the read for the full 3
        // seconds, while a line that arrives after 2 seconds is taken and then ends the read,
        // being past the 1.5 second burst.
        auto got = reader.read_line(start + limits.read_wait);
        if (got.state != support::LineReader::State::Line) return;
        if (!support::is_valid_utf8(got.line)) return;  // a line that is not text ends the read, dropped
        take(got.line);
        if (Clock::now() - start > limits.read_burst) return;
    }
}

support::Result<std::string> call_llm(std::string_view api_key, std::string_view model, std::string_view system_prompt,
                                      std::string_view user_message, const AiLimits& limits) {
    if (api_key.empty()) return support::Error("OPENAI_API_KEY is empty \xE2\x80\x94 cannot call LLM");
    const std::string address = env_text("OPENAI_BASE_URL").value_or(std::string(kDefaultAddress));
    // The key goes only where it cannot be read on the way, and only in a
    // header it cannot break out of; neither message shows it.
    if (support::http::is_http_url(address) && !support::http::url_may_carry_secret(address))
        return support::Error(
            "LLM API request failed: the API key is only sent over https or to a loopback address, and "
            "OPENAI_BASE_URL is plain http to another host; nothing was sent");
    // The length 3 is given because the set itself contains a NUL, at which a plain literal would
    // end.
    if (api_key.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        return support::Error(
            "LLM API request failed: the API key holds a line break or a NUL character, so it cannot be sent "
            "in a header; nothing was sent");

    support::json::OrderedValue body;
    // A reply cut off at this limit is likely to be broken JSON, which run_ai_session handles like
    // any other unreadable reply, with one retry.
    body["max_tokens"] = 200;
    body["messages"] = support::json::OrderedValue::array();
    // Each request carries just these two messages and no earlier exchange, so the model knows of
    // past rounds only what the transcript excerpt in the user message shows.
    for (auto [content, role] : {std::pair{system_prompt, "system"}, std::pair{user_message, "user"}}) {
        support::json::OrderedValue message;
        message["content"] = std::string(content);
        message["role"] = role;
        body["messages"].push_back(std::move(message));
    }
    body["model"] = std::string(model);
    body["temperature"] = 0.3;

    support::http::Request request("POST", address,
                                   {{"Authorization", "Bearer " + std::string(api_key)},
                                    {"Content-Type", "application/json"}},
                                   support::json::dump(body));
    support::http::Options options;
    options.total_timeout = limits.request;
    options.max_redirects = 0;  // a redirect never takes the key and the prompt elsewhere
    options.max_body_bytes = kMaxReplyBytes;
    auto answer = support::http::send(request, options);
    if (!answer) return support::Error("LLM API request failed: " + answer.failure().message());
    // An error body that cannot be read as text is shown as an empty text.
    if (answer->status < 200 || answer->status > 299)
        return support::Error("LLM API error " + answer->status_line() + ": " +
                              (support::is_valid_utf8(answer->body) ? answer->body : std::string()));

    support::json::ParseOptions parse_options;
    parse_options.report_position = true;
    auto reply = support::json::parse(answer->body, parse_options);
    if (!reply) return support::Error("failed to parse LLM response: " + reply.error().message());
    // Points into reply once found. Every step down to choices[0].message.content checks the type
    // first, so a reply of another shape leaves this null and ends in the error below instead of a
    // bad access.
    const support::json::Value* content = nullptr;
    if (reply->is_object()) {
        auto choices = reply->find("choices");
        if (choices != reply->end() && choices->is_array() && !choices->empty() && (*choices)[0].is_object()) {
            auto message = (*choices)[0].find("message");
            if (message != (*choices)[0].end() && message->is_object()) {
                auto found = message->find("content");
                if (found != message->end()) content = &*found;
            }
        }
    }
    if (!content || !content->is_string())
        return support::Error("no content in LLM response: " + support::json::dump(*reply));
    return content->get<std::string>();
}

support::Result<LlmResponse> parse_llm_response(std::string_view reply) {
    auto parsed = read_reply_object(trim_fences(reply));
    if (!parsed)
        return support::Error("failed to parse LLM JSON: " + parsed.error().message() + " \xE2\x80\x94 raw: " +
                              std::string(reply));
    return parsed;
}

AiSessionResult run_ai_session(const SpecFile& spec, const AiSessionConfig& config, const AiLimits& limits) {
    AiSessionResult result;
    result.spec_name = spec.spec.name;
    // Clears the verdict flags but keeps the turns already in result, so a report of a failed
    // session still shows how far it got.
    auto fail = [&](std::string message, uint32_t rounds) {
        result.passed = result.win_met = result.timed_out = false;
        result.error = std::move(message);
        result.total_rounds = rounds;
        return result;
    };
    if (config.api_key.empty()) return fail("OPENAI_API_KEY not set \xE2\x80\x94 AI mode requires an API key", 0);

    auto kernel = find_kernel();
    if (!kernel) return fail("kq-kernel binary not found \xE2\x80\x94 have you tried building it?", 0);
    support::SpawnOptions opts;
    opts.in = support::Stdio::Pipe;
    opts.out = support::Stdio::Pipe;
    // The game's stderr is dropped, so a win text printed there is not seen.
    opts.err = support::Stdio::Null;
    auto child = support::spawn({*kernel, "--interactive", spec.spec.game}, opts);
    if (!child) return fail("failed to spawn kq-kernel: " + child.error().message(), 0);
    // However the session ends, the game is ended with it.
    struct EndKernel {
        support::Child& child;
        ~EndKernel() {
            // The kill comes before the wait, so a game that ignores the end of its input cannot
            // hold the session up. The child is declared before this guard and therefore outlives
            // it.
            child.close_stdin();
            (void)child.kill();
            (void)child.wait();
        }
    } end_kernel{*child};
    // One reader serves the whole session, because an unfinished line stays in it from one
    // read_output call to the next.
    support::LineReader reader(child->stdout_fd(), 8192, runner::kLinePiece);

    const std::string base = spec.ai && spec.ai->system_prompt ? *spec.ai->system_prompt : default_system_prompt(spec);
    const std::string system_prompt = apply_personality(base, config.personality);

    // The win text is looked for in the whole transcript as it is read, and
    // only its end is kept, for the prompt.
    std::optional<runner::OutputMatcher> win;
    // Without a win text there is no matcher, win_found stays false and the session cannot pass.
    if (spec.win.output_contains) win.emplace(*spec.win.output_contains);
    auto win_found = [&] { return win && win->matched(); };
    TranscriptEnd transcript;
    auto seen = [&](std::string_view line) {
        if (win) win->add(line);
        transcript.add(line);
    };

    const auto session_start = Clock::now();
    // Reads the opening text before any request, so the first prompt has something to show and a
    // win text in it ends the session at round 0. This output belongs to no turn.
    read_output(reader, limits, seen);
    for (uint32_t round = 0; round < config.max_rounds; ++round) {
        // A round under way is not cut short: with the default limits, one that starts at 59
        // seconds may still spend up to 30 seconds on each of two requests. Time is checked before
        // the win, so a win found in a round that overran counts as a timeout, except after the
        // last round.
        if (Clock::now() - session_start > limits.session) {
            result.timed_out = true;
            result.total_rounds = round;
            return result;
        }
        if (win_found()) {
            result.passed = result.win_met = true;
            result.total_rounds = round;
            return result;
        }
        const std::string user_message =
            "Game output so far:\n" + std::string(transcript.excerpt()) + "\n\nWhat do you type next?";
        auto reply = call_llm(config.api_key, config.model, system_prompt, user_message, limits);
        // A failed request ends the session at once; only a reply that cannot be parsed is asked
        // for again.
        if (!reply) return fail("LLM call failed (round " + std::to_string(round) + "): " + reply.error().message(), round);
        auto parsed = parse_llm_response(*reply);
        if (!parsed) {
            // The whole user message is repeated because the model gets no memory of the first
            // request.
            const std::string retry_message = user_message + "\n\nYour previous response was not valid JSON. Please "
                                              "respond with ONLY valid JSON: {\"input\": \"<what to type>\", "
                                              "\"reasoning\": \"<brief explanation>\"}";
            auto again = call_llm(config.api_key, config.model, system_prompt, retry_message, limits);
            if (!again)
                return fail("LLM retry failed (round " + std::to_string(round) + "): " + again.error().message(), round);
            parsed = parse_llm_response(*again);
            if (!parsed)
                return fail("LLM returned invalid JSON twice (round " + std::to_string(round) + "): " +
                                parsed.error().message(),
                            round);
        }
        if (!child->write_stdin(parsed->input + "\n"))
            return fail("kernel stdin closed at round " + std::to_string(round), round);
        runner::KeptOutput output(limits.turn_output_bytes);
        // The matcher and the transcript see each piece in full before the turn's copy, which may
        // drop what goes over its limit.
        read_output(reader, limits, [&](std::string_view line) {
            seen(line);
            output.add(line);
        });
        result.turns.push_back(AiTurn{round, std::move(output.text()), std::move(parsed->input),
                                      std::move(parsed->reasoning), output.omitted()});
    }
    // The loop looks for the win only at the start of a round, so the output of the last round is
    // judged here. With max_rounds 1, a win after the only input is found at this point. With
    // max_rounds 0, the opening text alone decides.
    result.win_met = result.passed = win_found();
    result.timed_out = !result.win_met;
    result.total_rounds = config.max_rounds;
    return result;
}

}  // namespace kq::qa
