// Records of the data-table merger: contributions, merged tables and their
// JSON-ready snapshots.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/json.hpp"

namespace kq::data_merge {

// Merge strategies of a contribution.
inline constexpr uint8_t kStrategyReplace = 0;   // start over from this contribution
inline constexpr uint8_t kStrategyOverride = 1;  // replace values key by key
inline constexpr uint8_t kStrategyDeepMerge = 2; // merge JSON objects member by member

// One row: a key and a value text meant to hold one JSON value.
struct DataEntry {
    std::string key;
    std::string value;
    bool operator==(const DataEntry&) const = default;
};

// One plugin's rows for one table.
struct DataContribution {
    std::string plugin;
    std::string table;
    std::vector<DataEntry> entries;  // in the order given
    uint8_t strategy = kStrategyReplace;
    bool operator==(const DataContribution&) const = default;
};

// A merged table: one entry per key, sorted by key (byte order).
struct MergedTable {
    std::string table;
    std::vector<DataEntry> entries;
    bool operator==(const MergedTable&) const = default;
};

struct DataEntrySnapshot {
    std::string key;
    std::string value;
    bool operator==(const DataEntrySnapshot&) const = default;
};

// JSON-ready form of a MergedTable: {"table": ..., "entries": [{"key", "value"}]}.
struct DataTableSnapshot {
    std::string table;
    std::vector<DataEntrySnapshot> entries;

    support::json::OrderedValue to_json() const;
    bool operator==(const DataTableSnapshot&) const = default;
};

}  // namespace kq::data_merge
