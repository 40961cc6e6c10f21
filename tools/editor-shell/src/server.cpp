/*
 * Puts the shell's access rules around support's HTTP server. The constructor installs a hook that
 * screens each request by its head alone; what passes reaches the dispatcher through `run`, and
 * refusals and route answers are turned into the same response type. Loopback checks for Host and
 * Origin share one parser, so both accept the same hosts. `bind` comes before `run`, which holds
 * its thread until `stop` is called from another.
 */
#include "server.hpp"

#include <utility>

#include "support/unicode.hpp"
#include "support/utf8.hpp"

namespace kq::editor {

namespace {

// Empty text passes, so "localhost:" is accepted like "localhost". The number's range plays no
// part.
bool is_port_text(std::string_view text) {
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

bool is_loopback_authority(std::string_view authority) {
    std::string_view host = authority;
    std::string_view rest;
    // A bracketed address contains colons itself, so it is cut at the bracket: "[::1]:8080" splits
    // into "[::1]" and ":8080". Other hosts are cut at the first colon.
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return false;
        host = authority.substr(0, close + 1);
        rest = authority.substr(close + 1);
    } else {
        auto colon = authority.find(':');
        if (colon != std::string_view::npos) {
            host = authority.substr(0, colon);
            rest = authority.substr(colon);
        }
    }
    // Whatever follows the host must be a colon and digits, which refuses "[::1]x" and
    // "localhost:80/x".
    if (!rest.empty() && (rest.front() != ':' || !is_port_text(rest.substr(1)))) return false;
    // The whole host is compared, never a prefix, so a longer name that merely begins with
    // "localhost" does not match.
    return support::ascii_lower(host) == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

// The one target that a page of another site may open: the editor page.
constexpr std::string_view kEditorPage = "/";

RequestHead head_of(const support::http::RequestHead& head) {
    RequestHead out;
    out.target = std::string(head.target());
    // The counts travel beside the texts because an empty text alone cannot tell a missing header
    // from an empty one, nor show a repeated one.
    out.host_count = static_cast<int>(head.count("Host"));
    out.origin_count = static_cast<int>(head.count("Origin"));
    out.host = std::string(head.field("Host"));
    out.origin = std::string(head.field("Origin"));
    out.sec_fetch_site = std::string(head.field("Sec-Fetch-Site"));
    out.sec_fetch_mode = std::string(head.field("Sec-Fetch-Mode"));
    out.sec_fetch_dest = std::string(head.field("Sec-Fetch-Dest"));
    return out;
}

support::http::ServerResponse to_server_response(Response response) {
    return {response.status, std::string(response.content_type), std::move(response.body)};
}

support::http::ServerOptions editor_server_options(ServerLimits limits) {
    support::http::ServerOptions options;
    options.limits = limits;
    options.headers = {{"Access-Control-Allow-Origin", "*"}};
    options.screen = [](const support::http::RequestHead& head) -> std::optional<support::http::ServerResponse> {
        if (auto refusal = screen_request(head_of(head))) return to_server_response(std::move(*refusal));
        return std::nullopt;
    };
    options.refusal = [](uint16_t status, std::string_view message) {
        return to_server_response(error_response(status, message));
    };
    options.report_send_failures = true;
    return options;
}

}  // namespace

bool is_loopback_host(std::string_view host_header) { return is_loopback_authority(host_header); }

bool is_loopback_origin(std::string_view origin) {
    for (std::string_view scheme : {"http://", "https://"}) {
        if (origin.starts_with(scheme)) return is_loopback_authority(origin.substr(scheme.size()));
    }
    return false;
}

std::optional<Response> screen_request(const RequestHead& head) {
    // Repeats are refused first, so the checks below judge a header that occurs at most once.
    if (head.host_count > 1) return error_response(400, "repeated Host header");
    if (head.origin_count > 1) return error_response(400, "repeated Origin header");
    if (head.host_count == 0 || !is_loopback_host(head.host)) return error_response(403, "host not allowed");
    // A missing Origin is allowed, unlike a missing Host: command-line tools and many plain
    // browser reads send none.
    if (head.origin_count == 1 && !is_loopback_origin(head.origin)) return error_response(403, "origin not allowed");
    // Without Sec-Fetch-Site this step is passed, so clients that do not send it are judged by
    // Host and Origin alone.
    if (support::ascii_lower(head.sec_fetch_site) == "cross-site") {
        bool top_level = support::ascii_lower(head.sec_fetch_mode) == "navigate" &&
                         (head.sec_fetch_dest.empty() || support::ascii_lower(head.sec_fetch_dest) == "document");
        if (!top_level || head.target != kEditorPage) return error_response(403, "cross-site request not allowed");
    }
    return std::nullopt;
}

EditorServer::EditorServer(ServerLimits limits) : server_(editor_server_options(limits)) {}

support::Status EditorServer::bind(uint16_t port) { return server_.bind(std::string(kLoopbackHost), port); }

uint16_t EditorServer::port() const { return server_.port(); }

void EditorServer::run(const Dispatch& dispatch) {
    // The dispatcher is captured by reference and must stay valid until `run` returns.
    server_.run([&dispatch](ServerRequest& request) {
        // Only a POST's body is read, and one that is not UTF-8 counts as empty.
        if (request.method != "POST" || !support::is_valid_utf8(request.body)) request.body.clear();
        return to_server_response(dispatch(request));
    });
}

void EditorServer::stop() { server_.stop(); }

}  // namespace kq::editor
