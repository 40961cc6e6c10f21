/*
 * Runs the store by events: process_event decodes a request, changes or reads the state, and
 * returns the replies. Local sets and deletes update the state at once and also queue a change, in
 * call order. A tick turns the queue into a delta or sends the whole state. Applied snapshots
 * change the state without queueing, so received data is not sent out again as a local change.
 */
#include "kernel/state_sync/sync.hpp"

#include "support/utf8.hpp"

namespace kq::state_sync {

using support::Bytes;
using support::Error;
using support::json::OrderedValue;
using support::json::Value;

OrderedValue to_json(const SyncStatusSnapshot& s) {
    OrderedValue v = OrderedValue::object();
    v["current_tick"] = s.current_tick;
    v["key_count"] = s.key_count;
    v["pending_deltas"] = s.pending_deltas;
    v["received_count"] = s.received_count;
    v["tick_rate_ms"] = s.tick_rate_ms;
    return v;
}

support::Result<SyncStatusSnapshot> sync_status_from_json(const Value& v) {
    if (!v.is_object()) return Error("a sync status snapshot must be a JSON object");
    SyncStatusSnapshot s;
    struct Field {
        const char* key;
        uint64_t* target;
    };
    // Pairing each key with its destination lets one loop apply the same presence and type checks
    // to all five; other keys in the object are ignored.
    const Field fields[] = {{"current_tick", &s.current_tick},
                            {"key_count", &s.key_count},
                            {"pending_deltas", &s.pending_deltas},
                            {"received_count", &s.received_count},
                            {"tick_rate_ms", &s.tick_rate_ms}};
    for (const auto& f : fields) {
        auto it = v.find(f.key);
        if (it == v.end()) return Error(std::string("missing field `") + f.key + "`");
        // A JSON value built in code from a signed integer keeps the signed kind even when it is
        // not negative, so both kinds are accepted. A signed 5 passes, while -1 and 5.0 are
        // refused.
        if (it->is_number_unsigned()) *f.target = it->get<uint64_t>();
        else if (it->is_number_integer() && it->get<int64_t>() >= 0) *f.target = static_cast<uint64_t>(it->get<int64_t>());
        else return Error(std::string("field `") + f.key + "` must be an unsigned integer");
    }
    return s;
}

StateSyncManager StateSyncManager::new_with_config(uint64_t tick_rate_ms, uint64_t full_snapshot_interval) {
    StateSyncManager m;
    m.tick_rate_ms_ = tick_rate_ms;
    m.full_interval_ = full_snapshot_interval;
    return m;
}

void StateSyncManager::set(std::string_view key, std::span<const uint8_t> value) {
    // Copied before the map is touched, so `value` may refer to the bytes currently stored under
    // this key.
    Bytes v(value.begin(), value.end());
    state_.insert_or_assign(std::string(key), v);
    // Changes to the same key are not merged. Setting it twice queues two entries, and a receiver
    // applying them in order ends with the later value.
    pending_.emplace_back(std::string(key), std::move(v));
}

std::optional<Bytes> StateSyncManager::get(std::string_view key) const {
    auto it = state_.find(std::string(key));
    if (it == state_.end()) return std::nullopt;
    return it->second;
}

void StateSyncManager::remove(std::string_view key) {
    state_.erase(std::string(key));
    pending_.emplace_back(std::string(key), Bytes{});
}

std::vector<SyncEntry> StateSyncManager::full_snapshot() const {
    // The map is unordered, so two stores with equal contents may list their entries in different
    // orders.
    return std::vector<SyncEntry>(state_.begin(), state_.end());
}

void StateSyncManager::apply_snapshot(const ReceivedSnapshot& snapshot) {
    // A full snapshot replaces the state, so keys it does not mention disappear; a delta leaves
    // them alone.
    if (snapshot.full) state_.clear();
    for (const auto& [key, value] : snapshot.entries) {
        if (value.empty()) state_.erase(key);
        else state_.insert_or_assign(key, value);
    }
    // Evicting before adding holds the history at its limit: the ninth snapshot pushes out the
    // first.
    if (received_.size() >= kMaxReceivedSnapshots) received_.pop_front();
    received_.push_back(snapshot);
}

SyncStatusSnapshot StateSyncManager::status_snapshot() const {
    return SyncStatusSnapshot{tick_, state_.size(), pending_.size(), received_.size(), tick_rate_ms_};
}

// With 65,540 changes that fit, the first 65,535 are returned and the last 5 stay queued, still in
// order.
std::vector<SyncEntry> StateSyncManager::take_pending() {
    std::vector<SyncEntry> out;
    std::vector<SyncEntry> rest;
    for (auto& entry : pending_) {
        // A change the wire cannot carry is dropped rather than sent cut; one
        // that would overflow the entry count waits for the next delta.
        if (!entry_fits_wire(entry.first, entry.second)) continue;
        if (out.size() < kMaxSnapshotEntries) out.push_back(std::move(entry));
        else rest.push_back(std::move(entry));
    }
    pending_ = std::move(rest);
    return out;
}

EventList StateSyncManager::tick_once() {
    ++tick_;
    EventList out;
    out.emplace_back("sync:ticked", encode_ticked_payload(tick_));
    // With the default interval of 60, ticks 1 to 59 send deltas and tick 60 gives 60 - 0 = 60,
    // which sends a full snapshot; the next one comes at tick 120. An interval of 0 makes every
    // tick a full one. The comparison keeps the unsigned subtraction from wrapping if the tick is
    // ever behind.
    uint64_t since_full = tick_ >= last_full_tick_ ? tick_ - last_full_tick_ : 0;
    if (since_full < full_interval_) {
        auto changes = take_pending();
        // A tick without changes sends no delta, only the "sync:ticked" event.
        if (!changes.empty()) out.emplace_back("sync:snapshot_delta", state_sync::encode_snapshot(tick_, changes));
    } else {
        // Pending changes stay and go out with the next delta.
        out.emplace_back("sync:snapshot_full", state_sync::encode_snapshot(tick_, full_snapshot()));
        last_full_tick_ = tick_;
    }
    return out;
}

// The tick rate and interval survive, and the wait for the next full snapshot starts again from
// tick 0.
void StateSyncManager::clear() {
    state_.clear();
    pending_.clear();
    received_.clear();
    tick_ = 0;
    last_full_tick_ = 0;
}

std::optional<EventList> StateSyncManager::process_event(std::string_view name, std::span<const uint8_t> payload) {
    if (name == "sync:set") {
        if (auto req = decode_set_payload(payload)) set(req->key, req->value);
        return std::nullopt;
    }
    if (name == "sync:get") {
        auto key = decode_key_payload(payload);
        if (!key) return std::nullopt;
        auto it = state_.find(*key);
        // A value too long for the reply's length field gets no reply.
        auto reply = it == state_.end() ? encode_got_payload(*key, false, {})
                                        : encode_got_payload(*key, true, it->second);
        if (!reply) return std::nullopt;
        return EventList{{"sync:got", std::move(*reply)}};
    }
    if (name == "sync:delete") {
        if (auto key = decode_key_payload(payload)) remove(*key);
        return std::nullopt;
    }
    if (name == "sync:tick") return tick_once();
    if (name == "sync:apply") {
        auto req = decode_apply_payload(payload);
        if (!req) return std::nullopt;
        // Only the entries are moved out; the tick and count needed for the reply are plain
        // numbers and remain valid. That count covers every entry received, including deletions
        // and repeated keys, not the number of keys changed.
        apply_snapshot(ReceivedSnapshot{req->source, std::move(req->entries), req->tick, req->full});
        return EventList{{"sync:applied", encode_applied_payload(req->tick, req->count)}};
    }
    if (name == "sync:clear") {
        clear();
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace kq::state_sync
