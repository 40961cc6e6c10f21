#include "kernel/physics/joints.hpp"

#include "kernel/physics/collider.hpp"

namespace kq::physics {

std::optional<std::vector<ReplyEvent>> process_event(PhysicsWorld& world, std::string_view name,
                                                     std::span<const uint8_t> payload) {
    if (name == "physics:step") {
        auto dt = decode_step(payload);
        if (!dt) return std::nullopt;
        world.step(*dt);
        std::vector<ReplyEvent> replies;
        replies.reserve(world.collisions().size() + world.body_count());
        for (const auto& [a, b] : world.collisions()) replies.emplace_back("physics:collision", encode_collision(a, b));
        for (uint32_t id : collect_body_ids(world)) {
            const RigidBody* body = world.get_body(id);
            if (!body->active) continue;
            replies.emplace_back("physics:body_state",
                                 encode_body_state(body->id, body->x, body->y, body->vx, body->vy, body->rotation));
        }
        return replies;
    }
    if (name == "physics:body_create") {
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
