// The HTTP server of the editor shell: binds the loopback interface, reads
// requests on the server library's threads and hands each complete request to
// one dispatching thread, strictly one at a time in arrival order.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "json_answer.hpp"
#include "support/error.hpp"

namespace kq::editor {

// One request as the dispatcher sees it: the method text, the request target
// exactly as sent (no percent-decoding) and the body (POST only; a body that
// is not valid UTF-8 counts as empty).
struct ServerRequest {
    std::string method;
    std::string target;
    std::string body;
};

// The largest request body accepted; larger ones are answered 413.
inline constexpr size_t kMaxBodyBytes = size_t{1} << 20;

// The Host header names the loopback interface: "localhost" (any letter case),
// "127.0.0.1" or "[::1]", with or without a port.
bool is_loopback_host(std::string_view host_header);

// An Origin of "http" or "https" on one of the loopback hosts above.
bool is_loopback_origin(std::string_view origin);

class EditorServer {
public:
    using Dispatch = std::function<Response(const ServerRequest&)>;

    EditorServer();
    ~EditorServer();
    EditorServer(const EditorServer&) = delete;
    EditorServer& operator=(const EditorServer&) = delete;

    // Binds `host` at `port` (0: a port the system chooses). The error is the
    // system's text for the failure.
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

}  // namespace kq::editor
