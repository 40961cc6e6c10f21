// Payload codecs of the `sync:` events and the snapshot format:
//   u64 tick; u16 N; N entries of (u8 K; key; u16 V; value), little-endian.
// A key travels with a one-byte length, a value with a two-byte one and a
// snapshot holds at most 65,535 entries. The encoders never cut a length:
// an entry that cannot be carried is left out.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/bytes.hpp"

namespace kq::state_sync {

// A reply event: its name and payload bytes.
using Event = std::pair<std::string, support::Bytes>;
using EventList = std::vector<Event>;

// One key and its value; an empty value stands for a deletion.
using SyncEntry = std::pair<std::string, support::Bytes>;

inline constexpr size_t kMaxKeyBytes = 0xFF;
inline constexpr size_t kMaxValueBytes = 0xFFFF;
inline constexpr size_t kMaxSnapshotEntries = 0xFFFF;

// True when the entry fits the wire format's length fields.
bool entry_fits_wire(std::string_view key, std::span<const uint8_t> value);

struct DecodedSnapshot {
    uint64_t tick = 0;
    std::vector<SyncEntry> entries;
    bool operator==(const DecodedSnapshot&) const = default;
};

// Writes the entries that fit, at most 65,535 of them, in their order.
support::Bytes encode_snapshot(uint64_t tick, const std::vector<SyncEntry>& entries);
// None when fewer than 10 bytes, an entry runs past the end, or a key is not
// UTF-8; bytes after the last entry are ignored.
std::optional<DecodedSnapshot> decode_snapshot(std::span<const uint8_t> bytes);

struct SetRequest {
    std::string key;
    support::Bytes value;
};

struct GotReply {
    std::string key;
    bool found = false;
    support::Bytes value;
    bool operator==(const GotReply&) const = default;
};

struct ApplyRequest {
    std::string source;
    bool full = false;
    uint64_t tick = 0;
    uint16_t count = 0;
    std::vector<SyncEntry> entries;
};

std::optional<support::Bytes> encode_key_payload(std::string_view key);
std::optional<std::string> decode_key_payload(std::span<const uint8_t> payload);

std::optional<support::Bytes> encode_set_payload(std::string_view key, std::span<const uint8_t> value);
std::optional<SetRequest> decode_set_payload(std::span<const uint8_t> payload);

std::optional<support::Bytes> encode_got_payload(std::string_view key, bool found, std::span<const uint8_t> value);
std::optional<GotReply> decode_got_payload(std::span<const uint8_t> payload);

// None when the source name is over 255 bytes; entries as in encode_snapshot.
std::optional<support::Bytes> encode_apply_payload(std::string_view source, bool full, uint64_t tick,
                                                   const std::vector<SyncEntry>& entries);
std::optional<ApplyRequest> decode_apply_payload(std::span<const uint8_t> payload);

support::Bytes encode_ticked_payload(uint64_t tick);
support::Bytes encode_applied_payload(uint64_t tick, uint16_t count);

}  // namespace kq::state_sync
