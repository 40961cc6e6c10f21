// Plays one QA spec the scripted way against the kernel executable.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "spec.hpp"

namespace kq::qa {

struct StepResult {
    uint64_t step_index = 0;
    std::optional<std::string> input;
    std::string output;
    std::optional<std::string> expected_contains;
    bool contains_matched = true;
    std::optional<bool> expected_game_over;
    bool game_over_matched = true;
};

struct SessionResult {
    std::string spec_name;
    bool passed = false;
    std::vector<StepResult> step_results;
    bool win_met = false;
    bool timed_out = false;
    std::optional<std::string> error;
};

// The time limits of a session. The defaults are the production limits;
// tests shorten them.
struct SessionLimits {
    std::chrono::milliseconds session{30'000};
    std::chrono::milliseconds step{5'000};
};

// Plays the QA spec; never fails (every problem ends up in the result's error).
SessionResult run_spec(const SpecFile& spec, const SessionLimits& limits = {});

namespace runner {

StepResult evaluate_step(const Step& step, uint64_t index, const std::string& output);

// Case-insensitive (full Unicode lower-casing) substring test; an empty
// expectation always matches.
bool output_matches(std::string_view output, std::string_view expected);

SessionResult build_session_result(const SpecFile& spec, std::vector<StepResult> steps, const std::string& transcript,
                                   bool timed_out, std::optional<std::string> error);

}  // namespace runner
}  // namespace kq::qa
