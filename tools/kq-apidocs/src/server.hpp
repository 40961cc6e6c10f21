// The reference server: a small HTTP/1.1 server on a TCP listener of its
// own, one connection at a time, one request per connection, serving the
// output directory that `generate` wrote.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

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

// Binds 127.0.0.1 at `port`, checks for index.html, prints the start lines
// and serves forever; returns only an error that stops it from starting.
support::Status serve_docs(const std::filesystem::path& out, std::uint16_t port);

}  // namespace kq::apidocs
