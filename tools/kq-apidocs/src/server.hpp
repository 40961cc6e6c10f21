// The reference server: a small HTTP/1.1 server on a TCP listener of its
// own, one connection at a time, one request per connection, serving the
// output directory that `generate` wrote.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "support/error.hpp"
#include "support/fs.hpp"

namespace kq::apidocs {

// The body of every 404 answer.
std::string_view not_found_page();

// The answer to one request: a file found (open, with its length; it is
// sent from disk in pieces, whatever its size) or the not-found page.
struct HttpAnswer {
    int status = 404;
    std::string content_type;
    std::string body;       // the not-found page
    support::UniqueFd file;  // for 200: the file, already checked to be UTF-8 text
    std::uint64_t length = 0;
};

// The answer to the bytes of one request (what a single read returned).
HttpAnswer answer_request(const std::filesystem::path& out, std::string_view request);

// The status line and headers.
std::string answer_head(const HttpAnswer& answer);

// The least pace at which a client must take its answer, for a server that
// answers one connection at a time: after the first `window`, the bytes
// taken over the last `window` must come to `bytes` at least. A client that
// reads steadily but too slowly is cut off, so it cannot hold the server for
// long; a small answer has the first `window` to go out whole.
class AnswerPace {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::chrono::milliseconds kWindow{5000};
    static constexpr std::uint64_t kBytes = std::uint64_t{5} << 20;  // 1 MiB per second

    explicit AnswerPace(Clock::time_point start, std::chrono::milliseconds window = kWindow,
                        std::uint64_t bytes = kBytes);

    // By `now`, the client has taken `total` bytes of the answer in all.
    void taken(Clock::time_point now, std::uint64_t total);
    // Whether the client has fallen below the pace at `now`.
    bool too_slow(Clock::time_point now) const;

private:
    Clock::time_point start_;
    std::chrono::milliseconds window_;
    std::uint64_t bytes_;
    // (time, bytes taken by then), oldest first, at least a tenth of the
    // window apart; the first is the latest at or before the window's start.
    std::deque<std::pair<Clock::time_point, std::uint64_t>> samples_;
};

// Binds 127.0.0.1 at `port`, checks for index.html, prints the start lines
// and serves forever; returns only an error that stops it from starting.
support::Status serve_docs(const std::filesystem::path& out, std::uint16_t port);

}  // namespace kq::apidocs
