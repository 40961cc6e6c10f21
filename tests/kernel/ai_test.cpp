/*
 * Checks a state machine module by feeding it named events with byte payloads, or calling it
 * directly, and comparing the events it returns and the fields it stores. The usual path is to
 * define a machine from TOML, spawn an instance of it, then tick it or send it events. Definition
 * and instance ids both count up from 1, and many expectations rely on that order of calls. An
 * absent result means that nothing was emitted, whether the input was valid or ignored. The
 * helpers at the top build payloads and expected events for the tests below.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "kernel/ai/behavior.hpp"
#include "kernel/ai/pathfinding.hpp"
#include "kernel/ai/state.hpp"

using namespace kq::ai;
using support::Bytes;
using Events = std::vector<Event>;

namespace {

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// An event with an empty payload, the form in which entry, exit, tick and action names come back.
Event ev(std::string name) { return Event{std::move(name), {}}; }
// Uses the module's own encoder, so it cannot reveal a wrong layout by itself;
// TimerTransitionEventOrder compares the bytes with a literal.
Event transitioned(uint32_t id, uint32_t from, uint32_t to) {
    return Event{"ai:instance_transitioned", encode_instance_transitioned(id, from, to)};
}
// Builds the twelve bytes by hand, lowest byte first, so the spawn notice is checked independently
// of any encoder. An owner of 0xABCD becomes CD AB 00 00.
Event spawned(uint32_t id, uint32_t machine, uint32_t owner) {
    Bytes p;
    for (uint32_t v : {id, machine, owner})
        for (int i = 0; i < 4; ++i) p.push_back(uint8_t(v >> (8 * i)));
    return Event{"ai:instance_spawned", p};
}

uint32_t define(AiStateModule& ai, std::string_view toml) {
    auto r = ai.define_machine_from_toml(toml);
    // Records the parser's message before `std::get` throws on the error alternative, so the
    // report says why the definition failed and the test does not go on with a made-up id.
    if (auto* e = std::get_if<std::string>(&r)) ADD_FAILURE() << *e;
    return std::get<uint32_t>(r);
}

// Uses a fresh module per call, and also requires that the failed definition stored no machine and
// used up no id.
std::string define_error(std::string_view toml) {
    AiStateModule ai;
    auto r = ai.define_machine_from_toml(toml);
    EXPECT_EQ(ai.next_machine_id, 1u);
    EXPECT_TRUE(ai.machines.empty());
    if (auto* e = std::get_if<std::string>(&r)) return *e;
    // Cannot be mistaken for an error message, so a text that unexpectedly defines a machine fails
    // the caller's comparison too.
    return "<defined>";
}

// Turns an absent result into an empty list, which is easier to compare. Tests that care about the
// difference call `process_event` themselves.
Events tick(AiStateModule& ai, float ms) { return ai.process_event("ai:tick", encode_tick(ms)).value_or(Events{}); }
Events send(AiStateModule& ai, uint32_t id, std::string_view name) {
    return ai.process_event("ai:send_event", encode_send_event(id, name)).value_or(Events{});
}
uint32_t spawn(AiStateModule& ai, uint32_t machine, uint32_t owner = 0) {
    auto r = ai.process_event("ai:spawn_instance", encode_spawn_instance(machine, owner));
    EXPECT_TRUE(r);
    // The spawn notice comes first in the reply, ahead of any entry event, and the new instance id
    // is its first number.
    return (*decode_instance_spawned(r->at(0).second))[0];
}

// A guard with an idle tick event, a patrol entered on a timer, and an alert.
constexpr const char* kGuard = R"(
name = "guard"
initial_state = 0
comment = "ignored"

[[states]]
id = 10
name = "idle"
on_enter_event = "idle_enter"
on_exit_event = "idle_exit"
tick_event = "idle_tick"
tick_rate_ms = 100
extra = { ignored = true }

[[states.transitions]]
condition = "timer:1000"
target = 1
action = "start_patrol"

[[states.transitions]]
condition = "event:alarm"
target = 2

[[states.transitions]]
condition = "event:alarm"
target = 1

[[states]]
id = 3
name = "patrol"
on_enter_event = "patrol_enter"

[[states.transitions]]
condition = "event:"
target = 0

[[states]]
id = 3
name = "alert"
)";

}  // namespace

// Matching is exact: case counts and spaces are not trimmed. An unknown condition is quoted whole
// in its error, while a bad timer quotes only the part after the colon.
TEST(AiConditions, ParseTable) {
    struct Case {
        const char* text;
        std::variant<TransitionCondition, std::string> expected;
    };
    // After "event:" everything is the name, including further colons, spaces or nothing at all. A
    // timer takes digits with at most one leading plus and must fit in 32 bits, so 4294967295
    // passes and 4294967296 does not.
    const Case cases[] = {
        {"always", TransitionCondition{AlwaysCondition{}}},
        {"Always", std::string("unknown condition: Always")},
        {" always", std::string("unknown condition:  always")},
        {"always ", std::string("unknown condition: always ")},
        {"tick", std::string("unknown condition: tick")},
        {"", std::string("unknown condition: ")},
        {"events:x", std::string("unknown condition: events:x")},
        {"Event:x", std::string("unknown condition: Event:x")},
        {"event:", TransitionCondition{EventCondition{""}}},
        {"event:door:open", TransitionCondition{EventCondition{"door:open"}}},
        {"event: spaced ", TransitionCondition{EventCondition{" spaced "}}},
        {"timer:0", TransitionCondition{TimerCondition{0}}},
        {"timer:+250", TransitionCondition{TimerCondition{250}}},
        {"timer:007", TransitionCondition{TimerCondition{7}}},
        {"timer:4294967295", TransitionCondition{TimerCondition{4294967295u}}},
        {"timer:", std::string("invalid timer ms: ")},
        {"timer:+", std::string("invalid timer ms: +")},
        {"timer:-", std::string("invalid timer ms: -")},
        {"timer:-5", std::string("invalid timer ms: -5")},
        {"timer:++5", std::string("invalid timer ms: ++5")},
        {"timer:1.5", std::string("invalid timer ms: 1.5")},
        {"timer: 5", std::string("invalid timer ms:  5")},
        {"timer:1_000", std::string("invalid timer ms: 1_000")},
        {"timer:4294967296", std::string("invalid timer ms: 4294967296")},
        {"timer:99999999999999999999", std::string("invalid timer ms: 99999999999999999999")},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_condition(c.text), c.expected) << c.text;
}

TEST(AiDefinitions, CompilesByPositionWithDefaults) {
    AiStateModule ai;
    uint32_t id = define(ai, kGuard);
    EXPECT_EQ(id, 1u);
    const StateMachineTemplate& m = ai.machines.at(id);
    EXPECT_EQ(m.name, "guard");
    EXPECT_EQ(m.initial_state, 0u);
    // States are found by position, not by their `id` key: the guard's ids are 10, 3 and 3, yet
    // all three states are kept in document order.
    ASSERT_EQ(m.states.size(), 3u);
    EXPECT_EQ(m.states[0].name, "idle");
    EXPECT_EQ(m.states[0].tick_rate_ms, 100u);
    // Target 1 is the position of "patrol".
    EXPECT_EQ(m.states[0].transitions[0],
              (StateTransition{"start_patrol", TransitionCondition{TimerCondition{1000}}, 1}));
    // Omitted keys become absent events and a tick rate of 0; nothing is filled in from
    // neighbouring states.
    EXPECT_EQ(m.states[1], (AiState{"patrol",
                                    {StateTransition{std::nullopt, TransitionCondition{EventCondition{""}}, 0}},
                                    "patrol_enter",
                                    std::nullopt,
                                    std::nullopt,
                                    0}));
    EXPECT_EQ(m.states[2], (AiState{"alert", {}, std::nullopt, std::nullopt, std::nullopt, 0}));

    // Unchecked numbers, an empty state list, inline tables and arrays.
    EXPECT_EQ(define(ai, R"(name = "x"
initial_state = 5
states = [ { id = 7, name = "a", transitions = [ { condition = "always", target = 99 } ] },
           { id = 7, name = "a" }, { id = 0, name = "b" } ])"),
              2u);
    // A target past the end is stored as written. It matters only when the transition is taken, as
    // InertStatesAndTheStateStack shows.
    EXPECT_EQ(ai.machines.at(2).states[0].transitions[0].target, 99u);
    EXPECT_EQ(define(ai, "name = \"empty\"\ninitial_state = 0\nstates = []\n"), 3u);
    EXPECT_EQ(define(ai, kGuard), 4u);  // the same text again is a new machine
    // The templates compare equal although they were stored under different ids.
    EXPECT_EQ(ai.machines.at(4), ai.machines.at(1));
}

TEST(AiDefinitions, FailuresChangeNothing) {
    auto starts_with = [](const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; };
    // Each text breaks the expected shape in one place, so a missing check for that place would
    // show up as "<defined>" or as a message without the prefix.
    const char* toml_failures[] = {
        "name = ",                                                           // not TOML
        "initial_state = 0\nstates = []",                                    // no name
        "name = \"m\"\nstates = []",                                         // no initial_state
        "name = \"m\"\ninitial_state = 0",                                   // no states
        "name = \"m\"\ninitial_state = -1\nstates = []",                     // out of u32 range
        "name = \"m\"\ninitial_state = 4294967296\nstates = []",
        "name = \"m\"\ninitial_state = 1.0\nstates = []",
        "name = \"m\"\ninitial_state = \"0\"\nstates = []",
        "name = 3\ninitial_state = 0\nstates = []",
        "name = \"m\"\ninitial_state = 0\n[states]\nid = 0\nname = \"a\"",   // a table, not an array
        "name = \"m\"\ninitial_state = 0\nstates = [1]",
        "name = \"m\"\ninitial_state = 0\n[[states]]\nname = \"a\"",        // state without id
        "name = \"m\"\ninitial_state = 0\n[[states]]\nid = -1\nname = \"a\"",
        "name = \"m\"\ninitial_state = 0\n[[states]]\nid = 0\nname = \"a\"\ntick_rate_ms = -5",
        "name = \"m\"\ninitial_state = 0\n[[states]]\nid = 0\nname = \"a\"\non_enter_event = 1",
        "name = \"m\"\ninitial_state = 0\n[[states]]\nid = 0\nname = \"a\"\n[[states.transitions]]\ncondition = \"always\"",
        "name = \"m\"\ninitial_state = 0\n[[states]]\nid = 0\nname = \"a\"\n[states.transitions]\ncondition = \"always\"\ntarget = 0",
        // The shape is checked for the whole document before any condition.
        "name = \"m\"\ninitial_state = 0\n[[states]]\nid = 0\nname = \"a\"\n[[states.transitions]]\ncondition = \"bad\"\ntarget = 0\n"
        "[[states]]\nid = 1",
    };
    for (const char* text : toml_failures) {
        std::string e = define_error(text);
        EXPECT_TRUE(starts_with(e, "TOML parse error: ")) << text << " -> " << e;
    }
    // The message for a missing key has to mention that key.
    EXPECT_NE(define_error("initial_state = 0\nstates = []").find("name"), std::string::npos);

    // Well-formed TOML with two bad conditions, "timer:soon" and "never", in different states.
    const char* two_bad = R"(name = "m"
initial_state = 0
[[states]]
id = 0
name = "a"
[[states.transitions]]
condition = "always"
target = 0
[[states.transitions]]
condition = "timer:soon"
target = 0
[[states]]
id = 1
name = "b"
[[states.transitions]]
condition = "never"
target = 0
)";
    // The first bad condition in document order is the one reported, without the TOML prefix.
    EXPECT_EQ(define_error(two_bad), "invalid timer ms: soon");

    // Deep nesting from a hostile payload is refused, never a stack overflow.
    std::string deep = "name = \"m\"\ninitial_state = 0\nstates = []\n[x";
    // The header ends up with 50001 key parts, each nested one table deeper than the last.
    for (int i = 0; i < 50000; ++i) deep += ".x";
    deep += "]\n";
    EXPECT_TRUE(starts_with(define_error(deep), "TOML parse error: "));

    // Through the event entry: failures are silent and use up no id.
    AiStateModule ai;
    EXPECT_EQ(ai.process_event("ai:define_machine", text_bytes("not toml = = =")), std::nullopt);
    // In UTF-8, C3 must be followed by a continuation byte, and 28 is not one.
    Bytes bad_utf8 = text_bytes("name = \"\xC3\x28\"\ninitial_state = 0\nstates = []");
    EXPECT_EQ(ai.process_event("ai:define_machine", bad_utf8), std::nullopt);
    EXPECT_EQ(ai.process_event("ai:define_machine", text_bytes(two_bad)), std::nullopt);
    auto ok = ai.process_event("ai:define_machine", text_bytes(kGuard));
    ASSERT_TRUE(ok);
    // Three failed definitions came before, and the machine still gets id 1, sent as four bytes
    // with the lowest first.
    EXPECT_EQ(*ok, (Events{{"ai:machine_defined", {1, 0, 0, 0}}}));
    // An empty payload is an empty document, which lacks the required keys.
    EXPECT_EQ(ai.process_event("ai:define_machine", Bytes{}), std::nullopt);
    // Id 2 shows that the empty definition did not use up an id either.
    EXPECT_EQ(decode_machine_defined(ai.process_event("ai:define_machine", text_bytes(kGuard))->at(0).second), 2u);
}

TEST(AiRuntime, SpawnRepliesAndIds) {
    AiStateModule ai;
    define(ai, kGuard);
    // Machine 9 was never defined, so the spawn is ignored.
    EXPECT_EQ(ai.process_event("ai:spawn_instance", encode_spawn_instance(9, 1)), std::nullopt);
    // Seven bytes cannot hold the two 32-bit numbers the payload needs.
    EXPECT_EQ(ai.process_event("ai:spawn_instance", Bytes{1, 0, 0, 0, 0, 0, 0}), std::nullopt);
    // The notice precedes the entry event, so a receiver learns the instance id first. Id 1 also
    // shows that the two refused spawns consumed none.
    EXPECT_EQ(ai.process_event("ai:spawn_instance", encode_spawn_instance(1, 0xABCD)),
              (Events{spawned(1, 1, 0xABCD), ev("idle_enter")}));
    EXPECT_EQ(ai.process_event("ai:spawn_instance", encode_spawn_instance(1, 7))->at(0), spawned(2, 1, 7));
    EXPECT_EQ(ai.get_state_name(1), "idle");

    // A machine whose initial state has no entry event, or does not exist.
    uint32_t m = define(ai, "name = \"n\"\ninitial_state = 1\n[[states]]\nid = 0\nname = \"a\"\n"
                            "on_enter_event = \"a_in\"\n");
    // The machine has one state and starts at position 1, past the end. The spawn still succeeds,
    // but with no state there is no entry event and no name; "a_in" belongs to position 0.
    EXPECT_EQ(*ai.process_event("ai:spawn_instance", encode_spawn_instance(m, 0)), (Events{spawned(3, m, 0)}));
    EXPECT_EQ(ai.get_state_name(3), std::nullopt);
    EXPECT_EQ(ai.get_state_name(99), std::nullopt);
    // The notice is twelve bytes long, so eleven do not decode.
    EXPECT_EQ(decode_instance_spawned(Bytes(11, 0)), std::nullopt);
}

TEST(AiRuntime, TickDurationsSaturate) {
    // Fractions are cut off, while negative values and NaN become 0. 4294967040 is the largest
    // float below 2^32 and converts exactly; anything from 2^32 up is held at the 32-bit maximum.
    const std::pair<float, uint32_t> table[] = {
        {16.9f, 16},
        {0.999f, 0},
        {-5.0f, 0},
        {-0.0f, 0},
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {-std::numeric_limits<float>::infinity(), 0},
        {4294967040.0f, 4294967040u},
        {4294967296.0f, 4294967295u},
        {1e12f, 4294967295u},
        {std::numeric_limits<float>::infinity(), 4294967295u},
    };
    for (auto [in, out] : table) EXPECT_EQ(tick_ms_from_f32(in), out) << in;

    AiStateModule ai;
    // A state without events or transitions, so a tick can change nothing but the counters.
    uint32_t m = define(ai, "name = \"c\"\ninitial_state = 0\n[[states]]\nid = 0\nname = \"s\"\n");
    uint32_t id = ai.spawn_instance(m, 0).value();
    EXPECT_EQ(ai.process_event("ai:tick", encode_tick(16.9f)), std::nullopt);  // nothing to emit
    EXPECT_EQ(ai.instances.at(id).time_in_state_ms, 16u);
    // The accumulator advances even though this state has no tick event.
    EXPECT_EQ(ai.instances.at(id).tick_accumulator_ms, 16u);
    tick(ai, -5.0f);
    tick(ai, std::nanf(""));
    // The negative and the NaN tick each counted as zero milliseconds, so the 16 from before still
    // stands.
    EXPECT_EQ(ai.instances.at(id).time_in_state_ms, 16u);
    // Only the duration of a single tick saturates; the counter it is added to is ordinary 32-bit
    // arithmetic.
    tick(ai, 1e12f);  // wraps: 16 + 4294967295
    EXPECT_EQ(ai.instances.at(id).time_in_state_ms, 15u);
    // A tick carries a four-byte float, so three bytes are ignored.
    EXPECT_EQ(ai.process_event("ai:tick", Bytes{0, 0, 0}), std::nullopt);

    // Zero-length ticks still fire always, timer:0 and rate-0 tick events.
    uint32_t z = define(ai, R"(name = "z"
initial_state = 0
[[states]]
id = 0
name = "a"
tick_event = "a_tick"
[[states.transitions]]
condition = "timer:0"
target = 1
[[states]]
id = 1
name = "b"
[[states.transitions]]
condition = "always"
target = 0
action = "back"
)");
    AiStateModule only;
    // Copying the machine into a second module keeps the instance of "c" out of these ticks. The
    // next id is moved on by hand because the direct insertion bypasses the definition code that
    // would do so.
    only.machines[1] = ai.machines.at(z);
    only.next_machine_id = 2;
    uint32_t i = only.spawn_instance(1, 0).value();
    // The tick event comes before the transition, and timer:0 is met with zero time elapsed. State
    // "b" has an `always` transition, yet it waits for the next tick.
    EXPECT_EQ(tick(only, std::nanf("")), (Events{ev("a_tick"), transitioned(i, 0, 1)}));
    // The action name is emitted before the transition notice.
    EXPECT_EQ(tick(only, -5.0f), (Events{ev("back"), transitioned(i, 1, 0)}));
}

TEST(AiRuntime, TickEventsDrainOnePeriodPerTick) {
    const char* machine = R"(name = "t"
initial_state = 0
[[states]]
id = 0
name = "s"
tick_event = "beat"
tick_rate_ms = 100
)";
    AiStateModule ai;
    uint32_t id = ai.spawn_instance(define(ai, machine), 0).value();
    std::vector<int> fired;
    // The accumulator goes 30, 60, 90, 120, so tick 4 fires and leaves 20. Then 50, 80, 110 fires
    // at tick 7 and leaves 10.
    for (int n = 1; n <= 7; ++n)
        if (!tick(ai, 30.0f).empty()) fired.push_back(n);
    EXPECT_EQ(fired, (std::vector<int>{4, 7}));
    EXPECT_EQ(ai.instances.at(id).tick_accumulator_ms, 10u);

    AiStateModule big;
    uint32_t b = big.spawn_instance(define(big, machine), 0).value();
    // Two full periods have passed, but one tick emits one beat and takes off one period: 250
    // becomes 150.
    EXPECT_EQ(tick(big, 250.0f), (Events{ev("beat")}));
    EXPECT_EQ(big.instances.at(b).tick_accumulator_ms, 150u);
    // A zero-length tick still works off the backlog, taking 150 down to 50. The next one finds
    // less than a period and stays silent.
    EXPECT_EQ(tick(big, 0.0f), (Events{ev("beat")}));
    EXPECT_EQ(big.instances.at(b).tick_accumulator_ms, 50u);
    EXPECT_EQ(tick(big, 0.0f), Events{});

    // With no rate given the period is 0, so the tick event fires on every tick.
    AiStateModule every;
    every.spawn_instance(define(every, "name = \"e\"\ninitial_state = 0\n[[states]]\nid = 0\nname = \"s\"\n"
                                       "tick_event = \"beat\"\n"),
                         0);
    for (int n = 0; n < 3; ++n) EXPECT_EQ(tick(every, 1.0f), (Events{ev("beat")}));
}

TEST(AiRuntime, TimerTransitionEventOrder) {
    AiStateModule ai;
    uint32_t m = define(ai, kGuard);
    uint32_t id = spawn(ai, m, 5);
    // Time in the state runs 400, 800, 1200, so timer:1000 is first met on the third tick. The
    // accumulator goes to 400 and drops to 300, then to 700 and drops to 600.
    EXPECT_EQ(tick(ai, 400.0f), (Events{ev("idle_tick")}));  // accumulator 300 after
    EXPECT_EQ(tick(ai, 400.0f), (Events{ev("idle_tick")}));  // 600 -> 500
    // The full order for a tick that moves: tick event, exit event, action, notice, entry event.
    // The tick event still belongs to the state being left.
    EXPECT_EQ(tick(ai, 400.0f), (Events{ev("idle_tick"), ev("idle_exit"), ev("start_patrol"),
                                        transitioned(id, 0, 1), ev("patrol_enter")}));
    EXPECT_EQ(ai.get_state_name(id), "patrol");
    // A transition restarts both counters, so neither the 200 ms past the timer nor the remaining
    // tick backlog carries over into "patrol".
    EXPECT_EQ(ai.instances.at(id).time_in_state_ms, 0u);
    EXPECT_EQ(ai.instances.at(id).tick_accumulator_ms, 0u);
    // The byte form of the transition notice.
    EXPECT_EQ(transitioned(id, 0, 1).second, (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}));
}

TEST(AiRuntime, EventDelivery) {
    AiStateModule ai;
    uint32_t id = spawn(ai, define(ai, kGuard));
    EXPECT_EQ(send(ai, id, "nothing"), Events{});
    // Through the event entry, an event that matches no transition gives an absent result rather
    // than an empty list.
    EXPECT_EQ(ai.process_event("ai:send_event", encode_send_event(id, "nothing")), std::nullopt);
    // Two transitions on "alarm": the first wins, without a tick event.
    EXPECT_EQ(send(ai, id, "alarm"), (Events{ev("idle_exit"), transitioned(id, 0, 2)}));
    EXPECT_EQ(ai.get_state_name(id), "alert");

    uint32_t second = spawn(ai, 1);
    // A push emits nothing and saves the old state 0 on the stack, which the check below relies
    // on.
    ai.push_state(second, 1);  // patrol, which leaves on "event:"
    // An empty name is a real name and matches "event:". Patrol has no exit event, so the notice
    // comes first.
    EXPECT_EQ(send(ai, second, ""), (Events{transitioned(second, 1, 0), ev("idle_enter")}));
    // An ordinary transition leaves the stack alone: the pushed 0 is still there.
    EXPECT_EQ(ai.instances.at(second).state_stack, (std::vector<uint32_t>{0}));

    // Malformed deliveries are ignored.
    Bytes short_name = encode_send_event(second, "alarm");
    // One byte of the name is missing, so the payload is refused, while the extra byte further
    // down is ignored.
    short_name.pop_back();
    EXPECT_EQ(ai.process_event("ai:send_event", short_name), std::nullopt);
    EXPECT_EQ(ai.process_event("ai:send_event", Bytes{2, 0, 0, 0, 0, 0, 0}), std::nullopt);
    // The byte FF never occurs in valid UTF-8, so this name is refused.
    Bytes bad = encode_send_event(second, "al\xFFrm");
    EXPECT_EQ(ai.process_event("ai:send_event", bad), std::nullopt);
    // None of the three malformed deliveries moved the instance out of "idle".
    EXPECT_EQ(ai.get_state_name(second), "idle");
    Bytes trailing = encode_send_event(second, "alarm");
    trailing.push_back(0);
    // The exit event comes first in this reply and "alert" has no entry event, so the notice is
    // the last element.
    EXPECT_EQ(ai.process_event("ai:send_event", trailing)->back(), transitioned(second, 0, 2));
    // No instance has id 77, so the event is dropped.
    EXPECT_EQ(send(ai, 77, "alarm"), Events{});
}

TEST(AiRuntime, AlwaysMovesOneStatePerTick) {
    AiStateModule ai;
    uint32_t id = spawn(ai, define(ai, R"(name = "chain"
initial_state = 0
[[states]]
id = 0
name = "a"
transitions = [ { condition = "always", target = 1 } ]
[[states]]
id = 1
name = "b"
on_enter_event = "b_in"
transitions = [ { condition = "event:x", target = 0 }, { condition = "always", target = 2 } ]
[[states]]
id = 2
name = "c"
)"));
    // Although "b" could leave at once through `always`, the tick ends after one move.
    EXPECT_EQ(tick(ai, 1.0f), (Events{transitioned(id, 0, 1), ev("b_in")}));
    // The event transition is listed first but cannot match on a tick, so the search goes on to
    // the `always` one.
    EXPECT_EQ(tick(ai, 1.0f), (Events{transitioned(id, 1, 2)}));
    EXPECT_EQ(tick(ai, 1.0f), Events{});
}

TEST(AiRuntime, InertStatesAndTheStateStack) {
    AiStateModule ai;
    uint32_t id = spawn(ai, define(ai, R"(name = "lost"
initial_state = 0
[[states]]
id = 0
name = "home"
on_exit_event = "home_exit"
tick_event = "home_tick"
[[states.transitions]]
condition = "event:go"
target = 99
action = "leave"
[[states.transitions]]
condition = "event:back"
target = 0
)"));
    // Target 99 names no state, yet the exit event, the action and the notice are all emitted;
    // only an entry event is missing.
    EXPECT_EQ(send(ai, id, "go"), (Events{ev("home_exit"), ev("leave"), transitioned(id, 0, 99)}));
    EXPECT_EQ(ai.get_state_name(id), std::nullopt);
    EXPECT_EQ(tick(ai, 10.0f), Events{});
    // The transition for "back" belongs to "home". An instance in a state that does not exist has
    // no transitions to match.
    EXPECT_EQ(send(ai, id, "back"), Events{});
    EXPECT_EQ(ai.instances.at(id).time_in_state_ms, 10u);  // counters still run
    EXPECT_FALSE(ai.pop_state(id));                         // empty stack: nothing changes
    EXPECT_EQ(ai.instances.at(id).current_state, 99u);

    // push_state into an inert state and back: no events either way.
    EXPECT_TRUE(ai.push_state(id, 0));
    EXPECT_EQ(ai.get_state_name(id), "home");
    // Puts 5 ms on the counters, so that the zeros checked below come from the push and pop and
    // not from an untouched instance.
    tick(ai, 5.0f);
    EXPECT_EQ(ai.process_event("ai:push_state", encode_push_state(id, 1234)), std::nullopt);
    // The stack keeps the oldest state first. Pushing the nonexistent 1234 is accepted and saves
    // the current 0 on top of 99.
    EXPECT_EQ(ai.instances.at(id).state_stack, (std::vector<uint32_t>{99, 0}));
    EXPECT_EQ(ai.process_event("ai:pop_state", encode_instance_id(id)), std::nullopt);
    // The pop takes the last saved state, 0, so the instance is back in "home".
    EXPECT_EQ(ai.get_state_name(id), "home");
    EXPECT_EQ(ai.instances.at(id).time_in_state_ms, 0u);
    EXPECT_EQ(ai.instances.at(id).tick_accumulator_ms, 0u);
    EXPECT_TRUE(ai.pop_state(id));
    EXPECT_EQ(ai.instances.at(id).current_state, 99u);
    // Both calls report false for an instance that does not exist.
    EXPECT_FALSE(ai.push_state(42, 0));
    EXPECT_FALSE(ai.pop_state(42));
}

TEST(AiRuntime, DespawnAndSeveralInstances) {
    AiStateModule ai;
    uint32_t m = define(ai, R"(name = "beat"
initial_state = 0
[[states]]
id = 0
name = "s"
tick_event = "beat"
)");
    uint32_t a = spawn(ai, m), b = spawn(ai, m), c = spawn(ai, m);
    EXPECT_EQ(ai.process_event("ai:despawn_instance", encode_instance_id(b)), std::nullopt);
    // Despawning the same id again is silent, just like the first time.
    EXPECT_EQ(ai.process_event("ai:despawn_instance", encode_instance_id(b)), std::nullopt);
    // One beat comes from each of the two remaining instances.
    EXPECT_EQ(tick(ai, 1.0f).size(), 2u);
    EXPECT_EQ(ai.instances.count(b), 0u);
    EXPECT_EQ(spawn(ai, m), 4u);  // ids are not given out again
    (void)a;
    (void)c;

    // Each instance's own events keep their order; across instances the
    // order is not fixed, so compare as a sorted list.
    uint32_t g = define(ai, kGuard);
    uint32_t g1 = spawn(ai, g), g2 = spawn(ai, g);
    Events both;
    // Moves g2 to "patrol", which reacts only to an empty event name. It therefore adds nothing to
    // the tick below, and all guard events there belong to g1.
    auto d1 = ai.process_event("ai:push_state", encode_push_state(g2, 1));
    EXPECT_EQ(d1, std::nullopt);
    // Exactly 1000 ms is enough for timer:1000, so the limit itself counts as reached.
    both = tick(ai, 1000.0f);
    // The three beats come from the first, the third and the newly spawned instance 4.
    Events expected = {ev("beat"), ev("beat"), ev("beat"), ev("idle_tick"), ev("idle_exit"), ev("start_patrol"),
                       transitioned(g1, 0, 1), ev("patrol_enter")};
    auto g1_events = both;
    // `remove_if` keeps the remaining elements in order, so this leaves g1's events in the
    // sequence they were emitted.
    g1_events.erase(std::remove_if(g1_events.begin(), g1_events.end(),
                                   [](const Event& e) { return e.first == "beat"; }),
                    g1_events.end());
    EXPECT_EQ(g1_events, Events(expected.begin() + 3, expected.end()));
    std::sort(both.begin(), both.end());
    std::sort(expected.begin(), expected.end());
    // The sorted comparison covers what the filtered one cannot: the number of beats, and that no
    // further event slipped in.
    EXPECT_EQ(both, expected);
}

TEST(AiRuntime, IgnoresUnknownNamesAndShortPayloads) {
    AiStateModule ai;
    uint32_t id = spawn(ai, define(ai, kGuard));
    // Names must match exactly, in case and without trailing spaces. Had either of these counted
    // as a tick, 5000 ms would have been enough to fire the guard's timer.
    EXPECT_EQ(ai.process_event("ai:Tick", encode_tick(5000.0f)), std::nullopt);
    EXPECT_EQ(ai.process_event("ai:tick ", encode_tick(5000.0f)), std::nullopt);
    // One byte short of the two numbers a push needs; the two payloads after it are one byte short
    // of a single id.
    EXPECT_EQ(ai.process_event("ai:push_state", Bytes{1, 0, 0, 0, 1, 0, 0}), std::nullopt);
    EXPECT_EQ(ai.process_event("ai:pop_state", Bytes{1, 0, 0}), std::nullopt);
    EXPECT_EQ(ai.process_event("ai:despawn_instance", Bytes{1, 0, 0}), std::nullopt);
    // Comparing the whole instance catches a change in any field, not just in the current state.
    EXPECT_EQ(ai.instances.at(id), (AiInstance{id, {}, 1, 0, 0, 0, 0}));
}
