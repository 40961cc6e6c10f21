/*
 * Tests the event bus: registering names for ids, attaching schemas, subscribing, recording
 * emitted payloads and listing by namespace. Ids are handed out from 0 without gaps, and the other
 * calls refer to events by them.
 */
#include <gtest/gtest.h>

#include "kernel/event_bus/event_bus.hpp"

using namespace kq;

namespace {

std::vector<std::string> listed(const std::vector<EventListing>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(std::string(e.name) + "=" + std::to_string(e.id));
    return out;
}

// Registering a known name returns its id and uses up no new one, so the count stays at 2.
TEST(EventBus, RegistrationIsIdempotentAndDense) {
    EventBus bus;
    EXPECT_EQ(bus.register_event("ui:click"), 0u);
    EXPECT_EQ(bus.register_event("ui:hover"), 1u);
    EXPECT_EQ(bus.register_event("ui:click"), 0u);
    EXPECT_EQ(bus.event_count(), 2u);
}

TEST(EventBus, Schemas) {
    EventBus bus;
    // The namespace is the text before the colon. Without a colon, or with nothing before it, it
    // is empty.
    EventSchema play("audio:play", 2, {{"id", 1, 0}, {"gain", 3, 1}}, 7);
    EXPECT_EQ(play.namespace_, "audio");
    EXPECT_EQ(EventSchema("tick", 1, {}, 0).namespace_, "");
    EXPECT_EQ(EventSchema(":odd", 1, {}, 0).namespace_, "");

    EXPECT_EQ(std::get<uint32_t>(bus.register_with_schema(play)), 0u);
    EXPECT_EQ(std::get<uint32_t>(bus.register_with_schema(play)), 0u);  // equal schema again
    // Same version, other fields: still a conflict, and the bus keeps its schema.
    auto conflict = bus.register_with_schema(EventSchema("audio:play", 2, {{"id", 1, 0}}, 7));
    // The conflict names the version held by the bus and then the one offered. Equal versions, 2
    // and 2, show that the fields are compared too.
    EXPECT_EQ(std::get<SchemaConflict>(conflict), (SchemaConflict{"audio:play", 2, 2}));
    conflict = bus.register_with_schema(EventSchema("audio:play", 3, play.fields, 8));
    EXPECT_EQ(std::get<SchemaConflict>(conflict), (SchemaConflict{"audio:play", 2, 3}));
    EXPECT_EQ(*bus.all_events()[0].schema, play);

    // A name registered plainly gets its schema later and keeps it.
    EXPECT_EQ(bus.register_event("ui:click"), 1u);
    // The schema pointer is null until a schema is registered for the name; the id stays 1
    // throughout.
    EXPECT_EQ(bus.all_events()[1].schema, nullptr);
    EventSchema click("ui:click", 1, {}, 0);
    EXPECT_EQ(std::get<uint32_t>(bus.register_with_schema(click)), 1u);
    EXPECT_EQ(bus.register_event("ui:click"), 1u);
    ASSERT_NE(bus.all_events()[1].schema, nullptr);
    EXPECT_EQ(*bus.all_events()[1].schema, click);
}

TEST(EventBus, Subscribers) {
    EventBus bus;
    uint32_t id = bus.register_event("a:b");
    bus.subscribe(id, 5);
    bus.subscribe(id, 3);
    bus.subscribe(id, 5);
    bus.subscribe(99, 1);  // never handed out
    // The second 5 is dropped and the first keeps its place, so the order is that of first
    // subscription.
    EXPECT_EQ(bus.subscribers(id), (std::vector<size_t>{5, 3}));
    EXPECT_TRUE(bus.subscribers(99).empty());
}

TEST(EventBus, EmitAndDrainKeepEverything) {
    EventBus bus;
    uint32_t a = bus.register_event("a:b");
    ASSERT_TRUE(bus.emit(a, std::string_view("\x01\x02", 2)));
    ASSERT_TRUE(bus.emit(42, std::string_view()));  // unregistered ids are recorded too
    ASSERT_TRUE(bus.emit(a, std::string_view("xyz")));
    // Each record holds the id, the offset and the length in one shared run of payload bytes. The
    // empty payload sits at offset 2 with length 0, so the next one starts at 2 as well.
    const std::vector<std::pair<RawEvent, std::vector<uint8_t>>> expected = {
        {{a, 0, 2}, {1, 2}}, {{42, 2, 0}, {}}, {{a, 2, 3}, {'x', 'y', 'z'}}};
    EXPECT_EQ(bus.drain_events(), expected);
    // Draining returns a copy of the records and leaves them in place.
    EXPECT_EQ(bus.drain_events(), expected);
}

TEST(EventBus, Namespaces) {
    EventBus bus;
    for (const char* n : {"ui:click", "uix:open", "tick", "ui:hover", ":x", "ui"}) bus.register_event(n);
    // The namespace must match whole: "uix:open" begins with "ui" but is not in it, and the bare
    // name "ui" has no namespace.
    EXPECT_EQ(listed(bus.events_in_namespace("ui")), (std::vector<std::string>{"ui:click=0", "ui:hover=3"}));
    EXPECT_EQ(listed(bus.events_in_namespace("")), (std::vector<std::string>{"tick=2", ":x=4", "ui=5"}));
    EXPECT_EQ(bus.all_events().size(), 6u);
}

}  // namespace
