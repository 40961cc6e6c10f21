/*
 * Applies one physics request to a world and, for a step, builds the replies. process_event picks
 * the request by name, decodes its payload with the collider codecs and calls the world; after a
 * step, the world's collisions and active bodies become ReplyEvents, which write their payload
 * into their own bytes on construction.
 */
#include "kernel/physics/joints.hpp"

#include <bit>
#include <cstring>

#include "kernel/physics/collider.hpp"

namespace kq::physics {

namespace {

// Each value is stored whole (one store, not four), so that a reply can be
// copied right after it is written without waiting on the bytes.
uint8_t* put_u32(uint8_t* at, uint32_t v) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(at, &v, 4);
    } else {
        // Lowest byte first: 0x01020304 is stored as 04 03 02 01, just as the copy above does on a
        // little-endian host.
        for (int i = 0; i < 4; ++i) at[i] = uint8_t(v >> (8 * i));
    }
    return at + 4;
}

uint8_t* put_f32(uint8_t* at, float v) { return put_u32(at, std::bit_cast<uint32_t>(v)); }

}  // namespace

// name() tells the two kinds of reply apart by size_ alone; the 16 bytes after the ids stay unset,
// and payload() leaves them out.
ReplyEvent::ReplyEvent(uint32_t first, uint32_t second) : size_(8) {
    put_u32(put_u32(bytes_.data(), first), second);
}

ReplyEvent::ReplyEvent(const RigidBody& b) : size_(24) {
    uint8_t* at = put_u32(bytes_.data(), b.id);
    for (float f : {b.x, b.y, b.vx, b.vy, b.rotation}) at = put_f32(at, f);
}

std::optional<std::vector<ReplyEvent>> process_event(PhysicsWorld& world, std::string_view name,
                                                     std::span<const uint8_t> payload) {
    if (name == "physics:step") {
        auto dt = decode_step(payload);
        if (!dt) return std::nullopt;
        world.step(*dt);
        std::vector<ReplyEvent> replies;
        replies.reserve(world.collisions().size() + world.body_count());
        for (const auto& [a, b] : world.collisions()) replies.emplace_back(a, b);
        for (const RigidBody& body : world.bodies())  // the iteration order the step used
            if (body.active) replies.emplace_back(body);
        return replies;
    }
    if (name == "physics:body_create") {
        // An id already in use gets its body replaced in place, while the requests below do
        // nothing for an id the world does not hold.
        if (auto c = decode_body_create(payload)) world.create_body_with_id(c->id, c->desc);
    } else if (name == "physics:body_destroy") {
        if (auto id = decode_body_destroy(payload)) world.remove_body(*id);
    } else if (name == "physics:apply_thrust") {
        if (auto t = decode_apply_thrust(payload)) world.apply_thrust(t->first, t->second);
    } else if (name == "physics:set_velocity") {
        if (auto v = decode_set_velocity(payload)) world.set_velocity(v->id, v->vx, v->vy);
    } else if (name == "physics:set_rotation") {
        if (auto r = decode_set_rotation(payload)) world.set_rotation(r->first, r->second);
    }
    return std::nullopt;
}

}  // namespace kq::physics
