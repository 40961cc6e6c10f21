// The data-table merger: plugins contribute rows to named tables, each
// contribution with a merge strategy; every read merges afresh from the
// contributions. Events form the "data:" namespace.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/data_merge/types.hpp"
#include "support/bytes.hpp"
#include "support/json.hpp"

namespace kq::data_merge {

// A reply event: name and payload bytes.
using ReplyEvent = std::pair<std::string, support::Bytes>;

// Contributions that arrive as events carry this plugin name.
inline constexpr std::string_view kEventPlugin = "unknown";

class OxpMerger {
public:
    OxpMerger() = default;

    // Appends the contribution to its table (never replaced or deduplicated).
    void contribute(DataContribution contribution);
    // Drops every contribution of the plugin, then every emptied table.
    void remove_plugin(std::string_view plugin);

    std::vector<std::string> table_names() const;  // sorted
    std::optional<MergedTable> merge_table(std::string_view table) const;
    std::vector<MergedTable> merge_all() const;    // by table name
    std::vector<DataTableSnapshot> snapshot() const;

    // Handles a "data:" event. Nothing when there is no reply; otherwise
    // exactly one reply event.
    std::optional<std::vector<ReplyEvent>> process_event(std::string_view name,
                                                         std::span<const uint8_t> payload);

private:
    std::map<std::string, std::vector<DataContribution>, std::less<>> tables_;
};

// Merges `overlay` into `base` when both are objects: nested objects merge
// member by member, anything else in the overlay replaces the base's member
// (a null overwrites, never deletes). Otherwise `base` stays as it is.
void deep_merge_values(support::json::Value& base, support::json::Value overlay);

// Reads a JSON array of {"key": string, "value": any} objects; elements of
// any other shape are skipped. A string value becomes its quoted JSON text,
// any other value its compact JSON text (sorted keys), a missing one "null".
// Nothing when the text is not one JSON array.
std::optional<std::vector<DataEntry>> parse_entries_json(std::string_view text);

// Entries as the payloads carry them: [{"key":"..","value":"<value text>"}].
std::string entries_json(const std::vector<DataEntry>& entries);

// Payload codecs. Encoders answer nothing when the table name does not fit
// its u16 length field (more than 65535 bytes).
struct ContributeRequest {
    std::string table;
    std::vector<DataEntry> entries;
    uint8_t strategy = kStrategyReplace;
    bool operator==(const ContributeRequest&) const = default;
};
std::optional<support::Bytes> encode_contribute_payload(std::string_view table, uint8_t strategy,
                                                        const std::vector<DataEntry>& entries);
std::optional<ContributeRequest> decode_contribute_payload(std::span<const uint8_t> payload);

support::Bytes encode_get_table_payload(std::string_view table);
std::optional<std::string> decode_get_table_payload(std::span<const uint8_t> payload);

std::optional<support::Bytes> encode_table_response(std::string_view table, const std::vector<DataEntry>& entries);
std::optional<MergedTable> decode_table_response(std::span<const uint8_t> payload);

support::Bytes encode_tables_response(const std::vector<std::string>& names);
std::optional<std::vector<std::string>> decode_tables_response(std::span<const uint8_t> payload);

}  // namespace kq::data_merge
