// The JSON record forms of inherited scenes: a base scene plus per-node
// overrides.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/scene/json_reader.hpp"
#include "kernel/scene/serialization.hpp"
#include "support/error.hpp"

namespace kq::scene {

struct NodeOverride {
    uint32_t id = 0;
    bool remove = false;  // the "delete" key
    std::vector<ComponentEntry> components;
    // Outer level: whether the override sets a parent at all; inner level:
    // the new parent id or none. JSON absent and null both leave the outer
    // level empty.
    std::optional<std::optional<uint32_t>> parent;
    bool operator==(const NodeOverride&) const = default;
};

struct InheritedSceneData {
    std::string base;
    std::optional<std::string> name;
    std::vector<NodeOverride> overrides;
    bool operator==(const InheritedSceneData&) const = default;
};

support::Result<NodeOverride> read_node_override(const json_reader::Node& node, const std::string& path = {});
support::Result<InheritedSceneData> read_inherited_scene(const json_reader::Node& node, const std::string& path = {});

support::Result<NodeOverride> node_override_from_json(std::string_view text);
support::Result<InheritedSceneData> inherited_scene_from_json(std::string_view text);
support::Result<InheritedSceneData> inherited_scene_from_json(std::span<const uint8_t> payload);

}  // namespace kq::scene
