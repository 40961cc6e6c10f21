// Fuzz target: any bytes given to the spatial and physics payload decoders
// decode or are refused, never a crash; what decodes encodes back to the
// bytes it was read from; and the physics event entry, fed the bytes as
// each request, keeps its collision list equal to the all-pairs test; the
// spatial index, filled from the bytes read as set-position records, answers
// every query as a plain scan of its entries would.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <optional>
#include <vector>
#include <span>

#include "kernel/physics/collider.hpp"
#include "kernel/physics/joints.hpp"
#include "kernel/spatial/index.hpp"
#include "kernel/spatial/nearby.hpp"

using namespace kq;

namespace {

void same_prefix(const support::Bytes& encoded, std::span<const uint8_t> input) {
    if (encoded.size() > input.size() || std::memcmp(encoded.data(), input.data(), encoded.size()) != 0) std::abort();
}

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool same_entries(const std::vector<spatial::SpatialEntry>& a, const std::vector<spatial::SpatialEntry>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].entity_id != b[i].entity_id || a[i].tag != b[i].tag || !same_bits(a[i].x, b[i].x) ||
            !same_bits(a[i].y, b[i].y) || !same_bits(a[i].z, b[i].z))
            return false;
    return true;
}

// The bytes as successive set-position records; each record places 24
// entities (ids folded so that entities move, some records remove instead),
// then queries centred on records compare the index with a plain scan.
void index_against_plain_scan(std::span<const uint8_t> in) {
    spatial::SpatialIndex idx;
    std::vector<spatial::SpatialEntry> plain;
    std::vector<spatial::SetPosition> records;
    for (size_t off = 0; off < in.size();) {
        auto p = spatial::decode_set_position_payload(in.subspan(off));
        if (!p) break;
        off += 17 + p->tag.size();
        records.push_back(*p);
        for (uint32_t copy = 0; copy < 24; ++copy) {
            const uint32_t id = (p->entity % 64) * 24 + copy;
            const float x = p->x + float(copy % 5), y = p->y + float(copy / 5);
            auto at = std::find_if(plain.begin(), plain.end(), [&](const auto& e) { return e.entity_id == id; });
            if (p->entity & 0x80000000u) {
                idx.clear_position(id);
                if (at != plain.end()) plain.erase(at);
            } else {
                idx.set_position(id, x, y, p->z, p->tag);
                if (at != plain.end()) *at = spatial::SpatialEntry{p->tag, id, x, y, p->z};
                else plain.push_back(spatial::SpatialEntry{p->tag, id, x, y, p->z});
            }
        }
    }
    for (const auto& q : records) {
        const float radius = q.z;
        std::optional<std::string_view> tag;
        if (q.entity & 1) tag = q.tag;
        std::vector<spatial::SpatialEntry> flat;
        for (const auto& e : plain) {
            if (tag && !tag->empty() && e.tag != *tag) continue;
            if (spatial::within(spatial::squared_distance_2d(e.x, e.y, q.x, q.y), radius * radius)) flat.push_back(e);
        }
        if (!same_entries(idx.query_nearby_2d(q.x, q.y, radius, tag), flat)) std::abort();
        if (!same_entries(idx.query_nearby_3d(q.x, q.y, q.y, radius, tag),
                          spatial::query_nearby_3d(plain, q.x, q.y, q.y, radius, tag.value_or(""))))
            std::abort();
    }
    if (!same_entries(idx.all_entries(), plain)) std::abort();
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

    index_against_plain_scan(in);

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
