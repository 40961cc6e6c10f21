// The AI store: state machines defined from TOML and their running
// instances. This file holds the records, the definition side and the
// instance bookkeeping; behavior.cpp holds the event entry, ticking, event
// delivery and the state stack.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "support/bytes.hpp"
#include "support/error.hpp"

namespace kq::ai {

// An emitted event: name and payload bytes.
using Event = std::pair<std::string, support::Bytes>;

struct AlwaysCondition {
    bool operator==(const AlwaysCondition&) const = default;
};
struct EventCondition {
    std::string name;  // may be empty
    bool operator==(const EventCondition&) const = default;
};
struct TimerCondition {
    uint32_t ms = 0;
    bool operator==(const TimerCondition&) const = default;
};
using TransitionCondition = std::variant<AlwaysCondition, EventCondition, TimerCondition>;

// Parses a condition text: "always", "event:<name>" or "timer:<ms>". The
// error is the message text ("unknown condition: ..." or "invalid timer ms: ...").
std::variant<TransitionCondition, std::string> parse_condition(std::string_view text);

struct StateTransition {
    std::optional<std::string> action;
    TransitionCondition condition;
    uint32_t target = 0;  // a position in the machine's states, unchecked
    bool operator==(const StateTransition&) const = default;
};

struct AiState {
    std::string name;
    std::vector<StateTransition> transitions;
    std::optional<std::string> on_enter_event;
    std::optional<std::string> on_exit_event;
    std::optional<std::string> tick_event;
    uint32_t tick_rate_ms = 0;
    bool operator==(const AiState&) const = default;
};

struct StateMachineTemplate {
    std::string name;
    std::vector<AiState> states;
    uint32_t initial_state = 0;  // unchecked
    bool operator==(const StateMachineTemplate&) const = default;
};

// Reads and compiles a definition text without filing it. The error is the
// full message ("TOML parse error: ...", "unknown condition: ...",
// "invalid timer ms: ...").
std::variant<StateMachineTemplate, std::string> compile_machine(std::string_view toml_text);

struct AiInstance {
    uint32_t id = 0;
    std::vector<uint32_t> state_stack;
    uint32_t machine_id = 0;
    uint32_t owner = 0;
    uint32_t current_state = 0;
    uint32_t time_in_state_ms = 0;
    uint32_t tick_accumulator_ms = 0;
    bool operator==(const AiInstance&) const = default;
};

// Elapsed time of an "ai:tick" in whole milliseconds: the fraction cut toward
// zero, negative values and NaN give 0, values of 2^32 and above give the
// largest u32.
uint32_t tick_ms_from_f32(float elapsed);

class AiStateModule {
public:
    AiStateModule() = default;

    // The new machine id, or the error message; a failure changes nothing.
    std::variant<uint32_t, std::string> define_machine_from_toml(std::string_view toml_text);

    std::optional<uint32_t> spawn_instance(uint32_t machine_id, uint32_t owner);
    void despawn_instance(uint32_t instance_id);
    std::optional<std::string> get_state_name(uint32_t instance_id) const;

    // Defined in behavior.cpp.
    std::optional<std::vector<Event>> process_event(std::string_view name, std::span<const uint8_t> payload);
    std::optional<std::vector<Event>> process_tick(std::span<const uint8_t> payload);
    std::optional<std::vector<Event>> process_send_event(std::span<const uint8_t> payload);
    std::vector<Event> tick(uint32_t instance_id, uint32_t elapsed_ms);
    std::vector<Event> send_event(uint32_t instance_id, std::string_view event_name);
    bool push_state(uint32_t instance_id, uint32_t state);
    bool pop_state(uint32_t instance_id);

    std::unordered_map<uint32_t, StateMachineTemplate> machines;
    std::unordered_map<uint32_t, AiInstance> instances;
    uint32_t next_machine_id = 1;
    uint32_t next_instance_id = 1;

private:
    // The instance's current state, or null when it is inert (its number is
    // beyond the machine's states) or its machine is unknown.
    const AiState* current_state_of(const AiInstance& instance) const;
    void fire(AiInstance& instance, const AiState& from, const StateTransition& transition, std::vector<Event>& out);
};

}  // namespace kq::ai
