// Payload codecs of the lobby events (little-endian).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "support/bytes.hpp"

namespace kq::lobby {

struct JoinRequest {
    std::string display_name;
    std::string player_key;
    bool operator==(const JoinRequest&) const = default;
};

// u8 length, display name, u8 length, player key (UTF-8); nothing when a
// text is over 255 bytes.
std::optional<support::Bytes> encode_join_payload(std::string_view display_name, std::string_view player_key);
// Nothing for an empty payload, a length running past the end or a text
// that is not UTF-8; bytes after the key are ignored.
std::optional<JoinRequest> decode_join_payload(std::span<const uint8_t> payload);

// u32 player id, u8 1 ready / 0 not ready (also the "lobby:status_changed" layout).
support::Bytes encode_ready_payload(uint32_t player_id, bool ready);
// Ready is true for any non-zero flag; nothing under 5 bytes.
std::optional<std::pair<uint32_t, bool>> decode_ready_payload(std::span<const uint8_t> payload);
// The flag byte as it was sent.
std::optional<std::pair<uint32_t, uint8_t>> decode_status_changed_payload(std::span<const uint8_t> payload);

}  // namespace kq::lobby
