/*
 * Runs AI state machines from named events with binary payloads and returns the events that
 * result. process_event decodes a payload and passes the work on, for example to tick or
 * send_event. Both look up the instance's current state, pick the first transition that matches
 * and hand it to fire, which switches the state and collects the events. The clocks and the stack
 * of pushed states live in the instance, shared by all these methods.
 */
#include "kernel/ai/behavior.hpp"

#include <algorithm>

#include "kernel/ai/pathfinding.hpp"
#include "support/utf8.hpp"

namespace kq::ai {

namespace {

std::string_view as_text(std::span<const uint8_t> bytes) {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Turns an empty list into no reply, so a reply that passes through here holds at least one event.
std::optional<std::vector<Event>> non_empty(std::vector<Event> events) {
    if (events.empty()) return std::nullopt;
    return events;
}

}  // namespace

// No reply does not mean failure: despawn, push and pop return nullopt even when they succeed, as
// does a name not handled here.
std::optional<std::vector<Event>> AiStateModule::process_event(std::string_view name,
                                                               std::span<const uint8_t> payload) {
    support::ByteReader r(payload);
    if (name == kDefineMachine) {
        std::string_view text = as_text(payload);
        if (!support::is_valid_utf8(text)) return std::nullopt;
        auto result = define_machine_from_toml(text);
        const uint32_t* id = std::get_if<uint32_t>(&result);
        if (!id) return std::nullopt;  // the message goes to direct callers only
        support::ByteWriter w;
        w.u32(*id);
        return std::vector<Event>{{std::string(kMachineDefined), w.take()}};
    }
    if (name == kSpawnInstance) {
        auto machine_id = r.u32();
        auto owner = r.u32();
        if (!machine_id || !owner) return std::nullopt;
        auto id = spawn_instance(*machine_id, *owner);
        if (!id) return std::nullopt;
        support::ByteWriter w;
        w.u32(*id).u32(*machine_id).u32(*owner);
        std::vector<Event> out{{std::string(kInstanceSpawned), w.take()}};
        // The spawn reply is already first in the list, so a reader learns the instance id before
        // the starting state's entry event, whose payload is empty.
        if (const AiState* state = current_state_of(instances.at(*id)); state && state->on_enter_event)
            out.emplace_back(*state->on_enter_event, support::Bytes{});
        return out;
    }
    if (name == kDespawnInstance) {
        if (auto id = r.u32()) despawn_instance(*id);
        return std::nullopt;
    }
    if (name == kPushState) {
        auto id = r.u32();
        auto state = r.u32();
        if (id && state) push_state(*id, *state);
        return std::nullopt;
    }
    if (name == kPopState) {
        if (auto id = r.u32()) pop_state(*id);
        return std::nullopt;
    }
    if (name == kTick) return process_tick(payload);
    if (name == kSendEvent) return process_send_event(payload);
    return std::nullopt;
}

std::optional<std::vector<Event>> AiStateModule::process_tick(std::span<const uint8_t> payload) {
    support::ByteReader r(payload);
    auto elapsed = r.f32();
    if (!elapsed) return std::nullopt;
    const uint32_t ms = tick_ms_from_f32(*elapsed);
    // Ids first, so that each instance can change while the set is walked;
    // visited in ascending id order.
    std::vector<uint32_t> ids;
    ids.reserve(instances.size());
    for (const auto& entry : instances) ids.push_back(entry.first);
    std::sort(ids.begin(), ids.end());
    std::vector<Event> out;
    for (uint32_t id : ids) {
        auto events = tick(id, ms);
        std::move(events.begin(), events.end(), std::back_inserter(out));
    }
    return non_empty(std::move(out));
}

// The payload is the id, the name's length, then the name: "jump" has length 4 and makes 12 bytes
// in all. Invalid UTF-8 is refused before the instance is looked up.
std::optional<std::vector<Event>> AiStateModule::process_send_event(std::span<const uint8_t> payload) {
    support::ByteReader r(payload);
    auto id = r.u32();
    auto length = r.u32();
    if (!id || !length) return std::nullopt;
    auto name = r.bytes(*length);
    if (!name) return std::nullopt;
    std::string_view text = as_text(*name);
    if (!support::is_valid_utf8(text)) return std::nullopt;
    return non_empty(send_event(*id, text));
}

// Events go out in a fixed order: exit, action, transitioned, entry. The transitioned payload must
// be encoded before current_state is overwritten, or it would name the target twice. Both clocks
// restart even when the target is the same state; the stack of pushed states is untouched.
void AiStateModule::fire(AiInstance& instance, const AiState& from, const StateTransition& transition,
                         std::vector<Event>& out) {
    if (from.on_exit_event) out.emplace_back(*from.on_exit_event, support::Bytes{});
    if (transition.action) out.emplace_back(*transition.action, support::Bytes{});
    out.emplace_back(std::string(kInstanceTransitioned),
                     encode_instance_transitioned(instance.id, instance.current_state, transition.target));
    instance.current_state = transition.target;
    instance.time_in_state_ms = 0;
    instance.tick_accumulator_ms = 0;
    if (const AiState* entered = current_state_of(instance); entered && entered->on_enter_event)
        out.emplace_back(*entered->on_enter_event, support::Bytes{});
}

std::vector<Event> AiStateModule::tick(uint32_t instance_id, uint32_t elapsed_ms) {
    std::vector<Event> out;
    auto it = instances.find(instance_id);
    if (it == instances.end()) return out;
    AiInstance& instance = it->second;
    instance.time_in_state_ms += elapsed_ms;  // both wrap at 2^32
    instance.tick_accumulator_ms += elapsed_ms;
    const AiState* state = current_state_of(instance);
    if (!state) return out;
    // At most one tick event goes out per call, and the surplus is carried over. With a rate of
    // 100 and 250 accumulated, one event is sent and 150 stays, unless a transition below resets
    // it. A rate of 0 sends one on each call.
    if (state->tick_event && instance.tick_accumulator_ms >= state->tick_rate_ms) {
        out.emplace_back(*state->tick_event, support::Bytes{});
        instance.tick_accumulator_ms =
            state->tick_rate_ms == 0 ? 0 : instance.tick_accumulator_ms - state->tick_rate_ms;
    }
    // Definition order decides: the first due transition wins and the loop stops, so a chain of
    // always-transitions advances one state per tick. Event conditions are never due here; they
    // wait for send_event.
    for (const StateTransition& transition : state->transitions) {
        bool due = false;
        if (std::holds_alternative<AlwaysCondition>(transition.condition)) {
            due = true;
        } else if (const auto* timer = std::get_if<TimerCondition>(&transition.condition)) {
            // Time counts from entry into the state: with ticks of 200, a timer of 500 fires on
            // the third, at 600.
            due = timer->ms <= instance.time_in_state_ms;
        }
        if (due) {
            fire(instance, *state, transition, out);
            break;
        }
    }
    return out;
}

std::vector<Event> AiStateModule::send_event(uint32_t instance_id, std::string_view event_name) {
    std::vector<Event> out;
    auto it = instances.find(instance_id);
    if (it == instances.end()) return out;
    AiInstance& instance = it->second;
    const AiState* state = current_state_of(instance);
    if (!state) return out;
    for (const StateTransition& transition : state->transitions) {
        const auto* event = std::get_if<EventCondition>(&transition.condition);
        if (event && event->name == event_name) {
            fire(instance, *state, transition, out);
            break;
        }
    }
    return out;
}

bool AiStateModule::push_state(uint32_t instance_id, uint32_t state) {
    auto it = instances.find(instance_id);
    if (it == instances.end()) return false;
    AiInstance& instance = it->second;
    instance.state_stack.push_back(instance.current_state);
    instance.current_state = state;
    instance.time_in_state_ms = 0;
    instance.tick_accumulator_ms = 0;
    return true;
}

// Returns to the state saved by the last push, even if transitions ran since: from 1, push 2,
// transition to 3, then pop gives 1. Neither push nor pop emits exit or entry events.
bool AiStateModule::pop_state(uint32_t instance_id) {
    auto it = instances.find(instance_id);
    if (it == instances.end() || it->second.state_stack.empty()) return false;
    AiInstance& instance = it->second;
    instance.current_state = instance.state_stack.back();
    instance.state_stack.pop_back();
    instance.time_in_state_ms = 0;
    instance.tick_accumulator_ms = 0;
    return true;
}

}  // namespace kq::ai
