// Fuzz target: any bytes given to the spatial and physics payload decoders
// decode or are refused, never a crash; what decodes encodes back to the
// bytes it was read from; and the physics event entry, fed the bytes as
// each request, keeps its collision list equal to the all-pairs test.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "kernel/physics/collider.hpp"
#include "kernel/physics/joints.hpp"
#include "kernel/spatial/index.hpp"

using namespace kq;

namespace {

void same_prefix(const support::Bytes& encoded, std::span<const uint8_t> input) {
    if (encoded.size() > input.size() || std::memcmp(encoded.data(), input.data(), encoded.size()) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> in(data, size);

    if (auto p = spatial::decode_set_position_payload(in)) {
        auto again = spatial::encode_set_position_payload(p->entity, p->x, p->y, p->z, p->tag);
        if (!again) std::abort();
        same_prefix(*again, in);
    }
    if (auto q = spatial::decode_query_nearby_payload(in)) {
        auto again = spatial::encode_query_nearby_payload(q->x, q->y, q->z, q->radius, q->mode, q->tag);
        if (!again) std::abort();
        same_prefix(*again, in);
        spatial::SpatialIndex idx;
        idx.set_position(1, 0, 0, 0, "a");
        idx.set_position(2, q->x, q->y, q->z, q->tag);
        (void)idx.query_nearby_3d(q->x, q->y, q->z, q->radius, q->tag);
        (void)idx.query_nearby_2d(q->x, q->y, q->radius, q->tag);
    }
    if (auto list = spatial::decode_nearby_result_payload(in)) {
        auto again = spatial::encode_nearby_result_payload(*list);
        if (!again) std::abort();
        same_prefix(*again, in);
    }

    physics::PhysicsWorld world(100, 100);
    physics::BodyDesc d;
    d.radius = 3;
    d.mass = 1;
    d.wraps = true;
    world.create_body(d);
    d.x = 4;
    world.create_body(d);
    // Every request in turn, each also read at every offset, so that several bodies appear.
    const char* names[] = {"physics:body_create", "physics:apply_thrust", "physics:set_velocity",
                           "physics:set_rotation", "physics:body_destroy", "physics:step"};
    for (size_t offset = 0; offset < size && offset < 64; offset += 7)
        for (const char* name : names) physics::process_event(world, name, in.subspan(offset));
    auto replies = physics::process_event(world, "physics:step", physics::encode_step(0.25f));
    if (!replies || world.collisions() != physics::all_pairs_collisions(world)) std::abort();
    return 0;
}
