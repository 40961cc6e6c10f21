#include "kernel/spatial/nearby.hpp"

namespace kq::spatial {

std::vector<SpatialEntry> filter_nearby(std::span<const SpatialEntry> entries, float cx, float cy, float cz,
                                        float radius_sq, std::optional<std::string_view> tag) {
    std::vector<SpatialEntry> out;
    for (const SpatialEntry& e : entries) {
        // Kept in float, one operation at a time (the build forbids contraction).
        const float dx = e.x - cx;
        const float dy = e.y - cy;
        const float dz = e.z - cz;
        const float xy = dx * dx + dy * dy;
        const float d2 = xy + dz * dz;
        if (d2 > radius_sq) continue;  // NaN compares false and so passes
        if (tag && e.tag != *tag) continue;
        out.push_back(e);
    }
    return out;
}

std::vector<SpatialEntry> query_nearby_3d(std::span<const SpatialEntry> entries, float cx, float cy, float cz,
                                          float radius, std::string_view tag) {
    const float radius_sq = radius * radius;
    std::optional<std::string_view> filter;
    if (!tag.empty()) filter = tag;
    return filter_nearby(entries, cx, cy, cz, radius_sq, filter);
}

}  // namespace kq::spatial
