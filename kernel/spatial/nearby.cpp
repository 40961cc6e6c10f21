/*
 * Selects the entries near a point by one linear scan. The radius query squares its radius and
 * turns an empty tag into "no filter", then a collecting loop calls the resumable search until it
 * yields nothing. The cursor owned by that loop is the only state carried from one call to the
 * next.
 */
#include "kernel/spatial/nearby.hpp"

namespace kq::spatial {

std::optional<SpatialEntry> next_within_radius_3d(std::span<const SpatialEntry> entries, size_t& cursor, float cx,
                                                  float cy, float cz, float radius_sq,
                                                  std::optional<std::string_view> tag) {
    while (cursor < entries.size()) {
        // Advancing before the tests means a rejected entry is not looked at again and the next
        // call resumes after the returned one.
        const SpatialEntry& e = entries[cursor++];
        if (!within(squared_distance_3d(e.x, e.y, e.z, cx, cy, cz), radius_sq)) continue;
        if (tag && e.tag != *tag) continue;
        return e;
    }
    return std::nullopt;
}

std::vector<SpatialEntry> filter_nearby(std::span<const SpatialEntry> entries, float cx, float cy, float cz,
                                        float radius_sq, std::optional<std::string_view> tag) {
    std::vector<SpatialEntry> out;
    size_t cursor = 0;
    while (auto e = next_within_radius_3d(entries, cursor, cx, cy, cz, radius_sq, tag)) out.push_back(std::move(*e));
    return out;
}

std::vector<SpatialEntry> query_nearby_3d(std::span<const SpatialEntry> entries, float cx, float cy, float cz,
                                          float radius, std::string_view tag) {
    // Squaring drops the sign, so a radius of -2 selects the same entries as 2.
    const float radius_sq = radius * radius;
    std::optional<std::string_view> filter;
    if (!tag.empty()) filter = tag;
    return filter_nearby(entries, cx, cy, cz, radius_sq, filter);
}

}  // namespace kq::spatial
