#include "server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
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
// An accepted client has this long to send its request and take the answer.
constexpr int kIoTimeoutSeconds = 5;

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

// False when the peer is gone or stopped taking data (not reported).
bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Sends the answer: the head, then the not-found page or the file in pieces
// read into `buffer`. A file that got shorter since it was checked ends the
// answer early (the client sees fewer bytes than announced).
void send_answer(int fd, const HttpAnswer& answer, std::vector<char>& buffer) {
    if (answer.file.get() < 0) {
        send_all(fd, answer_head(answer) + answer.body);
        return;
    }
    if (!send_all(fd, answer_head(answer))) return;
    buffer.resize(kChunk);
    std::uint64_t offset = 0;
    while (offset < answer.length) {
        const size_t want = static_cast<size_t>(std::min<std::uint64_t>(kChunk, answer.length - offset));
        ssize_t n = ::pread(answer.file.get(), buffer.data(), want, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        if (!send_all(fd, std::string_view(buffer.data(), static_cast<size_t>(n)))) return;
        offset += static_cast<std::uint64_t>(n);
    }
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
    timeval tv{kIoTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    char request[kRequestBuffer];
    ssize_t n;
    do {
        n = ::recv(fd, request, sizeof request, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {  // a read failure (or an idle client) gets no answer
        ::close(fd);
        return;
    }
    send_answer(fd, answer_with(out, std::string_view(request, static_cast<size_t>(n)), buffer), buffer);
    finish(fd);
}

HttpAnswer answer_with(const fs::path& out, std::string_view request, std::vector<char>& buffer) {
    const std::string path = request_path(support::utf8_lossy(request));
    if (path == "/" || path == "/index.html") return found_or_not(out / "index.html", kHtmlType, buffer);
    std::string_view relative = path;
    while (relative.starts_with('/')) relative.remove_prefix(1);
    if (relative.find("..") != std::string_view::npos) return not_found();
    if (relative.find('\0') != std::string_view::npos) return not_found();
    const fs::path joined = out / relative;
    if (!std::string_view(joined.native()).starts_with(out.native())) return not_found();
    if (!support::path_exists(joined)) return not_found();
    // Served only when it resolves inside the output directory: a link in
    // the directory cannot reach files elsewhere.
    std::error_code ec;
    const fs::path real = fs::canonical(joined, ec);
    const fs::path base = ec ? fs::path() : fs::canonical(out, ec);
    if (ec || !support::is_within(real, base)) return not_found();
    const std::string name = joined.filename().native();
    const size_t dot = name.rfind('.');
    const bool html = dot != std::string::npos && dot != 0 && std::string_view(name).substr(dot + 1) == "html";
    return found_or_not(joined, html ? kHtmlType : kPlainType, buffer);
}

}  // namespace

std::string_view not_found_page() { return kNotFound; }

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
