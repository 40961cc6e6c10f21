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
    // Bytes of the step's output that were read (and matched) but not kept
    // in `output`, which holds the first part of it.
    uint64_t output_omitted = 0;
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
    // What one step keeps of its output (cut back to a whole character);
    // the rest is still read and matched, and only counted.
    size_t step_output_bytes = size_t{64} << 20;
};

// The kernel executable: `kq-kernel` beside this program when anything is
// there, else the bare name when a "--help" probe through the search path
// can be started; none when neither. Every session looks it up anew.
std::optional<std::string> find_kernel();

// Plays the QA spec; never fails (every problem ends up in the result's error).
SessionResult run_spec(const SpecFile& spec, const SessionLimits& limits = {});

namespace runner {

// A line longer than this comes from the game's output in pieces, so a game
// that never ends its line cannot grow one without bound. Each piece is
// judged as a line is (one that is not text ends the step and is dropped) and
// lower-cased on its own for matching: only a final sigma right at a piece's
// end can differ from the line lower-cased whole.
inline constexpr size_t kLinePiece = size_t{64} << 10;

StepResult evaluate_step(const Step& step, uint64_t index, const std::string& output);

// Case-insensitive (full Unicode lower-casing) substring test; an empty
// expectation always matches.
bool output_matches(std::string_view output, std::string_view expected);

// output_matches over output that arrives a line at a time, without going
// over it again for every line: each line is lower-cased once (lines end at
// a line feed, which no case-mapping context crosses, so this is the
// lower-casing of the whole) and only the new text is searched, together
// with the expected text's length less one byte of what came before it.
class OutputMatcher {
public:
    explicit OutputMatcher(std::string_view expected);
    // Adds the next line (with its line feed, if it has one); true once the
    // expected text has been found in the output so far.
    bool add(std::string_view line);
    bool matched() const { return matched_; }

private:
    std::string expected_;  // lower-cased
    std::string tail_;      // the end of the lower-cased output
    bool matched_;
};

SessionResult build_session_result(const SpecFile& spec, std::vector<StepResult> steps, const std::string& transcript,
                                   bool timed_out, std::optional<std::string> error);
// The same, with the win text already looked for in the transcript while it
// was read (`win_text_found`; false when the spec has no win text).
SessionResult build_streamed_session_result(const SpecFile& spec, std::vector<StepResult> steps,
                                            bool win_text_found, bool timed_out, std::optional<std::string> error);

// What a step keeps of its output: the first `limit` bytes of it, cut back
// to a whole character, and the number of bytes left out after them. Pieces
// are whole characters (as the line reader hands them out).
class KeptOutput {
public:
    explicit KeptOutput(size_t limit) : limit_(limit) {}
    void add(std::string_view piece);
    std::string& text() { return text_; }
    uint64_t omitted() const { return omitted_; }

private:
    size_t limit_;
    std::string text_;
    uint64_t omitted_ = 0;
};

}  // namespace runner
}  // namespace kq::qa
