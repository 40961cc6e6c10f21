#include "runner.hpp"

#include <filesystem>

#include "support/process.hpp"
#include "support/unicode.hpp"
#include "support/utf8.hpp"

namespace kq::qa {
namespace runner {

bool output_matches(std::string_view output, std::string_view expected) {
    // Line by line, which is the same as lower-casing the whole (see
    // OutputMatcher) but keeps the lower-cased copy small and stops at the
    // first match.
    OutputMatcher matcher(expected);
    while (!output.empty() && !matcher.matched()) {
        const size_t end = output.find('\n');
        const size_t take = end == std::string_view::npos ? output.size() : end + 1;
        matcher.add(output.substr(0, take));
        output.remove_prefix(take);
    }
    return matcher.matched();
}

OutputMatcher::OutputMatcher(std::string_view expected)
    : expected_(support::to_lower(expected)), matched_(expected_.empty()) {}

bool OutputMatcher::add(std::string_view line) {
    if (matched_) return true;
    support::append_lower(tail_, line);
    if (tail_.find(expected_) != std::string::npos) {
        matched_ = true;
        return true;
    }
    // A match still to come can begin at most this far back.
    const size_t keep = expected_.size() - 1;
    if (tail_.size() > keep) tail_.erase(0, tail_.size() - keep);
    return false;
}

void KeptOutput::add(std::string_view piece) {
    if (omitted_ == 0 && piece.size() <= limit_ - text_.size()) {
        text_.append(piece);
        return;
    }
    size_t keep = 0;
    if (omitted_ == 0) {
        // The first piece over the limit: keep what fits, up to a whole
        // character. The piece is whole characters, so only a last one that
        // the limit splits can be invalid in what fits.
        keep = support::utf8_valid_prefix(piece.substr(0, limit_ - text_.size()));
        text_.append(piece.substr(0, keep));
    }
    omitted_ += piece.size() - keep;
}

namespace {

// The step's result with its match already known.
StepResult step_result(const Step& step, uint64_t index, std::string output, bool contains_matched,
                       uint64_t output_omitted = 0) {
    StepResult r;
    r.step_index = index;
    r.input = step.input;
    r.output = std::move(output);
    r.output_omitted = output_omitted;
    r.expected_contains = step.expect_output_contains;
    r.contains_matched = contains_matched;
    r.expected_game_over = step.expect_game_over;
    // The text protocol has no end-of-game signal, so this cannot be judged.
    r.game_over_matched = true;
    return r;
}

}  // namespace

StepResult evaluate_step(const Step& step, uint64_t index, const std::string& output) {
    return step_result(step, index, output,
                       !step.expect_output_contains || output_matches(output, *step.expect_output_contains));
}

SessionResult build_session_result(const SpecFile& spec, std::vector<StepResult> steps, const std::string& transcript,
                                   bool timed_out, std::optional<std::string> error) {
    const bool found = spec.win.output_contains && output_matches(transcript, *spec.win.output_contains);
    return build_streamed_session_result(spec, std::move(steps), found, timed_out, std::move(error));
}

SessionResult build_streamed_session_result(const SpecFile& spec, std::vector<StepResult> steps,
                                            bool win_text_found, bool timed_out, std::optional<std::string> error) {
    SessionResult r;
    r.spec_name = spec.spec.name;
    if (spec.win.condition == "game_over")
        r.win_met = true;
    else if (spec.win.condition == "output_contains")
        r.win_met = spec.win.output_contains && win_text_found;
    else
        r.win_met = false;
    bool steps_passed = true;
    for (const auto& s : steps)
        if (!s.contains_matched || !s.game_over_matched) steps_passed = false;
    r.step_results = std::move(steps);
    r.timed_out = timed_out;
    r.error = std::move(error);
    r.passed = r.win_met && !r.timed_out && steps_passed && !r.error;
    return r;
}

}  // namespace runner

namespace {

using Clock = std::chrono::steady_clock;

// Ends a kernel that the session no longer needs: it is always killed and
// reaped, so no game is left running behind the runner.
void end_kernel(support::Child& child) {
    child.close_stdin();
    (void)child.kill();
    (void)child.wait();
    child.close_stdout();
}

}  // namespace

std::optional<std::string> find_kernel() {
    if (auto exe = support::current_exe()) {
        auto candidate = exe->parent_path() / "kq-kernel";
        // Through links: a link to nothing there is no kernel.
        std::error_code ec;
        if (std::filesystem::exists(std::filesystem::status(candidate, ec)))
            return support::utf8_lossy(candidate.string());
    }
    support::SpawnOptions probe;
    probe.in = support::Stdio::Inherit;
    probe.out = support::Stdio::Null;
    probe.err = support::Stdio::Null;
    auto child = support::spawn({"kq-kernel", "--help"}, probe);
    if (!child) return std::nullopt;
    (void)child->wait();
    return std::string("kq-kernel");
}

SessionResult run_spec(const SpecFile& spec, const SessionLimits& limits) {
    const auto session_start = Clock::now();
    auto kernel = find_kernel();
    if (!kernel)
        return runner::build_session_result(spec, {}, "", false,
                                            "kq-kernel binary not found — have you tried building it?");

    support::SpawnOptions opts;
    opts.in = support::Stdio::Pipe;
    opts.out = support::Stdio::Pipe;
    opts.err = support::Stdio::Null;
    auto child = support::spawn({*kernel, "--interactive", spec.spec.game}, opts);
    if (!child)
        return runner::build_session_result(spec, {}, "", false,
                                            "failed to spawn kq-kernel: " + child.error().message());

    std::vector<StepResult> results;
    // The win text is looked for in the whole transcript as it is read, so
    // the transcript itself is never held.
    std::optional<runner::OutputMatcher> win;
    if (spec.win.output_contains) win.emplace(*spec.win.output_contains);
    auto finish = [&](bool timed_out, std::optional<std::string> error) {
        end_kernel(*child);
        return runner::build_streamed_session_result(spec, std::move(results), win && win->matched(), timed_out,
                                                     std::move(error));
    };
    if (spec.steps.empty()) return finish(false, std::nullopt);

    support::LineReader reader(child->stdout_fd(), 8192, runner::kLinePiece);
    for (size_t i = 0; i < spec.steps.size(); ++i) {
        const Step& step = spec.steps[i];
        if (Clock::now() - session_start > limits.session) return finish(true, std::nullopt);
        if (step.input) {
            if (!child->write_stdin(*step.input + "\n")) return finish(false, "failed to write to kernel stdin");
        }
        const auto step_deadline = Clock::now() + limits.step;
        runner::KeptOutput output(limits.step_output_bytes);
        std::optional<runner::OutputMatcher> matcher;
        if (step.expect_output_contains) matcher.emplace(*step.expect_output_contains);
        for (;;) {
            if (Clock::now() >= step_deadline) break;
            auto got = reader.read_line(step_deadline);
            if (got.state != support::LineReader::State::Line) break;
            if (!support::is_valid_utf8(got.line)) break;  // a line that is not text ends the step, dropped
            output.add(got.line);
            if (win) win->add(got.line);
            if (!matcher) {
                if (got.line.back() == '\n') break;  // one whole line
                continue;
            }
            if (matcher->add(got.line)) break;
        }
        // What evaluate_step would find, known already from the reading.
        results.push_back(runner::step_result(step, i, std::move(output.text()), !matcher || matcher->matched(),
                                              output.omitted()));
    }
    return finish(false, std::nullopt);
}

}  // namespace kq::qa
