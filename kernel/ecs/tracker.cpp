/*
 * Mirrors entity events into two tables, component hashes by entity and labels by hash. They are
 * joined only when a snapshot is taken, so a label that arrives after its component still shows,
 * and labels outlive the entities that used them.
 */
#include "kernel/ecs/tracker.hpp"

#include <algorithm>

#include "kernel/ecs/world.hpp"
#include "support/bytes.hpp"
#include "support/utf8.hpp"

namespace kq::ecs {

void EcsTracker::process_event(std::string_view name, std::span<const uint8_t> payload) {
    if (name == "ecs:entity_spawned") {
        // Creates the row or empties an existing one, so an id that is spawned again does not
        // inherit old components.
        if (auto id = decode_entity_payload(payload)) entities_[*id].clear();
    } else if (name == "ecs:entity_despawned") {
        if (auto id = decode_entity_payload(payload)) entities_.erase(*id);
    } else if (name == "ecs:component_added") {
        auto ref = decode_component_payload(payload);
        if (!ref) return;
        // A component for an untracked entity is dropped instead of creating a row, so the spawn
        // event has to come first.
        if (auto it = entities_.find(ref->entity_id); it != entities_.end()) it->second.insert(ref->type_hash);
    } else if (name == "ecs:component_removed") {
        auto ref = decode_component_payload(payload);
        if (!ref) return;
        if (auto it = entities_.find(ref->entity_id); it != entities_.end()) it->second.erase(ref->type_hash);
    } else if (name == "ecs:register_component") {
        support::ByteReader r(payload);
        auto hash = r.u32();
        if (!hash) return;
        std::string label = r.rest_string();
        // A rejected label leaves any earlier one for this hash in place.
        if (label.empty() || !support::is_valid_utf8(label)) return;
        labels_.insert_or_assign(*hash, std::move(label));
    }
}

std::optional<std::string> EcsTracker::component_label(uint32_t type_hash) const {
    auto it = labels_.find(type_hash);
    if (it == labels_.end()) return std::nullopt;
    return it->second;
}

std::vector<EntitySnapshot> EcsTracker::snapshot() const {
    std::vector<EntitySnapshot> out;
    out.reserve(entities_.size());
    for (const auto& [id, hashes] : entities_) {
        EntitySnapshot row{id, {}};
        // The hash set iterates in no fixed order; sorting a copy makes equal states give equal
        // snapshots.
        std::vector<uint32_t> sorted(hashes.begin(), hashes.end());
        std::sort(sorted.begin(), sorted.end());
        for (uint32_t h : sorted) row.components.push_back(ComponentSnapshot{h, component_label(h)});
        out.push_back(std::move(row));
    }
    std::sort(out.begin(), out.end(),
              [](const EntitySnapshot& a, const EntitySnapshot& b) { return a.entity_id < b.entity_id; });
    return out;
}

}  // namespace kq::ecs
