#include "support/stdout.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <streambuf>

#include "support/fs.hpp"
#include "support/log.hpp"

namespace support {
namespace {

std::atomic<bool> g_failed{false};
std::atomic<int> g_cause{0};  // the error of the first failure that gave one

void note_failure(int err) {
    g_failed.store(true);
    int none = 0;
    if (err != 0) g_cause.compare_exchange_strong(none, err);
}

// std::cout's buffer once the check is installed. Like the library's own
// buffer of a synchronised std::cout it holds nothing itself: every character
// goes straight to C stdio's stdout, so std::cout and printf share one buffer
// and keep their order. A failed write or flush keeps its cause.
class RecordingStdoutBuf final : public std::streambuf {
protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return sync() == 0 ? traits_type::not_eof(c) : traits_type::eof();
        if (std::putc(traits_type::to_char_type(c), stdout) == EOF) {
            note_failure(errno);
            return traits_type::eof();
        }
        return c;
    }
    std::streamsize xsputn(const char* text, std::streamsize count) override {
        const std::size_t wanted = static_cast<std::size_t>(count);
        const std::size_t written = std::fwrite(text, 1, wanted, stdout);
        if (written < wanted) note_failure(errno);
        return static_cast<std::streamsize>(written);
    }
    int sync() override {
        if (std::fflush(stdout) == 0) return 0;
        note_failure(errno);
        return -1;
    }
};

StdoutReport g_report = nullptr;
std::string g_prefix;

void report_line(std::string_view message) {
    std::string line = g_prefix;
    line += message;
    log_line(line);
}

// Runs inside exit(), with the status given to it.
void check_at_exit(int status, void*) {
    auto failure = standard_output_failure();
    if (!failure) return;
    if (g_report) g_report(*failure);
    if (status != 0) return;
    // A handler cannot change the status exit() goes on with: end here, with
    // every other stream flushed as exit() would have.
    std::fflush(nullptr);
    std::_Exit(1);
}

}  // namespace

void check_standard_output_at_exit(StdoutReport report) {
    g_report = report;
    static bool installed = false;
    if (installed) return;
    installed = true;
    // Never destroyed: std::cout is flushed once more after every exit handler.
    static std::streambuf* const buffer = new RecordingStdoutBuf;
    std::cout.rdbuf(buffer);
    ::on_exit(check_at_exit, nullptr);
}

void check_standard_output_at_exit(std::string_view prefix) {
    g_prefix = std::string(prefix);
    check_standard_output_at_exit(&report_line);
}

bool flush_standard_output() {
    std::cout.flush();
    if (std::fflush(stdout) != 0) note_failure(errno);
    return !g_failed.load() && !std::cout.fail() && std::ferror(stdout) == 0;
}

bool write_standard_output(std::string_view bytes) {
    if (bytes.empty()) return true;
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size()) return true;
    note_failure(errno);
    return false;
}

std::optional<std::string> standard_output_failure() {
    bool failed = !flush_standard_output();
    // Some file systems (NFS among them) report a failed write only when the
    // file is closed. Closing a copy of the descriptor asks for such an error
    // while standard output itself stays open.
    const int copy = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    if (copy >= 0 && ::close(copy) != 0 && errno != EINTR) {
        note_failure(errno);
        failed = true;
    }
    if (!failed) return std::nullopt;
    std::string message = "failed to write to standard output";
    if (const int cause = g_cause.load()) message += ": " + os_error_text(cause);
    return message;
}

}  // namespace support
