// Prefabs: named groups of scene nodes placed many times. Spawning maps the
// prefab's node ids into the game's ids by adding a base id and hands back
// the parent links as "scene:set_parent" events for the scene graph.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kernel/scene/inheritance.hpp"
#include "kernel/scene/record.hpp"
#include "kernel/scene/serialization.hpp"

namespace kq::prefab {

// A definition has the fields and the JSON form of a scene: `name` and
// `nodes`, node ids and parents local to the prefab.
using PrefabDef = scene::SceneData;
using ReplyEvent = scene::ReplyEvent;

// {"name": string, "base_id": u32}, both required (or the array form).
struct PrefabSpawnRequest {
    std::string name;
    uint32_t base_id = 0;
    bool operator==(const PrefabSpawnRequest&) const = default;
};

struct PrefabSpawnResult {
    std::vector<scene::SceneLoadEvent> events;  // one "scene:set_parent" per node with a parent, in node order
    std::string name;
    std::vector<uint32_t> entity_ids;  // ascending
    bool operator==(const PrefabSpawnResult&) const = default;
};

support::Result<PrefabSpawnRequest> spawn_request_from_json(std::span<const uint8_t> payload);

class PrefabRegistry {
public:
    PrefabRegistry() = default;

    void define(PrefabDef def);  // replaces a definition of the same name
    // Ids are base id + node id, saturating at the largest u32; nothing when
    // no prefab of that name is defined.
    std::optional<PrefabSpawnResult> spawn(std::string_view name, uint32_t base_id) const;

    // "prefab:define" (definition JSON; no reply) and "prefab:spawn" (spawn
    // request JSON; replies the "scene:set_parent" events in node order, then
    // "prefab:spawned" with {"name", "entity_ids"} as compact JSON). Payloads
    // that do not read, undefined prefabs and other names give nothing.
    std::optional<std::vector<ReplyEvent>> process_event(std::string_view name, std::span<const uint8_t> payload);

private:
    std::unordered_map<std::string, PrefabDef> prefabs_;
};

}  // namespace kq::prefab

namespace kq::scene::records {

template <>
struct Record<prefab::PrefabSpawnRequest> {
    static constexpr std::string_view name = "PrefabSpawnRequest";
    static constexpr std::array<Field<prefab::PrefabSpawnRequest>, 2> fields{
        member<&prefab::PrefabSpawnRequest::name>("name", Absent::Required),
        member<&prefab::PrefabSpawnRequest::base_id>("base_id", Absent::Required),
    };
};

}  // namespace kq::scene::records
