// The entity allocator behind the entity host functions, and the payload
// codecs of the `ecs:` events (u32 values little-endian at fixed offsets).
#pragma once

#include <any>
#include <cstdint>
#include <optional>
#include <span>
#include <typeindex>
#include <unordered_map>

#include "support/bytes.hpp"

namespace kq::ecs {

// The components of one entity: one type-erased value per component type.
using ComponentMap = std::unordered_map<std::type_index, std::any>;

class World {
public:
    World() = default;

    // Hands out 0, 1, 2, ... in call order; an id is never handed out while
    // it is still alive, even after the counter comes round.
    uint32_t spawn();
    bool exists(uint32_t id) const { return entities_.count(id) != 0; }
    bool is_alive(uint32_t id) const { return exists(id); }
    // Drops the entity and its components; false when it was not alive.
    bool despawn(uint32_t id) { return entities_.erase(id) != 0; }

    size_t size() const { return entities_.size(); }
    uint32_t next_id() const { return next_id_; }
    ComponentMap* components(uint32_t id);

private:
    std::unordered_map<uint32_t, ComponentMap> entities_;
    uint32_t next_id_ = 0;
};

// u32 entity id at offset 0 (at least 4 bytes).
std::optional<uint32_t> decode_entity_payload(std::span<const uint8_t> payload);
support::Bytes encode_entity_payload(uint32_t entity_id);
// u32 entity id at 0, u32 type hash at 4 (at least 8 bytes).
struct ComponentRef {
    uint32_t entity_id = 0;
    uint32_t type_hash = 0;
    bool operator==(const ComponentRef&) const = default;
};
std::optional<ComponentRef> decode_component_payload(std::span<const uint8_t> payload);
support::Bytes encode_component_payload(uint32_t entity_id, uint32_t type_hash);
// One 32-bit float at offset 0 (at least 4 bytes).
std::optional<float> decode_update_payload(std::span<const uint8_t> payload);

}  // namespace kq::ecs
