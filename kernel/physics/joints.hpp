// The physics event entry: "physics:" requests applied to a world.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/physics/rigid_body.hpp"
#include "support/bytes.hpp"

namespace kq::physics {

using ReplyEvent = std::pair<std::string, support::Bytes>;

// Only "physics:step" returns a list (possibly empty): one
// "physics:collision" per pair in collision-list order, then one
// "physics:body_state" per active body in the iteration order the step
// used. "physics:body_create", "physics:body_destroy", "physics:apply_thrust",
// "physics:set_velocity" and "physics:set_rotation" return nothing; so do
// short payloads and other names.
std::optional<std::vector<ReplyEvent>> process_event(PhysicsWorld& world, std::string_view name,
                                                     std::span<const uint8_t> payload);

}  // namespace kq::physics
