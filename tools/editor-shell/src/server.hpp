// The HTTP server of the editor shell. A few network threads accept
// connections and read requests, event-driven, so idle and slow clients
// cost nothing but their sockets; each complete request goes, raw, to the one
// dispatching thread (the caller of `run`), strictly one at a time in arrival
// order, and its answer goes back out on the network thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json_answer.hpp"
#include "support/error.hpp"

namespace kq::editor {

// One request as the dispatcher sees it: the method text and the request
// target exactly as sent (no case folding, no percent-decoding, nothing
// stripped) and the body (POST only; a body that is not valid UTF-8 counts as
// empty).
struct ServerRequest {
    std::string method;
    std::string target;
    std::string body;
};

// The largest request body accepted, whatever its framing; larger ones are
// answered 413.
inline constexpr size_t kMaxBodyBytes = size_t{1} << 20;

// What a connection may take and how long it may take it.
struct ServerLimits {
    // From the connection's start (or from the first byte of a later request
    // on a kept-alive connection) until the request head has arrived whole.
    std::chrono::milliseconds head_deadline{10'000};
    // From the end of the head until the body has arrived whole.
    std::chrono::milliseconds body_deadline{30'000};
    // How long a kept-alive connection may wait, silent, for its next request.
    std::chrono::milliseconds idle_timeout{5'000};
    // How long sending one answer may take.
    std::chrono::milliseconds write_deadline{30'000};
    size_t max_body_bytes = kMaxBodyBytes;
    size_t max_head_bytes = 64 * 1024;
    // Open connections at most; further ones wait in the listen backlog.
    size_t max_connections = 8192;
    // Threads that read and write connections (the dispatching thread is
    // always one).
    unsigned network_threads = default_network_threads();

    static unsigned default_network_threads();
};

// The Host header names the loopback interface: "localhost" (any letter case),
// "127.0.0.1" or "[::1]", with or without a port.
bool is_loopback_host(std::string_view host_header);

// An Origin of "http" or "https" on one of the loopback hosts above.
bool is_loopback_origin(std::string_view origin);

// The head fields the server screens every request by, before it reads a body.
struct RequestHead {
    int host_count = 0;
    int origin_count = 0;
    int content_length_count = 0;
    std::string host;
    std::string origin;
    std::string sec_fetch_site;
    std::string sec_fetch_mode;
    std::string sec_fetch_dest;
};

// The answer that refuses a request before it reaches the dispatcher, or
// nothing when it may go on. No login guards this server and it writes files,
// so only pages and tools on this machine may talk to it: a repeated Host,
// Origin or Content-Length is 400; a Host other than a loopback name, an
// Origin other than a loopback origin (for every method: a read can drain the
// pending-event queue), or a cross-site request that is not a top-level
// navigation (a browser's Sec-Fetch-Mode "navigate" with Sec-Fetch-Dest
// "document") is 403.
std::optional<Response> screen_request(const RequestHead& head);

class EditorServer {
public:
    using Dispatch = std::function<Response(const ServerRequest&)>;

    explicit EditorServer(ServerLimits limits = {});
    ~EditorServer();
    EditorServer(const EditorServer&) = delete;
    EditorServer& operator=(const EditorServer&) = delete;

    // Binds `host` at `port` (0: a port the system chooses) and listens, with
    // a backlog of at least 128. The port is this process's alone: a second
    // server on it fails. The error is the system's text for the failure.
    support::Status bind(const std::string& host, uint16_t port);

    // The port actually bound.
    uint16_t port() const;

    // Serves until the server stops, calling `dispatch` on this thread for
    // each request. Returns when the listening socket fails or `stop` is called.
    void run(const Dispatch& dispatch);

    // Stops serving; safe from any thread other than the dispatching one.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Raises this process's limit of open files to its hard limit, so that many
// idle connections do not exhaust it.
void raise_open_file_limit();

}  // namespace kq::editor
