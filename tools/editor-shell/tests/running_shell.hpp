// The editor shell program as a user meets it: the real binary started on an
// ephemeral loopback port, spoken to with a real HTTP client.
#pragma once

#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace kq::editor::testing {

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

    httplib::Client client() const {
        httplib::Client c("127.0.0.1", port_);
        c.set_url_encode(false);
        c.set_connection_timeout(10);
        c.set_read_timeout(20);
        return c;
    }

private:
    support::Child child_;
    std::vector<std::string> lines_;
    int port_ = 0;
};

}  // namespace kq::editor::testing
