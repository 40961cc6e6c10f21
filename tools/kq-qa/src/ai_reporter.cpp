/*
 * Turns finished AI sessions into a text block or a JSON object, and drives the sessions for a
 * list of spec files. run_ai_mode loads a spec, builds its config from the environment and the
 * spec, plays it with run_ai_session and collects the result; the two formatters run only after
 * the last session has ended. Reports go to stdout while warnings and the closing remark go to
 * stderr, so the JSON can be piped on its own.
 */
#include "ai_reporter.hpp"

#include <cstdlib>
#include <iostream>

#include "reporter.hpp"
#include "support/json.hpp"
#include "support/utf8.hpp"

namespace kq::qa {

std::string format_ai_text(const AiSessionResult& r) {
    std::string out =
        "[" + std::string(r.passed ? "PASS" : "FAIL") + "] " + reporter::shown_name(r.spec_name) + " (AI mode)\n";
    for (const auto& t : r.turns) {
        out += "  round " + std::to_string(t.round) + ": input=\"" + t.input_sent + "\" \xE2\x80\x94 " + t.reasoning + "\n";
        if (!t.output_seen.empty()) {
            std::string_view first = t.output_seen;
            // Only the first line of the output is shown, to keep a turn short: "Hi\r\nGuess?"
            // gives "Hi". Output that begins with a line feed leaves an empty view here, and the
            // empty check keeps back() from being called on it.
            if (auto nl = first.find('\n'); nl != std::string_view::npos) {
                first = first.substr(0, nl);
                if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
            }
            out += "    output: " + std::string(first) + "\n";
        }
    }
    if (r.turns.empty()) out += "  (no turns played)\n";
    out += "  total rounds: " + std::to_string(r.total_rounds) + "\n";
    out += "  win condition met: " + std::string(r.win_met ? "yes" : "no") + "\n";
    if (r.timed_out) out += "  TIMED OUT (max rounds exceeded)\n";
    if (r.error) out += "  ERROR: " + *r.error + "\n";
    return out;
}

std::string format_ai_json(const AiSessionResult& r) {
    support::json::OrderedValue out;
    out["spec_name"] = r.spec_name;
    out["passed"] = r.passed;
    // Set as an array before the loop, so a session that failed before its first turn still has a
    // list here.
    out["turns"] = support::json::OrderedValue::array();
    for (const auto& t : r.turns) {
        support::json::OrderedValue turn;
        turn["round"] = t.round;
        turn["output_seen"] = t.output_seen;
        // Only a turn whose output went over what a turn keeps has this key.
        if (t.output_omitted > 0) turn["output_omitted_bytes"] = t.output_omitted;
        turn["input_sent"] = t.input_sent;
        turn["reasoning"] = t.reasoning;
        out["turns"].push_back(std::move(turn));
    }
    out["win_met"] = r.win_met;
    out["timed_out"] = r.timed_out;
    out["error"] = r.error ? support::json::OrderedValue(*r.error) : support::json::OrderedValue(nullptr);
    out["total_rounds"] = r.total_rounds;
    return support::json::dump(out, support::json::Style::Pretty);
}

support::Result<int> run_ai_mode(const std::vector<std::string>& spec_paths, bool json,
                                 const PlaytesterPersonality* personality, const AiLimits& limits) {
    if (personality) std::cerr << "Personality: " << personality->name << " \xE2\x80\x94 " << personality->description << "\n";
    std::vector<AiSessionResult> results;
    for (const auto& path : spec_paths) {
        auto spec = load_spec(path);
        // This return drops the sessions already played, since their reports are printed only
        // after this loop.
        if (!spec) return std::move(spec).error();
        AiSessionConfig config;
        const char* key = std::getenv("OPENAI_API_KEY");
        // The run goes on without a key: run_ai_session then gives back a failed result for the
        // spec, with the error in it, and starts no game.
        if (!key || !support::is_valid_utf8(key))
            std::cerr << "Warning: OPENAI_API_KEY not set \xE2\x80\x94 AI mode will fail\n";
        else
            config.api_key = key;
        const char* model = std::getenv("KQ_AI_MODEL");
        if (model && support::is_valid_utf8(model)) config.model = model;
        config.max_rounds = spec->ai ? spec->ai->max_rounds : 20;
        config.personality = personality;
        results.push_back(run_ai_session(*spec, config, limits));
    }
    for (const auto& r : results) {
        if (json)
            std::cout << format_ai_json(r) << "\n";
        else
            std::cout << format_ai_text(r);
    }
    std::cout.flush();
    size_t passed = 0;
    for (const auto& r : results) passed += r.passed ? 1 : 0;
    const size_t n = results.size();
    // An empty list would count as success here (0 == 0); run in app.cpp refuses one before it
    // calls.
    if (passed == n) {
        std::cerr << "Oh, I managed to get it right. Don't sound so surprised. " << n << " spec(s) run, all passed.\n";
        return 0;
    }
    std::cerr << "I told you it wouldn't work. I could feel it in my diodes. " << n << " spec(s) run, " << passed
              << " passed, " << n - passed << " failed.\n";
    return 1;
}

}  // namespace kq::qa
