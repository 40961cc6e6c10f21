/*
 * Allocates entity ids, gives access to the components stored under them, and converts event
 * payloads to and from bytes. The decoders give an empty result on short input, so callers must
 * test it before use.
 */
#include "kernel/ecs/world.hpp"

namespace kq::ecs {

using support::ByteReader;
using support::ByteWriter;

uint32_t World::spawn() {
    // After 2^32 spawns the counter comes round; skip ids still in use so a
    // live entity never loses its components to a newcomer.
    while (entities_.count(next_id_) != 0) ++next_id_;
    // The counter moves on past the id it hands out, so a freed id is not reused at once: after 0
    // and 1, despawning 0 still makes the next spawn 2.
    uint32_t id = next_id_++;
    entities_.emplace(id, ComponentMap{});
    return id;
}

// The pointer survives later spawns, since map elements do not move on a rehash, but not the
// entity's despawn.
ComponentMap* World::components(uint32_t id) {
    auto it = entities_.find(id);
    return it == entities_.end() ? nullptr : &it->second;
}

std::optional<uint32_t> decode_entity_payload(std::span<const uint8_t> payload) {
    ByteReader r(payload);
    return r.u32();
}

support::Bytes encode_entity_payload(uint32_t entity_id) {
    ByteWriter w;
    w.u32(entity_id);
    return w.take();
}

std::optional<ComponentRef> decode_component_payload(std::span<const uint8_t> payload) {
    ByteReader r(payload);
    auto entity = r.u32();
    auto hash = r.u32();
    if (!entity || !hash) return std::nullopt;
    return ComponentRef{*entity, *hash};
}

support::Bytes encode_component_payload(uint32_t entity_id, uint32_t type_hash) {
    ByteWriter w;
    w.u32(entity_id).u32(type_hash);
    return w.take();
}

std::optional<float> decode_update_payload(std::span<const uint8_t> payload) {
    ByteReader r(payload);
    return r.f32();
}

}  // namespace kq::ecs
