/*
 * Fetches the plugin budgets from a running engine and either prints them as JSON or asks the
 * language model for advice on them. run_perf drives it: perf_base_url settles the address,
 * fetch_budget returns the checked body, parse_budget_report turns it into a BudgetReport, and
 * budget_summary writes the text that goes to the model. Fetching and parsing return their errors
 * instead of printing them, so the first failure ends the run and reaches the caller.
 */
#include "perf.hpp"

#include <chrono>
#include <iostream>

#include "context.hpp"
#include "personality.hpp"
#include "provider.hpp"
#include "support/http.hpp"
#include "support/json.hpp"
#include "support/json_describe.hpp"
#include "support/utf8.hpp"

namespace kq::assist {

using support::Error;
using support::Result;
using Json = support::json::Value;

namespace {

// Set as both the connect limit and the total limit, so the whole exchange, connecting included,
// has 5 seconds.
constexpr std::chrono::milliseconds kBudgetTimeout{5000};

constexpr const char* kAdvisorPrompt =
    "You are an expert performance advisor for the Zandrel game engine. The user will provide plugin capability "
    "budgets and trust tiers. Identify any plugins that may be near their limits or poorly optimized, and suggest "
    "specific improvements. Be concise, actionable, and reference specific plugins by name.";

// Ends in an empty line because run_perf appends the summary, which may start with a Markdown
// heading, directly to it.
constexpr const char* kRequestTemplate =
    "Given these plugin capability budgets and trust tiers, identify any plugins that may be near their limits or "
    "poorly optimized, and suggest specific improvements.\n\n";

// The result points into `object` and is valid as long as that lives unchanged. A key whose value
// is null counts as present and fails later in the type checks.
Result<const Json*> member(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return Error(std::string("missing field `") + key + "`");
    return &*it;
}

Result<std::string> text_member(const Json& object, const char* key) {
    auto m = member(object, key);
    if (!m) return std::move(m).error();
    if (!(*m)->is_string()) return support::json::invalid_type(**m, "a string");
    return (*m)->get<std::string>();
}

Result<uint64_t> count_member(const Json& object, const char* key) {
    auto m = member(object, key);
    if (!m) return std::move(m).error();
    const Json& v = **m;
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    // Covers integers stored as signed: 5 is accepted, -1 gives the range error below, and a
    // fraction or a string falls through to the type error.
    if (v.is_number_integer()) {
        auto i = v.get<int64_t>();
        if (i >= 0) return static_cast<uint64_t>(i);
        return Error("invalid value: integer `" + std::to_string(i) + "`, expected u64");
    }
    return support::json::invalid_type(v, "u64");
}

Result<PluginBudget> read_plugin(const Json& v) {
    if (!v.is_object()) return support::json::invalid_type(v, "struct PluginBudget");
    PluginBudget p;
    // The fields are read in a fixed order and the first bad one gives the error, so p is filled
    // after all checks have passed. Extra fields are ignored.
    auto name = text_member(v, "name");
    if (!name) return std::move(name).error();
    auto tier = text_member(v, "trust_tier");
    if (!tier) return std::move(tier).error();
    auto budget = member(v, "budget");
    if (!budget) return std::move(budget).error();
    const Json& b = **budget;
    if (!b.is_object()) return support::json::invalid_type(b, "struct BudgetLimits");
    auto memory = count_member(b, "memory_mb");
    if (!memory) return std::move(memory).error();
    auto cpu = count_member(b, "cpu_ms_per_frame");
    if (!cpu) return std::move(cpu).error();
    auto mode = text_member(b, "events_mode");
    if (!mode) return std::move(mode).error();
    p.name = std::move(*name);
    p.trust_tier = std::move(*tier);
    // The values go in by position; memory and cpu have the same type, so swapping them would
    // still compile.
    p.budget = {*memory, *cpu, std::move(*mode)};
    return p;
}

// Without a name it takes all plugins; with one, those whose name is exactly equal, letter case
// included. The pointers go into report.plugins, so the report must outlive them and stay
// unchanged.
std::vector<const PluginBudget*> select(const BudgetReport& report, const std::optional<std::string>& plugin) {
    std::vector<const PluginBudget*> out;
    for (const auto& p : report.plugins)
        if (!plugin || p.name == *plugin) out.push_back(&p);
    return out;
}

}  // namespace

// Trailing slashes are dropped because fetch_budget appends a path that starts with one.
std::string perf_base_url(const std::optional<std::string>& url) {
    std::string base = url ? *url : std::string(kEngineBaseUrl);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

Result<std::string> fetch_budget(const std::string& base) {
    support::http::Request request;
    request.url = base + "/api/registry/budget";
    support::http::Options options;
    options.connect_timeout = kBudgetTimeout;
    options.total_timeout = kBudgetTimeout;
    auto reply = support::http::send(request, options);
    if (!reply)
        return Error("Could not reach the engine at " + base +
                     " — is it running?\nStart the engine first, then try again.\n(Error: " + reply.failure().message() +
                     ")");
    // Statuses outside 200 to 299 are errors, so a redirect that arrives here as the reply is
    // refused too.
    if (reply->status < 200 || reply->status > 299)
        return Error("Engine returned HTTP " + std::to_string(reply->status) + " from " + base +
                     " — check that the engine is running and the URL is correct.");
    // The prefix length equals the body size for valid text. Otherwise it is the offset of the
    // first bad byte: 4 if four good bytes come before it.
    size_t valid = support::utf8_valid_prefix(reply->body);
    if (valid != reply->body.size())
        return Error("Invalid UTF-8 in engine response: invalid UTF-8 sequence at byte offset " + std::to_string(valid));
    return std::move(reply->body);
}

Result<BudgetReport> parse_budget_report(std::string_view text) {
    support::json::ParseOptions options;
    options.reject_duplicate_keys = true;
    options.report_position = true;
    auto parsed = support::json::parse(text, options);
    if (!parsed) return std::move(parsed).error();
    const Json& root = *parsed;
    if (!root.is_object()) return support::json::invalid_type(root, "struct BudgetReport");
    auto plugins = member(root, "plugins");
    if (!plugins) return std::move(plugins).error();
    if (!(*plugins)->is_array()) return support::json::invalid_type(**plugins, "a sequence");
    BudgetReport report;
    for (const auto& item : **plugins) {
        auto p = read_plugin(item);
        // One bad plugin entry fails the whole report; no shortened list is returned.
        if (!p) return std::move(p).error();
        report.plugins.push_back(std::move(*p));
    }
    return report;
}

std::string budget_summary(const BudgetReport& report, const std::optional<std::string>& plugin) {
    auto selected = select(report, plugin);
    // An empty selection is answered with a sentence, not with an error.
    if (selected.empty()) {
        if (plugin) return "No plugin named '" + *plugin + "' found in the budget data.";
        return "No plugins found in the budget data.";
    }
    std::string lines;
    for (size_t i = 0; i < selected.size(); ++i) {
        const PluginBudget& p = *selected[i];
        if (i) lines += '\n';
        lines += "- **" + p.name + "** (trust: " + p.trust_tier + ") — memory: " + std::to_string(p.budget.memory_mb) +
                 " MB, cpu: " + std::to_string(p.budget.cpu_ms_per_frame) + " ms/frame, events: " + p.budget.events_mode;
    }
    // The total counts the selected plugins, so with a name given it is the number of matches and
    // not of all plugins.
    return "## Plugin Capability Budgets\n\n" + lines + "\n\nTotal plugins: " + std::to_string(selected.size());
}

std::string perf_system_message(const std::string& personality) {
    return personality_prefixed_prompt(personality, kAdvisorPrompt);
}

support::Status run_perf(const OrlixConfig& config, const PerfRequest& request, const OutputConfig& output) {
    const std::string base = perf_base_url(request.url);
    auto body = fetch_budget(base);
    if (!body) return std::move(body).error();

    if (request.json) {
        // Without a plugin name the body is printed again as parsed, with no check of its shape,
        // so fields unknown to BudgetReport survive and a repeated key is no error. With a name it
        // passes through BudgetReport, which leaves the known fields; no match gives an empty
        // plugins list.
        if (!request.plugin) {
            support::json::ParseOptions options;
            options.reject_duplicate_keys = false;
            options.report_position = true;
            auto value = support::json::parse(*body, options);
            if (!value) return std::move(value).error().context("Failed to parse budget JSON");
            std::cout << support::json::dump(*value, support::json::Style::Pretty) << "\n" << std::flush;
            return {};
        }
        auto report = parse_budget_report(*body);
        if (!report) return std::move(report).error().context("Failed to parse budget response from the engine");
        Json list = Json::array();
        for (const PluginBudget* p : select(*report, request.plugin)) {
            Json budget = Json::object();
            budget["memory_mb"] = p->budget.memory_mb;
            budget["cpu_ms_per_frame"] = p->budget.cpu_ms_per_frame;
            budget["events_mode"] = p->budget.events_mode;
            Json entry = Json::object();
            entry["name"] = p->name;
            entry["trust_tier"] = p->trust_tier;
            entry["budget"] = std::move(budget);
            list.push_back(std::move(entry));
        }
        Json out = Json::object();
        out["plugins"] = std::move(list);
        std::cout << support::json::dump(out, support::json::Style::Pretty) << "\n" << std::flush;
        return {};
    }

    // Parsed before the provider is created, so a malformed reply fails without a request to the
    // model.
    auto report = parse_budget_report(*body);
    if (!report) return std::move(report).error().context("Failed to parse budget response from the engine");
    const std::string summary = budget_summary(*report, request.plugin);
    LlmProvider provider(config.provider);
    auto answer = provider.chat({ChatMessage::system(perf_system_message(config.personality.name)),
                                 ChatMessage::user(kRequestTemplate + summary)},
                                config.api_key());
    if (!answer) return std::move(answer).error();
    std::cout << output.strip_emoji(*answer) << "\n" << std::flush;
    return {};
}

}  // namespace kq::assist
