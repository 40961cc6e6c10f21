// The editor shell on support's HTTP server (support/http_server.hpp): the
// shell's screening of every request head, the form of the answers the
// server makes itself (the JSON error object), the header every answer
// carries ("Access-Control-Allow-Origin: *"), the body rule of its request
// loop, and the loopback bind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "json_answer.hpp"
#include "support/error.hpp"
#include "support/http_server.hpp"
#include "support/process.hpp"

namespace kq::editor {

using support::raise_open_file_limit;
using support::http::ServerLimits;
using support::http::ServerRequest;

// The address the shell listens on: it has no login and writes files.
inline constexpr std::string_view kLoopbackHost = "127.0.0.1";

// The largest request body accepted, whatever its framing; larger ones are
// answered 413.
inline constexpr size_t kMaxBodyBytes = support::http::kServerBodyLimit;

// The Host header names the loopback interface: "localhost" (any letter case),
// "127.0.0.1" or "[::1]", with or without a port.
bool is_loopback_host(std::string_view host_header);

// An Origin of "http" or "https" on one of the loopback hosts above.
bool is_loopback_origin(std::string_view origin);

// The head fields the shell screens every request by, before it reads a body.
struct RequestHead {
    std::string target;
    int host_count = 0;
    int origin_count = 0;
    std::string host;
    std::string origin;
    std::string sec_fetch_site;
    std::string sec_fetch_mode;
    std::string sec_fetch_dest;
};

// The answer that refuses a request before it reaches the dispatcher, or
// nothing when it may go on. No login guards this server and it writes files,
// so only pages and tools on this machine may talk to it: a repeated Host or
// Origin is 400; a Host other than a loopback name, an Origin other than a
// loopback origin (for every method: a read can drain the pending-event
// queue) is 403. A request that a browser marks as coming from another site
// is 403 too, except a top-level navigation (Sec-Fetch-Mode "navigate" with
// Sec-Fetch-Dest "document") to the editor page itself: a link on any site
// may open the editor, but reaches none of its API.
std::optional<Response> screen_request(const RequestHead& head);

// The shell's request loop on support's server: every request screened,
// then handed to the dispatch function on the thread that calls `run`, one
// at a time in arrival order, with the body a route sees: the request's own
// for POST when it is valid UTF-8, empty otherwise. Every answer, the
// server's own refusals included, carries exactly one Content-Type and
// "Access-Control-Allow-Origin: *"; a response that cannot be sent is
// reported as "Failed to send response: {}" on standard error, one whole line.
class EditorServer {
public:
    using Dispatch = std::function<Response(const ServerRequest&)>;

    explicit EditorServer(ServerLimits limits = {});

    // Binds 127.0.0.1 at `port` (0: a port the system chooses); the error
    // reads "Failed to bind to 127.0.0.1:{port}: {the system's text}".
    support::Status bind(uint16_t port);

    // The port actually bound.
    uint16_t port() const;

    // Serves until the server stops.
    void run(const Dispatch& dispatch);

    // Stops serving; safe from any thread other than the dispatching one.
    void stop();

private:
    support::http::Server server_;
};

}  // namespace kq::editor
