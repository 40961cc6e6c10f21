/*
 * Checks a prefab registry through its JSON events and its direct define and spawn calls. A name
 * has to be defined before a spawn of it succeeds, and a spawn adds the base id to the nodes'
 * local ids to get entity ids. The event path wraps the result as one parent link per child node
 * followed by a summary. Each test builds its own registry, so no definition carries over.
 */
#include <gtest/gtest.h>

#include "kernel/prefab/prefab.hpp"
#include "support/bytes.hpp"

using namespace kq;

namespace {

support::Bytes bytes(std::string_view text) { return support::Bytes(text.begin(), text.end()); }
std::string text(const support::Bytes& b) { return std::string(b.begin(), b.end()); }

// Child first, then parent, as two 32-bit words; swapping them would turn every expected link
// around.
support::Bytes link(uint32_t child, uint32_t parent) {
    support::ByteWriter w;
    w.u32(child).u32(parent);
    return w.take();
}

}  // namespace

TEST(PrefabRegistry, SpawnReplies) {
    prefab::PrefabRegistry reg;
    // An unknown name gives no reply at all, not an empty list of replies.
    EXPECT_FALSE(reg.process_event("prefab:spawn", bytes(R"({"name": "barrel", "base_id": 100})")));
    EXPECT_FALSE(reg.process_event(
        "prefab:define",
        bytes(R"({"name": "barrel", "nodes": [{"id": 0, "components": [{"type_hash": 1}]}, {"id": 1, "parent": 0, "components": []},
                                              {"id": 2, "parent": 0, "components": []}]})")));
    // Base 100 plus local ids 0, 1 and 2 gives 100 to 102. Node 0 has no parent and so no link,
    // which leaves two links and the summary.
    auto replies = reg.process_event("prefab:spawn", bytes(R"({"name": "barrel", "base_id": 100})"));
    ASSERT_TRUE(replies);
    ASSERT_EQ(replies->size(), 3u);
    EXPECT_EQ((*replies)[0], (prefab::ReplyEvent{"scene:set_parent", link(101, 100)}));
    EXPECT_EQ((*replies)[1], (prefab::ReplyEvent{"scene:set_parent", link(102, 100)}));
    EXPECT_EQ((*replies)[2].first, "prefab:spawned");
    EXPECT_EQ(text((*replies)[2].second), R"({"name":"barrel","entity_ids":[100,101,102]})");

    // The array form of the request; a redefinition replaces the nodes.
    EXPECT_FALSE(reg.process_event("prefab:define", bytes(R"(["barrel", [[0, null, []]]])")));
    // Only the summary is left, with 7 + 0 = 7, so nodes 1 and 2 of the earlier definition are
    // gone.
    replies = reg.process_event("prefab:spawn", bytes(R"(["barrel", 7])"));
    ASSERT_TRUE(replies);
    ASSERT_EQ(replies->size(), 1u);
    EXPECT_EQ(text((*replies)[0].second), R"({"name":"barrel","entity_ids":[7]})");

    EXPECT_FALSE(reg.process_event("prefab:define", bytes(R"({"name": "empty", "nodes": []})")));
    // A prefab without nodes is still a known one: it gets a summary with an empty id list. The
    // keys also come in the other order here.
    replies = reg.process_event("prefab:spawn", bytes(R"({"base_id": 3, "name": "empty"})"));
    ASSERT_TRUE(replies);
    ASSERT_EQ(replies->size(), 1u);
    EXPECT_EQ(text((*replies)[0].second), R"({"name":"empty","entity_ids":[]})");

    // The name is defined, so it is the form that is refused: a field missing, a negative base,
    // 2^32 (one above the largest id), text after the object, or an array of the wrong length.
    const char* unread[] = {
        R"({"name": "barrel"})",
        R"({"base_id": 1})",
        R"({"name": "barrel", "base_id": -1})",
        R"({"name": "barrel", "base_id": 4294967296})",
        R"({"name": "barrel", "base_id": 1} x)",
        R"(["barrel"])",
        R"(["barrel", 1, 2])",
    };
    for (const char* t : unread) EXPECT_FALSE(reg.process_event("prefab:spawn", bytes(t))) << t;
    EXPECT_FALSE(reg.process_event("prefab:spawned", bytes(R"({"name": "barrel", "base_id": 1})")));
}

TEST(PrefabRegistry, IdsSaturateAndSortWhileEventsKeepNodeOrder) {
    prefab::PrefabRegistry reg;
    using scene::SceneNode;
    // The local ids are out of order, and node 5 names its parent before that parent is listed.
    reg.define(prefab::PrefabDef{"p", {SceneNode{5, 1u, {}}, SceneNode{1, std::nullopt, {}}, SceneNode{3, 5u, {}}}});
    auto spawned = reg.spawn("p", 10);
    ASSERT_TRUE(spawned);
    EXPECT_EQ(spawned->entity_ids, (std::vector<uint32_t>{11, 13, 15}));
    ASSERT_EQ(spawned->events.size(), 2u);
    // Links follow the node list, not the sorted ids: node 5 under 1 gives 15 under 11, then node
    // 3 under 5 gives 13 under 15.
    EXPECT_EQ(spawned->events[0].payload, link(15, 11));
    EXPECT_EQ(spawned->events[1].payload, link(13, 15));

    const uint32_t max = 0xFFFFFFFFu;
    reg.define(prefab::PrefabDef{"edge", {SceneNode{0, std::nullopt, {}}, SceneNode{1, 0u, {}}, SceneNode{2, 1u, {}},
                                          SceneNode{3, 2u, {}}}});
    // Node 3 would land at max + 1 and stays at max instead of wrapping to 0, so nodes 2 and 3
    // share an id and the last link joins max to itself.
    spawned = reg.spawn("edge", max - 2);
    ASSERT_TRUE(spawned);
    EXPECT_EQ(spawned->entity_ids, (std::vector<uint32_t>{max - 2, max - 1, max, max}));
    EXPECT_EQ(spawned->events[2].payload, link(max, max));
    EXPECT_EQ(spawned->name, "edge");
    EXPECT_FALSE(reg.spawn("Edge", 0));
}

TEST(PrefabRegistry, DefinitionsMustBeUtf8Throughout) {
    prefab::PrefabRegistry reg;
    // The broken sequence stands in a field that a definition doesn't use, and still the whole
    // payload is refused.
    std::string bad = "{\"name\": \"p\", \"nodes\": [], \"note\": \"\xE2\x82\"}";
    EXPECT_FALSE(reg.process_event("prefab:define", bytes(bad)));
    // A define that succeeds gives no reply either, so only a failed spawn shows that nothing was
    // stored.
    EXPECT_FALSE(reg.spawn("p", 0));
    std::string bad_name = "{\"name\": \"p\xFF\", \"nodes\": []}";
    reg.process_event("prefab:define", bytes(bad_name));
    EXPECT_FALSE(reg.spawn("p\xFF", 0));
}
