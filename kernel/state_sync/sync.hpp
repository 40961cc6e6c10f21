// StateSyncManager: a replicated key/value store. Local changes collect as
// pending changes and leave as a delta snapshot on the next tick; every
// `interval` ticks a full snapshot goes out instead. Snapshots from other
// participants are applied with "sync:apply". No networking, no clock.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kernel/state_sync/delta.hpp"
#include "support/bytes.hpp"
#include "support/error.hpp"
#include "support/json.hpp"

namespace kq::state_sync {

struct ReceivedSnapshot {
    std::string source;
    std::vector<SyncEntry> entries;
    uint64_t tick = 0;
    bool full = false;
    bool operator==(const ReceivedSnapshot&) const = default;
};

// Status view for editor views.
struct SyncStatusSnapshot {
    uint64_t current_tick = 0;
    uint64_t key_count = 0;
    uint64_t pending_deltas = 0;
    uint64_t received_count = 0;
    uint64_t tick_rate_ms = 0;
    bool operator==(const SyncStatusSnapshot&) const = default;
};

// JSON object with the five fields in order; read back by key.
support::json::OrderedValue to_json(const SyncStatusSnapshot& status);
support::Result<SyncStatusSnapshot> sync_status_from_json(const support::json::Value& value);

class StateSyncManager {
public:
    static constexpr uint64_t kDefaultTickRateMs = 50;
    static constexpr uint64_t kDefaultFullInterval = 60;
    static constexpr size_t kMaxReceivedSnapshots = 8;

    StateSyncManager() = default;
    static StateSyncManager new_with_config(uint64_t tick_rate_ms, uint64_t full_snapshot_interval);

    void set(std::string_view key, std::span<const uint8_t> value);
    std::optional<support::Bytes> get(std::string_view key) const;
    // Records (key, empty value) as a change whether or not the key existed.
    void remove(std::string_view key);
    // Every (key, value) of the state, in map order.
    std::vector<SyncEntry> full_snapshot() const;
    // Applies a received snapshot (an empty value deletes its key) without
    // recording its entries as local changes, and keeps it (at most 8).
    void apply_snapshot(const ReceivedSnapshot& snapshot);

    // Handles one `sync:` request; none when it has no reply or is malformed.
    std::optional<EventList> process_event(std::string_view name, std::span<const uint8_t> payload);

    uint64_t tick() const { return tick_; }
    uint64_t tick_rate_ms() const { return tick_rate_ms_; }
    uint64_t full_snapshot_interval() const { return full_interval_; }
    uint64_t last_full_tick() const { return last_full_tick_; }
    const std::vector<SyncEntry>& pending_changes() const { return pending_; }
    const std::deque<ReceivedSnapshot>& received_snapshots() const { return received_; }
    size_t key_count() const { return state_.size(); }
    SyncStatusSnapshot status_snapshot() const;

    // Static codecs, offered on the manager as well.
    static support::Bytes encode_snapshot(uint64_t tick, const std::vector<SyncEntry>& entries) {
        return state_sync::encode_snapshot(tick, entries);
    }
    static std::optional<DecodedSnapshot> decode_snapshot(std::span<const uint8_t> bytes) {
        return state_sync::decode_snapshot(bytes);
    }

private:
    EventList tick_once();
    void clear();
    // The pending changes that one delta can carry, taken out in order.
    std::vector<SyncEntry> take_pending();

    std::unordered_map<std::string, support::Bytes> state_;
    std::vector<SyncEntry> pending_;
    std::deque<ReceivedSnapshot> received_;
    uint64_t tick_ = 0;
    uint64_t tick_rate_ms_ = kDefaultTickRateMs;
    uint64_t full_interval_ = kDefaultFullInterval;
    uint64_t last_full_tick_ = 0;
};

}  // namespace kq::state_sync
