#include "runner.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "support/fs.hpp"
#include "support/process.hpp"
#include "support/unicode.hpp"
#include "support/utf8.hpp"

namespace kq::smoke::runner {
namespace {

using Clock = std::chrono::steady_clock;

// The kernel's standard output and standard error, read together as they
// arrive so that neither pipe fills up and stalls the game. Standard output
// is kept up to a limit and checked as UTF-8 to its very end; standard error
// is read and dropped.
class OutputPipes {
public:
    OutputPipes(int out_fd, int err_fd, size_t keep_limit) : keep_limit_(keep_limit) {
        fds_[0] = {out_fd, POLLIN, 0};
        fds_[1] = {err_fd, POLLIN, 0};
    }

    bool any_open() const { return fds_[0].fd >= 0 || fds_[1].fd >= 0; }

    // Reads whatever arrives until `until`; returns early once both pipes
    // have ended. With both ended it only waits for `until`.
    void read_until(Clock::time_point until, bool return_when_ended) {
        for (;;) {
            if (return_when_ended && !any_open()) return;
            auto now = Clock::now();
            int wait_ms = 0;
            if (until > now) {
                auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
                wait_ms = static_cast<int>(std::min<long long>(left, 60'000));
            }
            int ready = ::poll(fds_, 2, wait_ms);
            if (ready < 0) {
                if (errno == EINTR) continue;
                // Not expected for two pipes; count both streams as unreadable.
                fail(0);
                fail(1);
                if (!return_when_ended) std::this_thread::sleep_until(until);
                return;
            }
            if (ready == 0) {
                if (Clock::now() >= until) return;
                continue;
            }
            for (int i = 0; i < 2; ++i)
                if (fds_[i].fd >= 0 && fds_[i].revents != 0) read_once(i);
            if (Clock::now() >= until) return;
        }
    }

    // Standard output as judged: empty after a read error or when any of it
    // was not UTF-8; otherwise what was kept, cut back to a whole character.
    std::string take_stdout() {
        if (failed_[0] || !utf8_.valid_at_end()) return {};
        // The kept bytes are a prefix of valid UTF-8, so only a last
        // character that the limit split can be invalid: drop it.
        if (cut_) kept_.resize(support::utf8_valid_prefix(kept_));
        return std::move(kept_);
    }

private:
    void fail(int i) {
        failed_[i] = true;
        fds_[i].fd = -1;  // poll passes over negative descriptors
    }

    void read_once(int i) {
        ssize_t n = ::read(fds_[i].fd, buffer_, sizeof buffer_);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) return;
            fail(i);
            return;
        }
        if (n == 0) {
            fds_[i].fd = -1;
            return;
        }
        if (i != 0) return;  // standard error is dropped unread
        std::string_view piece(buffer_, static_cast<size_t>(n));
        utf8_.feed(piece);
        size_t room = keep_limit_ - kept_.size();
        if (piece.size() > room) cut_ = true;
        kept_.append(piece.substr(0, std::min(room, piece.size())));
    }

    size_t keep_limit_;
    struct pollfd fds_[2];
    bool failed_[2] = {false, false};
    std::string kept_;
    bool cut_ = false;
    support::Utf8StreamCheck utf8_;
    char buffer_[65536];
};

// The deadline `secs` whole seconds from now, or none when the clock cannot
// represent it.
std::optional<Clock::time_point> deadline_after(std::uint64_t secs) {
    auto now = Clock::now();
    auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
    if (room < 0 || secs > static_cast<std::uint64_t>(room)) return std::nullopt;
    return now + std::chrono::seconds(static_cast<std::chrono::seconds::rep>(secs));
}

[[noreturn]] void stop_program(const std::string& message) {
    std::cout.flush();
    std::fflush(stdout);
    std::string text = "Error: " + message + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    // Writers of earlier games may still be running: end without running
    // static destructors under them.
    std::_Exit(1);
}

// Hands the write end of the kernel's standard input and the script to a
// detached thread, which writes it all at once and closes the stream. A write
// into a game that has ended fails quietly.
void start_writer(support::Child& child, std::string input) {
    int fd = child.take_stdin();
    try {
        std::thread([fd, script = std::move(input)] {
            (void)support::write_to_pipe(fd, script);
            ::close(fd);
        }).detach();
    } catch (const std::system_error& e) {
        ::close(fd);
        (void)child.kill();
        (void)child.wait();
        stop_program("failed to spawn thread: " + support::os_error_text(e.code().value()));
    }
}

constexpr const char* kExitFailure = "process exited with non-zero status";

}  // namespace

std::vector<std::string> match_patterns(const std::string& text, const std::vector<std::string>& patterns) {
    std::vector<std::string> matched;
    const std::string lowered = support::to_lower(text);
    for (const auto& pattern : patterns)
        if (lowered.find(support::to_lower(pattern)) != std::string::npos) matched.push_back(pattern);
    return matched;
}

SmokeResult run_smoke(std::string name, SmokeConfig config, const Limits& limits) {
    SmokeResult result;
    result.name = std::move(name);

    support::SpawnOptions options;
    options.in = options.out = options.err = support::Stdio::Pipe;
    auto child = support::spawn({config.kernel.string(), "--interactive", config.io_wasm.string(),
                                 config.game_wasm.string()},
                                options);
    if (!child) {
        result.crashed = true;
        result.crash = "failed to spawn kernel: " + child.error().message();
        return result;
    }
    start_writer(*child, std::move(config.input));
    const auto deadline = deadline_after(config.timeout_secs);

    OutputPipes pipes(child->stdout_fd(), child->stderr_fd(), limits.stdout_bytes);
    // Output is not waited for past this, even when a process the game
    // started holds the pipes open after the kernel has gone.
    auto read_bound = [&] { return (deadline ? *deadline : Clock::now()) + limits.grace; };
    for (;;) {
        auto polled = child->try_wait();
        if (!polled) {
            // The kernel's state is unknown: it is still ended and reaped,
            // and nothing is read.
            (void)child->kill();
            (void)child->wait();
            result.crashed = true;
            result.crash = kExitFailure;
            return result;
        }
        if (*polled) {
            pipes.read_until(read_bound(), true);
            if (!(*polled)->success()) {
                result.crashed = true;
                result.crash = kExitFailure;
            }
            break;
        }
        auto now = Clock::now();
        if (deadline && now >= *deadline) {
            (void)child->kill();
            pipes.read_until(read_bound(), true);
            (void)child->wait();
            result.timed_out = true;
            break;
        }
        auto tick = now + limits.poll_interval;
        if (deadline) tick = std::min(tick, *deadline);
        pipes.read_until(tick, false);
    }

    result.stdout_text = pipes.take_stdout();
    result.matched = match_patterns(result.stdout_text, config.patterns);
    result.passed = !result.matched.empty();
    return result;
}

}  // namespace kq::smoke::runner
