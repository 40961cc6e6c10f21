#include "kernel/scene/serialization.hpp"

namespace kq::scene {

using json_reader::Node;
using support::Error;
using support::Result;
using support::Status;

Result<ComponentEntry> read_component_entry(const Node& node, const std::string& path) {
    ComponentEntry out;
    Status st = json_reader::read_object(
        node, path, "ComponentEntry", {{"type_hash", true}, {"label", false}, {"data_b64", false}},
        [&](size_t field, const Node& value, const std::string& at) -> Status {
            switch (field) {
                case 0: {
                    auto v = json_reader::read_u32(value, at);
                    if (!v) return std::move(v).error();
                    out.type_hash = *v;
                    return {};
                }
                case 1: {
                    auto v = json_reader::read_optional_string(value, at);
                    if (!v) return std::move(v).error();
                    out.label = std::move(*v);
                    return {};
                }
                default: {
                    auto v = json_reader::read_optional_string(value, at);
                    if (!v) return std::move(v).error();
                    out.data_b64 = std::move(*v);
                    return {};
                }
            }
        });
    if (!st) return std::move(st).error();
    return out;
}

namespace {

Result<std::vector<ComponentEntry>> read_components(const Node& node, const std::string& path) {
    return json_reader::read_array<ComponentEntry>(
        node, path, [](const Node& n, const std::string& p) { return read_component_entry(n, p); });
}

}  // namespace

Result<SceneNode> read_scene_node(const Node& node, const std::string& path) {
    SceneNode out;
    Status st = json_reader::read_object(
        node, path, "SceneNode", {{"id", true}, {"parent", false}, {"components", true}},
        [&](size_t field, const Node& value, const std::string& at) -> Status {
            switch (field) {
                case 0: {
                    auto v = json_reader::read_u32(value, at);
                    if (!v) return std::move(v).error();
                    out.id = *v;
                    return {};
                }
                case 1: {
                    auto v = json_reader::read_optional_u32(value, at);
                    if (!v) return std::move(v).error();
                    out.parent = *v;
                    return {};
                }
                default: {
                    auto v = read_components(value, at);
                    if (!v) return std::move(v).error();
                    out.components = std::move(*v);
                    return {};
                }
            }
        });
    if (!st) return std::move(st).error();
    return out;
}

Result<std::vector<SceneNode>> read_scene_nodes(const Node& node, const std::string& path) {
    return json_reader::read_array<SceneNode>(node, path,
                                              [](const Node& n, const std::string& p) { return read_scene_node(n, p); });
}

Result<SceneData> read_scene_data(const Node& node, const std::string& path) {
    SceneData out;
    Status st = json_reader::read_object(
        node, path, "SceneData", {{"name", true}, {"nodes", true}},
        [&](size_t field, const Node& value, const std::string& at) -> Status {
            if (field == 0) {
                auto v = json_reader::read_string(value, at);
                if (!v) return std::move(v).error();
                out.name = std::move(*v);
                return {};
            }
            auto v = read_scene_nodes(value, at);
            if (!v) return std::move(v).error();
            out.nodes = std::move(*v);
            return {};
        });
    if (!st) return std::move(st).error();
    return out;
}

namespace {

template <typename T, typename F>
Result<T> from_text(std::string_view text, F read) {
    auto doc = json_reader::parse(text);
    if (!doc) return std::move(doc).error();
    return read(*doc, std::string());
}

}  // namespace

Result<SceneData> scene_data_from_json(std::string_view text) { return from_text<SceneData>(text, read_scene_data); }
Result<SceneNode> scene_node_from_json(std::string_view text) { return from_text<SceneNode>(text, read_scene_node); }
Result<std::vector<SceneNode>> scene_nodes_from_json(std::string_view text) {
    return from_text<std::vector<SceneNode>>(text, read_scene_nodes);
}
Result<ComponentEntry> component_entry_from_json(std::string_view text) {
    return from_text<ComponentEntry>(text, read_component_entry);
}
Result<SceneData> scene_data_from_json(std::span<const uint8_t> payload) {
    return scene_data_from_json(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
}

support::json::OrderedValue to_json(const ComponentEntry& entry) {
    support::json::OrderedValue v = support::json::OrderedValue::object();
    v["type_hash"] = entry.type_hash;
    v["label"] = entry.label ? support::json::OrderedValue(*entry.label) : support::json::OrderedValue(nullptr);
    v["data_b64"] = entry.data_b64 ? support::json::OrderedValue(*entry.data_b64) : support::json::OrderedValue(nullptr);
    return v;
}

support::json::OrderedValue to_json(const SceneNode& node) {
    support::json::OrderedValue v = support::json::OrderedValue::object();
    v["id"] = node.id;
    v["parent"] = node.parent ? support::json::OrderedValue(*node.parent) : support::json::OrderedValue(nullptr);
    auto components = support::json::OrderedValue::array();
    for (const auto& c : node.components) components.push_back(to_json(c));
    v["components"] = std::move(components);
    return v;
}

support::json::OrderedValue to_json(const SceneData& scene) {
    support::json::OrderedValue v = support::json::OrderedValue::object();
    v["name"] = scene.name;
    auto nodes = support::json::OrderedValue::array();
    for (const auto& n : scene.nodes) nodes.push_back(to_json(n));
    v["nodes"] = std::move(nodes);
    return v;
}

}  // namespace kq::scene
