// Feedback from the editor filed as an issue in the project's issue tracker.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "json_answer.hpp"

namespace kq::editor {

// The create-issue endpoint used when KQ_GITHUB_API_URL is unset (a build
// setting, KQ_FEEDBACK_ENDPOINT).
std::string_view default_feedback_endpoint();

struct FeedbackLimits {
    std::chrono::milliseconds connect_timeout{5'000};
    std::chrono::milliseconds total_timeout{10'000};
    // The longest answer read from the tracker.
    std::uint64_t max_answer_bytes = std::uint64_t{1} << 20;
};

// 400 {"error":"invalid payload"}.
Response invalid_feedback_payload();

// Posts the issue once. The tracker's answer to a 201 as JSON, or one of the
// messages "github api error: transport", "github api error: <status>",
// "invalid response from github". Only an https endpoint, or http to a
// loopback host, is ever sent the token; any other is "transport".
std::variant<Json, std::string> post_github_issue(std::string_view endpoint, std::string_view token,
                                                  const OrderedJson& issue, const FeedbackLimits& limits = {});

// POST /api/feedback: checks the body, then the token
// (KQ_GITHUB_FEEDBACK_TOKEN), files the issue at KQ_GITHUB_API_URL (or the
// default endpoint) and answers 201 {"issue_url"}, 400, 502 or 503.
Response handle_feedback_submit(std::string_view body, const FeedbackLimits& limits = {});

}  // namespace kq::editor
