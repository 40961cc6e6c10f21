/*
 * Assembles the system and user messages for a question, posts them as one JSON request and
 * extracts the answer from the reply. build_messages takes its context as ready text, which
 * format_kb_context produces from documentation hits. chat serialises the messages, sends them
 * once without retrying and passes a 2xx body to read_reply; failures come back as an Error with a
 * readable message. The provider keeps only its configuration and timeout, so one call leaves
 * nothing behind for the next.
 */
#include "provider.hpp"

#include "files.hpp"
#include "personality.hpp"
#include "support/http.hpp"
#include "support/json.hpp"
#include "support/json_describe.hpp"
#include "support/utf8.hpp"

namespace kq::assist {

using support::Error;
using support::Result;

namespace {

// Applies to each hit, not to the whole context: five long hits still add up to about 10,000
// bytes.
constexpr size_t kContextExcerptBytes = 2000;

}  // namespace

// Copies the request and runs the overload below on the temporary, so the JSON layout is defined
// once. Calling to_json() on *this directly would pick this overload again and never end.
std::string ChatRequest::to_json() const& { return ChatRequest(*this).to_json(); }

std::string ChatRequest::to_json() && {
    support::json::OrderedValue body = support::json::OrderedValue::object();
    body["model"] = model;
    support::json::OrderedValue list = support::json::OrderedValue::array();
    for (auto& m : messages) {
        support::json::OrderedValue msg = support::json::OrderedValue::object();
        msg["role"] = m.role;
        msg["content"] = std::move(m.content);
        list.push_back(std::move(msg));
    }
    // The contents have been moved out, so the hollow messages are dropped rather than left in the
    // request.
    messages.clear();
    body["messages"] = std::move(list);
    body["max_tokens"] = max_tokens;
    body["temperature"] = temperature;  // written as null when not finite
    return support::json::dump(body);
}

// Works on a copy, leaving the configuration as given: a base ending in "/v1//" yields
// "/v1/chat/completions".
std::string LlmProvider::endpoint() const {
    std::string base = config_.base_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/chat/completions";
}

Result<std::string> LlmProvider::read_reply(std::string_view body) {
    auto fail = [](const std::string& why) { return Error("Failed to parse LLM response: " + why); };
    if (!support::is_valid_utf8(body)) return fail("response body is not valid UTF-8");
    support::json::ParseOptions options;
    // A repeated key in a provider's reply is tolerated rather than failing the answer.
    options.reject_duplicate_keys = false;
    options.report_position = true;
    auto parsed = support::json::parse(body, options);
    if (!parsed) return fail(parsed.error().message());
    const auto& root = *parsed;
    if (!root.is_object()) return fail(support::json::invalid_type(root, "struct ChatResponse").message());
    auto choices = root.find("choices");
    if (choices == root.end()) return fail("missing field `choices`");
    if (!choices->is_array()) return fail(support::json::invalid_type(*choices, "a sequence").message());
    std::optional<std::string> first;
    // Every choice is checked, though only the first is returned: a good first choice followed by
    // `{}` still fails with "missing field `message`".
    for (const auto& choice : *choices) {
        if (!choice.is_object()) return fail(support::json::invalid_type(choice, "struct ChatChoice").message());
        auto message = choice.find("message");
        if (message == choice.end()) return fail("missing field `message`");
        if (!message->is_object())
            return fail(support::json::invalid_type(*message, "struct ChatMessageResponse").message());
        auto content = message->find("content");
        if (content == message->end()) return fail("missing field `content`");
        // A null content is an error as well, not an empty answer.
        if (!content->is_string()) return fail(support::json::invalid_type(*content, "a string").message());
        // Tests whether a value is held, so an empty first content counts as the answer and is not
        // replaced by a later one.
        if (!first) first = content->get<std::string>();
    }
    // Reached only when the choices array is empty.
    if (!first) return Error("LLM returned no choices — that's not very helpful!");
    return *first;
}

Result<std::string> LlmProvider::chat(std::vector<ChatMessage> messages, const std::optional<std::string>& key) const {
    ChatRequest request{config_.model, std::move(messages), config_.max_tokens, config_.temperature};
    const std::string url = endpoint();
    // Serialised before the headers are built, because Content-Length needs the final size in
    // bytes; the body is moved into the request only after that.
    std::string body = std::move(request).to_json();

    support::http::Request http;
    http.method = "POST";
    http.url = url;
    http.headers.push_back({"Content-Type", "application/json"});
    http.headers.push_back({"Content-Length", std::to_string(body.size())});
    // Without a key this check is skipped, and a plain HTTP endpoint on another host is accepted.
    if (key) {
        // The key never travels in the clear to another machine.
        if (!support::http::url_may_carry_secret(url))
            return Error("Failed to reach the LLM — is the provider running? Refusing to send the API key over plain "
                         "HTTP to " + url + ": use https, or a loopback address for a local provider");
        http.headers.push_back({"Authorization", "Bearer " + *key});
    }
    http.body = std::move(body);
    support::http::Options options;
    options.total_timeout = timeout_;
    auto reply = support::http::send(http, options);
    if (!reply) return Error("Failed to reach the LLM — is the provider running? " + reply.failure().message());
    if (reply->status < 200 || reply->status > 299) {
        // The body goes into the error message, so bytes that are not UTF-8 are replaced by a
        // placeholder.
        const std::string text = support::is_valid_utf8(reply->body) ? reply->body : "(no body)";
        return Error("LLM returned " + std::to_string(reply->status) + " — " + text +
                     ". Check your API key and provider config!");
    }
    return read_reply(reply->body);
}

std::vector<ChatMessage> build_messages(const std::string& personality, std::string_view mode_prompt,
                                        std::string_view context, std::string_view question) {
    auto registry = PersonalityRegistry::load();
    // A reference into the registry above, which therefore has to stay in scope until the prompt
    // is appended.
    const std::string& prompt = registry.get(personality).system_prompt;
    std::string system;
    if (!mode_prompt.empty()) {
        system += mode_prompt;
        system += "\n\n";
    }
    system += prompt;
    if (!context.empty()) {
        system += "\n\n## Relevant Documentation\n\n";
        system += context;
    }
    return {ChatMessage::system(std::move(system)), ChatMessage::user(std::string(question))};
}

std::string format_kb_context(const std::vector<DocHit>& hits) {
    std::string out;
    for (size_t i = 0; i < hits.size(); ++i) {
        if (i) out += "\n\n---\n\n";
        out += "### " + hits[i].path + "\n\n";
        const std::string& text = hits[i].content;
        // A text of exactly 2000 bytes is kept whole; one of 2001 is cut and marked.
        if (text.size() <= kContextExcerptBytes) {
            out += text;
            continue;
        }
        // A cut at a fixed byte count could split a multi-byte character and put invalid UTF-8
        // into the prompt.
        out.append(text, 0, utf8_cut(text, kContextExcerptBytes));
        out += "...\n[truncated]";
    }
    return out;
}

}  // namespace kq::assist
