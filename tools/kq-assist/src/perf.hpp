// Performance advice: the plugin budgets that the editor shell reports,
// summarised for the model (or printed as JSON).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "output.hpp"
#include "support/error.hpp"

namespace kq::assist {

struct PerfRequest {
    std::optional<std::string> plugin;
    std::optional<std::string> url;
    bool json = false;
};

struct BudgetLimits {
    uint64_t memory_mb = 0;
    uint64_t cpu_ms_per_frame = 0;
    std::string events_mode;
};

struct PluginBudget {
    std::string name;
    std::string trust_tier;
    BudgetLimits budget;
};

struct BudgetReport {
    std::vector<PluginBudget> plugins;
};

// The base URL (the default shell when absent) without its trailing slashes.
std::string perf_base_url(const std::optional<std::string>& url);

// GET <base>/api/registry/budget within 5 seconds: the body as text, or the
// error naming what went wrong.
support::Result<std::string> fetch_budget(const std::string& base);

// Strict reading of the shell's budget list: every key required, unknown keys
// ignored, a key given twice an error, the two numbers integers of 0 to 2^64-1.
support::Result<BudgetReport> parse_budget_report(std::string_view text);

// The Markdown summary the model is given.
std::string budget_summary(const BudgetReport& report, const std::optional<std::string>& plugin);

// The system message for a configured personality.
std::string perf_system_message(const std::string& personality);

support::Status run_perf(const OrlixConfig& config, const PerfRequest& request, const OutputConfig& output);

}  // namespace kq::assist
