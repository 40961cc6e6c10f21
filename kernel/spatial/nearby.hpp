// The entry filter behind the spatial index's three-dimensional nearby query.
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

// Copies of the entries within the squared radius of the centre (at the
// radius included), optionally only those whose tag equals `tag` byte for
// byte, in the entries' order. Distances are computed in single precision as
// ((x - cx)^2 + (y - cy)^2) + (z - cz)^2; an entry whose squared distance is
// not a number is kept.
std::vector<SpatialEntry> filter_nearby(std::span<const SpatialEntry> entries, float cx, float cy, float cz,
                                        float radius_sq, std::optional<std::string_view> tag);

// What the index's query_nearby_3d does: radius squared as radius * radius,
// and an empty tag text meaning every tag.
std::vector<SpatialEntry> query_nearby_3d(std::span<const SpatialEntry> entries, float cx, float cy, float cz,
                                          float radius, std::string_view tag);

}  // namespace kq::spatial
