/*
 * Drives StateSyncManager mostly through process_event, with request bytes built by small helpers,
 * and compares the names and bytes of the replies. Sets and deletes change the local state and
 * queue a change; a tick advances the counter and sends either the queue as a delta or the whole
 * state as a full snapshot. Apply takes another manager's snapshot, merging it or replacing the
 * state, without queueing anything. The order of calls matters within a test, since later
 * expectations rest on the tick count and queue left by earlier ones.
 */
#include "kernel/state_sync/sync.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using kq::state_sync::EventList;
using kq::state_sync::StateSyncManager;
using kq::state_sync::SyncEntry;
using kq::state_sync::SyncStatusSnapshot;
using support::Bytes;

namespace {

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string S(const Bytes& b) { return std::string(b.begin(), b.end()); }
// Low byte first, whatever the byte order of the host: le16(258) gives 02 01.
std::string le16(uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string le64(uint64_t v) {
    std::string out;
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    return out;
}
// The length prefix is a single byte, so this helper holds for keys of up to 255 bytes; a longer
// one would get a wrapped length.
std::string key(std::string_view k) { return std::string(1, static_cast<char>(k.size())) + std::string(k); }
// One entry on the wire is key length, key, two-byte value length, value. entry("hp", "\x64")
// gives 02 68 70 01 00 64.
std::string entry(std::string_view k, std::string_view v) {
    return key(k) + le16(static_cast<uint16_t>(v.size())) + std::string(v);
}

// An empty optional means no reply, which is the result both of a successful set, delete or clear
// and of a rejected request. Tests that must tell these apart look at the manager's state
// afterwards.
std::optional<EventList> send(StateSyncManager& m, const char* name, std::string_view payload = {}) {
    Bytes p = B(payload);
    return m.process_event(name, p);
}

// A missing reply and an empty event list both come out as an empty vector.
std::vector<std::string> names(const std::optional<EventList>& events) {
    std::vector<std::string> out;
    if (events)
        for (const auto& e : *events) out.push_back(e.first);
    return out;
}

// Lets snapshots be compared without relying on the order in which the manager lists its keys.
std::vector<SyncEntry> sorted(std::vector<SyncEntry> entries) {
    std::sort(entries.begin(), entries.end());
    return entries;
}

TEST(StateSync, RequestsAndRepliesAreByteExact) {
    StateSyncManager m;
    // Bytes after a complete request are ignored: the set still takes effect, as the get below
    // shows.
    EXPECT_FALSE(send(m, "sync:set", entry("hp", "\x64") + "extra").has_value());
    auto got = send(m, "sync:get", key("hp") + "extra");
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].first, "sync:got");
    EXPECT_EQ(S((*got)[0].second), key("hp") + "\x01" + le16(1) + "\x64");
    got = send(m, "sync:get", key("mp"));
    // A missing key is still answered, with flag 0 and value length 0. The zero byte is built by
    // count because a "\0" literal would be appended as an empty string.
    EXPECT_EQ(S((*got)[0].second), key("mp") + std::string(1, '\0') + le16(0));

    // First tick: ticked 1, then a delta with the one change.
    auto tick = send(m, "sync:tick", "ignored");
    ASSERT_EQ(names(tick), (std::vector<std::string>{"sync:ticked", "sync:snapshot_delta"}));
    EXPECT_EQ(S((*tick)[0].second), le64(1));
    EXPECT_EQ(S((*tick)[1].second), le64(1) + le16(1) + entry("hp", "\x64"));
    // No changes: only ticked.
    tick = send(m, "sync:tick");
    EXPECT_EQ(names(tick), (std::vector<std::string>{"sync:ticked"}));
    EXPECT_EQ(S((*tick)[0].second), le64(2));

    // Two sets of one key and a delete of a missing key all go out in order.
    send(m, "sync:set", entry("a", "1"));
    send(m, "sync:set", entry("a", "2"));
    send(m, "sync:delete", key("ghost"));
    tick = send(m, "sync:tick");
    // A delete travels as an entry with a zero-length value, so ghost is sent as its key followed
    // by 00 00. Changes to one key are not merged, hence a count of 3.
    EXPECT_EQ(S((*tick)[1].second), le64(3) + le16(3) + entry("a", "1") + entry("a", "2") + entry("ghost", ""));
    EXPECT_FALSE(m.get("ghost"));

    // The layout is source, flag byte, tick, count, entries. Flag 2 shows that a nonzero value
    // other than 1 also means full.
    auto applied = send(m, "sync:apply", key("peer") + "\x02" + le64(77) + le16(1) + entry("x", "y") + "junk");
    ASSERT_EQ(names(applied), (std::vector<std::string>{"sync:applied"}));
    // The reply repeats the sender's tick 77 and the number of entries, not the local tick, which
    // is 3 here.
    EXPECT_EQ(S((*applied)[0].second), le64(77) + le16(1));
    ASSERT_EQ(m.received_snapshots().size(), 1u);
    EXPECT_TRUE(m.received_snapshots()[0].full);
    EXPECT_EQ(m.received_snapshots()[0].source, "peer");
    // A full apply replaced the state, and applied entries are not sent on.
    EXPECT_EQ(sorted(m.full_snapshot()), (std::vector<SyncEntry>{{"x", B("y")}}));
    EXPECT_TRUE(m.pending_changes().empty());

    EXPECT_FALSE(send(m, "sync:clear").has_value());
    // Clearing also resets the tick counter, from 3 to 0, and forgets received snapshots; the tick
    // rate of 50 stays.
    EXPECT_EQ(m.status_snapshot(), (SyncStatusSnapshot{0, 0, 0, 0, 50}));
}

TEST(StateSync, MalformedRequestsChangeNothing) {
    StateSyncManager m;
    const std::pair<const char*, std::string> cases[] = {
        {"sync:set", ""},
        {"sync:set", key("k")},                      // no value length
        {"sync:set", key("k") + "\x01"},             // half a value length
        {"sync:set", key("k") + le16(3) + "ab"},     // value runs past the end
        {"sync:set", key("\xff") + le16(0)},         // key not UTF-8
        {"sync:get", "\x02" "k"},
        {"sync:delete", ""},
        {"sync:delete", key("\xc3")},
        {"sync:apply", key("src") + "\x01" + le64(1)},                         // no count
        {"sync:apply", key("src") + "\x01" + le64(1) + le16(2) + entry("a", "b")},  // one entry short
        {"sync:apply", key("src") + "\x01" + le64(1) + le16(1) + key("a") + le16(5) + "bc"},
        {"sync:apply", key("\xff") + "\x01" + le64(1) + le16(0)},
        {"sync:unknown", entry("a", "b")},
    };
    // Gives the manager one key and one pending change, so that a partly executed request would
    // show up in the status below. The apply cases carry the full flag, so wiping the state before
    // the payload is fully checked would lose this key.
    send(m, "sync:set", entry("keep", "v"));
    for (const auto& [name, payload] : cases) {
        SCOPED_TRACE(std::string(name) + " " + ::testing::PrintToString(payload));
        EXPECT_FALSE(send(m, name, payload).has_value());
    }
    EXPECT_EQ(m.status_snapshot(), (SyncStatusSnapshot{0, 1, 1, 0, 50}));
}

TEST(StateSync, FullSnapshotsComeAtTheIntervalAndLeavePendingChanges) {
    StateSyncManager m;
    // Runs ticks 1 to 58, so the next one is 59, the last before the full snapshot at 60.
    for (int i = 1; i < 59; ++i) send(m, "sync:tick");
    send(m, "sync:set", entry("late", "v"));
    EXPECT_EQ(names(send(m, "sync:tick")), (std::vector<std::string>{"sync:ticked", "sync:snapshot_delta"}));
    send(m, "sync:set", entry("k", "between"));
    auto full = send(m, "sync:tick");  // tick 60
    ASSERT_EQ(names(full), (std::vector<std::string>{"sync:ticked", "sync:snapshot_full"}));
    auto decoded = StateSyncManager::decode_snapshot((*full)[1].second);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->tick, 60u);
    EXPECT_EQ(sorted(decoded->entries), (std::vector<SyncEntry>{{"k", B("between")}, {"late", B("v")}}));
    EXPECT_EQ(m.last_full_tick(), 60u);
    // The full snapshot already contained this change but left it queued, so a receiver gets it
    // twice; applying it again gives the same value.
    auto delta = send(m, "sync:tick");  // tick 61 sends the change again
    ASSERT_EQ(names(delta), (std::vector<std::string>{"sync:ticked", "sync:snapshot_delta"}));
    EXPECT_EQ(S((*delta)[1].second), le64(61) + le16(1) + entry("k", "between"));

    // An empty state still gets its full snapshot.
    StateSyncManager empty;
    std::optional<EventList> last;
    for (int i = 0; i < 60; ++i) last = send(empty, "sync:tick");
    ASSERT_EQ(names(last), (std::vector<std::string>{"sync:ticked", "sync:snapshot_full"}));
    EXPECT_EQ(S((*last)[1].second), le64(60) + le16(0));

    // Intervals 0 and 1 both mean a full snapshot on every tick, so 0 must not reach a modulo or
    // division.
    for (uint64_t interval : {0, 1}) {
        auto every = StateSyncManager::new_with_config(16, interval);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(names(send(every, "sync:tick"))[1], "sync:snapshot_full") << interval;
        EXPECT_EQ(every.status_snapshot().tick_rate_ms, 16u);
    }
}

TEST(StateSync, SnapshotsCarryTheStateToASecondManager) {
    StateSyncManager host, client;
    send(host, "sync:set", entry("pos", "1,2"));
    send(host, "sync:set", entry("name", "zed"));
    send(host, "sync:set", entry("blank", ""));  // empty locally, a deletion elsewhere
    send(client, "sync:set", entry("blank", "old"));
    send(client, "sync:set", entry("stale", "gone after full"));

    auto delta = send(host, "sync:tick");
    ASSERT_EQ(delta->size(), 2u);
    auto d = StateSyncManager::decode_snapshot((*delta)[1].second);
    ASSERT_TRUE(d);
    // A tick's payload has no source or full flag, so it is decoded and wrapped again before the
    // other manager can apply it. False merges the entries, which is why stale survives below.
    auto apply = kq::state_sync::encode_apply_payload("host", false, d->tick, d->entries);
    ASSERT_TRUE(apply);
    ASSERT_TRUE(client.process_event("sync:apply", *apply));
    EXPECT_EQ(client.get("pos"), B("1,2"));
    EXPECT_EQ(client.get("name"), B("zed"));
    EXPECT_FALSE(client.get("blank"));
    EXPECT_EQ(host.get("blank"), Bytes{});
    EXPECT_EQ(client.get("stale"), B("gone after full"));

    host.remove("name");
    auto full_payload = kq::state_sync::encode_apply_payload("host", true, 2, host.full_snapshot());
    ASSERT_TRUE(client.process_event("sync:apply", *full_payload));
    EXPECT_EQ(sorted(host.full_snapshot()), (std::vector<SyncEntry>{{"blank", {}}, {"pos", B("1,2")}}));
    // The full snapshot replaced the client's state; the empty value deleted.
    EXPECT_EQ(sorted(client.full_snapshot()), (std::vector<SyncEntry>{{"pos", B("1,2")}}));
    // The client's own pending changes were not touched by applying.
    EXPECT_EQ(client.pending_changes().size(), 2u);
}

TEST(StateSync, KeepsTheLastEightReceivedSnapshots) {
    StateSyncManager m;
    for (uint64_t t = 1; t <= 9; ++t) {
        auto p = kq::state_sync::encode_apply_payload("src", false, t, {});
        ASSERT_TRUE(m.process_event("sync:apply", *p));
    }
    ASSERT_EQ(m.received_snapshots().size(), 8u);
    // Nine snapshots went in, so tick 1 was dropped; the list runs from oldest to newest.
    EXPECT_EQ(m.received_snapshots().front().tick, 2u);
    EXPECT_EQ(m.received_snapshots().back().tick, 9u);

    m.set("k", B("v"));
    // A full snapshot without entries is valid and empties the state.
    auto empty_full = kq::state_sync::encode_apply_payload("src", true, 10, {});
    auto reply = m.process_event("sync:apply", *empty_full);
    EXPECT_EQ(S((*reply)[0].second), le64(10) + le16(0));
    EXPECT_EQ(m.key_count(), 0u);
}

TEST(StateSync, SnapshotFormatEdges) {
    // Nine bytes hold the tick and just half of the two-byte count.
    EXPECT_FALSE(StateSyncManager::decode_snapshot(B(le64(5) + std::string(1, '\0'))));
    auto empty = StateSyncManager::decode_snapshot(B(le64(5) + le16(0)));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->tick, 5u);
    EXPECT_TRUE(empty->entries.empty());
    EXPECT_TRUE(StateSyncManager::decode_snapshot(B(le64(5) + le16(1) + entry("a", "b") + "tail")));
    EXPECT_FALSE(StateSyncManager::decode_snapshot(B(le64(5) + le16(2) + entry("a", "b"))));
    EXPECT_FALSE(StateSyncManager::decode_snapshot(B(le64(5) + le16(1) + entry("\xff", "b"))));

    // Flag 7 reads as found, the same nonzero rule as for the full flag of apply.
    auto got = kq::state_sync::decode_got_payload(B(key("k") + "\x07" + le16(1) + "v"));
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->found);
    EXPECT_FALSE(kq::state_sync::decode_got_payload(B(key("k") + "\x01" + le16(2) + "v")));
}

TEST(StateSync, EntriesBeyondTheWireLimitsAreLeftOutNeverCut) {
    StateSyncManager m;
    // One byte over what the key length can express; the 70000-byte value likewise exceeds the
    // 65535 limit of its two-byte length.
    std::string long_key(256, 'k');
    Bytes long_value(70000, 'v');
    m.set(long_key, B("v"));
    m.set("big", long_value);
    m.set("ok", B("1"));
    auto tick = send(m, "sync:tick");
    ASSERT_EQ(tick->size(), 2u);
    // The count covers the entries actually written, 1 of the 3 queued. The two left out are
    // dropped from the queue as well, otherwise they would stay pending for good.
    EXPECT_EQ(S((*tick)[1].second), le64(1) + le16(1) + entry("ok", "1"));
    EXPECT_TRUE(m.pending_changes().empty());
    EXPECT_FALSE(send(m, "sync:get", key("big")).has_value());  // cannot be answered whole

    // More changes than one delta can count: the rest wait for the next tick.
    StateSyncManager busy;
    // Queues 65546 changes to one key. The first delta takes 65535, the most its count can hold,
    // and leaves 11.
    for (int i = 0; i < 65536 + 10; ++i) busy.set("k", B("x"));
    auto first = send(busy, "sync:tick");
    // Skips the eight tick bytes to read just the count.
    EXPECT_EQ(S((*first)[1].second).substr(8, 2), le16(65535));
    EXPECT_EQ(busy.pending_changes().size(), 11u);
    auto second = send(busy, "sync:tick");
    EXPECT_EQ(S((*second)[1].second).substr(8, 2), le16(11));
}

TEST(StateSync, StatusSnapshotJson) {
    SyncStatusSnapshot s{61, 2, 1, 8, 50};
    // Compares the text exactly, so field order and the absence of spaces are part of the
    // expectation.
    EXPECT_EQ(support::json::dump(kq::state_sync::to_json(s)),
              R"({"current_tick":61,"key_count":2,"pending_deltas":1,"received_count":8,"tick_rate_ms":50})");
    auto back = kq::state_sync::sync_status_from_json(*support::json::parse(support::json::dump(kq::state_sync::to_json(s))));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, s);
    // Missing fields give an error rather than default values.
    EXPECT_FALSE(kq::state_sync::sync_status_from_json(*support::json::parse(R"({"current_tick":1})")).ok());
}

}  // namespace
