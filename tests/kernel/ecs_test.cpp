/*
 * Covers the entity world, the byte layouts of the entity events, and the tracker that rebuilds a
 * picture of the entities from such events alone. The tracker is fed through process_event and
 * read through snapshot(), with no World behind it, so it must cope with unknown ids, repeats and
 * short payloads by itself.
 */
#include "kernel/ecs/tracker.hpp"
#include "kernel/ecs/world.hpp"

#include <gtest/gtest.h>

#include <string>

using kq::ecs::ComponentSnapshot;
using kq::ecs::EcsTracker;
using kq::ecs::EntitySnapshot;
using kq::ecs::World;
using support::Bytes;

using namespace std::literals;

namespace {

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

void feed(EcsTracker& t, const char* name, const Bytes& payload) { t.process_event(name, payload); }
Bytes entity(uint32_t id) { return kq::ecs::encode_entity_payload(id); }
Bytes component(uint32_t id, uint32_t hash) { return kq::ecs::encode_component_payload(id, hash); }
// A label payload starts with four bytes like an entity payload, so the same encoder writes the
// hash; the text follows without a length.
Bytes label(uint32_t hash, std::string_view text) {
    Bytes out = kq::ecs::encode_entity_payload(hash);
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

TEST(World, IdsCountUpAndAreNeverReused) {
    World w;
    EXPECT_EQ(w.spawn(), 0u);
    EXPECT_EQ(w.spawn(), 1u);
    EXPECT_TRUE(w.despawn(0));
    EXPECT_FALSE(w.exists(0));
    EXPECT_FALSE(w.is_alive(0));
    // Id 0 is free again but the counter moves on to 2, so an old id cannot come to mean a new
    // entity.
    EXPECT_EQ(w.spawn(), 2u);
    EXPECT_TRUE(w.is_alive(1));
    EXPECT_FALSE(w.despawn(0));
    EXPECT_FALSE(w.despawn(99));

    auto* comps = w.components(2);
    ASSERT_NE(comps, nullptr);
    EXPECT_TRUE(comps->empty());
    // A despawned id gives null, while a living entity without components gives an empty set.
    EXPECT_EQ(w.components(0), nullptr);
}

TEST(EcsCodecs, Layouts) {
    // The id comes first and then the hash, both low byte first.
    EXPECT_EQ(kq::ecs::encode_component_payload(0x01020304, 0xA0B0C0D0),
              B("\x04\x03\x02\x01\xD0\xC0\xB0\xA0"));
    // Bytes beyond the fourth are ignored. The sv suffix keeps the length, as the text would
    // otherwise stop at its first zero byte.
    EXPECT_EQ(kq::ecs::decode_entity_payload(B("\x05\x00\x00\x00zz"sv)), 5u);
    EXPECT_FALSE(kq::ecs::decode_entity_payload(B("\x05\x00\x00"sv)));
    EXPECT_EQ(kq::ecs::decode_component_payload(B("\x01\x00\x00\x00\x02\x00\x00\x00"sv)),
              (kq::ecs::ComponentRef{1, 2}));
    EXPECT_FALSE(kq::ecs::decode_component_payload(B("\x01\x00\x00\x00\x02\x00\x00"sv)));
    // Read low byte first this is 0x3FC00000, the float 1.5.
    EXPECT_EQ(kq::ecs::decode_update_payload(B("\x00\x00\xc0\x3f"sv)), 1.5f);
    EXPECT_FALSE(kq::ecs::decode_update_payload(B("\x00\x00\xc0"sv)));
}

TEST(EcsTracker, MirrorsEventsIntoSortedSnapshots) {
    EcsTracker t;
    EXPECT_TRUE(t.snapshot().empty());
    for (uint32_t id : {7u, 3u, 5u}) feed(t, "ecs:entity_spawned", entity(id));
    // Ids and hashes arrive out of order on purpose; the snapshot must list both in numeric order,
    // 20, 300, 1000.
    for (uint32_t hash : {300u, 20u, 1000u}) feed(t, "ecs:component_added", component(3, hash));
    feed(t, "ecs:component_added", component(3, 20));   // already there
    feed(t, "ecs:component_added", component(42, 20));  // never spawned: no entity appears
    feed(t, "ecs:component_added", component(5, 1));
    feed(t, "ecs:component_removed", component(5, 1));
    feed(t, "ecs:component_removed", component(5, 9));   // not attached
    feed(t, "ecs:component_removed", component(42, 9));  // unknown entity
    // Labels arrive after the components were attached and still show up: they belong to the hash,
    // not to the attachment.
    feed(t, "ecs:register_component", label(300, "Transform"));
    feed(t, "ecs:register_component", label(20, "Sprite"));
    feed(t, "ecs:register_component", label(20, ""));          // empty: earlier label stays
    feed(t, "ecs:register_component", label(1000, "\xff\xfe"));  // not UTF-8: ignored
    feed(t, "ecs:register_component", label(300, "Xform"));     // replaces

    EXPECT_EQ(t.snapshot(), (std::vector<EntitySnapshot>{
                                {3, {{20, "Sprite"}, {300, "Xform"}, {1000, std::nullopt}}},
                                {5, {}},
                                {7, {}},
                            }));
    EXPECT_EQ(t.component_label(20), "Sprite");
    // The only text sent for 1000 was not valid UTF-8, so it has no label, and the component is
    // listed without one.
    EXPECT_FALSE(t.component_label(1000));

    // Respawning an id clears its components; despawn removes it; unknown
    // despawns and short payloads change nothing.
    feed(t, "ecs:entity_spawned", entity(3));
    feed(t, "ecs:entity_despawned", entity(7));
    feed(t, "ecs:entity_despawned", entity(99));
    feed(t, "ecs:entity_spawned", B("\x09\x00\x00"sv));
    feed(t, "ecs:component_added", B("\x05\x00\x00\x00\x01\x00\x00"sv));
    feed(t, "ecs:register_component", B("\x01\x00\x00"sv));
    // Not the name of a known event, so entity 11 must not appear.
    feed(t, "ecs:entity_spawn", entity(11));
    EXPECT_EQ(t.snapshot(), (std::vector<EntitySnapshot>{{3, {}}, {5, {}}}));
}

}  // namespace
