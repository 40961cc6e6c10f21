#include "kernel/scene/inheritance.hpp"

namespace kq::scene {

using json_reader::Node;
using support::Result;
using support::Status;

Result<NodeOverride> read_node_override(const Node& node, const std::string& path) {
    NodeOverride out;
    Status st = json_reader::read_object(
        node, path, "NodeOverride", {{"id", true}, {"delete", false}, {"components", false}, {"parent", false}},
        [&](size_t field, const Node& value, const std::string& at) -> Status {
            switch (field) {
                case 0: {
                    auto v = json_reader::read_u32(value, at);
                    if (!v) return std::move(v).error();
                    out.id = *v;
                    return {};
                }
                case 1: {
                    auto v = json_reader::read_bool(value, at);
                    if (!v) return std::move(v).error();
                    out.remove = *v;
                    return {};
                }
                case 2: {
                    auto v = json_reader::read_array<ComponentEntry>(
                        value, at, [](const Node& n, const std::string& p) { return read_component_entry(n, p); });
                    if (!v) return std::move(v).error();
                    out.components = std::move(*v);
                    return {};
                }
                default: {
                    // null reads as "no parent change", like an absent key.
                    auto v = json_reader::read_optional_u32(value, at);
                    if (!v) return std::move(v).error();
                    if (*v) out.parent = std::optional<uint32_t>(**v);
                    return {};
                }
            }
        });
    if (!st) return std::move(st).error();
    return out;
}

Result<InheritedSceneData> read_inherited_scene(const Node& node, const std::string& path) {
    InheritedSceneData out;
    Status st = json_reader::read_object(
        node, path, "InheritedSceneData", {{"base", true}, {"name", false}, {"overrides", false}},
        [&](size_t field, const Node& value, const std::string& at) -> Status {
            switch (field) {
                case 0: {
                    auto v = json_reader::read_string(value, at);
                    if (!v) return std::move(v).error();
                    out.base = std::move(*v);
                    return {};
                }
                case 1: {
                    auto v = json_reader::read_optional_string(value, at);
                    if (!v) return std::move(v).error();
                    out.name = std::move(*v);
                    return {};
                }
                default: {
                    auto v = json_reader::read_array<NodeOverride>(
                        value, at, [](const Node& n, const std::string& p) { return read_node_override(n, p); });
                    if (!v) return std::move(v).error();
                    out.overrides = std::move(*v);
                    return {};
                }
            }
        });
    if (!st) return std::move(st).error();
    return out;
}

Result<NodeOverride> node_override_from_json(std::string_view text) {
    auto doc = json_reader::parse(text);
    if (!doc) return std::move(doc).error();
    return read_node_override(*doc);
}

Result<InheritedSceneData> inherited_scene_from_json(std::string_view text) {
    auto doc = json_reader::parse(text);
    if (!doc) return std::move(doc).error();
    return read_inherited_scene(*doc);
}

Result<InheritedSceneData> inherited_scene_from_json(std::span<const uint8_t> payload) {
    return inherited_scene_from_json(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
}

}  // namespace kq::scene
