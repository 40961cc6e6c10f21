/*
 * Starts child processes with posix_spawn, exchanges data with them through pipes, collects their
 * exit status and splits pipe output into lines. spawn returns a Child that owns the pid and this
 * process's pipe ends; run_capture and run_capture_for take one from start to wait. A collected
 * status is kept in the Child, so later calls do not use a pid the system may have given away.
 * Destroying a Child closes its pipes but neither kills nor reaps the process, so waiting is up to
 * the caller.
 */
#include "support/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "support/fs.hpp"

extern char** environ;

namespace support {
namespace {

// Sets the caller's variable to -1, so closing twice cannot hit a number the system has since
// given to another file.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// At most one field is filled: exit(3) sets code to 3, a death by SIGKILL sets signal to 9.
ExitStatus decode_status(int raw) {
    ExitStatus st;
    if (WIFEXITED(raw)) {
        st.code = WEXITSTATUS(raw);
    } else if (WIFSIGNALED(raw)) {
        st.signal = WTERMSIG(raw);
    }
    return st;
}

// Keeps SIGPIPE from the calling thread while it writes to a pipe whose
// reader may have gone. The signal a failed write raises is directed at the
// writing thread; it stays pending while blocked here and is taken with
// sigtimedwait before the thread's mask is put back. One that was already
// pending before is left alone.
class BlockSigpipeInThread {
public:
    BlockSigpipeInThread() {
        sigemptyset(&pipe_set_);
        sigaddset(&pipe_set_, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_mask_);
        // Read after the signal is blocked, so a SIGPIPE arriving just before this counts as an
        // earlier one and the destructor does not swallow it.
        was_pending_ = pending();
    }
    ~BlockSigpipeInThread() {
        if (!was_pending_ && pending()) {
            // A zero timeout makes this a poll: if nothing is pending any more, the call fails
            // with EAGAIN and the loop ends.
            const struct timespec zero{};
            while (::sigtimedwait(&pipe_set_, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    }
    BlockSigpipeInThread(const BlockSigpipeInThread&) = delete;
    BlockSigpipeInThread& operator=(const BlockSigpipeInThread&) = delete;

private:
    static bool pending() {
        sigset_t set;
        sigemptyset(&set);
        return ::sigpending(&set) == 0 && sigismember(&set, SIGPIPE) == 1;
    }
    sigset_t pipe_set_{};
    sigset_t old_mask_{};
    bool was_pending_ = false;
};

// Applies the overrides to a copy of this process's environment: a value sets a variable, nullopt
// removes it. With A=1 and B=2 inherited, A as nullopt and C as 3 give B=2 and C=3.
std::vector<std::string> build_env(const std::map<std::string, std::optional<std::string>>& overrides) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        // The first "=" ends the name, so "X=a=b" gives X the value "a=b". Entries without one are
        // dropped.
        auto eq = kv.find('=');
        if (eq == std::string_view::npos) continue;
        vars[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
    }
    for (const auto& [k, v] : overrides) {
        if (v)
            vars[k] = *v;
        else
            vars.erase(k);
    }
    std::vector<std::string> out;
    out.reserve(vars.size());
    for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
    return out;
}


// X_OK_ANY asks access() about this process's real user, whatever the file type;
// REGULAR_EXECUTABLE wants a regular file with at least one execute bit, whoever it is for.
enum PathMatch { X_OK_ANY, REGULAR_EXECUTABLE };

// The first directory of a PATH-style list holding `name` (an empty entry
// means the current directory).
std::optional<std::filesystem::path> search_path(std::string_view dirs, std::string_view name, PathMatch match) {
    if (name.empty()) return std::nullopt;
    size_t start = 0;
    // The "<=" lets an empty last entry count: for "/a:" the second turn starts at 3, the size of
    // the list, and searches ".". An empty list searches "." too.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string_view::npos) end = dirs.size();
        std::filesystem::path dir(std::string(dirs.substr(start, end - start)));
        if (dir.empty()) dir = ".";
        auto candidate = dir / std::string(name);
        struct stat st{};
        bool hit = match == X_OK_ANY
                       ? ::access(candidate.c_str(), X_OK) == 0
                       : ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111);
        if (hit) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace

Child::Child(Child&& o) noexcept
    : pid_(o.pid_), own_group_(o.own_group_), in_(o.in_), out_(o.out_), err_(o.err_), status_(o.status_) {
    // With -1 left in the source, its destructor closes nothing and its kill() does nothing.
    o.pid_ = -1;
    o.in_ = o.out_ = o.err_ = -1;
}

Child& Child::operator=(Child&& o) noexcept {
    // The old pipe ends are closed before being overwritten, or they would leak. Self-assignment
    // is skipped because it would close the very descriptors it should keep.
    if (this != &o) {
        close_fd(in_);
        close_fd(out_);
        close_fd(err_);
        pid_ = o.pid_;
        own_group_ = o.own_group_;
        in_ = o.in_;
        out_ = o.out_;
        err_ = o.err_;
        status_ = o.status_;
        o.pid_ = -1;
        o.in_ = o.out_ = o.err_ = -1;
    }
    return *this;
}

Child::~Child() {
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
}

void raise_open_file_limit() {
    rlimit limit{};
    // A process may raise its soft limit up to the hard one without privileges; when the two are
    // equal there is nothing to do.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &limit);
}

Status write_to_pipe(int fd, std::string_view data) {
    // With SIGPIPE held back, a reader that has gone shows up as an ordinary EPIPE error from
    // write.
    BlockSigpipeInThread guard;
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error(os_error_text(errno));
        }
        // A write may take only part of the data: if 4 of 10 bytes went out, the next turn starts
        // at offset 4.
        off += static_cast<size_t>(n);
    }
    return {};
}

Status Child::write_stdin(std::string_view data) {
    if (in_ < 0) return Error("standard input is not a pipe");
    return write_to_pipe(in_, data);
}

// The caller owns the descriptor from here on and has to close it; write_stdin then refuses, and
// the destructor leaves it alone.
int Child::take_stdin() { return std::exchange(in_, -1); }

void Child::close_stdin() { close_fd(in_); }
void Child::close_stdout() { close_fd(out_); }
void Child::close_stderr() { close_fd(err_); }

Status Child::kill() {
    // Once the status is collected the pid may name another process, so nothing is sent. Below, a
    // negative pid addresses the whole group, and ESRCH counts as success because nobody is left
    // to kill.
    if (pid_ <= 0 || status_) return {};
    // While the child has not been reaped its pid still names it (and its
    // group, when it leads one).
    if (::kill(own_group_ ? -pid_ : pid_, SIGKILL) != 0 && errno != ESRCH) return Error(os_error_text(errno));
    return {};
}

Result<ExitStatus> Child::wait() {
    // The system hands out a child's status once, so repeated calls are answered from the stored
    // copy.
    if (status_) return *status_;
    if (pid_ <= 0) return Error("no child process");
    int raw = 0;
    for (;;) {
        pid_t r = ::waitpid(pid_, &raw, 0);
        if (r == pid_) break;
        if (r < 0 && errno == EINTR) continue;
        return Error(os_error_text(errno));
    }
    status_ = decode_status(raw);
    return *status_;
}

Result<std::optional<ExitStatus>> Child::try_wait() {
    if (status_) return std::optional<ExitStatus>(*status_);
    if (pid_ <= 0) return Error("no child process");
    int raw = 0;
    pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    // With WNOHANG, 0 means the child is still running; the empty optional keeps that apart from
    // an error.
    if (r == 0) return std::optional<ExitStatus>();
    if (r < 0) return Error(os_error_text(errno));
    status_ = decode_status(raw);
    return std::optional<ExitStatus>(*status_);
}

// Lets the child run on by itself: kill() then does nothing, and nothing here reaps it any more.
void Child::release() {
    pid_ = -1;
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
}

Result<Child> spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
    if (argv.empty()) return Error("no program given");
    // -1 marks an end that was not opened, which cleanup skips.
    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    auto cleanup = [&] {
        for (int* p : {in_pipe, out_pipe, err_pipe}) {
            if (p[0] >= 0) ::close(p[0]);
            if (p[1] >= 0) ::close(p[1]);
        }
    };
    // O_CLOEXEC keeps these ends out of other programs started meanwhile; a stray copy of a write
    // end would keep its reader from seeing end of file. The dup2 in the child clears the flag on
    // the copy.
    if ((options.in == Stdio::Pipe && ::pipe2(in_pipe, O_CLOEXEC) != 0) ||
        (options.out == Stdio::Pipe && ::pipe2(out_pipe, O_CLOEXEC) != 0) ||
        (options.err == Stdio::Pipe && ::pipe2(err_pipe, O_CLOEXEC) != 0)) {
        // Saved first, because the close calls in cleanup may change errno.
        int err = errno;
        cleanup();
        return Error(os_error_text(err));
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    auto setup = [&](Stdio mode, int target, int pipe_end, int flags) {
        if (mode == Stdio::Pipe)
            posix_spawn_file_actions_adddup2(&actions, pipe_end, target);
        else if (mode == Stdio::Null)
            posix_spawn_file_actions_addopen(&actions, target, "/dev/null", flags, 0);
    };
    // The child gets the read end of the input pipe and the write ends of the other two. A mode
    // other than Pipe or Null adds no action, so the child shares this process's descriptor.
    setup(options.in, 0, in_pipe[0], O_RDONLY);
    setup(options.out, 1, out_pipe[1], O_WRONLY);
    setup(options.err, 2, err_pipe[1], O_WRONLY);
    // Takes effect before the program is executed, so an argv[0] such as "./tool" is looked up
    // from the new directory.
    if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with default signal handling (SIGPIPE included).
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t none;
    // Without the empty mask the child would inherit whatever signals the calling thread has
    // blocked.
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (options.own_process_group) {
        // Group 0 makes the child leader of a new group numbered like its pid, which is what lets
        // Child::kill signal -pid_.
        posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);

    std::vector<char*> args;
    // args and envp only point into argv and env_storage, so neither may change before the spawn
    // call returns.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_storage;
    std::vector<char*> envp;
    char** env = environ;
    if (!options.env.empty()) {
        env_storage = build_env(options.env);
        for (auto& e : env_storage) envp.push_back(e.data());
        envp.push_back(nullptr);
        env = envp.data();
    }

    pid_t pid = -1;
    int rc;
    if (argv[0].find('/') != std::string::npos) {
        rc = posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), env);
    } else if (!options.env.empty() && options.env.count("PATH")) {
        // Resolve against the child's PATH, as a shell would.
        const auto& child_path = options.env.find("PATH")->second;
        // posix_spawnp would search this process's PATH, hence the search here. A removed PATH or
        // a search without a hit becomes ENOENT and is reported like a failed spawn.
        auto found = child_path ? search_path(*child_path, argv[0], X_OK_ANY) : std::nullopt;
        rc = found ? posix_spawn(&pid, found->c_str(), &actions, &attr, args.data(), env) : ENOENT;
    } else {
        rc = posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, args.data(), env);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number instead of setting errno.
    if (rc != 0) {
        cleanup();
        return Error(os_error_text(rc));
    }

    Child child;
    child.pid_ = pid;
    child.own_group_ = options.own_process_group;
    // The child's ends are closed here: while this process held the write end of an output pipe,
    // reading it would never reach end of file.
    if (options.in == Stdio::Pipe) {
        ::close(in_pipe[0]);
        child.in_ = in_pipe[1];
    }
    if (options.out == Stdio::Pipe) {
        ::close(out_pipe[1]);
        child.out_ = out_pipe[0];
    }
    if (options.err == Stdio::Pipe) {
        ::close(err_pipe[1]);
        child.err_ = err_pipe[0];
    }
    return child;
}

namespace {
void drain(int fd, std::string& out) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // End of file and a read error both stop the loop; what was read before stays in `out`.
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
}
}  // namespace

Result<CapturedOutput> run_capture(const std::vector<std::string>& argv, const SpawnOptions& options,
                                   std::string_view input) {
    SpawnOptions opts = options;
    // Without input, a requested pipe becomes /dev/null: nobody would close it before the wait,
    // and a child reading standard input would hang.
    opts.in = input.empty() ? (options.in == Stdio::Pipe ? Stdio::Null : options.in) : Stdio::Pipe;
    opts.out = Stdio::Pipe;
    opts.err = Stdio::Pipe;
    auto child = spawn(argv, opts);
    if (!child) return std::move(child).error();
    CapturedOutput result;
    // Both outputs are read at once; read in turn, a child that fills the other pipe would block
    // and never close the first.
    std::thread err_reader([&] { drain(child->stderr_fd(), result.err); });
    std::thread writer;
    // Written from a thread of its own, as the child may fill its output before it has read all
    // the input. Closing the pipe afterwards gives it end of file.
    if (!input.empty()) {
        writer = std::thread([&] {
            (void)child->write_stdin(input);
            child->close_stdin();
        });
    }
    drain(child->stdout_fd(), result.out);
    // The threads use child, result and input by reference, so they are joined before the first
    // return that follows.
    err_reader.join();
    if (writer.joinable()) writer.join();
    auto st = child->wait();
    if (!st) return std::move(st).error();
    result.status = *st;
    return result;
}

Result<CapturedOutput> run_capture_for(const std::vector<std::string>& argv, const SpawnOptions& options,
                                       std::chrono::milliseconds timeout, std::string_view input,
                                       size_t max_output_bytes) {
    using Clock = std::chrono::steady_clock;
    // Fixed before the spawn, so starting the child counts against the timeout.
    const auto deadline = Clock::now() + timeout;
    SpawnOptions opts = options;
    opts.in = input.empty() ? (options.in == Stdio::Pipe ? Stdio::Null : options.in) : Stdio::Pipe;
    opts.out = Stdio::Pipe;
    opts.err = Stdio::Pipe;
    auto child = spawn(argv, opts);
    if (!child) return std::move(child).error();
    CapturedOutput result;
    std::thread writer;
    if (!input.empty()) {
        writer = std::thread([&] {
            (void)child->write_stdin(input);
            child->close_stdin();
        });
    }
    auto remaining_ms = [&]() -> int {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // The cap keeps the value within int, and callers ask again: with 90 seconds left, poll
        // waits up to 60 and the next turn takes the rest.
        return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
    };
    // Both pipes read together in this thread until both end or the deadline passes.
    struct pollfd fds[2] = {{child->stdout_fd(), POLLIN, 0}, {child->stderr_fd(), POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_pipes = 2;
    char buf[65536];
    while (open_pipes > 0) {
        int wait_ms = remaining_ms();
        if (wait_ms == 0) break;
        int r = ::poll(fds, 2, wait_ms);
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, not only POLLIN: a hang-up without data is recognised by
            // the read returning 0.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) {
                fds[i].fd = -1;  // poll ignores negative descriptors
                --open_pipes;
                continue;
            }
            std::string& sink = *sinks[i];
            // The cap holds for each stream: with a cap of 100 and 90 bytes held, a read of 25
            // keeps 10 and sets the flag. Filling the cap exactly does not set it.
            const size_t room = max_output_bytes - std::min(max_output_bytes, sink.size());
            const size_t take = std::min(static_cast<size_t>(n), room);
            sink.append(buf, take);
            if (take < static_cast<size_t>(n)) result.output_truncated = true;
        }
        if (result.output_truncated) break;
    }
    // The pipes are closed (or the deadline passed): wait for the child itself until the deadline.
    std::optional<ExitStatus> status;
    // A child may close its outputs and run on, so its end is polled for in steps of at most 10
    // ms.
    while (!result.output_truncated) {
        auto polled = child->try_wait();
        if (!polled) break;
        if (*polled) {
            status = **polled;
            break;
        }
        if (remaining_ms() == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(remaining_ms(), 10)));
    }
    if (!status) {
        // Past the deadline, or past the output cap: ended here.
        result.timed_out = !result.output_truncated;
        (void)child->kill();
        // The kill only sends the signal; this wait reaps the child, so no zombie stays behind.
        auto waited = child->wait();
        if (!waited) {
            if (writer.joinable()) writer.join();
            return std::move(waited).error();
        }
        status = *waited;
    }
    child->close_stdout();
    child->close_stderr();
    if (writer.joinable()) writer.join();
    result.status = *status;
    return result;
}

// Waits for data and appends the result of one read to pending_. `state` is set only when this
// returns false.
bool LineReader::fill(int timeout_ms, State& state) {
    if (eof_) {
        state = State::End;
        return false;
    }
    struct pollfd p{fd_, POLLIN, 0};
    int r;
    do {
        r = ::poll(&p, 1, timeout_ms);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        state = State::Error;
        return false;
    }
    if (r == 0) {
        state = State::Timeout;
        return false;
    }
    // Drop what was handed out, then read straight onto the end of the rest.
    if (start_ > 0) {
        pending_.erase(0, start_);
        // scanned_ is an offset into the same buffer and has to move along: start_ 10 and scanned_
        // 25 become 0 and 15.
        scanned_ -= start_;
        start_ = 0;
    }
    size_t held = pending_.size();
    pending_.resize(held + buffer_size_);
    ssize_t n;
    do {
        n = ::read(fd_, pending_.data() + held, buffer_size_);
    } while (n < 0 && errno == EINTR);
    // Cuts the buffer back to the bytes received, or to those held before if the read failed.
    pending_.resize(held + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0) {
        state = State::Error;
        return false;
    }
    if (n == 0) {
        eof_ = true;
        state = State::End;
        return false;
    }
    return true;
}

LineReader::Outcome LineReader::next_line(std::optional<std::chrono::steady_clock::time_point> deadline) {
    for (;;) {
        // Only bytes not searched before are searched, so a long line that
        // arrives in many reads costs no more than its length.
        auto nl = pending_.find('\n', scanned_);
        // The bound includes the newline: with a max_line_ of 8, seven characters and the newline
        // still pass as one line.
        if (nl != std::string::npos && nl - start_ < max_line_) {
            Outcome o{State::Line, pending_.substr(start_, nl + 1 - start_)};
            start_ = scanned_ = nl + 1;
            return o;
        }
        // When a newline was found beyond the bound, scanned_ stays, so that newline is found
        // again once the pieces before it are handed out.
        if (nl == std::string::npos) scanned_ = pending_.size();
        if (pending_.size() - start_ >= max_line_) {
            // A line longer than the bound: hand out its first piece, cut
            // before a character that the bound would split.
            auto byte = [&](size_t at) { return static_cast<unsigned char>(pending_[at]); };
            // Example with start_ 0 and a bound of 8, where a three-byte character begins at 6:
            // lead steps back from 7 to 6, 6 + 3 is past 8, so the cut moves to 6 and the
            // character opens the next piece.
            size_t cut = start_ + max_line_;
            size_t lead = cut - 1;
            while (lead > cut - 4 && (byte(lead) & 0xC0) == 0x80) --lead;
            const unsigned char b = byte(lead);
            const size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
            if (b >= 0xC0 && lead + length > cut) cut = lead;
            Outcome o{State::Line, pending_.substr(start_, cut - start_)};
            start_ = cut;
            if (scanned_ < start_) scanned_ = start_;
            return o;
        }
        int timeout_ms = -1;  // no deadline: wait as long as it takes
        if (deadline) {
            auto now = std::chrono::steady_clock::now();
            // The 1 added makes up for rounding down; with 0.4 ms left, poll would otherwise time
            // out before the deadline. A deadline already passed gives 0, which still picks up
            // data that is ready.
            timeout_ms = *deadline > now ? static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                *deadline - now)
                                                                .count() +
                                                            1)
                                         : 0;
        }
        State state;
        if (!fill(timeout_ms, state)) {
            // Text after the last newline is handed out as a line without one; the next call finds
            // the buffer empty and gets End.
            if (state == State::End && start_ < pending_.size()) {
                Outcome o{State::Line, pending_.substr(start_)};
                pending_.clear();
                start_ = scanned_ = 0;
                return o;
            }
            return {state, {}};
        }
    }
}

LineReader::Outcome LineReader::read_line(std::chrono::steady_clock::time_point deadline) { return next_line(deadline); }

LineReader::Outcome LineReader::read_line() { return next_line(std::nullopt); }

std::optional<std::filesystem::path> find_in_path(std::string_view name) {
    const char* path = std::getenv("PATH");
    // An unset PATH finds nothing; no default list is tried.
    if (!path) return std::nullopt;
    return search_path(path, name, REGULAR_EXECUTABLE);
}

std::optional<std::filesystem::path> current_exe() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return p;
}

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

}  // namespace support
