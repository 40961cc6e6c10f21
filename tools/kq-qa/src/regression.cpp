/*
 * Keeps the outcomes of a set of sessions in a JSON file and compares later outcomes with them.
 * save_baseline writes one entry per session; load_baseline reads the file back through
 * parse_baseline, where an event handler fills the structure while the text is being read and
 * rejects wrong types, duplicate keys and missing keys. compare_to_baseline sorts the new results
 * into four lists, which the two format functions turn into text or JSON. The keys written when
 * saving and the key tables of the event handler must stay in step, or a saved baseline no longer
 * loads.
 */
#include "regression.hpp"

#include <array>
#include <span>
#include <cstdio>
#include <map>
#include <unordered_map>

#include "reporter.hpp"
#include "support/fs.hpp"
#include "support/json.hpp"
#include "support/json_describe.hpp"
#include "support/utf8.hpp"

namespace kq::qa {

using support::json::OrderedValue;
using support::json::Value;

BaselineEntry entry_from_result(const SessionResult& result) {
    // Filled by position, so the order here must follow the order of the fields in BaselineEntry.
    // Of the steps, just their number is kept.
    return BaselineEntry{result.spec_name, result.passed, result.win_met, result.step_results.size(), result.timed_out};
}

std::string format_created_at(std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    const auto since = now.time_since_epoch();
    // Times before 1970 leave here, so the arithmetic below works on numbers that are not
    // negative, where integer division rounds down as the date formula needs.
    if (since < system_clock::duration::zero()) return "before-the-epoch (impressive)";
    const int64_t seconds = duration_cast<std::chrono::seconds>(since).count();
    // 90061 seconds give day 1 and 3661 seconds into it, printed as 01:01:01.
    const int64_t days = seconds / 86400, of_day = seconds % 86400;
    // Civil date from days since 1970-01-01 (proleptic Gregorian calendar,
    // years counted from March inside the era).
    const int64_t z = days + 719468;
    // An era is 400 years, or 146097 days, after which the calendar repeats. Day 0 traces as z
    // 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, which is 1 January 1970.
    const int64_t era = z / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0, which puts the leap day at the end of the year. From March on,
    // each five months span 153 days, so this division finds the month without a table.
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the year that began the March before, so they belong to the next
    // civil year: 369 + 1600 + 1 = 1970.
    const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    char out[64];
    std::snprintf(out, sizeof out, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld UTC", static_cast<long long>(year),
                  static_cast<long long>(month), static_cast<long long>(day), static_cast<long long>(of_day / 3600),
                  static_cast<long long>(of_day / 60 % 60), static_cast<long long>(of_day % 60));
    return out;
}

support::Status save_baseline(const std::vector<SessionResult>& results, const std::string& path) {
    return save_baseline(results, path, std::chrono::system_clock::now());
}

// Takes the time as an argument, so the same results and time give the same document; the overload
// above supplies the current time.
support::Status save_baseline(const std::vector<SessionResult>& results, const std::string& path,
                              std::chrono::system_clock::time_point now) {
    OrderedValue doc;
    doc["created_at"] = format_created_at(now);
    doc["spec_count"] = static_cast<uint64_t>(results.size());
    // Set before the loop so that an empty run still writes an array. Without it the key would be
    // absent and parse_baseline would refuse the file with a missing field error.
    doc["results"] = OrderedValue::array();
    for (const auto& r : results) {
        const BaselineEntry e = entry_from_result(r);
        OrderedValue entry;
        entry["spec_name"] = e.spec_name;
        entry["passed"] = e.passed;
        entry["win_met"] = e.win_met;
        entry["step_count"] = e.step_count;
        entry["timed_out"] = e.timed_out;
        doc["results"].push_back(std::move(entry));
    }
    const std::filesystem::path target(path);
    return support::write_file_atomic(target, support::tmp_sibling(target),
                                      support::json::dump(doc, support::json::Style::Pretty));
}

namespace {

// Fills a Baseline straight from the reader's events. Keys match exactly;
// unknown keys are skipped with their values; every message ends with the
// place the reader had come to (" at line L column C").
class BaselineEvents : public support::json::Events {
public:
    explicit BaselineEvents(Baseline& out) : out_(out) {}

    // The scalar events are wrapped in a Value and sent to scalar(), so type checks and their
    // messages live in one place.
    bool null() override { return scalar(Value(nullptr)); }
    bool boolean(bool v) override { return scalar(Value(v)); }
    bool integer(std::int64_t v) override { return scalar(Value(v)); }
    bool unsigned_integer(std::uint64_t v) override { return scalar(Value(v)); }
    bool floating(double v, std::string_view) override { return scalar(Value(v)); }
    bool string(std::string& v) override { return scalar(Value(std::move(v))); }

    bool start_object() override {
        switch (take()) {
            case Slot::Skip: frames_.push_back(Frame::Skipped); return true;
            case Slot::Root: frames_.push_back(Frame::Root); return true;
            case Slot::Entry:
                // The entry is appended before its keys arrive, because scalar() writes to the
                // last element. Clearing the seen bits keeps the keys of the previous entry from
                // counting as duplicates.
                out_.results.emplace_back();
                seen_entry_ = 0;
                frames_.push_back(Frame::Entry);
                return true;
            default: return type_error("map");
        }
    }
    bool start_array() override {
        switch (take()) {
            case Slot::Skip: frames_.push_back(Frame::Skipped); return true;
            case Slot::Results: frames_.push_back(Frame::Results); return true;
            default: return type_error("sequence");
        }
    }
    bool key(std::string& key) override {
        if (frames_.back() == Frame::Skipped) return true;
        const bool root = frames_.back() == Frame::Root;
        const std::span<const std::string_view> names = root ? std::span<const std::string_view>(kRootKeys)
                                                             : std::span<const std::string_view>(kEntryKeys);
        uint32_t& seen = root ? seen_root_ : seen_entry_;
        for (size_t i = 0; i < names.size(); ++i) {
            if (key != names[i]) continue;
            if (seen & (1u << i)) return fail("duplicate field `" + key + "`");
            seen |= 1u << i;
            // Turns the key's index into a Slot, with the entry keys following the three root
            // keys: "win_met" has index 2, and 3 + 2 = 5 is Slot::WinMet.
            next_ = static_cast<Slot>((root ? 0 : kRootKeys.size()) + i);
            return true;
        }
        next_ = Slot::Skip;
        return true;
    }
    bool end_object() override {
        const Frame frame = frames_.back();
        frames_.pop_back();
        if (frame == Frame::Skipped) return true;
        const bool root = frame == Frame::Root;
        const std::span<const std::string_view> names = root ? std::span<const std::string_view>(kRootKeys)
                                                             : std::span<const std::string_view>(kEntryKeys);
        const uint32_t seen = root ? seen_root_ : seen_entry_;
        // All keys are required, and the first absent one in table order is reported. An entry
        // with seen bits 01111 lacks bit 4, so the message names `timed_out`.
        for (size_t i = 0; i < names.size(); ++i)
            if (!(seen & (1u << i))) return fail("missing field `" + std::string(names[i]) + "`");
        return true;
    }
    bool end_array() override {
        frames_.pop_back();
        return true;
    }

private:
    // What the next value fills: the root keys, the entry keys, then the rest.
    enum class Slot { CreatedAt, SpecCount, Results, SpecName, Passed, WinMet, StepCount, TimedOut, Root, Entry, Skip };
    // One frame per open container. Containers inside a skipped value push Skipped as well, so
    // each end event pops the frame its own start pushed.
    enum class Frame { Root, Results, Entry, Skipped };
    // The order of both tables must match the start of Slot, and an index is also the key's bit in
    // the seen masks.
    static constexpr std::array<std::string_view, 3> kRootKeys = {"created_at", "spec_count", "results"};
    static constexpr std::array<std::string_view, 5> kEntryKeys = {"spec_name", "passed", "win_met", "step_count",
                                                                   "timed_out"};

    // The slot of the value that starts now.
    Slot take() {
        // Inside a skipped container next_ is stale, so the frame decides before it is looked at.
        if (!frames_.empty() && frames_.back() == Frame::Skipped) return Slot::Skip;
        // Array elements have no key to set next_, so the Results frame itself says that an Entry
        // is due. The slot is remembered for the wording of type_error().
        expected_ = !frames_.empty() && frames_.back() == Frame::Results ? Slot::Entry : next_;
        return expected_;
    }
    bool type_error(std::string found) {
        return fail("invalid type: " + found + ", expected " + expected_words(expected_));
    }
    static std::string expected_words(Slot slot) {
        switch (slot) {
            case Slot::CreatedAt:
            case Slot::SpecName: return "a string";
            case Slot::SpecCount:
            case Slot::StepCount: return "u64";
            case Slot::Results: return "a sequence";
            case Slot::Root: return "struct Baseline";
            case Slot::Entry: return "struct BaselineEntry";
            default: return "a boolean";
        }
    }
    bool scalar(const Value& value) {
        const Slot slot = take();
        // Null until the first entry has started. The entry slots below arise just from keys
        // inside an entry, and by then start_object() has appended one.
        BaselineEntry* entry = out_.results.empty() ? nullptr : &out_.results.back();
        switch (slot) {
            case Slot::Skip: return true;
            case Slot::CreatedAt:
            case Slot::SpecName:
                if (!value.is_string()) break;
                (slot == Slot::CreatedAt ? out_.created_at : entry->spec_name) = value.get<std::string>();
                return true;
            case Slot::SpecCount:
            case Slot::StepCount:
                // is_number_integer() also holds for unsigned numbers, so the second test singles
                // out signed ones. A value of -3 gets its own message, as its type is right but
                // its range is not.
                if (value.is_number_integer() && !value.is_number_unsigned())
                    return fail("invalid value: integer `" + std::to_string(value.get<int64_t>()) + "`, expected u64");
                // Fractions and other types break out to the type error at the end; the same goes
                // for a number where a boolean is due.
                if (!value.is_number_unsigned()) break;
                (slot == Slot::SpecCount ? out_.spec_count : entry->step_count) = value.get<uint64_t>();
                return true;
            case Slot::Passed:
            case Slot::WinMet:
            case Slot::TimedOut:
                if (!value.is_boolean()) break;
                (slot == Slot::Passed ? entry->passed : slot == Slot::WinMet ? entry->win_met : entry->timed_out) =
                    value.get<bool>();
                return true;
            // Results, Root and Entry need a container, so a scalar there, such as 5 for
            // "results", is a type error.
            default: break;
        }
        return type_error(support::json::describe_value(value));
    }

    Baseline& out_;
    // The document's own value has no key, so the first slot is set here. With the seen bits of
    // the root never cleared, an object of this class serves one parse.
    Slot next_ = Slot::Root;
    Slot expected_ = Slot::Root;
    std::vector<Frame> frames_;
    uint32_t seen_root_ = 0, seen_entry_ = 0;
};

constexpr const char* kRemark =
    "I could tell you how to fix all this, but you wouldn't listen. Nobody ever listens.";

}  // namespace

support::Result<Baseline> parse_baseline(std::string_view text) {
    support::json::ParseOptions options;
    // Needed for the error messages to end with the line and column.
    options.report_position = true;
    Baseline out;
    BaselineEvents events(out);
    if (auto st = support::json::read_events(text, events, options); !st) return std::move(st).error();
    return out;
}

support::Result<Baseline> load_baseline(const std::string& path) {
    auto text = support::read_file(path);
    if (!text) return support::Error("failed to read baseline '" + path + "': " + text.error().message());
    // Checked before parsing, so bad bytes are reported as a failure to read and not as a JSON
    // error.
    if (!support::is_valid_utf8(*text))
        return support::Error("failed to read baseline '" + path + "': stream did not contain valid UTF-8");
    auto baseline = parse_baseline(*text);
    if (!baseline) return support::Error("failed to parse baseline '" + path + "': " + baseline.error().message());
    return baseline;
}

RegressionReport compare_to_baseline(const Baseline& baseline, const std::vector<SessionResult>& results) {
    std::unordered_map<std::string, bool> passed_before;
    for (const auto& e : baseline.results) passed_before[e.spec_name] = e.passed;  // the last entry of a name counts
    RegressionReport report;
    for (const auto& r : results) {
        auto it = passed_before.find(r.spec_name);
        // A spec the baseline does not know counts as failed before: if it passes now it is a new
        // pass, otherwise an unchanged failure. Baseline entries without a result now appear in no
        // list.
        const bool was = it != passed_before.end() && it->second;
        if (was && r.passed) report.unchanged_pass.push_back(r.spec_name);
        else if (was) report.regressions.push_back(r.spec_name);
        else if (r.passed) report.new_passes.push_back(r.spec_name);
        else report.unchanged_fail.push_back(r.spec_name);
    }
    report.has_regressions = !report.regressions.empty();
    return report;
}

// Sections with nothing to list are left out. Regressions and new passes are named one by one,
// while unchanged specs are just counted.
std::string format_regression_report(const RegressionReport& report) {
    std::string out = "=== Regression Report ===\n\"" + std::string(kRemark) + "\"\n\n";
    if (report.has_regressions) {
        out += "REGRESSIONS DETECTED: " + std::to_string(report.regressions.size()) + " spec(s) broke\n";
        for (const auto& name : report.regressions)
            out += "  REGRESSION: " + reporter::shown_name(name) + " (was PASS, now FAIL)\n";
        out += "\n";
    }
    if (!report.new_passes.empty()) {
        out += "NEW PASSES: " + std::to_string(report.new_passes.size()) + " spec(s) healed (don't get excited)\n";
        for (const auto& name : report.new_passes)
            out += "  NEW PASS: " + reporter::shown_name(name) + " (was FAIL, now PASS)\n";
        out += "\n";
    }
    if (!report.unchanged_pass.empty())
        out += "Still passing: " + std::to_string(report.unchanged_pass.size()) + " spec(s)\n";
    if (!report.unchanged_fail.empty())
        out += "Still failing: " + std::to_string(report.unchanged_fail.size()) +
               " spec(s) (consistently disappointing)\n";
    // Unchanged failures do not hold this line back; it depends on regressions and new passes
    // alone.
    if (!report.has_regressions && report.new_passes.empty())
        out += "No regressions detected. How... unexpectedly competent.\n";
    return out;
}

std::string format_regression_json(const RegressionReport& report) {
    auto list = [](const std::vector<std::string>& names) {
        // Starts as an array, so a list without names is written as [] and not as null. Names go
        // in as they are, without the shown_name() step of the text report.
        OrderedValue out = OrderedValue::array();
        for (const auto& n : names) out.push_back(n);
        return out;
    };
    OrderedValue out;
    out["regressions"] = list(report.regressions);
    out["new_passes"] = list(report.new_passes);
    out["unchanged_pass"] = list(report.unchanged_pass);
    out["unchanged_fail"] = list(report.unchanged_fail);
    out["has_regressions"] = report.has_regressions;
    return support::json::dump(out, support::json::Style::Pretty);
}

}  // namespace kq::qa
