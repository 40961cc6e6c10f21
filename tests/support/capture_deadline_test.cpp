#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <string>
#include <thread>

#include "support/process.hpp"

using namespace std::chrono_literals;

TEST(RunCaptureFor, EndsInTimeLikeRunCapture) {
    auto r = support::run_capture_for({"sh", "-c", "echo out; echo err >&2; exit 3"}, {}, 60s);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->status.code, 3);
    EXPECT_EQ(r->out, "out\n");
    EXPECT_EQ(r->err, "err\n");

    auto fed = support::run_capture_for({"cat"}, {}, 60s, "hello\nworld");
    ASSERT_TRUE(fed.ok());
    EXPECT_EQ(fed->out, "hello\nworld");

    // Much output on both streams at once never stalls the child.
    auto big = support::run_capture_for(
        {"sh", "-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2; head -c 300000 /dev/zero"}, {}, 60s);
    ASSERT_TRUE(big.ok());
    EXPECT_EQ(big->out.size(), 600000u);
    EXPECT_EQ(big->err.size(), 300000u);

    auto missing = support::run_capture_for({"kq-no-such-program-anywhere"}, {}, 60s);
    EXPECT_FALSE(missing.ok());
}

TEST(RunCaptureFor, KillsAChildPastItsDeadlineAndKeepsItsOutput) {
    // The child prints, then never ends (exec keeps the same process, so the kill reaches the sleeper).
    auto r = support::run_capture_for({"sh", "-c", "echo started; echo note >&2; exec sleep 600"}, {}, 2s);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->timed_out);
    EXPECT_EQ(r->status.signal, SIGKILL);
    EXPECT_EQ(r->out, "started\n");
    EXPECT_EQ(r->err, "note\n");

    // A child that closed its streams but keeps running is killed all the same.
    auto quiet = support::run_capture_for({"sh", "-c", "exec sleep 600 >/dev/null 2>&1"}, {}, 200ms);
    ASSERT_TRUE(quiet.ok());
    EXPECT_TRUE(quiet->timed_out);
}

TEST(RunCaptureFor, KillsAChildThatPrintsPastTheCap) {
    // An endless writer is stopped at the cap, long before its deadline.
    auto r = support::run_capture_for({"sh", "-c", "echo note >&2; exec yes"}, {}, 600s, {}, 100000);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->output_truncated);
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->out.size(), 100000u);
    EXPECT_EQ(r->out.substr(0, 4), "y\ny\n");

    auto small = support::run_capture_for({"sh", "-c", "printf 12345"}, {}, 60s, {}, 5);
    ASSERT_TRUE(small.ok());
    EXPECT_FALSE(small->output_truncated);  // exactly at the cap is not past it
    EXPECT_EQ(small->out, "12345");
}

namespace {

// Whether a process has ended: no longer there, or a zombie waiting to be reaped.
bool has_ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

}  // namespace

TEST(RunCaptureFor, AChildInItsOwnGroupTakesWhatItStartedWithIt) {
    support::SpawnOptions options;
    options.own_process_group = true;
    // The child starts a sleeper of its own and waits for it.
    auto r = support::run_capture_for({"sh", "-c", "sleep 600 & echo $!; wait"}, options, 300ms);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->timed_out);
    pid_t sleeper = std::stoi(r->out);
    auto until = std::chrono::steady_clock::now() + 20s;
    while (!has_ended(sleeper) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(has_ended(sleeper));
}
