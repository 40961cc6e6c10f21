// The spatial index: where entities are, and which lie within a radius of a
// point (2D or 3D), optionally only those carrying one tag.
//
// Entries are kept in index order (the order in which entities were first
// given a position, closed up on removal), one per entity. Queries scan the
// whole list in that order; an entity's entry is found through an id-to-
// position map, so moving every entity in a frame is linear work.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kernel/spatial/nearby.hpp"
#include "support/bytes.hpp"

namespace kq::spatial {

struct SpatialEntrySnapshot {
    uint32_t entity_id = 0;
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
    std::string tag;
    bool operator==(const SpatialEntrySnapshot&) const = default;
};

class SpatialIndex {
public:
    SpatialIndex() = default;

    // Moves the entity's entry (keeping its place, replacing its tag) or
    // appends a new one.
    void set_position(uint32_t entity, float x, float y, float z, std::string_view tag);
    void clear_position(uint32_t entity);

    // Entries within the radius (inclusive) in index order; a filter that is
    // absent or empty matches every tag.
    std::vector<SpatialEntry> query_nearby_2d(float x, float y, float radius,
                                              std::optional<std::string_view> tag = std::nullopt) const;
    std::vector<SpatialEntry> query_nearby_3d(float x, float y, float z, float radius,
                                              std::optional<std::string_view> tag = std::nullopt) const;

    std::vector<SpatialEntry> all_entries() const;
    std::vector<SpatialEntrySnapshot> snapshot() const;
    size_t size() const { return ids_.size(); }

private:
    SpatialEntry entry_at(size_t i) const { return SpatialEntry{tags_[i], ids_[i], xs_[i], ys_[i], zs_[i]}; }

    // One column per field, in index order.
    std::vector<uint32_t> ids_;
    std::vector<float> xs_, ys_, zs_;
    std::vector<std::string> tags_;
    std::unordered_map<uint32_t, uint32_t> position_;  // entity -> index position
};

// Payload codecs (little-endian; tags as a u8 length and UTF-8 bytes).
struct SetPosition {
    uint32_t entity = 0;
    float x = 0, y = 0, z = 0;
    std::string tag;
    bool operator==(const SetPosition&) const = default;
};
struct NearbyQuery {
    float x = 0, y = 0, z = 0;
    float radius = 0;
    uint8_t mode = 0;  // carried through, never interpreted
    std::string tag;   // empty: no filter
    bool operator==(const NearbyQuery&) const = default;
};

// The encoders refuse a tag over 255 bytes (nothing is written).
std::optional<support::Bytes> encode_set_position_payload(uint32_t entity, float x, float y, float z,
                                                          std::string_view tag);
std::optional<SetPosition> decode_set_position_payload(std::span<const uint8_t> payload);
std::optional<support::Bytes> encode_query_nearby_payload(float x, float y, float z, float radius, uint8_t mode,
                                                          std::string_view tag);
std::optional<NearbyQuery> decode_query_nearby_payload(std::span<const uint8_t> payload);
std::optional<support::Bytes> encode_nearby_result_payload(std::span<const SpatialEntry> entries);
std::optional<std::vector<SpatialEntry>> decode_nearby_result_payload(std::span<const uint8_t> payload);

}  // namespace kq::spatial
