// Stress runs: one spec played many times at once, each run a whole
// scripted session with its own kernel, condensed into a stability verdict.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <thread>
#include <vector>

#include "runner.hpp"
#include "support/error.hpp"

namespace kq::qa {

enum class StabilityVerdict { Stable, Flaky, Broken };

struct MultiRunReport {
    std::string spec_name;
    uint64_t total_runs = 0;
    uint64_t passed = 0;
    uint64_t failed = 0;
    double pass_rate_pct = 0.0;
    StabilityVerdict verdict = StabilityVerdict::Broken;
};

// Starts one run's thread; throws std::system_error when it cannot. Tests
// put a failing one in its place.
using ThreadStarter = std::function<std::thread(std::function<void()>)>;
std::thread start_thread(std::function<void()> work);

// Plays `run` `runs` times at once, one thread per run, all started before
// any is joined, joined in start order. `run` is shared, never copied, and
// must be safe to call from several threads. A run whose thread cannot be
// started counts as a failed run; `diagnostics` then gets one line saying
// how many could not be started and why.
MultiRunReport run_multi(uint64_t runs, const std::string& spec_name, std::function<SessionResult()> run,
                         std::ostream& diagnostics, const ThreadStarter& starter = start_thread);

std::string format_multi_json(const MultiRunReport& report);
// "[STABLE] name — 3/3 passed (100.0%)" and a line feed.
std::string format_multi_text(const MultiRunReport& report);

// Stress mode of the command line: prints the reports and its remarks and
// returns the exit status, or the error that ends the run (a spec that
// cannot be read or parsed).
support::Result<int> run_multi_mode(const std::vector<std::string>& spec_paths, uint64_t runs, bool json);

}  // namespace kq::qa
