// The editor shell program as a user meets it: the real binary started on an
// ephemeral loopback port, spoken to with a real HTTP client (support's).
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/http.hpp"
#include "support/process.hpp"
#include "support/unicode.hpp"

namespace kq::editor::testing {

// Requests to one shell through support's HTTP client, each on a connection
// of its own. Targets go out as written, except that the client resolves
// "." and ".." segments: send those over a raw connection.
class ShellClient {
public:
    explicit ShellClient(int port) : base_("http://127.0.0.1:" + std::to_string(port)) {}

    support::http::Outcome request(const std::string& method, const std::string& target,
                                   std::vector<support::http::Header> headers = {}, std::string body = {}) const {
        support::http::Options options;
        options.connect_timeout = std::chrono::seconds(10);
        options.total_timeout = std::chrono::seconds(30);
        options.max_body_bytes = std::nullopt;
        return support::http::send({method, base_ + target, std::move(headers), std::move(body)}, options);
    }
    support::http::Outcome get(const std::string& target, std::vector<support::http::Header> headers = {}) const {
        return request("GET", target, std::move(headers));
    }
    support::http::Outcome post(const std::string& target, std::string body,
                                std::vector<support::http::Header> headers = {}) const {
        headers.push_back({"Content-Type", "application/json"});
        return request("POST", target, std::move(headers), std::move(body));
    }
    support::http::Outcome del(const std::string& target) const { return request("DELETE", target); }

private:
    std::string base_;
};

// How many header lines of the answer have this name (ASCII case-insensitive).
inline size_t header_count(const support::http::Response& response, std::string_view name) {
    size_t n = 0;
    for (const auto& header : response.headers) n += support::ascii_iequals(header.name, name) ? 1 : 0;
    return n;
}

const std::string kBinary = std::string(KQ_BIN_DIR) + "/kq-editor-shell";

// The editor shell started with --port 0; stopped when the test ends.
class RunningShell {
public:
    // `env` is set on top of this process's environment, HOME last.
    explicit RunningShell(const std::filesystem::path& plugins_dir, const std::filesystem::path& home,
                          const std::map<std::string, std::optional<std::string>>& env = {}) {
        support::SpawnOptions options;
        options.out = support::Stdio::Pipe;
        options.err = support::Stdio::Pipe;
        options.env = env;
        options.env["HOME"] = home.string();
        auto child = support::spawn({kBinary, "--port", "0", "--plugins-dir", plugins_dir.string()}, options);
        if (!child) throw std::runtime_error(child.error().message());
        child_ = std::move(*child);
        support::LineReader reader(child_.stdout_fd());
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (int i = 0; i < 3; ++i) {
            auto outcome = reader.read_line(deadline);
            if (outcome.state != support::LineReader::State::Line) throw std::runtime_error("no start line");
            lines_.push_back(outcome.line);
        }
        const std::string prefix = "kq-editor-shell running at http://127.0.0.1:";
        if (!lines_[0].starts_with(prefix)) throw std::runtime_error("unexpected start line: " + lines_[0]);
        port_ = std::stoi(lines_[0].substr(prefix.size()));
    }
    ~RunningShell() {
        (void)child_.kill();
        (void)child_.wait();
    }
    int port() const { return port_; }
    const std::vector<std::string>& lines() const { return lines_; }

    // Stops the shell and returns everything it printed on either stream.
    std::string stop_and_collect() {
        (void)child_.kill();
        (void)child_.wait();
        std::string all;
        for (const auto& line : lines_) all += line;
        for (int fd : {child_.stdout_fd(), child_.stderr_fd()}) {
            char buf[4096];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
        }
        return all;
    }

    // Stops the shell and returns what it printed on standard error.
    std::string stop_and_collect_errors() {
        (void)child_.kill();
        (void)child_.wait();
        std::string all;
        char buf[4096];
        ssize_t n;
        while ((n = read(child_.stderr_fd(), buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
        return all;
    }

    ShellClient client() const { return ShellClient(port_); }

private:
    support::Child child_;
    std::vector<std::string> lines_;
    int port_ = 0;
};

}  // namespace kq::editor::testing
