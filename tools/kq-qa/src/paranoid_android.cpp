#include "paranoid_android.hpp"

#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <system_error>

#include "reporter.hpp"
#include "spec.hpp"
#include "support/json.hpp"
#include "support/process.hpp"

namespace kq::qa {
namespace {

const char* verdict_word(StabilityVerdict v) {
    switch (v) {
        case StabilityVerdict::Stable: return "stable";
        case StabilityVerdict::Flaky: return "flaky";
        default: return "broken";
    }
}

const char* verdict_label(StabilityVerdict v) {
    switch (v) {
        case StabilityVerdict::Stable: return "STABLE";
        case StabilityVerdict::Flaky: return "FLAKY";
        default: return "BROKEN";
    }
}

}  // namespace

std::thread start_thread(std::function<void()> work) { return std::thread(std::move(work)); }

MultiRunReport run_multi(uint64_t runs, const std::string& spec_name, std::function<SessionResult()> run,
                         std::ostream& diagnostics, const ThreadStarter& starter) {
    const auto shared = std::make_shared<const std::function<SessionResult()>>(std::move(run));
    // One slot per run, written only by its own thread before it is joined.
    std::vector<std::optional<SessionResult>> results;
    std::vector<std::thread> threads;
    uint64_t unstarted = 0;
    std::string why;
    try {
        results.resize(runs);
        threads.reserve(runs);
    } catch (const std::exception&) {
        // More runs than there is memory to keep track of: none can start.
        results.clear();
        unstarted = runs;
        why = "not enough memory to hold that many runs at once";
    }
    for (uint64_t i = 0; i < runs && results.size() == runs; ++i) {
        try {
            threads.push_back(starter([shared, slot = &results[i]] { *slot = (*shared)(); }));
        } catch (const std::system_error& e) {
            threads.emplace_back();  // keeps the start order; nothing to join
            if (unstarted++ == 0) why = e.code().message();
        }
    }
    for (auto& t : threads)
        if (t.joinable()) t.join();
    if (unstarted > 0)
        diagnostics << unstarted << " of " << runs << " runs of " << spec_name
                    << " could not be started (" << why << "); they count as failed.\n";

    MultiRunReport report;
    report.spec_name = spec_name;
    report.total_runs = runs;
    for (const auto& r : results)
        if (r && r->passed) ++report.passed;
    report.failed = runs - report.passed;
    report.pass_rate_pct = runs == 0 ? 0.0 : static_cast<double>(report.passed) / static_cast<double>(runs) * 100.0;
    if (runs == 0 || report.passed == 0)
        report.verdict = StabilityVerdict::Broken;
    else if (report.passed == runs)
        report.verdict = StabilityVerdict::Stable;
    else
        report.verdict = StabilityVerdict::Flaky;
    return report;
}

std::string format_multi_json(const MultiRunReport& report) {
    support::json::OrderedValue out;
    out["spec_name"] = report.spec_name;
    out["total_runs"] = report.total_runs;
    out["passed"] = report.passed;
    out["failed"] = report.failed;
    out["pass_rate_pct"] = report.pass_rate_pct;
    out["verdict"] = verdict_word(report.verdict);
    return support::json::dump(out, support::json::Style::Pretty);
}

std::string format_multi_text(const MultiRunReport& report) {
    // One digit after the point, an exact tie to the even digit: printf
    // rounds the double's exact value that way.
    char rate[64];
    std::snprintf(rate, sizeof rate, "%.1f", report.pass_rate_pct);
    return "[" + std::string(verdict_label(report.verdict)) + "] " + reporter::shown_name(report.spec_name) +
           " \xE2\x80\x94 " + std::to_string(report.passed) + "/" + std::to_string(report.total_runs) + " passed (" + rate + "%)\n";
}

support::Result<int> run_multi_mode(const std::vector<std::string>& spec_paths, uint64_t runs, bool json) {
    // Every live session holds two pipe ends and its kernel's; under the usual
    // soft limit of 1,024 open files a few hundred overlapping sessions would
    // fail to start and make a sound game look flaky.
    support::raise_open_file_limit();
    std::cerr << "Stress testing " << spec_paths.size() << " spec(s), " << runs
              << " runs each. This is pointless, but here we go.\n";
    std::vector<MultiRunReport> reports;
    for (const auto& path : spec_paths) {
        auto text = read_spec_text(path);
        if (!text) return std::move(text).error();
        auto spec = parse_spec(*text);
        if (!spec) return std::move(spec).error().context("failed to parse spec: " + path);
        auto problems = validate_spec(*spec);
        if (!problems.empty()) {
            std::cerr << "Validation errors in " << path << ":\n";
            for (const auto& p : problems) std::cerr << "  - " << p << "\n";
            MultiRunReport broken;
            broken.spec_name = spec->spec.name;
            broken.total_runs = runs;
            broken.failed = runs;
            reports.push_back(std::move(broken));
            continue;
        }
        // Each run parses the loaded text again, so every run has its own copy
        // of the spec; the text parsed once already, so it parses again. Only
        // each run's verdict is read, and the steps are judged as their output
        // streams past, so no run keeps any of its output.
        auto run = [spec_text = std::move(*text)]() -> SessionResult {
            auto own = parse_spec(spec_text);
            SessionLimits limits;
            limits.step_output_bytes = 0;
            return run_spec(*own, limits);
        };
        reports.push_back(run_multi(runs, spec->spec.name, std::move(run), std::cerr));
    }
    for (const auto& r : reports) {
        if (json)
            std::cout << format_multi_json(r) << "\n";
        else
            std::cout << format_multi_text(r);
    }
    std::cout.flush();
    bool broken = false, flaky = false;
    for (const auto& r : reports) {
        broken = broken || r.verdict == StabilityVerdict::Broken;
        flaky = flaky || r.verdict == StabilityVerdict::Flaky;
    }
    if (broken) {
        std::cerr << "Some specs are completely broken. I knew it. I always know.\n";
        return 1;
    }
    if (flaky) {
        std::cerr << "Flaky tests detected. The universe is nondeterministic and I hate it.\n";
        return 1;
    }
    std::cerr << "All specs stable. I'm almost impressed. Almost.\n";
    return 0;
}

}  // namespace kq::qa
