// Child processes started from an argument vector (never through a shell),
// with each standard stream inherited, piped or sent to /dev/null, and a
// line reader with deadlines for talking to a child line by line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace support {

enum class Stdio { Inherit, Pipe, Null };

struct SpawnOptions {
    Stdio in = Stdio::Inherit;
    Stdio out = Stdio::Inherit;
    Stdio err = Stdio::Inherit;
    std::optional<std::filesystem::path> cwd;
    // Variables set (or, with std::nullopt, removed) on top of this process's environment.
    std::map<std::string, std::optional<std::string>> env;
    // Starts the child in a process group of its own, so that `Child::kill`
    // ends the whole group: the child and whatever it started.
    bool own_process_group = false;
};

struct ExitStatus {
    int code = -1;    // exit code when the child exited normally
    int signal = 0;   // terminating signal, 0 when it exited normally
    bool exited() const { return signal == 0; }
    bool success() const { return signal == 0 && code == 0; }
    // The code a launcher passes on: the exit code, or 128 + signal.
    int shell_code() const { return signal ? 128 + signal : code; }
};

class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    // Closes the pipes; a child still running is left running (call kill/wait first
    // when it must end).
    ~Child();

    pid_t pid() const { return pid_; }
    int stdin_fd() const { return in_; }
    int stdout_fd() const { return out_; }
    int stderr_fd() const { return err_; }

    // Writes all bytes to the child's standard input (EPIPE and the like are errors,
    // never a signal: see write_to_pipe).
    Status write_stdin(std::string_view data);
    void close_stdin();
    // Hands the write end of the child's standard input over to the caller,
    // who closes it (-1 when it is not a pipe or was closed).
    int take_stdin();
    void close_stdout();
    void close_stderr();

    // Sends SIGKILL (an already-ended child is not an error); to the child's
    // whole process group when it was started in one of its own.
    Status kill();
    // Waits for the child to end.
    Result<ExitStatus> wait();
    // Checks without blocking; nullopt while it runs.
    Result<std::optional<ExitStatus>> try_wait();
    // Forgets the child without waiting (it is not killed).
    void release();

private:
    friend Result<Child> spawn(const std::vector<std::string>&, const SpawnOptions&);
    pid_t pid_ = -1;
    bool own_group_ = false;
    int in_ = -1, out_ = -1, err_ = -1;
    std::optional<ExitStatus> status_;
};

// Raises this process's soft limit of open files to its hard limit, for a
// program that holds many connections or child pipes at once.
void raise_open_file_limit();

// Writes all of `data` to a descriptor, retrying short writes. A reader that
// has gone is the error "Broken pipe (os error 32)", never a signal: SIGPIPE
// is blocked in the calling thread alone while it writes, and one the write
// raised is taken before it is unblocked. The process's SIGPIPE handler and
// other threads are never touched, so any number of threads may write at once.
Status write_to_pipe(int fd, std::string_view data);

// Starts argv[0] (looked up on PATH when it has no slash) with the given
// arguments. The error is the system's text, e.g.
// "No such file or directory (os error 2)".
Result<Child> spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

struct CapturedOutput {
    ExitStatus status;
    std::string out;
    std::string err;
    bool timed_out = false;         // run_capture_for: the child was killed at its deadline
    bool output_truncated = false;  // run_capture_for: killed once it printed more than the cap
};

// Runs a child to completion with its standard output and error captured
// (both read concurrently, so neither pipe can fill up and stall the child).
// `input` is written to its standard input, which is then closed.
Result<CapturedOutput> run_capture(const std::vector<std::string>& argv, const SpawnOptions& options = {},
                                   std::string_view input = {});

// As run_capture, with a bound on the whole run: a child that has not ended
// `timeout` after it started is killed (SIGKILL) and reaped, `timed_out` is
// set, and what it printed until then is kept. Output that a descendant
// still holds open after the child is gone is not waited for past the deadline.
// A child that prints more than `max_output_bytes` on one stream is killed at
// once (`output_truncated`), keeping the first `max_output_bytes` of it.
Result<CapturedOutput> run_capture_for(const std::vector<std::string>& argv, const SpawnOptions& options,
                                       std::chrono::milliseconds timeout, std::string_view input = {},
                                       size_t max_output_bytes = SIZE_MAX);

// Reads lines (up to and including '\n', or the last bytes before end of
// output) from a file descriptor, keeping a partial line pending between calls.
// With `max_line`, a line longer than that is handed out in pieces of at most
// `max_line` bytes (each without '\n' but the last), so a writer that never
// ends its line cannot grow the pending line without bound; a piece is cut
// before a UTF-8 sequence that the bound would split, so text stays whole
// characters.
class LineReader {
public:
    enum class State { Line, Timeout, End, Error };
    struct Outcome {
        State state;
        std::string line;  // with its '\n' when it had one
    };

    explicit LineReader(int fd, size_t buffer_size = 8192, size_t max_line = SIZE_MAX)
        : fd_(fd), buffer_size_(buffer_size), max_line_(max_line < 4 ? 4 : max_line) {}
    // Waits until `deadline` for one line.
    Outcome read_line(std::chrono::steady_clock::time_point deadline);
    // Blocks until a line arrives or the output ends.
    Outcome read_line();

private:
    bool fill(int timeout_ms, State& state);
    Outcome next_line(std::optional<std::chrono::steady_clock::time_point> deadline);
    int fd_;
    size_t buffer_size_;
    size_t max_line_;
    std::string pending_;  // bytes read; those before start_ are handed out
    size_t start_ = 0;     // where the next line begins
    size_t scanned_ = 0;   // pending_ holds no line feed from start_ to here
    bool eof_ = false;
};

// Looks a program name up on PATH (a regular file with an execute bit).
std::optional<std::filesystem::path> find_in_path(std::string_view name);

// Path of the running executable (/proc/self/exe).
std::optional<std::filesystem::path> current_exe();

// Whether a file descriptor is a terminal.
bool is_terminal(int fd);

}  // namespace support
