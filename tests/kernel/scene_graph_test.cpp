/*
 * Checks a parent/child graph over 32-bit entity ids through direct calls, byte events and its
 * serialized scene form. An entity is known to the graph only while it has a parent or a child,
 * which explains many of the expected lists. Small graphs are compared with lists written by hand;
 * random ones are checked for agreement between snapshot, walks and lookups. Serialization runs
 * two ways: graph to scene to load events to a second graph, and scene to JSON text and back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "kernel/scene/graph.hpp"
#include "kernel/scene/serialization.hpp"
#include "support/bytes.hpp"

using namespace kq::scene;

namespace {

using Ids = std::vector<uint32_t>;

// Copies the children into a vector so that they compare with Ids, order included.
Ids children(const SceneGraph& g, uint32_t id) {
    auto c = g.children_of(id);
    return Ids(c.begin(), c.end());
}

// Packs the ids one after another as 32-bit numbers. For scene:set_parent the child comes first,
// then the parent.
support::Bytes ids_payload(std::initializer_list<uint32_t> ids) {
    support::ByteWriter w;
    for (uint32_t id : ids) w.u32(id);
    return w.take();
}

// Links given as (parent, child), attached in order.
SceneGraph graph_of(std::initializer_list<std::pair<uint32_t, uint32_t>> links) {
    SceneGraph g;
    // The pairs read parent first, but set_parent takes the child first.
    for (auto [parent, child] : links) g.set_parent(child, parent);
    return g;
}

}  // namespace

TEST(SceneGraph, AttachingMovingAndForgetting) {
    SceneGraph g;
    // An entity cannot be its own parent: the call is ignored and 5 does not even become known.
    g.set_parent(5, 5);
    EXPECT_TRUE(g.roots().empty());
    EXPECT_TRUE(g.snapshot().empty());

    g.set_parent(2, 1);
    g.set_parent(3, 1);
    EXPECT_EQ(children(g, 1), (Ids{2, 3}));
    g.set_parent(2, 1);  // re-attaching moves the child to the end
    EXPECT_EQ(children(g, 1), (Ids{3, 2}));

    // Moving 3 and 2 away leaves 1 without a child list; with no parent it is forgotten.
    g.set_parent(3, 4);
    g.set_parent(2, 4);
    EXPECT_TRUE(children(g, 1).empty());
    EXPECT_EQ(g.roots(), (Ids{4}));
    // Entities 2, 3 and 4 remain, in ascending id order, so 2 comes first.
    ASSERT_EQ(g.snapshot().size(), 3u);
    EXPECT_EQ(g.snapshot()[0].entity_id, 2u);

    // Unknown ids answer as entities without links.
    EXPECT_FALSE(g.parent_of(99));
    EXPECT_TRUE(g.ancestors(99).empty());
    EXPECT_TRUE(g.descendants(99).empty());
    EXPECT_EQ(g.depth(99), 0u);
    // Removing something unknown must neither add it nor disturb the rest.
    g.remove_parent(99);
    g.remove_entity(99);
    EXPECT_EQ(g.snapshot().size(), 3u);
}

TEST(SceneGraph, WalksAndSnapshot) {
    SceneGraph g = graph_of({{1, 2}, {1, 3}, {2, 4}});
    // Depth first, children in attachment order: 2, then its child 4, and only then 3.
    EXPECT_EQ(g.descendants(1), (Ids{2, 4, 3}));
    // Nearest ancestor first, ending at the root.
    EXPECT_EQ(g.ancestors(4), (Ids{2, 1}));
    EXPECT_EQ(g.depth(4), 2u);
    EXPECT_TRUE(g.is_ancestor_of(1, 4));
    EXPECT_FALSE(g.is_ancestor_of(4, 1));
    EXPECT_EQ(g.roots(), (Ids{1}));
    EXPECT_EQ(g.snapshot(), (std::vector<SceneNodeSnapshot>{
                                {1, std::nullopt, {2, 3}, 0},
                                {2, 1u, {4}, 1},
                                {3, 1u, {}, 1},
                                {4, 2u, {}, 2},
                            }));

    // Removing 2 makes 4 a root without links, so 4 is forgotten too; 1 keeps 3.
    g.remove_entity(2);
    EXPECT_EQ(g.snapshot(), (std::vector<SceneNodeSnapshot>{{1, std::nullopt, {3}, 0}, {3, 1u, {}, 1}}));

    // The children of a removed entity become roots and keep their own children.
    SceneGraph h = graph_of({{1, 2}, {2, 3}, {3, 4}});
    h.remove_entity(2);
    // Removing 2 from the chain 1-2-3-4 leaves 1 without links, so it is forgotten and is not a
    // root; 3 becomes one and keeps 4.
    EXPECT_EQ(h.roots(), (Ids{3}));
    EXPECT_EQ(children(h, 3), (Ids{4}));
    EXPECT_FALSE(h.parent_of(1));
}

TEST(SceneGraph, CyclesAreAcceptedAndWalksEnd) {
    SceneGraph g = graph_of({{1, 2}, {2, 1}});
    // Both entities have a parent, so neither counts as a root although both are known.
    EXPECT_TRUE(g.roots().empty());
    // The walk ends when it gets back to its start, and the start itself is not listed.
    EXPECT_EQ(g.ancestors(1), (Ids{2}));
    EXPECT_EQ(g.depth(1), 1u);
    EXPECT_EQ(g.depth(2), 1u);
    EXPECT_EQ(g.descendants(1), (Ids{2}));
    EXPECT_FALSE(g.is_ancestor_of(1, 1));

    // A tail hanging under a three-cycle: 10 -> 11 -> 12 -> 10, 13 under 12, 14 under 13.
    SceneGraph t = graph_of({{10, 11}, {11, 12}, {12, 10}, {12, 13}, {13, 14}});
    // Depth is the number of distinct ancestors, a rule that still gives an answer when no root
    // exists.
    for (const auto& s : t.snapshot()) EXPECT_EQ(s.depth, t.ancestors(s.entity_id).size()) << s.entity_id;
    // From 14 the walk meets 13, 12, 11 and 10, then 12 again, and stops at 4. From 11 it meets 10
    // and 12 before returning to 11, which gives 2.
    EXPECT_EQ(t.depth(14), 4u);
    EXPECT_EQ(t.depth(11), 2u);
}

TEST(SceneGraph, RootsOrderIdsAsUnsignedNumbers) {
    SceneGraph g = graph_of({{0xFFFFFFFFu, 1}, {7, 2}});
    // Compared as signed numbers, 0xFFFFFFFF would be -1 and come before 7.
    EXPECT_EQ(g.roots(), (Ids{7, 0xFFFFFFFFu}));
    auto snap = g.snapshot();
    ASSERT_EQ(snap.size(), 4u);
    EXPECT_EQ(snap.back().entity_id, 0xFFFFFFFFu);
}

TEST(SceneGraph, Events) {
    SceneGraph g;
    g.process_event("scene:set_parent", ids_payload({2, 1}));
    EXPECT_EQ(g.parent_of(2), 1u);
    support::Bytes seven = ids_payload({3, 1});
    // Seven bytes cannot hold two ids, so the event must change nothing.
    seven.pop_back();
    g.process_event("scene:set_parent", seven);
    EXPECT_FALSE(g.parent_of(3));
    g.process_event("scene:set_parent", ids_payload({3, 1, 77}));  // bytes after 8 are ignored
    EXPECT_EQ(children(g, 1), (Ids{2, 3}));
    // Event names match exactly: a capital letter or a trailing space makes them unknown.
    g.process_event("Scene:set_parent", ids_payload({4, 1}));
    g.process_event("scene:set_parent ", ids_payload({4, 1}));
    EXPECT_FALSE(g.parent_of(4));

    // Three bytes are too short for one id, so 2 keeps its parent.
    g.process_event("scene:remove_parent", support::Bytes{2, 0, 0});
    EXPECT_EQ(g.parent_of(2), 1u);
    g.process_event("scene:remove_parent", ids_payload({2}));
    EXPECT_FALSE(g.parent_of(2));
    g.process_event("scene:remove_entity", ids_payload({1}));
    // Entity 2 was detached and 3 hung only under 1, so without 1 no entity has a link left.
    EXPECT_TRUE(g.snapshot().empty());
}

// Random graphs with cycles and repeated re-parenting.
TEST(SceneGraph, RandomGraphsSnapshotDepthsAndReload) {
    // The fixed seed and the standard's exact definition of mt19937 repeat the same graphs on
    // every run, so a reported round can be reproduced.
    std::mt19937 rng(20240611);
    for (int round = 0; round < 200; ++round) {
        SceneGraph g;
        // There are 2 to 61 ids and up to 149 operations, so ids recur often enough to form cycles
        // and to be moved again.
        uint32_t ids = 2 + rng() % 60;
        int ops = int(rng() % 150);
        for (int i = 0; i < ops; ++i) {
            uint32_t a = rng() % ids, b = rng() % ids;
            // About eight operations in ten attach, so graphs mostly grow. When a equals b, the
            // call is the ignored self-link.
            switch (rng() % 10) {
                case 0: g.remove_parent(a); break;
                case 1: g.remove_entity(a); break;
                default: g.set_parent(a, b); break;
            }
        }
        auto snap = g.snapshot();
        std::set<uint32_t> known;
        for (const auto& s : snap) {
            known.insert(s.entity_id);
            EXPECT_EQ(s.depth, g.ancestors(s.entity_id).size()) << "round " << round << " entity " << s.entity_id;
            EXPECT_EQ(s.parent, g.parent_of(s.entity_id));
            EXPECT_EQ(s.children, children(g, s.entity_id));
        }
        EXPECT_TRUE(std::is_sorted(snap.begin(), snap.end(),
                                   [](const auto& x, const auto& y) { return x.entity_id < y.entity_id; }));

        // Reloading the serialized scene gives back every child list under a root.
        SceneGraph reloaded;
        for (const auto& e : emit_scene_load_events(serialize_scene("s", g))) reloaded.process_event(e.name, e.payload);
        std::set<uint32_t> reachable;
        // Serialization starts at the roots, so a cycle and whatever hangs under it are lost on
        // reload. Only ids reachable from a root can be compared.
        for (uint32_t root : g.roots()) {
            reachable.insert(root);
            for (uint32_t d : g.descendants(root)) reachable.insert(d);
        }
        for (uint32_t id : reachable) EXPECT_EQ(children(reloaded, id), children(g, id)) << "round " << round;
        // The other direction: the reload must not bring in an entity that no root reaches.
        for (const auto& s : reloaded.snapshot()) EXPECT_TRUE(reachable.contains(s.entity_id));
    }
}

TEST(SceneSerialization, GraphToSceneAndEvents) {
    SceneGraph g = graph_of({{1, 2}, {1, 3}, {2, 4}, {9, 10}, {20, 21}, {21, 20}});
    SceneData scene = serialize_scene("level", g);
    EXPECT_EQ(scene.name, "level");
    Ids order;
    for (const auto& n : scene.nodes) order.push_back(n.id);
    // Roots go in ascending order, each followed by its descendants depth first, so a parent
    // always precedes its children.
    EXPECT_EQ(order, (Ids{1, 2, 4, 3, 9, 10}));  // the 20/21 cycle has no root and is left out
    EXPECT_FALSE(scene.nodes[0].parent);
    EXPECT_EQ(scene.nodes[2].parent, 2u);
    EXPECT_FALSE(scene.nodes[4].parent);

    SceneData small{"s", {SceneNode{1, std::nullopt, {ComponentEntry{5, "x", "AA=="}}}, SceneNode{2, 1u, {}},
                          SceneNode{3, 1u, {}}}};
    auto events = emit_scene_load_events(small);
    // Node 1 has no parent and yields no event, and its component yields none either.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "scene:set_parent");
    // Child 2, then parent 1, each as four bytes with the low byte first.
    EXPECT_EQ(events[0].payload, (support::Bytes{2, 0, 0, 0, 1, 0, 0, 0}));
    EXPECT_EQ(events[1].payload, (support::Bytes{3, 0, 0, 0, 1, 0, 0, 0}));
}

TEST(SceneSerialization, PrettyTextExactly) {
    EXPECT_EQ(*serialize_to_json(SceneData{"empty", {}}), "{\n  \"name\": \"empty\",\n  \"nodes\": []\n}");

    SceneData scene{"Lev\"el\n", {SceneNode{1, std::nullopt, {ComponentEntry{42, std::nullopt, "AAE="}}}, SceneNode{2, 1u, {}}}};
    // In a raw string the backslashes are literal, so the escaped quote and newline are two
    // characters each, as they must appear in the JSON text.
    const char* expected = R"({
  "name": "Lev\"el\n",
  "nodes": [
    {
      "id": 1,
      "parent": null,
      "components": [
        {
          "type_hash": 42,
          "label": null,
          "data_b64": "AAE="
        }
      ]
    },
    {
      "id": 2,
      "parent": 1,
      "components": []
    }
  ]
})";
    auto text = serialize_to_json(scene);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, expected);
    auto back = deserialize_from_json(*text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, scene);

    // A node without `parent` and one with null read alike; a missing label is written back as null.
    auto read = deserialize_from_json(R"({"name": "n", "nodes": [{"id": 1, "components": [{"type_hash": 3}]},
                                          {"id": 1, "parent": null, "components": [{"type_hash": 3}]}], "extra": 1})");
    ASSERT_TRUE(read);
    // The unknown key "extra" does not stop the read, and a component needs nothing beyond its
    // type_hash.
    EXPECT_EQ(read->nodes[0], read->nodes[1]);
    EXPECT_NE(serialize_to_json(*read)->find("\"label\": null"), std::string::npos);
    // Text after the closing brace makes the whole read fail.
    EXPECT_FALSE(deserialize_from_json(R"({"name": "n", "nodes": []} x)"));
    auto missing = deserialize_from_json(R"({"name": "n"})");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message().find("missing field `nodes`"), std::string::npos);
}
