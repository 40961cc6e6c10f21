// EcsTracker: a passive mirror of the entity and component events for the
// editor. It never replies; its output is `snapshot`.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kq::ecs {

struct ComponentSnapshot {
    uint32_t type_hash = 0;
    std::optional<std::string> label;
    bool operator==(const ComponentSnapshot&) const = default;
};

struct EntitySnapshot {
    uint32_t entity_id = 0;
    std::vector<ComponentSnapshot> components;  // ascending type_hash
    bool operator==(const EntitySnapshot&) const = default;
};

class EcsTracker {
public:
    EcsTracker() = default;

    // Mirrors "ecs:entity_spawned", "ecs:entity_despawned",
    // "ecs:component_added", "ecs:component_removed" and
    // "ecs:register_component"; anything else, or a short payload, is ignored.
    void process_event(std::string_view name, std::span<const uint8_t> payload);

    std::optional<std::string> component_label(uint32_t type_hash) const;
    // One row per tracked entity, ascending entity_id; components ascending
    // type_hash, each with its current label.
    std::vector<EntitySnapshot> snapshot() const;

private:
    std::unordered_map<uint32_t, std::unordered_set<uint32_t>> entities_;
    std::unordered_map<uint32_t, std::string> labels_;
};

}  // namespace kq::ecs
