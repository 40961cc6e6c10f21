/*
 * Builds and reads the binary payloads of the AI events, so that senders and the event entry agree
 * on field order. Each encoder writes its fields in the order in which the matching decoder or
 * request handler reads them. No state is kept between calls.
 */
#include "kernel/ai/pathfinding.hpp"

namespace kq::ai {

namespace {

// One missing field refuses the whole payload, so a caller never sees a partial triple. Bytes
// after the third number are not examined.
std::optional<std::array<uint32_t, 3>> three_u32(std::span<const uint8_t> payload) {
    support::ByteReader r(payload);
    auto a = r.u32();
    auto b = r.u32();
    auto c = r.u32();
    if (!a || !b || !c) return std::nullopt;
    return std::array<uint32_t, 3>{*a, *b, *c};
}

}  // namespace

std::optional<uint32_t> decode_machine_defined(std::span<const uint8_t> payload) {
    support::ByteReader r(payload);
    return r.u32();
}

support::Bytes encode_instance_transitioned(uint32_t instance_id, uint32_t previous_state, uint32_t new_state) {
    support::ByteWriter w;
    w.u32(instance_id).u32(previous_state).u32(new_state);
    return w.take();
}

// The order is instance, machine, owner, as the spawn reply writes it.
std::optional<std::array<uint32_t, 3>> decode_instance_spawned(std::span<const uint8_t> payload) {
    return three_u32(payload);
}

// The order is instance, previous state, new state.
std::optional<std::array<uint32_t, 3>> decode_instance_transitioned(std::span<const uint8_t> payload) {
    return three_u32(payload);
}

support::Bytes encode_spawn_instance(uint32_t machine_id, uint32_t owner) {
    support::ByteWriter w;
    w.u32(machine_id).u32(owner);
    return w.take();
}

support::Bytes encode_instance_id(uint32_t instance_id) {
    support::ByteWriter w;
    w.u32(instance_id);
    return w.take();
}

support::Bytes encode_push_state(uint32_t instance_id, uint32_t state) {
    support::ByteWriter w;
    w.u32(instance_id).u32(state);
    return w.take();
}

support::Bytes encode_tick(float elapsed_ms) {
    support::ByteWriter w;
    w.f32(elapsed_ms);
    return w.take();
}

support::Bytes encode_send_event(uint32_t instance_id, std::string_view event_name) {
    support::ByteWriter w;
    w.u32(instance_id);
    (void)w.string_u32(event_name);  // a name cannot exceed the u32 length field
    return w.take();
}

}  // namespace kq::ai
