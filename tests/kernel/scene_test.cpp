/*
 * Checks the JSON forms of nodes, node lists, whole scenes, overrides and inherited scenes by
 * reading short texts and comparing the resulting structs with expected ones. A reader returns a
 * result that tests true when it holds the value and false when it holds an error with a message,
 * and it takes exactly one JSON value per text. Objects are matched by key in any order, arrays by
 * position, and the two forms can be nested in each other. The writer is checked against exact
 * text and then by reading that text back. The tests share no state, so their order does not
 * matter.
 */
#include <gtest/gtest.h>

#include "kernel/scene/inheritance.hpp"
#include "kernel/scene/serialization.hpp"
#include "support/bytes.hpp"

using namespace kq::scene;

TEST(SceneForms, NodesReadWithDefaults) {
    auto plain = scene_node_from_json(R"({"id": 3, "components": []})");
    ASSERT_TRUE(plain) << plain.error().message();
    // An absent parent and a null parent must give the same node, and the order of the keys must
    // not matter. The next line reads the same node with both changed and expects an equal result.
    EXPECT_EQ(*plain, (SceneNode{3, std::nullopt, {}}));
    EXPECT_EQ(*scene_node_from_json(R"({"components": [], "parent": null, "id": 3})"), *plain);

    // The id is the largest value a u32 holds, 2^32 - 1. The key `tag` is unknown, so it is
    // ignored whatever its values and may even appear twice; the ban on repeated keys covers known
    // keys only.
    auto full = scene_node_from_json(
        R"({"id": 4294967295, "parent": 0, "tag": ["x", {"y": 1}], "tag": 2,
            "components": [{"type_hash": 7}, {"type_hash": 8, "label": "Sprite", "data_b64": "!!not base64"},
                           {"label": null, "data_b64": null, "type_hash": 9}]})");
    ASSERT_TRUE(full) << full.error().message();
    EXPECT_EQ(full->id, 4294967295u);
    // Parent 0 is a real parent id and must not be confused with having none.
    EXPECT_EQ(full->parent, 0u);
    ASSERT_EQ(full->components.size(), 3u);
    EXPECT_EQ(full->components[0], (ComponentEntry{7, std::nullopt, std::nullopt}));
    // The reader keeps `data_b64` as the text it found and does not decode it, so text that is not
    // base64 still reads and comes back unchanged.
    EXPECT_EQ(full->components[1], (ComponentEntry{8, "Sprite", "!!not base64"}));
    EXPECT_EQ(full->components[2], (ComponentEntry{9, std::nullopt, std::nullopt}));
}

TEST(SceneForms, NodeRejections) {
    // A number must be written as a plain integer in the range 0 to 4294967295. 4294967296 is one
    // past the end, and 1.0 and 1e2 are refused for their spelling even though their values are
    // whole. Optional fields still check their type: a label may be null or absent, but not 5.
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

    // This text lacks both `id` and `components`. The error must name `id`, the first missing
    // field in declaration order.
    auto missing = scene_node_from_json(R"({"parent": 1})");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message().find("`id`"), std::string::npos) << missing.error().message();
    // An error deep in the scene carries the path to the bad value, with positions counted from
    // zero, so one bad hash in a large scene can be located from the message alone.
    auto nested = scene_data_from_json(R"({"name": "s", "nodes": [{"id": 1, "components": [{"type_hash": -2}]}]})");
    ASSERT_FALSE(nested);
    EXPECT_NE(nested.error().message().find("nodes[0].components[0].type_hash"), std::string::npos)
        << nested.error().message();
}

TEST(SceneForms, WholeScenesAndTrailingText) {
    // The raw string runs over two source lines, so the line break and the indentation are part of
    // the JSON and are read as white space between two nodes.
    const std::string scene = R"({"name": "Level 1", "nodes": [{"id": 1, "components": []},
                                  {"id": 2, "parent": 1, "components": [{"type_hash": 5, "label": "Ä"}]}]})";
    // JSON white space may follow the value. Any other text after it fails the read, even when
    // that text is a valid value of its own, as the ` {}` case below shows.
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
    // An empty name is accepted. The cases above fail because a required key is absent or null,
    // not because a value is empty.
    EXPECT_TRUE(scene_data_from_json(R"({"nodes": [], "name": ""})"));

    // Payload bytes: invalid UTF-8 in a string fails the read.
    std::string bad_utf8 = "{\"name\": \"\xC3\x28\", \"nodes\": []}";
    // The byte 0xC3 opens a two-byte UTF-8 sequence and needs a byte from 0x80 to 0xBF after it;
    // 0x28 is not one. The good payload below takes the same path through the byte overload, which
    // shows that the encoding causes the failure.
    support::Bytes payload(bad_utf8.begin(), bad_utf8.end());
    EXPECT_FALSE(scene_data_from_json(payload));
    std::string good = R"({"name": "ok", "nodes": []})";
    EXPECT_TRUE(scene_data_from_json(support::Bytes(good.begin(), good.end())));

    // Nesting is limited, never a stack overflow.
    std::string deep = R"({"name": "s", "nodes": [], "x": )" + std::string(100000, '[') + std::string(100000, ']') + "}";
    // The brackets balance and sit under an unknown key, and `name` and `nodes` are already
    // complete, so depth is the only reason left to refuse this text. The limit must therefore
    // hold for skipped values as well.
    EXPECT_FALSE(scene_data_from_json(deep));
}

TEST(SceneForms, NodeListsForPrefabs) {
    // A node list is a bare array with no scene around it. A single node object is not taken as a
    // list of one, as the last check shows.
    auto nodes = scene_nodes_from_json(R"([{"id": 1, "components": []}, {"id": 2, "parent": 1, "components": []}])");
    ASSERT_TRUE(nodes);
    EXPECT_EQ(nodes->size(), 2u);
    EXPECT_FALSE(scene_nodes_from_json(R"({"id": 1, "components": []})"));
}

TEST(SceneForms, WriterUsesDeclaredKeyOrderAndReadsBack) {
    SceneData scene{"Main", {SceneNode{1, std::nullopt, {ComponentEntry{42, std::nullopt, "AAE="}}},
                             SceneNode{2, 1u, {}}}};
    // Exact text is compared because key order and spacing are part of the contract. Empty
    // optionals are written as null rather than left out, so each object carries its full set of
    // keys.
    std::string text = to_compact_json(scene);
    EXPECT_EQ(text,
              R"({"name":"Main","nodes":[{"id":1,"parent":null,"components":[{"type_hash":42,"label":null,"data_b64":"AAE="}]},)"
              R"({"id":2,"parent":1,"components":[]}]})");
    // Reading back must turn the written nulls into empty optionals again, otherwise the
    // comparison with the original scene fails.
    auto back = scene_data_from_json(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, scene);
}

TEST(SceneForms, Overrides) {
    struct Case {
        const char* text;
        NodeOverride expected;
    };
    // Expected values are given in the order id, delete flag, components, parent. The parent is an
    // optional inside an optional, so a number is wrapped once by hand to fill the outer one. A
    // null parent leaves the outer one empty and reads the same as no parent at all, while parent
    // 0 is a value that was set. The last case also repeats the unknown key `note`, which is
    // allowed.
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
    // Being optional does not mean accepting null: `delete` and `components` may be left out, but
    // null fails for both, and 1 does not stand in for true. Only `parent` takes null here.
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
    // The expected struct lists base, name, overrides. A missing name stays empty and is not
    // filled in from the base, and missing overrides become an empty list.
    EXPECT_EQ(*minimal, (InheritedSceneData{"town", std::nullopt, {}}));
    EXPECT_EQ(*inherited_scene_from_json(R"({"base": "town", "name": null})"), *minimal);

    auto full = inherited_scene_from_json(
        R"({"name": "town at night", "base": "town", "overrides": [{"id": 1, "delete": true}, {"id": 2, "parent": 9}]})");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->name, "town at night");
    ASSERT_EQ(full->overrides.size(), 2u);
    // The JSON key `delete` fills the member `remove`, because `delete` is a reserved word in C++.
    EXPECT_TRUE(full->overrides[0].remove);
    // Parent 9 appears nowhere else in this text and is still accepted, so the read does not check
    // that a parent exists.
    EXPECT_EQ(full->overrides[1].parent, std::optional<std::optional<uint32_t>>(9u));

    // Overrides may be absent but not null, whereas the name may be either. A fault inside one
    // override, here a missing id, fails the whole read.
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

TEST(SceneForms, ArrayFormsInTableOrder) {
    // Values in table order; only trailing defaulted values may be left off.
    EXPECT_EQ(*scene_node_from_json("[1, null, []]"), (SceneNode{1, std::nullopt, {}}));
    // Each nested value picks its own form: this array node holds one component written as an
    // array and one written as an object.
    EXPECT_EQ(*scene_node_from_json(R"([1, 2, [[7, null, "AA=="], {"type_hash": 8}]])"),
              (SceneNode{1, 2u, {ComponentEntry{7, std::nullopt, "AA=="}, ComponentEntry{8, std::nullopt, std::nullopt}}}));
    EXPECT_EQ(*scene_data_from_json(R"(["s", [[3, null, []]]])"), (SceneData{"s", {SceneNode{3, std::nullopt, {}}}}));
    EXPECT_EQ(*component_entry_from_json(R"([9, "Label", null])"), (ComponentEntry{9, "Label", std::nullopt}));

    // The array order of an override is id, delete, components, parent. The last three have
    // defaults, so the list may stop after any of them, and `[4]` is the shortest form.
    EXPECT_EQ(*node_override_from_json("[4]"), (NodeOverride{4, false, {}, std::nullopt}));
    EXPECT_EQ(*node_override_from_json("[4, true]"), (NodeOverride{4, true, {}, std::nullopt}));
    EXPECT_EQ(*node_override_from_json("[4, false, [[1, null, null]], 9]"),
              (NodeOverride{4, false, {ComponentEntry{1, std::nullopt, std::nullopt}}, std::optional<uint32_t>(9)}));
    EXPECT_EQ(*node_override_from_json("[4, false, [], null]"), (NodeOverride{4, false, {}, std::nullopt}));
    EXPECT_EQ(*inherited_scene_from_json(R"(["town", null])"), (InheritedSceneData{"town", std::nullopt, {}}));
    EXPECT_EQ(*inherited_scene_from_json(R"(["town", "night", [[1, true], {"id": 2}]])"),
              (InheritedSceneData{"town", "night", {NodeOverride{1, true, {}, std::nullopt}, NodeOverride{2, false, {}, std::nullopt}}}));

    struct Bad {
        const char* text;
        const char* message_part;
    };
    // The message names the first field left without a value: `[]` stops at `id`, `[1]` at
    // `parent`, `[1, null]` at `components`. In the object form `parent` may be absent, but in an
    // array its place must be filled, if only with null. Errors inside a nested value start with
    // its path, and errors about the outermost value have none.
    const Bad node_cases[] = {
        {"[1]", "missing field `parent` in SceneNode"},        // no value is not a default: must be present
        {"[1, null]", "missing field `components` in SceneNode"},
        {"[]", "missing field `id` in SceneNode"},
        {"[1, null, [], 5]", "too many values for SceneNode"},
        {"[1, null, [[7]]]", "components[0]: missing field `label` in ComponentEntry"},
        {"[1, null, [], ]", "expected a value"},
        {"[\"1\", null, []]", "id: invalid type: string \"1\", expected u32"},
        {"7", "invalid type: integer `7`, expected struct SceneNode"},
        {"null", "invalid type: null, expected struct SceneNode"},
        {"\"node\"", "invalid type: string \"node\", expected struct SceneNode"},
    };
    for (const auto& c : node_cases) {
        auto r = scene_node_from_json(c.text);
        ASSERT_FALSE(r) << c.text;
        // Only a fragment is searched for, because the message may hold more around it, such as
        // the line and column.
        EXPECT_NE(r.error().message().find(c.message_part), std::string::npos) << c.text << " -> " << r.error().message();
    }
    // An override has four fields, so a fifth value is one too many. A null does not select the
    // default for `delete`; to reach a later field the caller has to write false.
    const Bad other_cases[] = {
        {"[]", "missing field `id` in NodeOverride"},
        {"[4, false, [], 1, 2]", "too many values for NodeOverride"},
        {"[4, null]", "delete: invalid type: null, expected a boolean"},
    };
    for (const auto& c : other_cases) {
        auto r = node_override_from_json(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_NE(r.error().message().find(c.message_part), std::string::npos) << c.text << " -> " << r.error().message();
    }
    // Only `overrides` may be left off here. The name accepts null but has no default in the array
    // form, so `["town"]` fails where `["town", null]` reads.
    auto no_name = inherited_scene_from_json(R"(["town"])");
    ASSERT_FALSE(no_name);
    EXPECT_NE(no_name.error().message().find("missing field `name`"), std::string::npos);
    EXPECT_FALSE(scene_data_from_json(R"(["s"])"));
}

TEST(SceneForms, MessagesNameTheKeyAndWhereItSits) {
    struct Case {
        const char* text;
        const char* message;
    };
    // A repeated key is reported at the object that holds it, and a bad value at the full path
    // down to its key. Whole numbers out of range are an invalid value, while 1.5 is an invalid
    // type. Lines and columns count from 1: on the second line of the last text, the space is
    // column 1, the opening quote column 2, and the stray `x` column 14.
    const Case cases[] = {
        {R"({"name": "s"})", "missing field `nodes` in SceneData"},
        {R"({"name": "s", "nodes": [], "name": "t"})", "duplicate field `name` in SceneData"},
        {R"({"name": "s", "nodes": [{"id": 1, "id": 2, "components": []}]})",
         "nodes[0]: duplicate field `id` in SceneNode"},
        {R"({"name": "s", "nodes": [{"id": 1, "components": []}, {"id": 2, "components": [{"type_hash": 1.5}]}]})",
         "nodes[1].components[0].type_hash: invalid type: floating point `1.5`, expected u32"},
        {R"({"name": "s", "nodes": [{"id": 4294967296, "components": []}]})",
         "nodes[0].id: invalid value: integer `4294967296`, expected u32"},
        {R"({"name": "s", "nodes": [{"id": -1, "components": []}]})",
         "nodes[0].id: invalid value: integer `-1`, expected u32"},
        {R"({"name": "s", "nodes": {}})", "nodes: invalid type: an object, expected an array"},
        {"{\"name\": \"s\",\n \"nodes\": [] x", "at line 2 column 14"},
    };
    for (const auto& c : cases) {
        auto r = scene_data_from_json(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_NE(r.error().message().find(c.message), std::string::npos) << c.text << " -> " << r.error().message();
    }
}

TEST(SceneForms, StringsKeysAndSkippedValuesAreCheckedStrictly) {
    // An escaped key names the same field; escapes decode, surrogate pairs join.
    auto escaped = scene_node_from_json(R"({"i\u0064": 5, "components": [{"type_hash": 1, "label": "a\"b\\c\/\n\u00e9\ud83d\ude00"}]})");
    ASSERT_TRUE(escaped) << escaped.error().message();
    EXPECT_EQ(escaped->id, 5u);
    // U+00E9 becomes the two bytes C3 A9. The pair D83D DE00 joins to 0x10000 + (0x3D << 10) +
    // 0x200 = U+1F600, which is the four bytes F0 9F 98 80. The escaped slash decodes to a plain
    // slash.
    EXPECT_EQ(escaped->components[0].label, "a\"b\\c/\n\xC3\xA9\xF0\x9F\x98\x80");
    // "-0" is the number zero; a leading byte order mark is allowed.
    EXPECT_EQ(scene_node_from_json(R"({"id": -0, "components": []})")->id, 0u);
    EXPECT_TRUE(scene_node_from_json("\xEF\xBB\xBF{\"id\": 1, \"components\": []}"));
    // Unknown keys are skipped whatever their value, but the value must still be JSON.
    EXPECT_TRUE(scene_node_from_json(R"({"x": {"y": [1, -2.5e3, true, null, "z", {}], "x": []}, "id": 1, "components": []})"));

    // Where the fault lies under `x`, `id` and `components` are already complete, so the failure
    // has to come from checking a value that is then thrown away. ED A0 80 would encode the
    // surrogate U+D800, and C0 AF is a two-byte spelling of the one-byte slash; UTF-8 allows
    // neither. The 0xFF case shows that bytes after the closing brace are checked too.
    const std::string bad[] = {
        R"({"id": 1, "components": [], "x": [1,]})",
        R"({"id": 1, "components": [], "x": 01})",
        R"({"id": 1, "components": [], "x": 1.})",
        R"({"id": 1, "components": [], "x": tru})",
        R"({"id": 1, "components": [], "x": "\ud83d"})",   // unpaired surrogate
        R"({"id": 1, "components": [], "x": "\ude00"})",
        R"({"id": 1, "components": [], "x": "\q"})",
        "{\"id\": 1, \"components\": [], \"x\": \"tab\there\"}",  // raw control character
        "{\"id\": 1, \"components\": [], \"x\": \"\xC3\x28\"}",    // invalid UTF-8 in a skipped value
        "{\"id\": 1, \"components\": [], \"\xED\xA0\x80\": 1}",    // an encoded surrogate in a key
        "{\"id\": 1, \"components\": [], \"x\": \"\xC0\xAF\"}",    // overlong
        "{\"id\": 1, \"components\": []}\xFF",
        R"({"id": 1, "components": [], "x": [[[[)",
        R"({"id" 1, "components": []})",
        R"({'id': 1, "components": []})",
    };
    for (const auto& text : bad) EXPECT_FALSE(scene_node_from_json(text)) << text;

    // Nesting inside a skipped value counts toward the limit.
    auto nested = [](size_t levels) {
        // The brackets open inside the node object, so the text is one level deeper than the
        // number passed in.
        return R"({"id": 1, "components": [], "x": )" + std::string(levels, '[') + std::string(levels, ']') + "}";
    };
    // 120 and 200 lie on either side of the limit of 128 with room to spare, so this does not
    // depend on whether the outer object counts as a level.
    EXPECT_TRUE(scene_node_from_json(nested(120)));
    auto too_deep = scene_node_from_json(nested(200));
    ASSERT_FALSE(too_deep);
    EXPECT_NE(too_deep.error().message().find("nesting deeper than 128 levels"), std::string::npos);
}
