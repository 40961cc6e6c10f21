// The one HTTP(S) client of the programs, on libcurl: one blocking exchange
// per call (method, URL, headers, body), with the limits each caller sets.
//
// Rules that hold for every call:
// - only http and https URLs are requested, the first one and every redirect
//   target alike; anything else fails as "Bad URL" before a connection;
// - redirects are not followed unless `Options::max_redirects` allows it;
//   a redirect from https never goes to http; the headers `Authorization`,
//   `Cookie` and `Proxy-Authorization` are not carried to another origin;
// - TLS is always verified (certificate chain and host name) against the
//   system's CA store, or against `Options::ca_file` when a test gives one;
// - a header name or value holding CR, LF or NUL is refused before anything
//   is sent; header values never appear in an error text;
// - libcurl's verbose output stays off; a loopback URL never goes through a proxy.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "support/error.hpp"

namespace support::http {

struct Header {
    std::string name;
    std::string value;
    bool operator==(const Header&) const = default;
};

struct Request {
    Request() = default;
    Request(std::string method_, std::string url_, std::vector<Header> headers_ = {}, std::string body_ = {})
        : method(std::move(method_)), url(std::move(url_)), headers(std::move(headers_)), body(std::move(body_)) {}

    std::string method = "GET";
    std::string url;
    // Sent in this order after Host. A header of libcurl's own (Accept, say)
    // with the same name is replaced. Without a Content-Type none is sent.
    std::vector<Header> headers;
    std::string body;  // sent for every method but GET and HEAD (also when empty)
};

struct Options {
    // Time to set up the connection (name lookup, TCP, TLS). Zero: libcurl's 300 s.
    std::chrono::milliseconds connect_timeout{30'000};
    // The whole exchange, redirects included; none when absent.
    std::optional<std::chrono::milliseconds> total_timeout;
    // The longest wait for the next byte of the answer (headers or body); none when absent.
    std::optional<std::chrono::milliseconds> idle_timeout;
    // Redirects followed at most; 0 leaves a 3xx answer as the result.
    int max_redirects = 0;
    // The largest answer body kept, counted after content decoding; larger
    // fails as "Body Too Large". Absent: no limit.
    std::optional<std::uint64_t> max_body_bytes = std::uint64_t{64} << 20;
    // Announce gzip ("Accept-Encoding: gzip") and decode a gzip answer.
    bool accept_gzip = false;
    // A PEM file of trusted certificates in place of the system's store
    // (tests with their own certificate). Verification itself stays on.
    std::optional<std::filesystem::path> ca_file;
};

struct Response {
    long status = 0;
    std::vector<Header> headers;  // of the final answer, in order
    std::string body;             // decoded when gzip was announced
    std::string url;              // the final URL (after redirects)
    std::string first_url;        // the URL first requested
    int redirects = 0;            // redirects followed

    bool redirected() const { return redirects > 0; }
    // The standard reason phrase of `status` ("Unauthorized"; empty when unregistered).
    std::string_view reason() const;
    // "401 Unauthorized" (the code alone when it has no registered phrase).
    std::string status_line() const;
    // The first header of that name (ASCII case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
};

enum class FailureKind {
    BadUrl,            // not an http or https URL, malformed, or a refused redirect target
    BadHeader,         // CR, LF or NUL in a header: nothing was sent
    DnsFailed,
    ConnectionFailed,  // refused, reset or closed connection, a broken answer
    TlsFailed,
    TimedOut,          // connect, whole-exchange or idle limit
    TooManyRedirects,
    BodyTooLarge,
    DecodingFailed,    // a gzip answer that does not decode
    Other,
};

struct Failure {
    FailureKind kind = FailureKind::Other;
    std::string detail;  // libcurl's message or the client's own; never a header value
    std::string url;     // the URL being requested when it failed
    long status = 0;     // the answer's status when its head had arrived before the failure

    // "Dns Failed", "Connection Failed", "Too Many Redirects", "Bad URL",
    // "Timed Out", "Tls Failed", "Body Too Large", ...
    std::string_view kind_name() const;
    // "{kind}: {detail}".
    std::string message() const;
};

// The outcome of one call: an answer (whatever its status) or a transport failure.
class [[nodiscard]] Outcome {
public:
    Outcome(Response response) : data_(std::move(response)) {}
    Outcome(Failure failure) : data_(std::move(failure)) {}

    bool ok() const { return data_.index() == 0; }
    explicit operator bool() const { return ok(); }
    Response& value() & { return std::get<0>(data_); }
    const Response& value() const& { return std::get<0>(data_); }
    Response&& value() && { return std::get<0>(std::move(data_)); }
    Response* operator->() { return &value(); }
    const Response* operator->() const { return &value(); }
    Response& operator*() & { return value(); }
    const Response& operator*() const& { return value(); }

    const Failure& failure() const { return std::get<1>(data_); }
    // The failure as an error value with the message "{kind}: {detail}".
    Error error() const { return Error(failure().message()); }

private:
    std::variant<Response, Failure> data_;
};

// Performs one exchange.
Outcome send(const Request& request, const Options& options = {});

// Whether a secret (an API key, a token) may be sent to `url`: https, or
// plain http to a loopback host (127.0.0.0/8, [::1], localhost).
bool url_may_carry_secret(std::string_view url);

// Whether `url` parses as an http or https URL.
bool is_http_url(std::string_view url);

// `url` parsed and written again with `parameter` (already encoded, e.g.
// "search=a+b%26c") appended to its query with "&" as needed; nothing when
// the URL does not parse.
std::optional<std::string> with_query_parameter(std::string_view url, std::string_view parameter);

// The standard reason phrase of a status code (the IANA registry; empty when unregistered).
std::string_view reason_phrase(long status);

// A header holding CR, LF or NUL in its name or value, named by its name
// (or "a header name" when the name itself is at fault); nothing when all are clean.
std::optional<std::string> unsafe_header(const std::vector<Header>& headers);

}  // namespace support::http
