// The chat provider: one request to an OpenAI-compatible chat-completions
// endpoint per answer, and the prompt assembly of the ask command.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "support/error.hpp"

namespace kq::assist {

struct ChatMessage {
    std::string role;
    std::string content;
    static ChatMessage system(std::string content) { return {"system", std::move(content)}; }
    static ChatMessage user(std::string content) { return {"user", std::move(content)}; }
    bool operator==(const ChatMessage&) const = default;
};

struct ChatRequest {
    std::string model;
    std::vector<ChatMessage> messages;
    uint32_t max_tokens = 0;
    double temperature = 0.0;
    // The compact JSON body: "model", "messages", "max_tokens", "temperature" in this order.
    std::string to_json() const&;
    // The same, the messages' texts moved into it rather than copied.
    std::string to_json() &&;
};

class LlmProvider {
public:
    explicit LlmProvider(ProviderConfig config) : config_(std::move(config)) {}

    // The bound on one whole exchange: 60 seconds unless set otherwise.
    void set_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }

    // base_url without its trailing slashes, followed by "/chat/completions".
    std::string endpoint() const;

    // Sends the messages and returns the first choice's content unchanged.
    // `key`, when given (even empty), goes out as "Authorization: Bearer <key>",
    // and only over https or to a loopback host.
    support::Result<std::string> chat(std::vector<ChatMessage> messages, const std::optional<std::string>& key) const;

    // The answer text of a 2xx reply body, or the parse/no-choices error.
    static support::Result<std::string> read_reply(std::string_view body);

private:
    ProviderConfig config_;
    std::chrono::milliseconds timeout_{60'000};
};

// A knowledge-base hit as the prompt shows it.
struct DocHit {
    std::string path;
    std::string content;
};

// The system message (mode prompt, blank line, personality prompt, then the
// context under "## Relevant Documentation") and the question as the user message.
std::vector<ChatMessage> build_messages(const std::string& personality, std::string_view mode_prompt,
                                        std::string_view context, std::string_view question);

// "### <path>\n\n<text>" per hit (texts over 2000 bytes cut at a character
// boundary and marked), joined by "\n\n---\n\n"; empty without hits.
std::string format_kb_context(const std::vector<DocHit>& hits);

}  // namespace kq::assist
