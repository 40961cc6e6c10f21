// A loopback HTTP(S) server for the fakes that stand in for outside services
// in tests (the chat and image APIs, the marketplace, the issue tracker, a
// running editor shell). It listens on 127.0.0.1 at an ephemeral port,
// records every request and answers as the test says: status, headers, body,
// a delay, a redirect, gzip, a body that stalls or never ends, or no answer
// at all. Test-only; link the `kq_fake_http` library.
//
// Requests are read with Boost.Beast, which keeps the request line and the
// header fields exactly as they arrived (names, order, repeats); answers are
// written byte for byte as the reply says, with nothing added on the
// server's own initiative (no compression, no answers of its own).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kq_test {

struct RecordedRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::string path;    // without the query
    std::string query;   // after "?", undecoded; empty when none
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
    std::string body;

    // The first header of that name (ASCII case-insensitive).
    std::optional<std::string> header(const std::string& name) const;
};

struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string content_type = "application/json";
    // Wait this long before answering.
    std::chrono::milliseconds delay{0};
    // Accept the request and never answer (until the server stops).
    bool never_answer = false;
    // Send the body gzip-compressed with "Content-Encoding: gzip".
    bool gzip = false;
    // Send `body`, then keep the connection open without another byte.
    bool stall_after_body = false;
    // After `body`, send `endless_chunk` again and again until the client goes.
    std::string endless_chunk;

    static Reply json(std::string body, int status = 200);
    static Reply text(std::string body, int status = 200);
    // A redirect answer (302 unless given) to `location`.
    static Reply redirect(std::string location, int status = 302);
};

using Handler = std::function<Reply(const RecordedRequest&)>;

class FakeHttpServer {
public:
    // Plain HTTP on 127.0.0.1.
    FakeHttpServer();
    // HTTPS on 127.0.0.1 with a self-signed certificate for 127.0.0.1 and
    // localhost, made once per test program; `certificate_file()` names it
    // for the client's trusted-certificate option.
    static std::unique_ptr<FakeHttpServer> https();
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    // Answers requests for exactly this path (any method, any query).
    void on(const std::string& path, Reply reply);
    void on(const std::string& path, Handler handler);
    // Answers every other path (default: 404 with an empty JSON object).
    void otherwise(Handler handler);

    int port() const { return port_; }
    bool secure() const { return secure_; }
    // "http://127.0.0.1:PORT" (or https) followed by `path`.
    std::string url(const std::string& path = "") const;

    std::vector<RecordedRequest> requests() const;
    size_t request_count() const;
    void clear_requests();

    // The PEM certificate the HTTPS servers use.
    static std::filesystem::path certificate_file();

private:
    struct Impl;
    explicit FakeHttpServer(bool secure);
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
    bool secure_ = false;
};

}  // namespace kq_test
