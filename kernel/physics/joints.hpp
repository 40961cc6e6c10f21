// The physics event entry: "physics:" requests applied to a world.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/physics/rigid_body.hpp"
#include "support/bytes.hpp"

namespace kq::physics {

// One reply of a step: "physics:collision" (8 bytes: first id, second id)
// or "physics:body_state" (24 bytes: id, x, y, vx, vy, rotation), the
// payload held inline.
class ReplyEvent {
public:
    ReplyEvent(uint32_t first, uint32_t second);
    explicit ReplyEvent(const RigidBody& body);
    std::string_view name() const { return size_ == 8 ? "physics:collision" : "physics:body_state"; }
    std::span<const uint8_t> payload() const { return {bytes_.data(), size_}; }

private:
    std::array<uint8_t, 24> bytes_;
    uint8_t size_;
};

// Only "physics:step" returns a list (possibly empty): one
// "physics:collision" per pair in collision-list order, then one
// "physics:body_state" per active body in the iteration order the step
// used. "physics:body_create", "physics:body_destroy", "physics:apply_thrust",
// "physics:set_velocity" and "physics:set_rotation" return nothing; so do
// short payloads and other names.
std::optional<std::vector<ReplyEvent>> process_event(PhysicsWorld& world, std::string_view name,
                                                     std::span<const uint8_t> payload);

}  // namespace kq::physics
