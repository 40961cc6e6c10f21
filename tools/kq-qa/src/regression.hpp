// Baselines: the verdicts of a scripted run frozen in a file, and the report
// of what changed since.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runner.hpp"
#include "support/error.hpp"

namespace kq::qa {

struct BaselineEntry {
    std::string spec_name;
    bool passed = false;
    bool win_met = false;
    uint64_t step_count = 0;
    bool timed_out = false;
    bool operator==(const BaselineEntry&) const = default;
};

struct Baseline {
    std::string created_at;
    uint64_t spec_count = 0;
    std::vector<BaselineEntry> results;
    bool operator==(const Baseline&) const = default;
};

struct RegressionReport {
    std::vector<std::string> regressions;
    std::vector<std::string> new_passes;
    std::vector<std::string> unchanged_pass;
    std::vector<std::string> unchanged_fail;
    bool has_regressions = false;
    bool operator==(const RegressionReport&) const = default;
};

BaselineEntry entry_from_result(const SessionResult& result);

// "2024-03-05 14:07:09 UTC" for a time at or after 1970-01-01 00:00:00 UTC,
// else "before-the-epoch (impressive)".
std::string format_created_at(std::chrono::system_clock::time_point now);

// Writes the baseline of these results to `path` (through a temporary
// sibling and a rename, so the file is never left cut short and a link at
// the path is replaced, not followed). The error is the file system's own.
support::Status save_baseline(const std::vector<SessionResult>& results, const std::string& path);
// The same at a given time (the seam for the clock).
support::Status save_baseline(const std::vector<SessionResult>& results, const std::string& path,
                              std::chrono::system_clock::time_point now);

// "failed to read baseline '{}': {}" or "failed to parse baseline '{}': {}".
support::Result<Baseline> load_baseline(const std::string& path);
// The text of a baseline file read as a Baseline; the error names what is
// wrong and where ("missing field `passed` at line 4 column 5").
support::Result<Baseline> parse_baseline(std::string_view text);

RegressionReport compare_to_baseline(const Baseline& baseline, const std::vector<SessionResult>& results);
std::string format_regression_report(const RegressionReport& report);
std::string format_regression_json(const RegressionReport& report);

}  // namespace kq::qa
