/*
 * A submission passes through decode, the token check and issue_body, then post_github_issue makes
 * one call and its outcome is mapped to a status for the editor. Problems with the body end in
 * 400, a missing token in 503, and whatever goes wrong with the tracker in 502. Settings are read
 * from the environment on each submission, so nothing is kept between calls.
 */
#include "routes/feedback.hpp"

#include <cstdlib>

#include "support/http.hpp"
#include "support/unicode.hpp"
#include "support/utf8.hpp"

#ifndef KQ_FEEDBACK_ENDPOINT
#define KQ_FEEDBACK_ENDPOINT "https://api.github.com/repos/zandrel/zandrel-engine/issues"
#endif

namespace kq::editor {

namespace {

// Holds only checked values: `kind` is `bug` or `idea`, `title` is trimmed and not empty, and
// `context` is an object.
struct FeedbackRequest {
    std::string kind;
    std::string title;
    std::string description;
    Json context;
};

// Every fault, from broken JSON to a blank title, gives the same empty result, so the client is
// not told which field was wrong.
std::optional<FeedbackRequest> decode(std::string_view body) {
    auto value = parse_json_text(body);
    if (!value || !value->is_object()) return std::nullopt;
    auto member = [&](const char* key) -> const Json* {
        auto it = value->find(key);
        return it == value->end() ? nullptr : &*it;
    };
    const Json* kind = member("kind");
    if (!kind || !kind->is_string() || (*kind != "bug" && *kind != "idea")) return std::nullopt;
    const Json* title = member("title");
    if (!title || !title->is_string()) return std::nullopt;
    // The trimmed text is copied within this statement because the string that `get` returns dies
    // at its end.
    std::string trimmed_title(support::trim(title->get<std::string>()));
    if (trimmed_title.empty()) return std::nullopt;
    const Json* description = member("description");
    // The description must be a string, but unlike the title it may be empty.
    if (!description || !description->is_string()) return std::nullopt;
    const Json* context = member("context");
    if (!context || !context->is_object()) return std::nullopt;
    return FeedbackRequest{kind->get<std::string>(), std::move(trimmed_title),
                           std::string(support::trim(description->get<std::string>())), *context};
}

// A setting from the environment when it is set and valid text.
std::optional<std::string> setting(const char* name) {
    // A variable that is set but empty yields an empty string, not nullopt; callers that care must
    // test for it.
    const char* value = std::getenv(name);
    if (!value || !support::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

std::string issue_body(const FeedbackRequest& request) {
    return "Kind: " + request.kind + "\n\nDescription:\n" + request.description + "\n\nContext:\n```json\n" +
           support::json::dump(request.context, support::json::Style::Pretty) + "\n```";
}

}  // namespace

std::string_view default_feedback_endpoint() { return KQ_FEEDBACK_ENDPOINT; }

Response invalid_feedback_payload() { return error_response(400, "invalid payload"); }

// The variant's type is the verdict: Json means the tracker answered 201 with readable JSON, a
// string is the error message to show.
std::variant<Json, std::string> post_github_issue(std::string_view endpoint, std::string_view token,
                                                  const OrderedJson& issue, const FeedbackLimits& limits) {
    const std::string transport = "github api error: transport";
    // The token goes to an https endpoint, or over plain http only to this machine.
    if (!support::http::url_may_carry_secret(endpoint)) return transport;
    support::http::Request request("POST", std::string(endpoint),
                                   {{"Authorization", "Bearer " + std::string(token)},
                                    {"User-Agent", "kq-editor-shell/0.1"},
                                    {"Content-Type", "application/json"},
                                    {"Accept", "application/vnd.github+json"}},
                                   support::json::dump(issue));
    support::http::Options options;
    options.connect_timeout = limits.connect_timeout;
    options.total_timeout = limits.total_timeout;
    options.max_redirects = 0;  // a redirect is an answer: the token never goes to a second host
    options.max_body_bytes = limits.max_answer_bytes;
    auto outcome = support::http::send(request, options);
    if (!outcome) {
        // A status of 0 means no answer head was received, which counts as a transport failure. An
        // oversized 201 is reported as an invalid response, since its status was right and only
        // its body is unusable.
        const auto& failure = outcome.failure();
        // An answer whose head arrived and whose body was too long.
        if (failure.kind == support::http::FailureKind::BodyTooLarge && failure.status != 0)
            return failure.status == 201 ? std::string("invalid response from github")
                                         : "github api error: " + std::to_string(failure.status);
        return transport;
    }
    // No other success code is accepted: a 200 gives "github api error: 200", and a redirect is
    // reported the same way because it is not followed.
    if (outcome->status != 201) return "github api error: " + std::to_string(outcome->status);
    auto answer = parse_json_text(outcome->body);
    if (!answer) return std::string("invalid response from github");
    return std::move(*answer);
}

// The body is checked before the token, so a malformed request gets 400 even where feedback is not
// configured.
Response handle_feedback_submit(std::string_view body, const FeedbackLimits& limits) {
    auto request = decode(body);
    if (!request) return invalid_feedback_payload();

    // A token that holds a line break would add headers to the call: it
    // counts as no token at all.
    auto token = setting("KQ_GITHUB_FEEDBACK_TOKEN");
    if (!token || support::trim(*token).empty() || token->find_first_of("\r\n") != std::string::npos)
        return error_response(503, "feedback not configured");

    OrderedJson issue = OrderedJson::object();
    issue["body"] = issue_body(*request);
    issue["labels"] = OrderedJson::array({request->kind, "from-studio"});
    issue["title"] = request->title;

    // The default applies only when the variable is unset or not valid UTF-8.
    std::string endpoint = setting("KQ_GITHUB_API_URL").value_or(std::string(default_feedback_endpoint()));
    auto result = post_github_issue(endpoint, *token, issue, limits);
    if (auto* message = std::get_if<std::string>(&result)) return error_response(502, *message);
    const Json& answer = std::get<Json>(result);
    // `find` is called only on an object; for other JSON the end iterator is a placeholder and the
    // test below refuses the answer. That 502 comes after the tracker has already answered 201, so
    // it does not mean that no issue was filed.
    auto url = answer.is_object() ? answer.find("html_url") : answer.end();
    if (!answer.is_object() || url == answer.end() || !url->is_string())
        return error_response(502, "invalid response from github");
    Json out = Json::object();
    out["issue_url"] = *url;
    return json_response(201, out);
}

}  // namespace kq::editor
