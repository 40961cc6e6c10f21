// Payload helpers of the "ai:" events, for clients of the AI store.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "support/bytes.hpp"

namespace kq::ai {

std::optional<uint32_t> decode_machine_defined(std::span<const uint8_t> payload);
support::Bytes encode_instance_transitioned(uint32_t instance_id, uint32_t previous_state, uint32_t new_state);
// The three u32 values at offsets 0, 4 and 8: (instance, machine, owner) or
// (instance, previous state, new state).
std::optional<std::array<uint32_t, 3>> decode_instance_spawned(std::span<const uint8_t> payload);
std::optional<std::array<uint32_t, 3>> decode_instance_transitioned(std::span<const uint8_t> payload);

// Request payloads.
support::Bytes encode_spawn_instance(uint32_t machine_id, uint32_t owner);
support::Bytes encode_instance_id(uint32_t instance_id);  // despawn_instance, pop_state
support::Bytes encode_push_state(uint32_t instance_id, uint32_t state);
support::Bytes encode_tick(float elapsed_ms);
support::Bytes encode_send_event(uint32_t instance_id, std::string_view event_name);

}  // namespace kq::ai
