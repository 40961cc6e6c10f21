// HTTP spoken by hand over loopback, for tests where the wire matters: bytes
// sent exactly as written (pipelined requests, half-sent heads, a write
// half-close, chunked bodies), answers read as they arrive.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace kq_test {

// One answer taken apart.
struct RawAnswer {
    std::string head;  // status line and header lines, without the empty line
    std::string body;

    std::string status_line() const { return head.substr(0, head.find("\r\n")); }
    int status() const { return head.size() >= 12 ? std::atoi(head.c_str() + 9) : 0; }
    // How many header lines have this name (as written, case included).
    int count(std::string_view name) const {
        int n = 0;
        std::string needle = "\r\n" + std::string(name) + ":";
        for (auto at = head.find(needle); at != std::string::npos; at = head.find(needle, at + 1)) ++n;
        return n;
    }
    // The value of the first header line with this name; nothing without one.
    std::optional<std::string> header(std::string_view name) const {
        std::string needle = "\r\n" + std::string(name) + ": ";
        auto at = head.find(needle);
        if (at == std::string::npos) return std::nullopt;
        at += needle.size();
        return head.substr(at, head.find("\r\n", at) - at);
    }
};

// Splits the first answer off `bytes` (its body by Content-Length; none
// without one); nothing when it has not arrived whole.
inline std::optional<RawAnswer> take_answer(std::string& bytes, bool head_only = false) {
    auto end = bytes.find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    RawAnswer answer;
    answer.head = bytes.substr(0, end);
    size_t length = 0;
    if (!head_only)
        if (auto value = answer.header("Content-Length")) length = std::strtoul(value->c_str(), nullptr, 10);
    if (bytes.size() < end + 4 + length) return std::nullopt;
    answer.body = bytes.substr(end + 4, length);
    bytes.erase(0, end + 4 + length);
    return answer;
}

// A plain TCP connection to 127.0.0.1.
class RawConnection {
public:
    explicit RawConnection(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) throw std::runtime_error("socket failed");
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd_);
            throw std::runtime_error("connect failed");
        }
    }
    ~RawConnection() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawConnection(RawConnection&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), pending_(std::move(other.pending_)) {}
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    int fd() const { return fd_; }

    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

    // No more bytes from this side (the server still may answer).
    void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

    // Everything the server sends until it closes the connection, or until
    // `limit` passes.
    std::string read_to_end(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::string out = std::exchange(pending_, {});
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!wait_readable(deadline)) continue;
            char buf[16384];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }

    // The next whole answer; nothing when the connection ends or `limit`
    // passes first.
    std::optional<RawAnswer> read_answer(std::chrono::milliseconds limit = std::chrono::seconds(20),
                                         bool head_only = false) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto answer = take_answer(pending_, head_only)) return answer;
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            if (!wait_readable(deadline)) continue;
            char buf[16384];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return std::nullopt;
            pending_.append(buf, static_cast<size_t>(n));
        }
    }

    // Whether the server has closed the connection (reading what it still
    // sent), waiting up to `limit`.
    bool closed_by_peer(std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!wait_readable(deadline)) continue;
            char buf[16384];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return true;
            pending_.append(buf, static_cast<size_t>(n));
        }
        return false;
    }

private:
    bool wait_readable(std::chrono::steady_clock::time_point deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, 200))) > 0;
    }

    int fd_ = -1;
    std::string pending_;  // received, not yet taken
};

// One request sent as written on a connection of its own; every byte of the answer.
inline std::string raw_exchange(int port, std::string_view request) {
    RawConnection connection(port);
    connection.send(request);
    return connection.read_to_end();
}

}  // namespace kq_test
