/*
 * Records flags per plugin and derives a moderation status from them. Flags and statuses live in
 * two separate maps: submitting a flag updates both, while delisting and clearing touch only the
 * status, so a plugin can have a status and no flags. Queries copy the state out as summaries,
 * which become snapshots with text and whole seconds, and then JSON.
 */
#include "kernel/flagging/flagging.hpp"

#include <unicode/uchar.h>

#include <cstdio>

#include "support/utf8.hpp"

namespace kq::flagging {

namespace {

// Characters shown as \u{hex} in the quoted text: combining (grapheme
// extending) marks and everything unprintable, i.e. the general categories
// Cc, Cf, Cs, Co, Cn, Zl, Zp and Zs other than the plain space.
bool needs_unicode_escape(char32_t cp) {
    auto c = static_cast<UChar32>(cp);
    // Tested apart from the categories because the switch does not list marks. Left bare, U+0301
    // would attach itself to the character before it, such as the opening quote.
    if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) return true;
    // The plain space belongs to U_SPACE_SEPARATOR, so it has to leave before the switch; U+00A0
    // stays and is escaped.
    if (cp == U' ') return false;
    switch (u_charType(c)) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR:
            return true;
        default:
            return false;
    }
}

void append_quoted(std::string& out, std::string_view text) {
    out.push_back('"');
    for (char32_t cp : support::utf8_decode(text)) {
        switch (cp) {
            case U'"': out += "\\\""; continue;
            case U'\\': out += "\\\\"; continue;
            case U'\n': out += "\\n"; continue;
            case U'\r': out += "\\r"; continue;
            case U'\t': out += "\\t"; continue;
            case U'\0': out += "\\0"; continue;
            default: break;
        }
        if (needs_unicode_escape(cp)) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
            out += buf;
        } else {
            support::utf8_append(out, cp);
        }
    }
    out.push_back('"');
}

}  // namespace

std::string FlagReason::text() const {
    switch (kind) {
        case Kind::MaliciousBehavior: return "MaliciousBehavior";
        case Kind::Crash: return "Crash";
        case Kind::Incompatibility: return "Incompatibility";
        case Kind::MisleadingDescription: return "MisleadingDescription";
        // A text of a"b becomes Other("a\"b"), so a quote inside the text cannot be taken for its
        // end.
        case Kind::Other: {
            std::string out = "Other(";
            append_quoted(out, other_text);
            out.push_back(')');
            return out;
        }
    }
    // Reached only when kind holds a value outside the enumeration.
    return {};
}

std::string_view status_text(FlagStatus status) {
    switch (status) {
        case FlagStatus::Active: return "Active";
        case FlagStatus::AutoHidden: return "AutoHidden";
        case FlagStatus::Delisted: return "Delisted";
        case FlagStatus::Cleared: return "Cleared";
    }
    return "Active";
}

uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
    auto since = t.time_since_epoch();
    // Without this test a negative count would turn into a huge unsigned number. For later times
    // the cast drops the fraction, so 1.9 seconds gives 1.
    if (since.count() < 0) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

support::json::OrderedValue FlagSnapshot::to_json() const {
    support::json::OrderedValue out = support::json::OrderedValue::object();
    out["reason"] = reason;
    // Missing details are written as null, so the key is present in each flag.
    out["details"] = details ? support::json::OrderedValue(*details) : support::json::OrderedValue(nullptr);
    out["flagged_at_unix"] = flagged_at_unix;
    return out;
}

support::json::OrderedValue FlagSummarySnapshot::to_json() const {
    support::json::OrderedValue out = support::json::OrderedValue::object();
    out["plugin_name"] = plugin_name;
    out["flag_count"] = flag_count;
    out["status"] = status;
    auto list = support::json::OrderedValue::array();
    for (const auto& f : flags) list.push_back(f.to_json());
    out["flags"] = std::move(list);
    return out;
}

FlagSummarySnapshot FlagSummary::to_snapshot() const {
    FlagSummarySnapshot snap;
    snap.plugin_name = plugin_name;
    snap.flag_count = flag_count;
    snap.status = std::string(status_text(status));
    snap.flags.reserve(flags.size());
    for (const auto& f : flags) snap.flags.push_back({f.reason.text(), f.details, unix_seconds(f.flagged_at)});
    return snap;
}

std::pair<size_t, FlagStatus> FlagRegistry::submit_flag(std::string_view plugin, FlagReason reason,
                                                        std::optional<std::string> details) {
    PluginFlag flag{std::string(plugin), std::move(reason), std::move(details), std::chrono::system_clock::now()};
    auto& list = flags_[std::string(plugin)];
    list.push_back(std::move(flag));
    size_t count = list.size();
    // Adds Active only for a plugin without a status; an existing one, such as Delisted, is left
    // as it is.
    auto [it, inserted] = statuses_.try_emplace(std::string(plugin), FlagStatus::Active);
    // Only Active can change here, so Delisted and Cleared hold however many flags follow. With a
    // threshold of 3, the first two flags return Active and the third AutoHidden. A threshold of 0
    // acts like 1, since the count already includes the new flag.
    if (count >= threshold_ && it->second == FlagStatus::Active) it->second = FlagStatus::AutoHidden;
    return {count, it->second};
}

// Overrides whatever status was there and needs no flags. A plugin without flags then appears in
// list_delisted but not in list_flagged.
void FlagRegistry::emergency_delist(std::string_view plugin) {
    statuses_[std::string(plugin)] = FlagStatus::Delisted;
}

// Changes the status alone: the flags stay, flag_count still reports them, and later submissions
// add to them. Since the status is no longer Active, those submissions do not hide the plugin
// again.
void FlagRegistry::clear_flags(std::string_view plugin) {
    statuses_[std::string(plugin)] = FlagStatus::Cleared;
}

// A plugin never seen before reads as Active, and asking does not create an entry.
FlagStatus FlagRegistry::get_status(std::string_view plugin) const {
    auto it = statuses_.find(std::string(plugin));
    return it == statuses_.end() ? FlagStatus::Active : it->second;
}

size_t FlagRegistry::flag_count(std::string_view plugin) const {
    auto it = flags_.find(std::string(plugin));
    return it == flags_.end() ? 0 : it->second.size();
}

// The summary holds a copy of the flags, so later submissions do not alter it.
FlagSummary FlagRegistry::summary_of(const std::string& plugin, const std::vector<PluginFlag>& flags) const {
    return FlagSummary{plugin, flags, flags.size(), get_status(plugin)};
}

std::optional<FlagSummary> FlagRegistry::get_summary(std::string_view plugin) const {
    auto it = flags_.find(std::string(plugin));
    // The answer depends on flags, not status: a plugin delisted without any flag gives no
    // summary, though get_status reports Delisted.
    if (it == flags_.end()) return std::nullopt;
    return summary_of(it->first, it->second);
}

std::vector<FlagSummary> FlagRegistry::list_flagged() const {
    std::vector<FlagSummary> out;
    out.reserve(flags_.size());
    for (const auto& [name, list] : flags_) out.push_back(summary_of(name, list));
    return out;
}

std::vector<FlagSummary> FlagRegistry::list_auto_hidden() const {
    std::vector<FlagSummary> out;
    // The summaries are copies owned by the temporary list, so moving them out leaves the registry
    // untouched.
    for (auto& s : list_flagged())
        if (s.status == FlagStatus::AutoHidden) out.push_back(std::move(s));
    return out;
}

std::vector<std::string> FlagRegistry::list_delisted() const {
    std::vector<std::string> out;
    // Walks the statuses, not the flags, so that plugins delisted without a flag are found.
    for (const auto& [name, status] : statuses_)
        if (status == FlagStatus::Delisted) out.push_back(name);
    return out;
}

std::vector<FlagSummarySnapshot> FlagRegistry::snapshot_all() const {
    std::vector<FlagSummarySnapshot> out;
    out.reserve(flags_.size());
    for (const auto& s : list_flagged()) out.push_back(s.to_snapshot());
    return out;
}

}  // namespace kq::flagging
