/*
 * Turns the arguments of physics events into bytes and back, field by field, with no state kept
 * between calls. The payload carries no field names, so each encoder must write its fields in the
 * order in which the matching decoder reads them. The decoders test only that the fields are
 * present, not their values: a negative radius passes through.
 */
#include "kernel/physics/collider.hpp"

namespace kq::physics {

using support::ByteReader;
using support::Bytes;
using support::ByteWriter;

std::optional<float> decode_step(std::span<const uint8_t> payload) { return ByteReader(payload).f32(); }

Bytes encode_step(float dt) { return ByteWriter().f32(dt).take(); }

std::optional<BodyCreate> decode_body_create(std::span<const uint8_t> payload) {
    // One length test covers every read below: 4 bytes of id, 9 floats of 4 and 2 flags make 42.
    // The results are dereferenced unchecked, so a new field must raise this number too.
    if (payload.size() < 42) return std::nullopt;
    ByteReader r(payload);
    BodyCreate out;
    out.id = *r.u32();
    BodyDesc& d = out.desc;
    for (float* f : {&d.x, &d.y, &d.vx, &d.vy, &d.rotation, &d.angular_velocity, &d.radius, &d.mass, &d.reserved})
        *f = *r.f32();
    d.is_static = *r.flag();
    d.wraps = *r.flag();
    return out;
}

Bytes encode_body_create(uint32_t id, const BodyDesc& d) {
    ByteWriter w;
    w.u32(id);
    for (float f : {d.x, d.y, d.vx, d.vy, d.rotation, d.angular_velocity, d.radius, d.mass, d.reserved}) w.f32(f);
    w.flag(d.is_static).flag(d.wraps);
    return w.take();
}

std::optional<uint32_t> decode_body_destroy(std::span<const uint8_t> payload) { return ByteReader(payload).u32(); }

Bytes encode_body_destroy(uint32_t id) { return ByteWriter().u32(id).take(); }

namespace {

// Both reads come before the test: a 6-byte payload yields an id but no float, and the id is then
// dropped.
std::optional<std::pair<uint32_t, float>> id_and_float(std::span<const uint8_t> payload) {
    ByteReader r(payload);
    auto id = r.u32();
    auto value = r.f32();
    if (!id || !value) return std::nullopt;
    return std::pair{*id, *value};
}

}  // namespace

std::optional<std::pair<uint32_t, float>> decode_apply_thrust(std::span<const uint8_t> payload) {
    return id_and_float(payload);
}

Bytes encode_apply_thrust(uint32_t id, float thrust) { return ByteWriter().u32(id).f32(thrust).take(); }

std::optional<std::pair<uint32_t, float>> decode_set_rotation(std::span<const uint8_t> payload) {
    return id_and_float(payload);
}

Bytes encode_set_rotation(uint32_t id, float rotation) { return ByteWriter().u32(id).f32(rotation).take(); }

std::optional<SetVelocity> decode_set_velocity(std::span<const uint8_t> payload) {
    ByteReader r(payload);
    auto id = r.u32();
    auto vx = r.f32();
    auto vy = r.f32();
    if (!id || !vx || !vy) return std::nullopt;
    return SetVelocity{*id, *vx, *vy};
}

Bytes encode_set_velocity(uint32_t id, float vx, float vy) { return ByteWriter().u32(id).f32(vx).f32(vy).take(); }

std::optional<Collision> decode_collision(std::span<const uint8_t> payload) {
    ByteReader r(payload);
    auto a = r.u32();
    auto b = r.u32();
    if (!a || !b) return std::nullopt;
    return Collision{*a, *b};
}

Bytes encode_collision(uint32_t first, uint32_t second) { return ByteWriter().u32(first).u32(second).take(); }

std::optional<BodyState> decode_body_state(std::span<const uint8_t> payload) {
    // The id's 4 bytes and 5 floats of 4 make 24, so the reads below need no test of their own.
    if (payload.size() < 24) return std::nullopt;
    ByteReader r(payload);
    BodyState s;
    s.id = *r.u32();
    for (float* f : {&s.x, &s.y, &s.vx, &s.vy, &s.rotation}) *f = *r.f32();
    return s;
}

// ReplyEvent writes this same layout by itself for the replies of a step, so a change here must be
// made there too.
Bytes encode_body_state(uint32_t id, float x, float y, float vx, float vy, float rotation) {
    return ByteWriter().u32(id).f32(x).f32(y).f32(vx).f32(vy).f32(rotation).take();
}

}  // namespace kq::physics
