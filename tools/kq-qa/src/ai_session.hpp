// One AI play session: a chat model plays the spec's game in the kernel
// executable, a line at a time, until the win text shows, the rounds or the
// session time run out, or something fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "personalities.hpp"
#include "spec.hpp"
#include "support/error.hpp"
#include "support/process.hpp"

namespace kq::qa {

struct AiSessionConfig {
    std::string api_key;  // empty: none configured
    std::string model = "gpt-4o-mini";
    uint32_t max_rounds = 20;
    const PlaytesterPersonality* personality = nullptr;
};

struct LlmResponse {
    std::string input;
    std::string reasoning;
    bool operator==(const LlmResponse&) const = default;
};

struct AiTurn {
    uint32_t round = 0;
    std::string output_seen;  // the first part of it when it went over what a turn keeps
    std::string input_sent;
    std::string reasoning;
    // Bytes of the output seen that were read (and searched) but not kept.
    uint64_t output_omitted = 0;
};

struct AiSessionResult {
    std::string spec_name;
    bool passed = false;
    std::vector<AiTurn> turns;
    bool win_met = false;
    bool timed_out = false;
    std::optional<std::string> error;
    uint32_t total_rounds = 0;
};

// The time limits of a session. The defaults are the production limits;
// tests shorten them.
struct AiLimits {
    std::chrono::milliseconds session{60'000};     // checked at the start of each round
    std::chrono::milliseconds read_wait{3'000};    // the longest read_output takes
    std::chrono::milliseconds read_burst{1'500};   // no further line after this much
    std::chrono::milliseconds request{30'000};     // one model request
    // What one turn keeps of the output it saw (cut back to a whole
    // character); the rest is still read and searched, and only counted.
    size_t turn_output_bytes = size_t{64} << 20;
};

// The largest model reply body taken (16 MiB).
inline constexpr uint64_t kMaxReplyBytes = uint64_t{16} << 20;

AiSessionResult run_ai_session(const SpecFile& spec, const AiSessionConfig& config, const AiLimits& limits = {});

// Reads the game's output for a bounded time, handing each line (with its
// line feed), or each piece of a line longer than the reader's bound, to
// `take`: lines keep being taken while they come within `read_burst`, and the
// whole read ends after `read_wait`. An unfinished line stays in the reader
// for a later read. Never fails.
void read_output(support::LineReader& reader, const AiLimits& limits,
                 const std::function<void(std::string_view)>& take);

// One chat-completions request to OPENAI_BASE_URL (read anew for each call)
// or the OpenAI API; the reply's message content.
support::Result<std::string> call_llm(std::string_view api_key, std::string_view model, std::string_view system_prompt,
                                      std::string_view user_message, const AiLimits& limits = {});

// The model's reply read as {"input": ..., "reasoning": ...}, code fences
// marked json (or bare) removed first.
support::Result<LlmResponse> parse_llm_response(std::string_view reply);

// The prompt pieces.
std::string win_description(const SpecFile& spec);
std::string default_system_prompt(const SpecFile& spec);
// How much of the transcript's end goes into each prompt.
inline constexpr size_t kExcerptBytes = 500;

// The last `max_bytes` of the text, starting at a character boundary.
std::string_view transcript_excerpt(std::string_view transcript, size_t max_bytes = kExcerptBytes);

}  // namespace kq::qa
