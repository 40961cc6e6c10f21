/*
 * Checks how a scene is derived from a base by a list of overrides, and the registry that offers
 * this through JSON events. Resolving deletes, changes or adds nodes and merges their components;
 * the tests compare the resulting nodes in order. The registry keeps bases by name and answers
 * with JSON text, so its test builds up state step by step and its events cannot be reordered
 * freely.
 */
#include <gtest/gtest.h>

#include "kernel/scene/inheritance.hpp"

using namespace kq::scene;

namespace {

support::Bytes bytes(std::string_view text) { return support::Bytes(text.begin(), text.end()); }
std::string text(const support::Bytes& b) { return std::string(b.begin(), b.end()); }

SceneNode node(uint32_t id, std::optional<uint32_t> parent = std::nullopt, std::vector<ComponentEntry> c = {}) {
    return SceneNode{id, parent, std::move(c)};
}

// The parent has two levels. An empty outer optional means no parent was given and the node keeps
// its own; a set outer with an empty inner detaches the node; a set inner value moves it under
// that id.
NodeOverride add_or_change(uint32_t id, std::optional<std::optional<uint32_t>> parent = std::nullopt,
                           std::vector<ComponentEntry> c = {}) {
    return NodeOverride{id, false, std::move(c), parent};
}

NodeOverride remove(uint32_t id) { return NodeOverride{id, true, {}, std::nullopt}; }

}  // namespace

TEST(SceneInheritance, Resolve) {
    const SceneData base{"town", {node(1), node(2, 1u), node(3, 2u)}};
    struct Case {
        const char* what;
        std::vector<NodeOverride> overrides;
        std::vector<SceneNode> expected;
    };
    // Passed as a parent, this becomes a set outer optional around an empty inner one, which means
    // detach. Writing std::nullopt instead would mean that no parent was given.
    const std::optional<uint32_t> none;
    // The base is the chain 1-2-3. Detaching also reaches nodes the overrides add: 5 is put under
    // 9 after 9 was deleted and still ends up a root. Where 2 is deleted and added again, it
    // returns to its old place under 1, but 3 stays detached.
    const Case cases[] = {
        {"nothing changes", {}, {node(1), node(2, 1u), node(3, 2u)}},
        {"deleting a parent makes its children roots; an added node follows",
         {remove(2), add_or_change(4, std::optional<uint32_t>(1))},
         {node(1), node(3), node(4, 1u)}},
        {"a delete of an id the base lacks still detaches its children",
         {remove(9), add_or_change(5, std::optional<uint32_t>(9))},
         {node(1), node(2, 1u), node(3, 2u), node(5)}},
        {"deleted and added again: back at the first position, its children detached",
         {remove(2), add_or_change(2, std::optional<uint32_t>(1))},
         {node(1), node(2, 1u), node(3)}},
        {"moving and detaching", {add_or_change(3, std::optional<uint32_t>(1)), add_or_change(2, none)},
         {node(1), node(2), node(3, 1u)}},
        {"a parent that is not given leaves the node's parent", {add_or_change(3)}, {node(1), node(2, 1u), node(3, 2u)}},
        {"deleting twice and an absent node", {remove(3), remove(3), remove(8)}, {node(1), node(2, 1u)}},
    };
    for (const auto& c : cases) {
        SceneData out = SceneInheritance::resolve(base, InheritedSceneData{"town", std::nullopt, c.overrides});
        EXPECT_EQ(out.nodes, c.expected) << c.what;
        EXPECT_EQ(out.name, "town");
    }
    EXPECT_EQ(base.nodes.size(), 3u);

    // Components: the first of a type is replaced (a missing label or data clears it), a new type appended.
    const SceneData with_components{
        "b", {node(1, std::nullopt, {{7, "a", "AA"}, {7, "b", "BB"}, {8, "c", "CC"}}), node(1, std::nullopt, {{9, {}, {}}})}};
    SceneData merged = SceneInheritance::resolve(
        with_components, InheritedSceneData{"b", "night", {add_or_change(1, std::nullopt, {{7, std::nullopt, "ZZ"}, {6, "new", {}}})}});
    EXPECT_EQ(merged.name, "night");
    // A later node with the same id replaced the first copy, and the id listed twice yields one node.
    ASSERT_EQ(merged.nodes.size(), 1u);
    // The surviving copy of node 1 holds only type 9, so the override's 7 and 6 find no match and
    // are both appended in the order given.
    EXPECT_EQ(merged.nodes[0].components,
              (std::vector<ComponentEntry>{{9, {}, {}}, {7, std::nullopt, "ZZ"}, {6, "new", {}}}));
    SceneData merged_first = SceneInheritance::resolve(
        SceneData{"b", {node(1, std::nullopt, {{7, "a", "AA"}, {7, "b", "BB"}})}},
        InheritedSceneData{"b", std::nullopt, {add_or_change(1, std::nullopt, {{7, std::nullopt, std::nullopt}})}});
    // Only the first component of type 7 is replaced, and as a whole: "a" and "AA" are cleared,
    // while the second keeps "b" and "BB".
    EXPECT_EQ(merged_first.nodes[0].components, (std::vector<ComponentEntry>{{7, {}, {}}, {7, "b", "BB"}}));
}

TEST(SceneInheritanceRegistry, Events) {
    SceneInheritanceRegistry reg;
    // A list request gets a reply even when there are no bases, namely an empty array.
    auto listed = reg.process_event("scene:list_bases", {});
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].first, "scene:bases_listed");
    EXPECT_EQ(text((*listed)[0].second), "[]");

    // Defining a base gives no reply whether it succeeds or fails, so the outcome shows only in
    // base_names below.
    EXPECT_FALSE(reg.process_event("scene:define_base", bytes(R"({"name": "b", "nodes": [{"id": 1, "components": []}]})")));
    EXPECT_FALSE(reg.process_event("scene:define_base", bytes(R"({"name": "a", "nodes": []})")));
    EXPECT_FALSE(reg.process_event("scene:define_base", bytes(R"({"name": "\u00e9", "nodes": []})")));
    // The second definition of b replaces the first.
    EXPECT_FALSE(reg.process_event("scene:define_base",
                                   bytes(R"(["b", [{"id": 1, "components": []}, [2, 1, [[5, "L", null]]]]])")));
    EXPECT_FALSE(reg.process_event("scene:define_base", bytes(R"({"name": "c"})")));  // does not read
    EXPECT_EQ(reg.base_names(), (std::vector<std::string>{"a", "b", "\xC3\xA9"}));
    listed = reg.process_event("scene:list_bases", bytes("ignored"));
    EXPECT_EQ(text((*listed)[0].second), "[\"a\",\"b\",\"\xC3\xA9\"]");

    // Base b is now the second definition: node 1, and node 2 under it with one component.
    // Deleting 1 makes 2 a root, and 3 is added beneath it. With no name given, the result keeps
    // the base's name.
    auto resolved = reg.process_event("scene:define_inherited",
                                      bytes(R"({"base": "b", "overrides": [{"id": 1, "delete": true}, {"id": 3, "parent": 2}]})"));
    ASSERT_TRUE(resolved);
    ASSERT_EQ(resolved->size(), 1u);
    EXPECT_EQ((*resolved)[0].first, "scene:inherited_resolved");
    EXPECT_EQ(text((*resolved)[0].second),
              R"({"name":"b","nodes":[{"id":2,"parent":null,"components":[{"type_hash":5,"label":"L","data_b64":null}]},)"
              R"({"id":3,"parent":2,"components":[]}]})");

    // An unknown base, a missing base field, trailing text and invalid UTF-8 in a field that is
    // not otherwise used all end without a reply.
    EXPECT_FALSE(reg.process_event("scene:define_inherited", bytes(R"({"base": "never"})")));
    EXPECT_FALSE(reg.process_event("scene:define_inherited", bytes(R"({"name": "x"})")));
    EXPECT_FALSE(reg.process_event("scene:define_inherited", bytes(R"({"base": "b"} trailing)")));
    EXPECT_FALSE(reg.process_event("scene:define_inherited", bytes("{\"base\": \"b\", \"junk\": \"\xFF\"}")));
    // The same request in array form goes by position: base, name, overrides, and within an
    // override the id and then the delete flag.
    EXPECT_TRUE(reg.process_event("scene:define_inherited", bytes(R"(["b", null, [[1, true]]])")));
    EXPECT_FALSE(reg.process_event("scene:list_bases2", {}));
    EXPECT_FALSE(reg.process_event("Scene:list_bases", {}));
    // Resolving does not add a name to the registry, and neither did the requests that were
    // refused.
    EXPECT_EQ(reg.base_names().size(), 3u);
}
