// Inherited scenes: a named base scene plus a list of per-node changes, the
// store of base scenes, and the resolution of an inherited scene into an
// ordinary one. Inheritance is one level deep: a base is always a scene
// defined with "scene:define_base".
//
// JSON, keys in written order (array forms as in record.hpp):
//   InheritedSceneData {"base": string (required), "name": string or null,
//                       "overrides": [NodeOverride...] (default empty)}
//   NodeOverride       {"id": u32 (required), "delete": bool (default false),
//                       "components": [ComponentEntry...] (default empty),
//                       "parent": u32 or null (default: not given)}
// A null parent reads as "not given", so an override read from JSON can
// move a node but never detach it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kernel/scene/json_reader.hpp"
#include "kernel/scene/record.hpp"
#include "kernel/scene/serialization.hpp"
#include "support/bytes.hpp"
#include "support/error.hpp"

namespace kq::scene {

struct NodeOverride {
    uint32_t id = 0;
    bool remove = false;  // the "delete" key
    std::vector<ComponentEntry> components;
    // Outer level: whether the override sets a parent at all; inner level:
    // the new parent id or none.
    std::optional<std::optional<uint32_t>> parent;
    bool operator==(const NodeOverride&) const = default;
};

struct InheritedSceneData {
    std::string base;
    std::optional<std::string> name;
    std::vector<NodeOverride> overrides;
    bool operator==(const InheritedSceneData&) const = default;
};

using ReplyEvent = std::pair<std::string, support::Bytes>;

}  // namespace kq::scene

namespace kq::scene::records {

bool read_override_parent(Reader& r, NodeOverride& o);
void write_override_parent(Writer& w, const NodeOverride& o);

template <>
struct Record<NodeOverride> {
    static constexpr std::string_view name = "NodeOverride";
    static constexpr std::array<Field<NodeOverride>, 4> fields{
        member<&NodeOverride::id>("id", Absent::Required),
        member<&NodeOverride::remove>("delete", Absent::Default),
        member<&NodeOverride::components>("components", Absent::Default),
        Field<NodeOverride>{"parent", Absent::Default, &read_override_parent, &write_override_parent},
    };
};

template <>
struct Record<InheritedSceneData> {
    static constexpr std::string_view name = "InheritedSceneData";
    static constexpr std::array<Field<InheritedSceneData>, 3> fields{
        member<&InheritedSceneData::base>("base", Absent::Required),
        member<&InheritedSceneData::name>("name", Absent::NoValue),
        member<&InheritedSceneData::overrides>("overrides", Absent::Default),
    };
};

}  // namespace kq::scene::records

namespace kq::scene {

// Readers positioned at a value: an override list, and a string or null.
support::Result<std::vector<NodeOverride>> read_node_overrides(json_reader::Reader& reader);
support::Result<std::optional<std::string>> read_optional_text(json_reader::Reader& reader);

// Whole texts or payloads.
support::Result<NodeOverride> node_override_from_json(std::string_view text);
support::Result<InheritedSceneData> inherited_scene_from_json(std::string_view text);
support::Result<InheritedSceneData> inherited_scene_from_json(std::span<const uint8_t> payload);

struct SceneInheritance {
    // Applies the overrides in order to a copy of the base: deletes, merges
    // components by type (the first component of a type is replaced, a new
    // type appended), moves, and adds nodes; then the nodes whose parent was
    // deleted by any override become roots. Nodes keep the position of the
    // first occurrence of their id; added nodes follow in override order.
    static SceneData resolve(const SceneData& base, const InheritedSceneData& inherited);
};

class SceneInheritanceRegistry {
public:
    SceneInheritanceRegistry() = default;

    void register_base(SceneData scene);  // replaces a base of the same name
    const SceneData* get_base(std::string_view name) const;
    std::vector<std::string> base_names() const;  // ascending byte by byte

    // "scene:define_base" (scene JSON; no reply), "scene:define_inherited"
    // (inherited scene JSON; replies "scene:inherited_resolved" with the
    // resolved scene as compact JSON), "scene:list_bases" (replies
    // "scene:bases_listed" with a compact JSON array of the names). A payload
    // that does not read, an unknown base or another name gives nothing.
    std::optional<std::vector<ReplyEvent>> process_event(std::string_view name, std::span<const uint8_t> payload);

private:
    std::unordered_map<std::string, SceneData> bases_;
};

}  // namespace kq::scene
