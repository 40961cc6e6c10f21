// Console reporter for side-by-side benchmarks named "<side>/<case>": after
// the run it prints, per case, the median time of each side and the ratio
// of every other side's time to the first side's ("2.00x": the first side
// takes half the time). Also sets up repeated, interleaved runs unless the
// command line asks for repetitions itself, so that a busy machine affects
// every side alike.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace kq_bench {

// Collects each benchmark's median (or single) real time by name, in the
// unit the benchmark was registered with; the printing is left to the
// derived reporter's Finalize.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.error_occurred) continue;
            const std::string name = r.run_name.function_name;
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                medians_[name] = r.GetAdjustedRealTime();
            else if (r.run_type == Run::RT_Iteration)
                singles_[name] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }

protected:
    double time_of(const std::string& name) const {
        if (auto it = medians_.find(name); it != medians_.end()) return it->second;
        if (auto it = singles_.find(name); it != singles_.end()) return it->second;
        return 0;
    }

private:
    std::map<std::string, double> medians_, singles_;
};

class RatioReporter : public benchmark::ConsoleReporter {
public:
    // `sides` in print order; the first is ours. `per_unit` divides a case's
    // time by its unit count (0 or absent: not printed).
    explicit RatioReporter(std::vector<std::string> sides) : sides_(std::move(sides)) {}

    void set_units(const std::string& case_name, double units, std::string unit_name) {
        units_[case_name] = {units, std::move(unit_name)};
    }

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            std::string name = r.run_name.function_name;
            double ms = r.GetAdjustedRealTime();
            switch (r.time_unit) {
                case benchmark::kNanosecond: ms /= 1e6; break;
                case benchmark::kMicrosecond: ms /= 1e3; break;
                case benchmark::kSecond: ms *= 1e3; break;
                default: break;
            }
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") medians_[name] = ms;
            else if (r.run_type == Run::RT_Iteration) singles_[name] = ms;
            auto slash = name.find('/');
            if (slash != std::string::npos) {
                std::string c = name.substr(slash + 1);
                if (std::find(cases_.begin(), cases_.end(), c) == cases_.end()) cases_.push_back(c);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-36s", "case (median ms)");
        for (const auto& s : sides_) std::printf(" %14s", s.c_str());
        std::printf("  ratios (other / %s)\n", sides_[0].c_str());
        for (const std::string& c : cases_) {
            std::printf("%-36s", c.c_str());
            std::vector<double> t;
            for (const auto& s : sides_) {
                t.push_back(time_of(s + "/" + c));
                if (t.back() > 0) std::printf(" %14.3f", t.back());
                else std::printf(" %14s", "-");
            }
            for (size_t i = 1; i < t.size(); ++i)
                if (t[0] > 0 && t[i] > 0) std::printf("  %s %.2fx", sides_[i].c_str(), t[i] / t[0]);
            if (auto u = units_.find(c); u != units_.end() && t[0] > 0)
                std::printf("  (%s: %.4f us per %s)", sides_[0].c_str(), t[0] * 1e3 / u->second.first,
                            u->second.second.c_str());
            std::printf("\n");
        }
    }

private:
    double time_of(const std::string& name) const {
        if (auto it = medians_.find(name); it != medians_.end()) return it->second;
        if (auto it = singles_.find(name); it != singles_.end()) return it->second;
        return 0;
    }
    std::vector<std::string> sides_;
    std::vector<std::string> cases_;
    std::map<std::string, double> medians_, singles_;
    std::map<std::string, std::pair<double, std::string>> units_;
};

// Adds repeated, interleaved runs (medians reported) unless repetitions are given.
inline void initialize(int& argc, char**& argv, std::vector<char*>& storage, int repetitions = 5) {
    static std::string reps, interleave = "--benchmark_enable_random_interleaving=true",
                             aggregates = "--benchmark_report_aggregates_only=true";
    storage.assign(argv, argv + argc);
    bool given = false;
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0) given = true;
    if (!given) {
        reps = "--benchmark_repetitions=" + std::to_string(repetitions);
        storage.push_back(reps.data());
        storage.push_back(interleave.data());
        storage.push_back(aggregates.data());
    }
    argc = int(storage.size());
    storage.push_back(nullptr);
    argv = storage.data();
    benchmark::Initialize(&argc, argv);
}

}  // namespace kq_bench
