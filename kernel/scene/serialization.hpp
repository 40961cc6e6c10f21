// The JSON record forms of whole scenes, scene nodes and component entries.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/scene/json_reader.hpp"
#include "support/error.hpp"
#include "support/json.hpp"

namespace kq::scene {

struct ComponentEntry {
    uint32_t type_hash = 0;
    std::optional<std::string> label;
    std::optional<std::string> data_b64;  // kept as given, neither checked nor decoded
    bool operator==(const ComponentEntry&) const = default;
};

struct SceneNode {
    uint32_t id = 0;
    std::optional<uint32_t> parent;
    std::vector<ComponentEntry> components;
    bool operator==(const SceneNode&) const = default;
};

struct SceneData {
    std::string name;
    std::vector<SceneNode> nodes;
    bool operator==(const SceneData&) const = default;
};

// Readers of one already-parsed value; `path` names it in error messages.
support::Result<ComponentEntry> read_component_entry(const json_reader::Node& node, const std::string& path = {});
support::Result<SceneNode> read_scene_node(const json_reader::Node& node, const std::string& path = {});
support::Result<SceneData> read_scene_data(const json_reader::Node& node, const std::string& path = {});
support::Result<std::vector<SceneNode>> read_scene_nodes(const json_reader::Node& node, const std::string& path = {});

// Readers of a whole text or payload: exactly one JSON value, only white
// space after it.
support::Result<SceneData> scene_data_from_json(std::string_view text);
support::Result<SceneNode> scene_node_from_json(std::string_view text);
support::Result<std::vector<SceneNode>> scene_nodes_from_json(std::string_view text);
support::Result<ComponentEntry> component_entry_from_json(std::string_view text);
support::Result<SceneData> scene_data_from_json(std::span<const uint8_t> payload);

// The object forms with keys in declared order, absent optionals as null.
support::json::OrderedValue to_json(const ComponentEntry& entry);
support::json::OrderedValue to_json(const SceneNode& node);
support::json::OrderedValue to_json(const SceneData& scene);

}  // namespace kq::scene
