/*
 * Turns finished session results into report strings: a readable text form, a JSON form, and one
 * summary line over several sessions. Pass and match flags are taken as the runner set them and
 * are not judged again here. Both JSON entry points share one builder, and differ only in whether
 * the step outputs are copied into the document or moved out of the result.
 */
#include "reporter.hpp"

#include <cstdio>

#include "support/json.hpp"
#include "support/utf8.hpp"

namespace kq::qa::reporter {

using support::json::OrderedValue;

namespace {
// An empty optional becomes JSON null, so its key is still written and a reader can tell an absent
// value from an empty string.
template <typename T>
OrderedValue optional_value(const std::optional<T>& v) {
    return v ? OrderedValue(*v) : OrderedValue(nullptr);
}

// The line after a shortened output in the text report.
std::string omitted_note(uint64_t bytes) {
    return "    (output shortened: " + std::to_string(bytes) + " more bytes were read but not kept)\n";
}
}  // namespace

std::string shown_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (size_t i = 0; i < name.size();) {
        unsigned control = 0;
        // A length of 0 means that no control character starts at i, so the byte is copied
        // unchanged. Otherwise the index moves on by the whole length, and a control encoded in
        // several bytes gives one escape.
        const size_t length = support::control_at(name, i, control);
        if (length == 0) {
            out += name[i++];
            continue;
        }
        i += length;
        if (control == '\n') {
            out += "\\n";
        } else if (control == '\r') {
            out += "\\r";
        } else if (control == '\t') {
            out += "\\t";
        } else {
            char buf[12];
            std::snprintf(buf, sizeof buf, "\\u{%x}", control);
            out += buf;
        }
    }
    return out;
}

std::string format_text(const SessionResult& r) {
    std::string out = "[" + std::string(r.passed ? "PASS" : "FAIL") + "] " + shown_name(r.spec_name) + "\n";
    for (const auto& s : r.step_results) {
        // Both flags count, as they do for the session's verdict. The detail lines below depend on
        // the text match alone.
        bool ok = s.contains_matched && s.game_over_matched;
        out += "  step " + std::to_string(s.step_index) + ": [" + (ok ? "ok" : "FAIL") + "]";
        if (s.input) out += " input=\"" + *s.input + "\"";
        out += "\n";
        if (!s.contains_matched && s.expected_contains) {
            out += "    expected output containing \"" + *s.expected_contains + "\"\n";
            out += "    got: \"";
            out += s.output;  // appended as it is, without a temporary copy of a large output
            out += "\"\n";
            if (s.output_omitted > 0) out += omitted_note(s.output_omitted);
        }
    }
    if (r.timed_out) out += "  TIMED OUT\n";
    if (r.error) out += "  ERROR: " + *r.error + "\n";
    out += "  win condition met: " + std::string(r.win_met ? "yes" : "no") + "\n";
    return out;
}

namespace {

// The session object; with `take`, the steps' outputs are moved out of it.
std::string session_json(const SessionResult& r, SessionResult* take) {
    // Keys come out in the order they are assigned here, so moving an assignment changes the
    // report's layout.
    OrderedValue session;
    session["spec_name"] = r.spec_name;
    session["passed"] = r.passed;
    session["step_results"] = OrderedValue::array();
    for (size_t i = 0; i < r.step_results.size(); ++i) {
        const StepResult& s = r.step_results[i];
        OrderedValue step;
        step["step_index"] = s.step_index;
        step["input"] = optional_value(s.input);
        // `take` is the same object as `r`, so this empties the output that `s` refers to; the
        // fields read from `s` afterwards are not touched by the move.
        if (take)
            step["output"] = std::move(take->step_results[i].output);
        else
            step["output"] = s.output;
        // Only a step whose output went over what a step keeps has this key.
        if (s.output_omitted > 0) step["output_omitted_bytes"] = s.output_omitted;
        step["expected_contains"] = optional_value(s.expected_contains);
        step["contains_matched"] = s.contains_matched;
        step["expected_game_over"] = optional_value(s.expected_game_over);
        step["game_over_matched"] = s.game_over_matched;
        session["step_results"].push_back(std::move(step));
    }
    session["win_met"] = r.win_met;
    session["timed_out"] = r.timed_out;
    session["error"] = optional_value(r.error);
    return support::json::dump(session, support::json::Style::Pretty);
}

}  // namespace

std::string format_json(const SessionResult& r) { return session_json(r, nullptr); }

std::string format_json_taking_outputs(SessionResult& r) { return session_json(r, &r); }

// Three results with two passes give "3 spec(s) run, 2 passed, 1 failed."; an empty list has p ==
// n == 0 and so reads "0 spec(s) run, all passed."
std::string format_summary(const std::vector<SessionResult>& results) {
    size_t n = results.size(), p = 0;
    for (const auto& r : results)
        if (r.passed) ++p;
    if (p == n) return std::to_string(n) + " spec(s) run, all passed.";
    return std::to_string(n) + " spec(s) run, " + std::to_string(p) + " passed, " + std::to_string(n - p) +
           " failed.";
}

}  // namespace kq::qa::reporter
