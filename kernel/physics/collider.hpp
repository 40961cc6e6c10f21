// Payload codecs of the physics events (little-endian, f32 as IEEE 754
// single precision). Decoders give nothing for a payload shorter than their
// layout; bytes after it are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "kernel/physics/rigid_body.hpp"
#include "support/bytes.hpp"

namespace kq::physics {

struct BodyCreate {
    uint32_t id = 0;
    BodyDesc desc;
    bool operator==(const BodyCreate&) const = default;
};

struct BodyState {
    uint32_t id = 0;
    float x = 0, y = 0, vx = 0, vy = 0, rotation = 0;
    bool operator==(const BodyState&) const = default;
};

// "physics:step": f32 dt (4 bytes).
std::optional<float> decode_step(std::span<const uint8_t> payload);
support::Bytes encode_step(float dt);

// "physics:body_create" (42 bytes): u32 id, f32 x, y, vx, vy, rotation,
// angular_velocity, radius, mass, reserved, u8 is_static, u8 wraps (true
// when not 0).
std::optional<BodyCreate> decode_body_create(std::span<const uint8_t> payload);
support::Bytes encode_body_create(uint32_t id, const BodyDesc& desc);

// "physics:body_destroy": u32 id.
std::optional<uint32_t> decode_body_destroy(std::span<const uint8_t> payload);
support::Bytes encode_body_destroy(uint32_t id);

// "physics:apply_thrust" and "physics:set_rotation": u32 id, f32 value (8 bytes).
std::optional<std::pair<uint32_t, float>> decode_apply_thrust(std::span<const uint8_t> payload);
support::Bytes encode_apply_thrust(uint32_t id, float thrust);
std::optional<std::pair<uint32_t, float>> decode_set_rotation(std::span<const uint8_t> payload);
support::Bytes encode_set_rotation(uint32_t id, float rotation);

// "physics:set_velocity": u32 id, f32 vx, f32 vy (12 bytes).
struct SetVelocity {
    uint32_t id = 0;
    float vx = 0, vy = 0;
    bool operator==(const SetVelocity&) const = default;
};
std::optional<SetVelocity> decode_set_velocity(std::span<const uint8_t> payload);
support::Bytes encode_set_velocity(uint32_t id, float vx, float vy);

// "physics:collision": u32 first id, u32 second id (8 bytes).
std::optional<Collision> decode_collision(std::span<const uint8_t> payload);
support::Bytes encode_collision(uint32_t first, uint32_t second);

// "physics:body_state" (24 bytes): u32 id, f32 x, y, vx, vy, rotation.
std::optional<BodyState> decode_body_state(std::span<const uint8_t> payload);
support::Bytes encode_body_state(uint32_t id, float x, float y, float vx, float vy, float rotation);

}  // namespace kq::physics
