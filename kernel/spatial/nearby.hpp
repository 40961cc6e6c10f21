// The distance rules of the spatial index and the entry filter behind its
// three-dimensional nearby query.
//
// Distances are squared and computed in single precision one operation at a
// time (the build forbids contraction): in 2D (dy^2 + dx^2), in 3D
// dz^2 + (dy^2 + dx^2), with d = entry - centre. The test is inclusive and
// an entry is excluded only by a comparison that holds, so a distance or
// radius that is not a number excludes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kq::spatial {

struct SpatialEntry {
    std::string tag;
    uint32_t entity_id = 0;
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
    bool operator==(const SpatialEntry&) const = default;
};

inline float squared_distance_2d(float ex, float ey, float cx, float cy) {
    const float dx = ex - cx;
    const float dy = ey - cy;
    const float dy2 = dy * dy;
    const float dx2 = dx * dx;
    return dy2 + dx2;
}

inline float squared_distance_3d(float ex, float ey, float ez, float cx, float cy, float cz) {
    const float dz = ez - cz;
    const float dz2 = dz * dz;
    return dz2 + squared_distance_2d(ex, ey, cx, cy);
}

// False only when the comparison "farther than the radius" holds.
inline bool within(float squared_distance, float squared_radius) { return !(squared_distance > squared_radius); }

// The next entry at or after `cursor` within the squared radius (and with
// the tag, byte for byte, when one is given); the cursor moves past it, or to
// the end when none is left.
std::optional<SpatialEntry> next_within_radius_3d(std::span<const SpatialEntry> entries, size_t& cursor, float cx,
                                                  float cy, float cz, float radius_sq,
                                                  std::optional<std::string_view> tag);

// Copies of every entry that next_within_radius_3d yields, in order.
std::vector<SpatialEntry> filter_nearby(std::span<const SpatialEntry> entries, float cx, float cy, float cz,
                                        float radius_sq, std::optional<std::string_view> tag);

// What the index's query_nearby_3d does: radius squared as radius * radius,
// and an empty tag text meaning every tag.
std::vector<SpatialEntry> query_nearby_3d(std::span<const SpatialEntry> entries, float cx, float cy, float cz,
                                          float radius, std::string_view tag);

}  // namespace kq::spatial
