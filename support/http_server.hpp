// The one HTTP/1.1 server of the programs (Boost.Beast on Asio), for servers
// that answer a browser or a tool on this machine.
//
// A few network threads accept connections and read requests, event-driven,
// so idle and slow clients cost nothing but their sockets. Each complete
// request goes, raw, to the one dispatching thread (the caller of `run`),
// strictly one at a time in arrival order, and its answer goes back out on the
// network thread. Connections are kept alive and may pipeline: the requests
// of one connection are answered in order.
//
// What every connection is held to:
// - deadlines for the request head, the body, a kept-alive connection's
//   silence and the sending of an answer (`ServerLimits`);
// - a body limit for every framing (length or chunked; 413 beyond it) and a
//   head limit (431);
// - one Content-Length at most (a repeated one is 400, before any body is read);
// - a Transfer-Encoding only when its last coding is chunked (any other is
//   400, before any body is read, and the connection ends);
// - a bounded number of open connections (more wait in the listen backlog).
// The application screens each head before its body is read (`screen`),
// shapes the answers the server makes itself (`refusal`) and adds header
// lines of its own to every answer (`headers`). Every answer carries exactly
// one Content-Type and a Content-Length; a HEAD request gets the head alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "support/http.hpp"

namespace support::http {

// One request as the dispatching thread receives it.
struct ServerRequest {
    std::string method;  // exactly as sent: no case folding
    std::string target;  // exactly as sent: no percent-decoding, nothing stripped
    std::string body;    // the body's bytes (de-chunked); empty when none
};

struct ServerResponse {
    uint16_t status = 200;
    std::string content_type;  // the one Content-Type of the answer
    std::string body;
};

// The largest request body accepted by default, whatever its framing.
inline constexpr size_t kServerBodyLimit = size_t{1} << 20;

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
    size_t max_body_bytes = kServerBodyLimit;
    size_t max_head_bytes = 64 * 1024;
    // Open connections at most (lowered to leave room under the process's
    // limit of open files); further ones wait in the listen backlog.
    size_t max_connections = 8192;
    // Threads that read and write connections (the dispatching thread is
    // always one more).
    unsigned network_threads = default_network_threads();

    static unsigned default_network_threads();
};

// A request head as it arrived, for the application's screening. Valid only
// during the call it is passed to.
class RequestHead {
public:
    std::string_view method() const;
    std::string_view target() const;
    // The number of header fields with this name (ASCII case-insensitive).
    size_t count(std::string_view name) const;
    // The value of the first field with this name; empty when there is none.
    std::string_view field(std::string_view name) const;

    struct Source;  // the server's own view of the head
    explicit RequestHead(const Source& source) : source_(&source) {}

private:
    const Source* source_;
};

struct ServerOptions {
    ServerLimits limits;
    // Header lines added to every answer, the server's own included, after
    // the Content-Type (names and values without line breaks).
    std::vector<Header> headers;
    // Called on a network thread once a head has arrived whole, before its
    // body is read: an answer refuses the request (and ends the connection
    // after it), nothing lets it go on. None: every request goes on. It and
    // `refusal` may run on several threads at once: keep them free of state.
    std::function<std::optional<ServerResponse>(const RequestHead&)> screen;
    // The answers the server makes itself: 400 (a malformed request, a
    // repeated Content-Length, a Transfer-Encoding that does not end in
    // chunked), 413, 431, 500 (the dispatch threw), 503 (the
    // server is stopping), from the status and a short message such as
    // "request body too large". None: the message and a line end as
    // "text/plain; charset=utf-8".
    std::function<ServerResponse(uint16_t status, std::string_view message)> refusal;
    // Write "Failed to send response: {}" with the system's text to standard
    // error, one whole line, for each answer that cannot be sent.
    bool report_send_failures = false;
};

class Server {
public:
    // Takes the request (its body may be moved out) and returns the answer;
    // called on the thread that runs `run`, one request at a time. An
    // exception becomes the 500 refusal with its text.
    using Dispatch = std::function<ServerResponse(ServerRequest&)>;

    explicit Server(ServerOptions options = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds the numeric address `host` at `port` (0: a port the system
    // chooses) and listens with a backlog of at least 128. The port is this
    // process's alone: a second server on it fails. The error reads
    // "Failed to bind to {host}:{port}: {the system's text}".
    Status bind(const std::string& host, uint16_t port);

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

}  // namespace support::http
