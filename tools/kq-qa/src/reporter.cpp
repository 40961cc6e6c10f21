#include "reporter.hpp"

#include "support/json.hpp"

namespace kq::qa::reporter {

using support::json::OrderedValue;

namespace {
template <typename T>
OrderedValue optional_value(const std::optional<T>& v) {
    return v ? OrderedValue(*v) : OrderedValue(nullptr);
}
}  // namespace

std::string format_text(const SessionResult& r) {
    std::string out = "[" + std::string(r.passed ? "PASS" : "FAIL") + "] " + r.spec_name + "\n";
    for (const auto& s : r.step_results) {
        bool ok = s.contains_matched && s.game_over_matched;
        out += "  step " + std::to_string(s.step_index) + ": [" + (ok ? "ok" : "FAIL") + "]";
        if (s.input) out += " input=\"" + *s.input + "\"";
        out += "\n";
        if (!s.contains_matched && s.expected_contains) {
            out += "    expected output containing \"" + *s.expected_contains + "\"\n";
            out += "    got: \"" + s.output + "\"\n";
        }
    }
    if (r.timed_out) out += "  TIMED OUT\n";
    if (r.error) out += "  ERROR: " + *r.error + "\n";
    out += "  win condition met: " + std::string(r.win_met ? "yes" : "no") + "\n";
    return out;
}

std::string format_json(const SessionResult& r) {
    OrderedValue session;
    session["spec_name"] = r.spec_name;
    session["passed"] = r.passed;
    session["step_results"] = OrderedValue::array();
    for (const auto& s : r.step_results) {
        OrderedValue step;
        step["step_index"] = s.step_index;
        step["input"] = optional_value(s.input);
        step["output"] = s.output;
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

std::string format_summary(const std::vector<SessionResult>& results) {
    size_t n = results.size(), p = 0;
    for (const auto& r : results)
        if (r.passed) ++p;
    if (p == n) return std::to_string(n) + " spec(s) run, all passed.";
    return std::to_string(n) + " spec(s) run, " + std::to_string(p) + " passed, " + std::to_string(n - p) +
           " failed.";
}

}  // namespace kq::qa::reporter
