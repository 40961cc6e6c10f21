/*
 * Keeps prefab definitions by name and turns a spawn into shifted entity ids plus parent-link
 * events. process_event decodes the JSON payloads and hands them to define or spawn. Spawn reads
 * the stored nodes and leaves the registry unchanged, so one definition can be spawned repeatedly
 * with different base ids, but it has to be defined first.
 */
#include "kernel/prefab/prefab.hpp"

#include <algorithm>

#include "support/bytes.hpp"

namespace kq::prefab {

namespace {

uint32_t saturating_add(uint32_t a, uint32_t b) {
    // The sum is taken in 64 bits so that the carry survives: 4294967290 + 10 gives 4294967300 and
    // is cut to 4294967295, where a 32-bit sum would wrap to 4.
    uint64_t sum = uint64_t(a) + b;
    return sum > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(sum);
}

}  // namespace

support::Result<PrefabSpawnRequest> spawn_request_from_json(std::span<const uint8_t> payload) {
    scene::json_reader::Reader r(payload);
    return scene::records::read_document<PrefabSpawnRequest>(r);
}

void PrefabRegistry::define(PrefabDef def) {
    // A copy of its own, because def, name included, is moved into the map by the same call.
    std::string key = def.name;
    prefabs_.insert_or_assign(std::move(key), std::move(def));
}

std::optional<PrefabSpawnResult> PrefabRegistry::spawn(std::string_view name, uint32_t base_id) const {
    auto it = prefabs_.find(std::string(name));
    if (it == prefabs_.end()) return std::nullopt;
    PrefabSpawnResult result;
    result.name = std::string(name);
    result.entity_ids.reserve(it->second.nodes.size());
    for (const scene::SceneNode& node : it->second.nodes) {
        uint32_t entity = saturating_add(base_id, node.id);
        result.entity_ids.push_back(entity);
        if (node.parent) {
            support::ByteWriter w;
            // Child first, then parent, both shifted by the same base: with base 100, node 3 under
            // node 1 writes 103, 101.
            w.u32(entity).u32(saturating_add(base_id, *node.parent));
            result.events.push_back(scene::SceneLoadEvent{"scene:set_parent", w.take()});
        }
    }
    // Only the ids are sorted. The events stay in node order, so the two lists do not correspond
    // by position.
    std::sort(result.entity_ids.begin(), result.entity_ids.end());
    return result;
}

std::optional<std::vector<ReplyEvent>> PrefabRegistry::process_event(std::string_view name,
                                                                     std::span<const uint8_t> payload) {
    if (name == "prefab:define") {
        auto def = scene::scene_data_from_json(payload);
        // A payload that does not read leaves an earlier definition untouched.
        if (def) define(std::move(*def));
        return std::nullopt;
    }
    if (name != "prefab:spawn") return std::nullopt;
    auto request = spawn_request_from_json(payload);
    if (!request) return std::nullopt;
    auto result = spawn(request->name, request->base_id);
    if (!result) return std::nullopt;

    std::vector<ReplyEvent> replies;
    replies.reserve(result->events.size() + 1);
    for (auto& e : result->events) replies.emplace_back(std::move(e.name), std::move(e.payload));
    std::string spawned;
    scene::records::Writer w(spawned, false);
    w.begin_object();
    w.key("name");
    w.string(result->name);
    w.key("entity_ids");
    scene::records::write_value(w, result->entity_ids);
    w.end_object();
    replies.emplace_back("prefab:spawned", support::Bytes(spawned.begin(), spawned.end()));
    return replies;
}

}  // namespace kq::prefab
