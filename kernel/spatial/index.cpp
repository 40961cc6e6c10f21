#include "kernel/spatial/index.hpp"

#include "support/utf8.hpp"

namespace kq::spatial {

void SpatialIndex::set_position(uint32_t entity, float x, float y, float z, std::string_view tag) {
    auto [it, inserted] = position_.try_emplace(entity, static_cast<uint32_t>(ids_.size()));
    if (!inserted) {
        uint32_t i = it->second;
        xs_[i] = x;
        ys_[i] = y;
        zs_[i] = z;
        if (tags_[i] != tag) tags_[i].assign(tag);
        return;
    }
    ids_.push_back(entity);
    xs_.push_back(x);
    ys_.push_back(y);
    zs_.push_back(z);
    tags_.emplace_back(tag);
}

void SpatialIndex::clear_position(uint32_t entity) {
    auto it = position_.find(entity);
    if (it == position_.end()) return;
    const size_t i = it->second;
    position_.erase(it);
    ids_.erase(ids_.begin() + ptrdiff_t(i));
    xs_.erase(xs_.begin() + ptrdiff_t(i));
    ys_.erase(ys_.begin() + ptrdiff_t(i));
    zs_.erase(zs_.begin() + ptrdiff_t(i));
    tags_.erase(tags_.begin() + ptrdiff_t(i));
    for (size_t j = i; j < ids_.size(); ++j) position_[ids_[j]] = static_cast<uint32_t>(j);
}

std::vector<SpatialEntry> SpatialIndex::query_nearby_2d(float x, float y, float radius,
                                                        std::optional<std::string_view> tag) const {
    const float r2 = radius * radius;
    const bool filtered = tag && !tag->empty();
    std::vector<SpatialEntry> out;
    const size_t n = ids_.size();
    for (size_t i = 0; i < n; ++i) {
        if (!within(squared_distance_2d(xs_[i], ys_[i], x, y), r2)) continue;
        if (filtered && tags_[i] != *tag) continue;
        out.push_back(entry_at(i));
    }
    return out;
}

std::vector<SpatialEntry> SpatialIndex::query_nearby_3d(float x, float y, float z, float radius,
                                                        std::optional<std::string_view> tag) const {
    const float r2 = radius * radius;
    const bool filtered = tag && !tag->empty();
    std::vector<SpatialEntry> out;
    const size_t n = ids_.size();
    for (size_t i = 0; i < n; ++i) {
        if (!within(squared_distance_3d(xs_[i], ys_[i], zs_[i], x, y, z), r2)) continue;
        if (filtered && tags_[i] != *tag) continue;
        out.push_back(entry_at(i));
    }
    return out;
}

std::vector<SpatialEntry> SpatialIndex::all_entries() const {
    std::vector<SpatialEntry> out;
    out.reserve(ids_.size());
    for (size_t i = 0; i < ids_.size(); ++i) out.push_back(entry_at(i));
    return out;
}

std::vector<SpatialEntrySnapshot> SpatialIndex::snapshot() const {
    std::vector<SpatialEntrySnapshot> out;
    out.reserve(ids_.size());
    for (size_t i = 0; i < ids_.size(); ++i) out.push_back(SpatialEntrySnapshot{ids_[i], xs_[i], ys_[i], zs_[i], tags_[i]});
    return out;
}

namespace {

bool write_entry(support::ByteWriter& w, uint32_t entity, float x, float y, float z, std::string_view tag) {
    if (tag.size() > 0xFF) return false;
    w.u32(entity).f32(x).f32(y).f32(z);
    return w.string_u8(tag);
}

std::optional<std::string> read_tag(support::ByteReader& r) {
    auto tag = r.string_u8();
    if (!tag || !support::is_valid_utf8(*tag)) return std::nullopt;
    return tag;
}

std::optional<SpatialEntry> read_entry(support::ByteReader& r) {
    auto entity = r.u32();
    auto x = r.f32();
    auto y = r.f32();
    auto z = r.f32();
    if (!entity || !x || !y || !z) return std::nullopt;
    auto tag = read_tag(r);
    if (!tag) return std::nullopt;
    return SpatialEntry{std::move(*tag), *entity, *x, *y, *z};
}

}  // namespace

std::optional<support::Bytes> encode_set_position_payload(uint32_t entity, float x, float y, float z,
                                                          std::string_view tag) {
    support::ByteWriter w;
    if (!write_entry(w, entity, x, y, z, tag)) return std::nullopt;
    return w.take();
}

std::optional<SetPosition> decode_set_position_payload(std::span<const uint8_t> payload) {
    support::ByteReader r(payload);
    auto e = read_entry(r);
    if (!e) return std::nullopt;
    return SetPosition{e->entity_id, e->x, e->y, e->z, std::move(e->tag)};
}

std::optional<support::Bytes> encode_query_nearby_payload(float x, float y, float z, float radius, uint8_t mode,
                                                          std::string_view tag) {
    if (tag.size() > 0xFF) return std::nullopt;
    support::ByteWriter w;
    w.f32(x).f32(y).f32(z).f32(radius).u8(mode);
    if (!w.string_u8(tag)) return std::nullopt;
    return w.take();
}

std::optional<NearbyQuery> decode_query_nearby_payload(std::span<const uint8_t> payload) {
    support::ByteReader r(payload);
    auto x = r.f32();
    auto y = r.f32();
    auto z = r.f32();
    auto radius = r.f32();
    auto mode = r.u8();
    if (!x || !y || !z || !radius || !mode) return std::nullopt;
    auto tag = read_tag(r);
    if (!tag) return std::nullopt;
    return NearbyQuery{*x, *y, *z, *radius, *mode, std::move(*tag)};
}

std::optional<support::Bytes> encode_nearby_result_payload(std::span<const SpatialEntry> entries) {
    if (entries.size() > UINT32_MAX) return std::nullopt;
    support::ByteWriter w;
    w.u32(static_cast<uint32_t>(entries.size()));
    for (const SpatialEntry& e : entries)
        if (!write_entry(w, e.entity_id, e.x, e.y, e.z, e.tag)) return std::nullopt;
    return w.take();
}

std::optional<std::vector<SpatialEntry>> decode_nearby_result_payload(std::span<const uint8_t> payload) {
    support::ByteReader r(payload);
    auto count = r.u32();
    if (!count) return std::nullopt;
    std::vector<SpatialEntry> out;  // grows as entries are read, never by the count
    for (uint32_t i = 0; i < *count; ++i) {
        auto e = read_entry(r);
        if (!e) return std::nullopt;
        out.push_back(std::move(*e));
    }
    return out;
}

}  // namespace kq::spatial
