#include "server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <iostream>
#include <optional>
#include <utility>
#include <vector>

#include "scanner.hpp"
#include "support/fs.hpp"
#include "support/utf8.hpp"

namespace kq::apidocs {

namespace fs = std::filesystem;

namespace {

// The server listens on the loopback interface only: it has no login.
constexpr const char* kBindHost = "127.0.0.1";
constexpr const char* kHtmlType = "text/html; charset=utf-8";
constexpr const char* kPlainType = "text/plain; charset=utf-8";
constexpr size_t kRequestBuffer = 4096;
// An accepted client has this long to send its request; taking the answer is
// held to `AnswerPace`.
constexpr int kReadTimeoutSeconds = 5;
// How long a send waits for room at most before it looks at the pace again.
constexpr int kPaceCheckMs = 100;

constexpr std::string_view kNotFound =
    "<!DOCTYPE html>\n"
    "<html><head><title>404 \xE2\x80\x94 Not Found</title></head>\n"
    "<body style=\"background:#0d1117;color:#e6edf3;font-family:system-ui,sans-serif;padding:3rem;text-align:center\">\n"
    "<h1 style=\"color:#58a6ff\">404 \xE2\x80\x94 Page Not Found</h1>\n"
    "<p>No documentation found at this path.</p>\n"
    "<p><a href=\"/\" style=\"color:#58a6ff\">Return to API Reference</a></p>\n"
    "</body></html>\n";

HttpAnswer not_found() { return {404, kHtmlType, std::string(kNotFound), {}, 0}; }

// Pieces in which files are checked and sent.
constexpr size_t kChunk = size_t{256} << 10;

// The file open for sending when it is a regular file (links followed) whose
// content is valid UTF-8, read through in pieces into `buffer`, never whole.
// Its length is its size when opened; what a writer adds later is not sent.
std::optional<std::pair<support::UniqueFd, std::uint64_t>> open_text(const fs::path& path, std::vector<char>& buffer) {
    auto fd = support::open_regular_file(path);
    if (!fd) return std::nullopt;
    struct stat st{};
    if (::fstat(fd->get(), &st) != 0) return std::nullopt;
    const auto length = static_cast<std::uint64_t>(st.st_size);
    buffer.resize(kChunk);
    support::Utf8StreamCheck check;
    std::uint64_t offset = 0;
    while (offset < length) {
        const size_t want = static_cast<size_t>(std::min<std::uint64_t>(kChunk, length - offset));
        ssize_t n = ::pread(fd->get(), buffer.data(), want, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;  // a read error, or the file got shorter
        offset += static_cast<std::uint64_t>(n);
        if (!check.feed(std::string_view(buffer.data(), static_cast<size_t>(n)))) return std::nullopt;
    }
    if (!check.valid_at_end()) return std::nullopt;
    return std::pair{std::move(*fd), length};
}

// An answer of 200 with the file's text, or the not-found page.
HttpAnswer found_or_not(const fs::path& path, const char* type, std::vector<char>& buffer) {
    auto text = open_text(path, buffer);
    if (!text) return not_found();
    HttpAnswer answer{200, type, {}, std::move(text->first), text->second};
    return answer;
}

// The request path: the second word of the first line, or "/".
std::string request_path(std::string_view request) {
    std::string_view line = request.substr(0, request.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    size_t i = text::skip_spaces(line, 0);
    size_t first_end = i;
    while (first_end < line.size() && text::space_at(line, first_end) == 0) ++first_end;
    if (first_end == i) return "/";
    size_t start = text::skip_spaces(line, first_end);
    if (start >= line.size()) return "/";
    size_t end = start;
    while (end < line.size() && text::space_at(line, end) == 0) ++end;
    return std::string(line.substr(start, end - start));
}

// One answer on its way out: every byte counted against the pace.
class Sender {
public:
    explicit Sender(int fd) : fd_(fd), pace_(AnswerPace::Clock::now()) {}

    // False when the peer is gone, stopped taking data or fell below the
    // pace (not reported).
    bool send_all(std::string_view data) {
        while (!data.empty()) {
            const auto now = AnswerPace::Clock::now();
            if (pace_.too_slow(now)) {
                too_slow_ = true;
                return false;
            }
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent_ += static_cast<std::uint64_t>(n);
                pace_.taken(now, sent_);
                data.remove_prefix(static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd p{fd_, POLLOUT, 0};
                if (::poll(&p, 1, kPaceCheckMs) < 0 && errno != EINTR) return false;
                continue;
            }
            return false;
        }
        return true;
    }

    // Whether the answer was given up because the client fell below the pace.
    bool too_slow() const { return too_slow_; }

private:
    int fd_;
    AnswerPace pace_;
    std::uint64_t sent_ = 0;
    bool too_slow_ = false;
};

// Sends the answer: the head, then the not-found page or the file in pieces
// read into `buffer`. A file that got shorter since it was checked ends the
// answer early (the client sees fewer bytes than announced). False when the
// client fell below the pace.
bool send_answer(int fd, const HttpAnswer& answer, std::vector<char>& buffer) {
    Sender sender(fd);
    if (answer.file.get() < 0) {
        sender.send_all(answer_head(answer) + answer.body);
        return !sender.too_slow();
    }
    if (!sender.send_all(answer_head(answer))) return !sender.too_slow();
    buffer.resize(kChunk);
    std::uint64_t offset = 0;
    while (offset < answer.length) {
        const size_t want = static_cast<size_t>(std::min<std::uint64_t>(kChunk, answer.length - offset));
        ssize_t n = ::pread(answer.file.get(), buffer.data(), want, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return true;
        if (!sender.send_all(std::string_view(buffer.data(), static_cast<size_t>(n)))) return !sender.too_slow();
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

// Ends a connection whose client fell below the pace at once: what is still
// queued for it is dropped, not sent on at its pace after the close.
void cut_off(int fd) {
    linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
}

// Closes a connection whose answer has been sent. Bytes of the request that
// were never read would make the close a reset, which can destroy the answer
// before the client reads it: those are drained (and dropped) first, for a
// short while.
void finish(int fd) {
    int pending = 0;
    if (::ioctl(fd, FIONREAD, &pending) == 0 && pending > 0) {
        ::shutdown(fd, SHUT_WR);
        timeval tv{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char sink[4096];
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (std::chrono::steady_clock::now() < deadline && ::recv(fd, sink, sizeof sink, 0) > 0) {
        }
    }
    ::close(fd);
}

HttpAnswer answer_with(const fs::path& out, std::string_view request, std::vector<char>& buffer);

// Answers one connection; `buffer` takes the pieces of the file both while
// it is checked and while it is sent.
void handle(int fd, const fs::path& out, std::vector<char>& buffer) {
    timeval tv{kReadTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char request[kRequestBuffer];
    ssize_t n;
    do {
        n = ::recv(fd, request, sizeof request, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {  // a read failure (or an idle client) gets no answer
        ::close(fd);
        return;
    }
    if (send_answer(fd, answer_with(out, std::string_view(request, static_cast<size_t>(n)), buffer), buffer))
        finish(fd);
    else
        cut_off(fd);
}

// Whether `path` resolves inside the output directory: a link in the
// directory cannot reach files elsewhere.
bool resolves_within(const fs::path& path, const fs::path& out) {
    std::error_code ec;
    const fs::path real = fs::canonical(path, ec);
    const fs::path base = ec ? fs::path() : fs::canonical(out, ec);
    return !ec && support::is_within(real, base);
}

HttpAnswer answer_with(const fs::path& out, std::string_view request, std::vector<char>& buffer) {
    const std::string path = request_path(support::utf8_lossy(request));
    if (path == "/" || path == "/index.html") {
        const fs::path index = out / "index.html";
        if (!resolves_within(index, out)) return not_found();
        return found_or_not(index, kHtmlType, buffer);
    }
    std::string_view relative = path;
    while (relative.starts_with('/')) relative.remove_prefix(1);
    if (relative.find("..") != std::string_view::npos) return not_found();
    if (relative.find('\0') != std::string_view::npos) return not_found();
    const fs::path joined = out / relative;
    if (!std::string_view(joined.native()).starts_with(out.native())) return not_found();
    if (!support::path_exists(joined)) return not_found();
    if (!resolves_within(joined, out)) return not_found();
    const std::string name = joined.filename().native();
    const size_t dot = name.rfind('.');
    const bool html = dot != std::string::npos && dot != 0 && std::string_view(name).substr(dot + 1) == "html";
    return found_or_not(joined, html ? kHtmlType : kPlainType, buffer);
}

}  // namespace

std::string_view not_found_page() { return kNotFound; }

AnswerPace::AnswerPace(Clock::time_point start, std::chrono::milliseconds window, std::uint64_t bytes)
    : start_(start), window_(window), bytes_(bytes) {
    samples_.emplace_back(start, 0);
}

void AnswerPace::taken(Clock::time_point now, std::uint64_t total) {
    // Samples closer together than a tenth of the window are merged into
    // the later one, which only ever counts bytes as taken later than they
    // were: the count over a window never comes out too low.
    if (samples_.size() >= 2 && now - samples_[samples_.size() - 2].first < window_ / 10)
        samples_.back() = {now, total};
    else
        samples_.emplace_back(now, total);
    while (samples_.size() >= 2 && samples_[1].first <= now - window_) samples_.pop_front();
}

bool AnswerPace::too_slow(Clock::time_point now) const {
    if (now - start_ < window_) return false;
    // What had been taken when the window began: the latest sample by then.
    std::uint64_t before = samples_.front().second;
    for (const auto& [time, total] : samples_) {
        if (time > now - window_) break;
        before = total;
    }
    return samples_.back().second - before < bytes_;
}

HttpAnswer answer_request(const fs::path& out, std::string_view request) {
    std::vector<char> buffer;
    return answer_with(out, request, buffer);
}

std::string answer_head(const HttpAnswer& answer) {
    const std::uint64_t length = answer.file.get() >= 0 ? answer.length : answer.body.size();
    std::string head = "HTTP/1.1 ";
    head += answer.status == 200 ? "200 OK" : "404 Not Found";
    head += "\r\nContent-Type: " + answer.content_type + "\r\nContent-Length: " + std::to_string(length) +
            "\r\nConnection: close\r\n\r\n";
    return head;
}

support::Status serve_docs(const fs::path& out, std::uint16_t port) {
    const std::string address = std::string(kBindHost) + ":" + std::to_string(port);
    auto bind_error = [&](int err) {
        return support::Error("Failed to bind to " + address + ": " + support::os_error_text(err));
    };
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return bind_error(errno);
    int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, kBindHost, &addr.sin_addr);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 128) != 0) {
        int err = errno;
        ::close(listener);
        return bind_error(err);
    }
    if (!support::path_exists(out / "index.html")) {
        ::close(listener);
        return support::Error("No index.html found in " + support::display_path(out) +
                              ". Run `kq-apidocs generate` first.");
    }
    std::cout << "Serving API docs on http://localhost:" << port << "/\nPress Ctrl+C to stop.\n" << std::flush;
    std::vector<char> buffer;  // one connection at a time: one buffer serves them all
    for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // A failed accept is passed over; one that keeps failing (no
            // descriptors left) is retried after a pause, not in a spin.
            if (errno != EINTR) ::usleep(10000);
            continue;
        }
        handle(fd, out, buffer);
    }
}

}  // namespace kq::apidocs
