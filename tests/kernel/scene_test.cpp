#include <gtest/gtest.h>

#include "kernel/scene/inheritance.hpp"
#include "kernel/scene/serialization.hpp"
#include "support/bytes.hpp"

using namespace kq::scene;

TEST(SceneForms, NodesReadWithDefaults) {
    auto plain = scene_node_from_json(R"({"id": 3, "components": []})");
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_EQ(*plain, (SceneNode{3, std::nullopt, {}}));
    EXPECT_EQ(*scene_node_from_json(R"({"components": [], "parent": null, "id": 3})"), *plain);

    auto full = scene_node_from_json(
        R"({"id": 4294967295, "parent": 0, "tag": ["x", {"y": 1}], "tag": 2,
            "components": [{"type_hash": 7}, {"type_hash": 8, "label": "Sprite", "data_b64": "!!not base64"},
                           {"label": null, "data_b64": null, "type_hash": 9}]})");
    ASSERT_TRUE(full) << full.error().message();
    EXPECT_EQ(full->id, 4294967295u);
    EXPECT_EQ(full->parent, 0u);
    ASSERT_EQ(full->components.size(), 3u);
    EXPECT_EQ(full->components[0], (ComponentEntry{7, std::nullopt, std::nullopt}));
    EXPECT_EQ(full->components[1], (ComponentEntry{8, "Sprite", "!!not base64"}));
    EXPECT_EQ(full->components[2], (ComponentEntry{9, std::nullopt, std::nullopt}));
}

TEST(SceneForms, NodeRejections) {
    const char* bad[] = {
        R"({"id": 1})",                                  // components required
        R"({"components": []})",                         // id required
        R"({"id": 1, "id": 2, "components": []})",       // known key twice
        R"({"id": 1, "components": [], "components": []})",
        R"({"id": -1, "components": []})",
        R"({"id": 4294967296, "components": []})",
        R"({"id": 1.5, "components": []})",
        R"({"id": 1.0, "components": []})",              // an integer is written as one
        R"({"id": 1e2, "components": []})",
        R"({"id": "1", "components": []})",
        R"({"id": null, "components": []})",
        R"({"id": 1, "parent": -3, "components": []})",
        R"({"id": 1, "parent": true, "components": []})",
        R"({"id": 1, "components": {}})",
        R"({"id": 1, "components": [{"label": "x"}]})",  // type_hash required
        R"({"id": 1, "components": [{"type_hash": 1, "label": 5}]})",
        R"({"id": 1, "components": [{"type_hash": 1, "data_b64": []}]})",
        R"({"id": 1, "components": [7]})",
        R"([1, []])",                                    // the array form needs `parent`, possibly null
        R"("node")",
        R"({"id": 1, "components": []} {})",             // a second value
        R"({"id": 1, "components": [],})",
        "",
    };
    for (const char* text : bad) EXPECT_FALSE(scene_node_from_json(text)) << text;

    auto missing = scene_node_from_json(R"({"parent": 1})");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message().find("`id`"), std::string::npos) << missing.error().message();
    auto nested = scene_data_from_json(R"({"name": "s", "nodes": [{"id": 1, "components": [{"type_hash": -2}]}]})");
    ASSERT_FALSE(nested);
    EXPECT_NE(nested.error().message().find("nodes[0].components[0].type_hash"), std::string::npos)
        << nested.error().message();
}

TEST(SceneForms, WholeScenesAndTrailingText) {
    const std::string scene = R"({"name": "Level 1", "nodes": [{"id": 1, "components": []},
                                  {"id": 2, "parent": 1, "components": [{"type_hash": 5, "label": "Ä"}]}]})";
    auto read = scene_data_from_json(scene + " \n\t\r\n");
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->name, "Level 1");
    ASSERT_EQ(read->nodes.size(), 2u);
    EXPECT_EQ(read->nodes[1], (SceneNode{2, 1u, {ComponentEntry{5, "Ä", std::nullopt}}}));

    EXPECT_FALSE(scene_data_from_json(scene + " {}"));
    EXPECT_FALSE(scene_data_from_json(scene + " x"));
    EXPECT_FALSE(scene_data_from_json(R"({"name": "s"})"));
    EXPECT_FALSE(scene_data_from_json(R"({"nodes": []})"));
    EXPECT_FALSE(scene_data_from_json(R"({"name": null, "nodes": []})"));
    EXPECT_TRUE(scene_data_from_json(R"({"nodes": [], "name": ""})"));

    // Payload bytes: invalid UTF-8 in a string fails the read.
    std::string bad_utf8 = "{\"name\": \"\xC3\x28\", \"nodes\": []}";
    support::Bytes payload(bad_utf8.begin(), bad_utf8.end());
    EXPECT_FALSE(scene_data_from_json(payload));
    std::string good = R"({"name": "ok", "nodes": []})";
    EXPECT_TRUE(scene_data_from_json(support::Bytes(good.begin(), good.end())));

    // Nesting is limited, never a stack overflow.
    std::string deep = R"({"name": "s", "nodes": [], "x": )" + std::string(100000, '[') + std::string(100000, ']') + "}";
    EXPECT_FALSE(scene_data_from_json(deep));
}

TEST(SceneForms, NodeListsForPrefabs) {
    auto nodes = scene_nodes_from_json(R"([{"id": 1, "components": []}, {"id": 2, "parent": 1, "components": []}])");
    ASSERT_TRUE(nodes);
    EXPECT_EQ(nodes->size(), 2u);
    EXPECT_FALSE(scene_nodes_from_json(R"({"id": 1, "components": []})"));
}

TEST(SceneForms, WriterUsesDeclaredKeyOrderAndReadsBack) {
    SceneData scene{"Main", {SceneNode{1, std::nullopt, {ComponentEntry{42, std::nullopt, "AAE="}}},
                             SceneNode{2, 1u, {}}}};
    std::string text = to_compact_json(scene);
    EXPECT_EQ(text,
              R"({"name":"Main","nodes":[{"id":1,"parent":null,"components":[{"type_hash":42,"label":null,"data_b64":"AAE="}]},)"
              R"({"id":2,"parent":1,"components":[]}]})");
    auto back = scene_data_from_json(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, scene);
}

TEST(SceneForms, Overrides) {
    struct Case {
        const char* text;
        NodeOverride expected;
    };
    const Case cases[] = {
        {R"({"id": 4})", {4, false, {}, std::nullopt}},
        {R"({"id": 4, "delete": true})", {4, true, {}, std::nullopt}},
        {R"({"id": 4, "parent": 7})", {4, false, {}, std::optional<uint32_t>(7)}},
        {R"({"id": 4, "parent": null})", {4, false, {}, std::nullopt}},
        {R"({"parent": 0, "delete": false, "id": 4, "components": [{"type_hash": 3}], "note": 1, "note": 2})",
         {4, false, {ComponentEntry{3, std::nullopt, std::nullopt}}, std::optional<uint32_t>(0)}},
    };
    for (const auto& c : cases) {
        auto read = node_override_from_json(c.text);
        ASSERT_TRUE(read) << c.text << ": " << read.error().message();
        EXPECT_EQ(*read, c.expected) << c.text;
    }
    const char* bad[] = {
        R"({"delete": true})",
        R"({"id": 4, "delete": 1})",
        R"({"id": 4, "delete": null})",
        R"({"id": 4, "components": null})",
        R"({"id": 4, "parent": 4294967296})",
        R"({"id": 4, "parent": 1, "parent": 2})",
    };
    for (const char* text : bad) EXPECT_FALSE(node_override_from_json(text)) << text;
}

TEST(SceneForms, InheritedScenes) {
    auto minimal = inherited_scene_from_json(R"({"base": "town"})");
    ASSERT_TRUE(minimal);
    EXPECT_EQ(*minimal, (InheritedSceneData{"town", std::nullopt, {}}));
    EXPECT_EQ(*inherited_scene_from_json(R"({"base": "town", "name": null})"), *minimal);

    auto full = inherited_scene_from_json(
        R"({"name": "town at night", "base": "town", "overrides": [{"id": 1, "delete": true}, {"id": 2, "parent": 9}]})");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->name, "town at night");
    ASSERT_EQ(full->overrides.size(), 2u);
    EXPECT_TRUE(full->overrides[0].remove);
    EXPECT_EQ(full->overrides[1].parent, std::optional<std::optional<uint32_t>>(9u));

    const char* bad[] = {
        R"({"name": "x"})",
        R"({"base": null})",
        R"({"base": "b", "overrides": null})",
        R"({"base": "b", "overrides": [{"delete": true}]})",
        R"({"base": "b", "base": "c"})",
        R"({"base": "b", "name": 3})",
    };
    for (const char* text : bad) EXPECT_FALSE(inherited_scene_from_json(text)) << text;
}
