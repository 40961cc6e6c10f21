// Save slot records, their JSON form and the payload codecs of the `save:`
// events. Every string in a payload is UTF-8 with a one-byte length, except
// the slot name of the name-pair layout, which runs to the end.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/bytes.hpp"
#include "support/error.hpp"
#include "support/json.hpp"

namespace kq::save {

// A reply event: its name and payload bytes.
using Event = std::pair<std::string, support::Bytes>;
using EventList = std::vector<Event>;

// One save slot: opaque data with its creation and update times (ms).
struct SaveSlot {
    std::string game_name;
    std::string slot_name;
    support::Bytes data;
    uint64_t created_at_ms = 0;
    uint64_t updated_at_ms = 0;

    bool operator==(const SaveSlot&) const = default;
};

// Summary of one slot for listings and editor views.
struct SaveSnapshot {
    std::string game_name;
    std::string slot_name;
    uint64_t size_bytes = 0;  // data length, header not counted
    uint64_t created_at_ms = 0;
    uint64_t updated_at_ms = 0;

    bool operator==(const SaveSnapshot&) const = default;
};

SaveSnapshot snapshot_of(const SaveSlot& slot);

// JSON object with the keys "game_name", "slot_name", "size_bytes",
// "created_at_ms", "updated_at_ms" in that order.
support::json::OrderedValue to_json(const SaveSnapshot& snapshot);
std::string to_json_text(const SaveSnapshot& snapshot);
// Reads the same form back by key; unknown keys are ignored, a missing or
// mistyped key is an error.
support::Result<SaveSnapshot> save_snapshot_from_json(const support::json::Value& value);
support::Result<SaveSnapshot> parse_save_snapshot(std::string_view json_text);

// Size of the slot file header: created time, then updated time (u64 LE each).
inline constexpr size_t kSlotHeaderSize = 16;

// The whole file image of a slot: header, then the data.
std::string encode_slot_file(const SaveSlot& slot);

// ---- Request layouts --------------------------------------------------------

struct SlotNames {
    std::string game;
    std::string slot;
    bool operator==(const SlotNames&) const = default;
};

struct WriteRequest {
    std::string game;
    std::string slot;
    support::Bytes data;
};

// Name pair: u8 G; game; slot = every remaining byte. None when the payload
// is empty, shorter than G + 1 bytes, or a name is not valid UTF-8.
std::optional<SlotNames> decode_name_pair(std::span<const uint8_t> payload);
// Write request: u8 G; game; u8 S; slot; data = every remaining byte.
// None when too short or a name is not valid UTF-8 (the path rule is the
// store's business).
std::optional<WriteRequest> decode_write_payload(std::span<const uint8_t> payload);

// Encoders refuse (none) a name that its length field cannot carry.
std::optional<support::Bytes> encode_name_pair(std::string_view game, std::string_view slot);
std::optional<support::Bytes> encode_names(std::string_view game, std::string_view slot);
std::optional<support::Bytes> encode_write_payload(std::string_view game, std::string_view slot,
                                                   std::span<const uint8_t> data);

// ---- Reply layouts ----------------------------------------------------------

std::optional<support::Bytes> encode_slot_written(std::string_view game, std::string_view slot,
                                                  uint64_t length, uint64_t updated_at_ms);
std::optional<support::Bytes> encode_slot_data(std::string_view game, std::string_view slot,
                                               std::span<const uint8_t> data);
std::optional<support::Bytes> encode_slot_flag(std::string_view game, std::string_view slot, bool flag);
// u8 G; game; u32 N; N entries (u8 S, slot, u64 size, u64 created, u64 updated).
// None when the game name is too long; an entry whose slot name is too long
// is left out (and not counted).
std::optional<support::Bytes> encode_slots_listed(std::string_view game,
                                                  const std::vector<SaveSnapshot>& slots);

}  // namespace kq::save
