// Scene records (whole scenes, scene nodes, component entries), their JSON
// text form, and the bridge between a scene record and the scene graph.
//
// Scene JSON, keys in written order:
//   SceneData      {"name": string, "nodes": [SceneNode...]}               both required
//   SceneNode      {"id": u32, "parent": u32 or null, "components": [...]} parent may be absent
//   ComponentEntry {"type_hash": u32, "label": string or null, "data_b64": string or null}
// Each may also be written as an array of its values in that order (see
// record.hpp for the reading rules). Components are carried unchanged: the
// scene code never interprets them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/scene/graph.hpp"
#include "kernel/scene/json_reader.hpp"
#include "kernel/scene/record.hpp"
#include "support/bytes.hpp"
#include "support/error.hpp"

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

// One event to emit: a name and its payload bytes.
struct SceneLoadEvent {
    std::string name;
    support::Bytes payload;
    bool operator==(const SceneLoadEvent&) const = default;
};

}  // namespace kq::scene

namespace kq::scene::records {

template <>
struct Record<ComponentEntry> {
    static constexpr std::string_view name = "ComponentEntry";
    static constexpr std::array<Field<ComponentEntry>, 3> fields{
        member<&ComponentEntry::type_hash>("type_hash", Absent::Required),
        member<&ComponentEntry::label>("label", Absent::NoValue),
        member<&ComponentEntry::data_b64>("data_b64", Absent::NoValue),
    };
};

template <>
struct Record<SceneNode> {
    static constexpr std::string_view name = "SceneNode";
    static constexpr std::array<Field<SceneNode>, 3> fields{
        member<&SceneNode::id>("id", Absent::Required),
        member<&SceneNode::parent>("parent", Absent::NoValue),
        member<&SceneNode::components>("components", Absent::Required),
    };
};

template <>
struct Record<SceneData> {
    static constexpr std::string_view name = "SceneData";
    static constexpr std::array<Field<SceneData>, 2> fields{
        member<&SceneData::name>("name", Absent::Required),
        member<&SceneData::nodes>("nodes", Absent::Required),
    };
};

}  // namespace kq::scene::records

namespace kq::scene {

// A list of scene nodes read from a reader positioned at a value (the
// reader is left after it).
support::Result<std::vector<SceneNode>> read_scene_nodes(json_reader::Reader& reader);

// Whole texts or payloads: exactly one JSON value, only white space around it.
support::Result<SceneData> scene_data_from_json(std::string_view text);
support::Result<SceneData> scene_data_from_json(std::span<const uint8_t> payload);
support::Result<SceneNode> scene_node_from_json(std::string_view text);
support::Result<std::vector<SceneNode>> scene_nodes_from_json(std::string_view text);
support::Result<std::vector<SceneNode>> scene_nodes_from_json(std::span<const uint8_t> payload);
support::Result<ComponentEntry> component_entry_from_json(std::string_view text);

// The compact form (no white space), every key in table order.
std::string to_compact_json(const SceneData& scene);

// The scene of a graph: each root (ascending), then its descendants in
// depth-first pre-order with their parents; no components. Entities on a
// parent cycle have no root above them and are left out.
SceneData serialize_scene(std::string_view name, const SceneGraph& graph);

// The pretty form: two spaces per level, ": " after keys, empty lists as
// [], no line feed at the end.
support::Result<std::string> serialize_to_json(const SceneData& scene);

support::Result<SceneData> deserialize_from_json(std::string_view text);

// One "scene:set_parent" event (child id, parent id, u32 little-endian)
// per node with a parent, in node order.
std::vector<SceneLoadEvent> emit_scene_load_events(const SceneData& scene);

}  // namespace kq::scene
