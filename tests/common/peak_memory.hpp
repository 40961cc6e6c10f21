// Running a program to its end while measuring its peak memory: the largest
// resident set of the program (or of a child it waited for), as the system
// reports it to wait4(). A bound on memory, not on time.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"

namespace kq_test {

struct MeasuredRun {
    int status = -1;  // exit code, or 128 + signal
    std::string out, err;
    long peak_rss_kib = 0;
};

// Runs `argv` with its standard streams piped. `feed`, when given, writes the
// program's standard input from a thread of its own and should stop at the
// first failed write; the input is closed after it returns.
inline MeasuredRun run_measuring_memory(const std::vector<std::string>& argv, support::SpawnOptions options = {},
                                        const std::function<void(int fd)>& feed = {}) {
    options.in = support::Stdio::Pipe;
    options.out = support::Stdio::Pipe;
    options.err = support::Stdio::Pipe;
    MeasuredRun run;
    // The program is started with posix_spawn, whose child shares this
    // process's memory until it runs the program, and the system carries this
    // process's peak over into the child's figure at that moment. This
    // process's peak is set back to what it holds now first, so memory it let
    // go of earlier does not count against the program.
    if (FILE* refs = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", refs);
        std::fclose(refs);
    }
    auto child = support::spawn(argv, options);
    if (!child.ok()) {
        ADD_FAILURE() << "cannot start " << argv.at(0) << ": " << child.error().message();
        return run;
    }
    const int in = child->take_stdin();
    std::thread writer([in, &feed] {
        if (feed) feed(in);
        ::close(in);
    });
    struct pollfd fds[2] = {{child->stdout_fd(), POLLIN, 0}, {child->stderr_fd(), POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    char buffer[65536];
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0)
                sinks[i]->append(buffer, static_cast<size_t>(n));
            else if (n == 0 || errno != EINTR)
                fds[i].fd = -1;
        }
    }
    writer.join();
    int raw = 0;
    struct rusage usage{};
    while (::wait4(child->pid(), &raw, 0, &usage) < 0 && errno == EINTR) {
    }
    child->release();
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    run.peak_rss_kib = usage.ru_maxrss;
    return run;
}

}  // namespace kq_test
