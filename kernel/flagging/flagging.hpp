// Plugin flags: users flag plugins with a reason; a plugin that gathers a
// threshold number of flags is hidden automatically, and a plugin can be
// delisted at once or have its state cleared. The registry is a plain value
// (no I/O, no locks); the only outside input is the system clock, read once
// per submitted flag.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/json.hpp"

namespace kq::flagging {

// Why a plugin was flagged. `Other` carries a free text.
struct FlagReason {
    enum class Kind : uint8_t { MaliciousBehavior, Crash, Incompatibility, MisleadingDescription, Other };

    Kind kind = Kind::MaliciousBehavior;
    std::string other_text;  // only meaningful for Kind::Other

    static FlagReason malicious_behavior() { return {Kind::MaliciousBehavior, {}}; }
    static FlagReason crash() { return {Kind::Crash, {}}; }
    static FlagReason incompatibility() { return {Kind::Incompatibility, {}}; }
    static FlagReason misleading_description() { return {Kind::MisleadingDescription, {}}; }
    static FlagReason other(std::string text) { return {Kind::Other, std::move(text)}; }

    // The variant name; for Other: Other("<text>") with the text escaped
    // (quote, backslash, \n \r \t \0, and \u{hex} for other control,
    // unprintable and combining characters).
    std::string text() const;

    bool operator==(const FlagReason& other) const {
        return kind == other.kind && (kind != Kind::Other || other_text == other.other_text);
    }
};

enum class FlagStatus : uint8_t { Active = 0, AutoHidden = 1, Delisted = 2, Cleared = 3 };

// "Active", "AutoHidden", "Delisted", "Cleared".
std::string_view status_text(FlagStatus status);

struct PluginFlag {
    std::string plugin_name;
    FlagReason reason;
    std::optional<std::string> details;
    std::chrono::system_clock::time_point flagged_at;
};

// JSON-ready form of one flag: {"reason", "details", "flagged_at_unix"}.
struct FlagSnapshot {
    std::string reason;
    std::optional<std::string> details;
    uint64_t flagged_at_unix = 0;  // whole seconds since the Unix epoch; 0 before it

    support::json::OrderedValue to_json() const;
    bool operator==(const FlagSnapshot&) const = default;
};

// JSON-ready form of a flagged plugin's state:
// {"plugin_name", "flag_count", "status", "flags"}.
struct FlagSummarySnapshot {
    std::string plugin_name;
    uint64_t flag_count = 0;
    std::string status;
    std::vector<FlagSnapshot> flags;

    support::json::OrderedValue to_json() const;
    bool operator==(const FlagSummarySnapshot&) const = default;
};

struct FlagSummary {
    std::string plugin_name;
    std::vector<PluginFlag> flags;  // submission order
    uint64_t flag_count = 0;
    FlagStatus status = FlagStatus::Active;

    FlagSummarySnapshot to_snapshot() const;
};

// Seconds from the Unix epoch to `t`, fractions dropped; 0 before the epoch.
uint64_t unix_seconds(std::chrono::system_clock::time_point t);

class FlagRegistry {
public:
    static constexpr size_t kDefaultThreshold = 3;

    FlagRegistry() = default;
    explicit FlagRegistry(size_t threshold) : threshold_(threshold) {}
    static FlagRegistry with_threshold(size_t threshold) { return FlagRegistry(threshold); }

    size_t threshold() const { return threshold_; }

    // Records a flag; returns the plugin's flag count and status afterwards.
    std::pair<size_t, FlagStatus> submit_flag(std::string_view plugin, FlagReason reason,
                                              std::optional<std::string> details);
    void emergency_delist(std::string_view plugin);
    void clear_flags(std::string_view plugin);

    FlagStatus get_status(std::string_view plugin) const;
    size_t flag_count(std::string_view plugin) const;
    std::optional<FlagSummary> get_summary(std::string_view plugin) const;

    // Listings follow the (unspecified) iteration order of the maps.
    std::vector<FlagSummary> list_flagged() const;
    std::vector<FlagSummary> list_auto_hidden() const;
    std::vector<std::string> list_delisted() const;
    std::vector<FlagSummarySnapshot> snapshot_all() const;

private:
    FlagSummary summary_of(const std::string& plugin, const std::vector<PluginFlag>& flags) const;

    std::unordered_map<std::string, std::vector<PluginFlag>> flags_;
    std::unordered_map<std::string, FlagStatus> statuses_;
    size_t threshold_ = kDefaultThreshold;
};

}  // namespace kq::flagging
