// The event side of the AI store (event entry, ticking, event delivery, the
// state stack) is declared with AiStateModule in state.hpp and defined in
// behavior.cpp. The names of the requests it answers:
#pragma once

#include <string_view>

#include "kernel/ai/state.hpp"

namespace kq::ai {

inline constexpr std::string_view kDefineMachine = "ai:define_machine";
inline constexpr std::string_view kMachineDefined = "ai:machine_defined";
inline constexpr std::string_view kSpawnInstance = "ai:spawn_instance";
inline constexpr std::string_view kInstanceSpawned = "ai:instance_spawned";
inline constexpr std::string_view kDespawnInstance = "ai:despawn_instance";
inline constexpr std::string_view kPushState = "ai:push_state";
inline constexpr std::string_view kPopState = "ai:pop_state";
inline constexpr std::string_view kTick = "ai:tick";
inline constexpr std::string_view kSendEvent = "ai:send_event";
inline constexpr std::string_view kInstanceTransitioned = "ai:instance_transitioned";

}  // namespace kq::ai
