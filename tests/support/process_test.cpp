/*
 * Starts real child processes, mostly short shell scripts, and checks what comes back as output,
 * exit status and system error text. Either run_capture does a whole run in one call, or spawn
 * returns a child that the test drives itself: a LineReader takes lines from its stdout_fd() until
 * End, and wait() then collects the status. Each read gets an absolute deadline, so a silent child
 * gives Timeout instead of holding the read forever. The SIGPIPE test changes the signal action of
 * the whole process and has to put it back.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"

using namespace support;
using namespace std::chrono_literals;

TEST(Process, CaptureExitCodesAndSignals) {
    auto r = run_capture({"sh", "-c", "echo out; echo err >&2; exit 3"});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->out, "out\n");
    EXPECT_EQ(r->err, "err\n");
    EXPECT_EQ(r->status.code, 3);
    EXPECT_FALSE(r->status.success());

    // The shell signals itself ($$ is its own process id), so there is no exit code to report;
    // shell_code() folds the signal in as 128 + 15 = 143.
    auto killed = run_capture({"sh", "-c", "kill -TERM $$"});
    ASSERT_TRUE(killed.ok());
    EXPECT_EQ(killed->status.signal, 15);
    EXPECT_EQ(killed->status.shell_code(), 143);

    // cat ends only at end of file, so this returns only if the input is closed once the text is
    // written. The missing last line feed must not be added on the way.
    auto fed = run_capture({"cat"}, {}, "hello\nworld");
    ASSERT_TRUE(fed.ok());
    EXPECT_EQ(fed->out, "hello\nworld");
}

TEST(Process, SpawnFailureGivesSystemText) {
    // A program that cannot be started is an error of spawn itself, not a child with a failing
    // exit status.
    auto r = spawn({"/nonexistent/kq-nothing"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "No such file or directory (os error 2)");
    auto bare = spawn({"kq-surely-not-on-path-xyz"});
    ASSERT_FALSE(bare.ok());
}

TEST(Process, EnvironmentAndWorkingDirectory) {
    SpawnOptions opts;
    opts.cwd = "/tmp";
    opts.env["KQ_PROBE"] = "42";
    auto r = run_capture({"sh", "-c", "pwd; echo $KQ_PROBE"}, opts);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->out, "/tmp\n42\n");
}

TEST(Process, LineReaderHandsOutLongAndShortLinesWhole) {
    SpawnOptions opts;
    opts.out = Stdio::Pipe;
    opts.err = Stdio::Null;
    // A line of 3 MB that arrives in many reads, short lines around it, and
    // a last line without a line feed.
    auto child = spawn({"sh", "-c", "echo first; head -c 3000000 /dev/zero | tr '\\0' a; printf '\\nb\\nc\\nend'"}, opts);
    ASSERT_TRUE(child.ok());
    LineReader reader(child->stdout_fd(), 4096);
    std::vector<std::string> lines;
    for (;;) {
        // The deadline is worked out anew on each pass, so the 30 s limit one line and not the
        // whole loop.
        auto got = reader.read_line(std::chrono::steady_clock::now() + 30s);
        if (got.state != LineReader::State::Line) {
            EXPECT_EQ(got.state, LineReader::State::End);
            break;
        }
        lines.push_back(std::move(got.line));
    }
    // Lines keep their line feed, which is how the unfinished "end" can be told from a finished
    // line. The count is asserted because the indexing below relies on it.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "first\n");
    EXPECT_EQ(lines[1], std::string(3'000'000, 'a') + "\n");
    EXPECT_EQ(lines[2], "b\n");
    EXPECT_EQ(lines[3], "c\n");
    EXPECT_EQ(lines[4], "end");
    ASSERT_TRUE(child->wait().ok());
}

TEST(Process, LineReaderWithABoundHandsOutLongLinesInWholeCharacters) {
    SpawnOptions opts;
    opts.out = Stdio::Pipe;
    opts.err = Stdio::Null;
    // Lines within the bound of 8 bytes come whole; a longer one comes in
    // pieces cut before a character the bound would split ("é" is two bytes,
    // "€" three); the pieces of an endless line never grow past the bound.
    auto child = spawn({"sh", "-c", "printf 'short\\n1234567\\n12345678\\nabcdefg\\303\\251xy\\342\\202\\254\\342\\202\\254zz\\nend'"},
                       opts);
    ASSERT_TRUE(child.ok());
    LineReader reader(child->stdout_fd(), 3, 8);
    std::vector<std::string> lines;
    for (;;) {
        auto got = reader.read_line(std::chrono::steady_clock::now() + 30s);
        if (got.state != LineReader::State::Line) {
            EXPECT_EQ(got.state, LineReader::State::End);
            break;
        }
        lines.push_back(std::move(got.line));
    }
    // "1234567\n" is exactly 8 bytes and stays whole; "12345678\n" is 9, so its line feed comes
    // alone. After "abcdefg" (7 bytes) the two of "é" would make 9, so the cut falls before it.
    // "éxy€" is 2 + 2 + 3 = 7, and another "€" would make 10, so that one opens the last piece.
    EXPECT_EQ(lines, (std::vector<std::string>{"short\n", "1234567\n", "12345678", "\n", "abcdefg",
                                               "\xC3\xA9xy\xE2\x82\xAC", "\xE2\x82\xACzz\n", "end"}));
    ASSERT_TRUE(child->wait().ok());

    // No line feed ever comes, so pieces are cut by the bound alone; with one-byte characters each
    // is exactly 1000 bytes.
    auto endless = spawn({"sh", "-c", "while :; do printf 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx'; done"}, opts);
    ASSERT_TRUE(endless.ok());
    LineReader bounded(endless->stdout_fd(), 4096, 1000);
    size_t total = 0;
    for (int i = 0; i < 200; ++i) {
        auto got = bounded.read_line(std::chrono::steady_clock::now() + 30s);
        ASSERT_EQ(got.state, LineReader::State::Line);
        EXPECT_EQ(got.line.size(), 1000u);
        total += got.line.size();
    }
    EXPECT_EQ(total, 200'000u);
    // The loop in the shell never ends by itself, so wait() would block without the kill before
    // it.
    ASSERT_TRUE(endless->kill().ok());
    ASSERT_TRUE(endless->wait().ok());
}

TEST(Process, LineReaderKeepsHalfLinesAndHonoursDeadlines) {
    SpawnOptions opts;
    opts.in = Stdio::Pipe;
    opts.out = Stdio::Pipe;
    opts.err = Stdio::Null;
    // Prints a whole line, then half a line, then waits for input before ending it.
    auto child = spawn({"sh", "-c", "printf 'one\\ntw'; read x; printf 'o\\n'; printf tail"}, opts);
    ASSERT_TRUE(child.ok());
    LineReader reader(child->stdout_fd());
    auto first = reader.read_line(std::chrono::steady_clock::now() + 5s);
    EXPECT_EQ(first.state, LineReader::State::Line);
    EXPECT_EQ(first.line, "one\n");
    // The child now sits in "read x" with only "tw" printed, so the deadline must pass. The reader
    // has to keep those two bytes, since the next call joins them with "o\n".
    auto waiting = reader.read_line(std::chrono::steady_clock::now() + 50ms);
    EXPECT_EQ(waiting.state, LineReader::State::Timeout);
    // The line feed matters: the shell's read returns only at the end of a line.
    ASSERT_TRUE(child->write_stdin("go\n").ok());
    auto second = reader.read_line(std::chrono::steady_clock::now() + 5s);
    EXPECT_EQ(second.line, "two\n");
    auto last = reader.read_line(std::chrono::steady_clock::now() + 5s);
    EXPECT_EQ(last.state, LineReader::State::Line);
    EXPECT_EQ(last.line, "tail");
    EXPECT_EQ(reader.read_line(std::chrono::steady_clock::now() + 5s).state, LineReader::State::End);
    auto st = child->wait();
    ASSERT_TRUE(st.ok());
    EXPECT_TRUE(st->success());
}

TEST(Process, WritingToAnEndedChildIsAnErrorNotASignal) {
    SpawnOptions opts;
    opts.in = Stdio::Pipe;
    opts.out = Stdio::Null;
    auto child = spawn({"true"}, opts);
    ASSERT_TRUE(child.ok());
    // Once the child has been waited for, its end of the input pipe is gone, so the write below
    // cannot succeed by racing with its exit.
    ASSERT_TRUE(child->wait().ok());
    std::string big(1 << 20, 'x');
    EXPECT_FALSE(child->write_stdin(big).ok());
}

TEST(Process, KillEndsAHungChild) {
    SpawnOptions opts;
    opts.out = Stdio::Null;
    auto child = spawn({"sleep", "30"}, opts);
    ASSERT_TRUE(child.ok());
    // A child still running is a successful answer with no value in it, not an error.
    auto running = child->try_wait();
    ASSERT_TRUE(running.ok());
    EXPECT_FALSE(running->has_value());
    ASSERT_TRUE(child->kill().ok());
    auto st = child->wait();
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->signal, 9);
    EXPECT_TRUE(child->kill().ok());  // already ended: not an error
}

namespace {
std::atomic<int> sigpipe_calls{0};
void count_sigpipe(int) { sigpipe_calls.fetch_add(1); }

bool sigpipe_blocked_here() {
    sigset_t mask;
    // With a null new set the mask is only read, and the first argument has no effect.
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    return sigismember(&mask, SIGPIPE) == 1;
}
}  // namespace

// Many threads writing into pipes whose readers are gone, at once: each write
// fails with the system's text, the process's own SIGPIPE handler is neither
// called nor replaced, no signal is left pending, and each thread's mask is
// as it was (so a plain write afterwards still raises SIGPIPE).
TEST(Process, WriteToPipeKeepsSigpipeToTheWritingThread) {
    struct sigaction counting{}, previous{};
    counting.sa_handler = count_sigpipe;
    sigemptyset(&counting.sa_mask);
    ASSERT_EQ(sigaction(SIGPIPE, &counting, &previous), 0);
    // The counter outlives the test, so a repeated run in the same process would otherwise start
    // from the old count.
    sigpipe_calls = 0;

    std::atomic<int> failures{0}, wrong_text{0}, mask_changed{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                int fds[2];
                // A thread that gets no pipe stops early, which shows below as fewer than 4 * 500
                // = 2000 failures.
                if (pipe(fds) != 0) return;
                close(fds[0]);
                auto st = write_to_pipe(fds[1], "lost line\n");
                close(fds[1]);
                if (!st.ok()) {
                    ++failures;
                    if (st.error().message() != "Broken pipe (os error 32)") ++wrong_text;
                }
                // Signal masks belong to a thread, so this must be asked on the thread that has
                // just written.
                if (sigpipe_blocked_here()) ++mask_changed;
            }
        });
    }
    for (auto& w : writers) w.join();
    EXPECT_EQ(failures.load(), 2000);
    EXPECT_EQ(wrong_text.load(), 0);
    EXPECT_EQ(mask_changed.load(), 0);
    EXPECT_EQ(sigpipe_calls.load(), 0);

    struct sigaction now{};
    sigaction(SIGPIPE, nullptr, &now);
    EXPECT_EQ(now.sa_handler, &count_sigpipe);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    EXPECT_LT(write(fds[1], "x", 1), 0);  // unguarded: the handler runs
    close(fds[1]);
    EXPECT_EQ(sigpipe_calls.load(), 1);
    // The action is shared by the whole process, so later tests would otherwise run with the
    // counting handler.
    sigaction(SIGPIPE, &previous, nullptr);
}

TEST(Process, TakenStandardInputBelongsToTheCaller) {
    SpawnOptions opts;
    opts.in = Stdio::Pipe;
    opts.out = Stdio::Pipe;
    auto child = spawn({"cat"}, opts);
    ASSERT_TRUE(child.ok());
    // From here the descriptor is the caller's to close; the child object holds -1 and refuses
    // further writes.
    int in = child->take_stdin();
    ASSERT_GE(in, 0);
    EXPECT_EQ(child->stdin_fd(), -1);
    EXPECT_FALSE(child->write_stdin("x").ok());
    std::thread writer([in] {
        (void)write_to_pipe(in, "handed over\n");
        // This close gives cat its end of file; without it the wait() below would never return.
        close(in);
    });
    writer.join();
    LineReader reader(child->stdout_fd());
    EXPECT_EQ(reader.read_line(std::chrono::steady_clock::now() + 30s).line, "handed over\n");
    auto st = child->wait();
    ASSERT_TRUE(st.ok());
    EXPECT_TRUE(st->success());
}
