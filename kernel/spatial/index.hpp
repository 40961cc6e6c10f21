// The spatial index: where entities are, and which lie within a radius of a
// point (2D or 3D), optionally only those carrying one tag.
//
// Entries are kept in index order (the order in which entities were first
// given a position, closed up on removal), one per entity. Answers are
// exactly those of a scan of that list; the index only finds them faster:
// - each entry has a slot, numbered in index order; a removed entry leaves a
//   hole that is squeezed out once holes outnumber entries, so sorting hits
//   by slot gives index order;
// - entries with finite x, y and z live in a uniform grid of cells over the
//   x-y plane, laid out row by row in one pool, each cell holding its
//   entries' coordinates, ids, slots and interned tags; entries with a NaN
//   or infinite coordinate live in a side cell that every query reads;
// - new entries wait in a fresh cell that queries read whole; the first
//   query that finds more than a few there places them (all at once, so
//   loading many entities costs one sorting pass);
// - a query with a finite centre and a finite squared radius reads only the
//   cells its circle's bounding square can reach (with a margin covering
//   single-precision rounding), tests each entry exactly as the scan does,
//   and sorts the hits by slot; any other query reads every cell;
// - the grid is laid out anew (cells sized for a few entries each, its box
//   from the entries' spread, far outliers clamped into the border cells)
//   when the entry count has doubled or fallen to a quarter, or when many
//   entries have left the box.
// The entity map holds each entry's place in the pool, so a move within its
// cell is one hash look-up and three stores.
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
    SpatialIndex();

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
    size_t size() const { return live_; }

private:
    struct Member {
        float x, y, z;
        uint32_t id;
        uint32_t slot;
        uint32_t tag;
    };
    struct Cell {
        uint32_t begin = 0, count = 0, cap = 0;  // a block of the pool
    };
    // entity id -> place in the pool, open addressing with linear probing.
    class IdMap {
    public:
        struct Item {
            uint32_t key, loc;  // loc kFree: an empty item
        };
        Item* find(uint32_t key) const;
        // The key's item, or a new one (and `added` set).
        Item* find_or_add(uint32_t key, bool& added);
        void erase(uint32_t key);
        template <typename F>
        void for_each(F&& f) {
            for (Item& item : items_)
                if (item.loc != kFree) f(item);
        }
        static constexpr uint32_t kFree = UINT32_MAX;

    private:
        // Ids index the table directly (entities numbered in order fill it
        // in order, and a run of ids never collides), until one insertion
        // has to probe far: then every id is hashed from there on.
        size_t home(uint32_t key) const {
            return hashed_ ? size_t((key * 0x9E3779B97F4A7C15ull) >> shift_) : size_t(key) & (items_.size() - 1);
        }
        void grow();
        void rehash(size_t capacity);
        mutable std::vector<Item> items_;
        size_t size_ = 0;
        unsigned shift_ = 64;
        bool hashed_ = false;
    };
    struct TagHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };

    template <bool ThreeD>
    std::vector<SpatialEntry> query(float x, float y, float z, float radius,
                                    std::optional<std::string_view> tag) const;
    uint32_t side_cell() const { return uint32_t(cells_.size() - 2); }
    uint32_t fresh_cell() const { return uint32_t(cells_.size() - 1); }
    uint32_t grid_cell(float x, float y) const { return grid_row(y) * cols_ + grid_col(x); }
    uint32_t grid_col(double x) const;
    uint32_t grid_row(double y) const;
    uint32_t cell_holding(const Member& m, uint32_t loc) const;
    bool outside_box(const Member& m) const;
    void push(uint32_t cell, const Member& m, IdMap::Item* item) const;
    void remove_at(uint32_t cell, uint32_t loc) const;
    void count_in(const Member& m, uint32_t cell, int sign) const;
    void maybe_relayout();
    void place_fresh() const;
    void relayout() const;
    void compact_pool() const;
    void move_locs(const std::vector<uint32_t>& moved_to) const;
    void compact_slots();
    uint32_t intern(std::string_view tag);
    void release(uint32_t tag);

    // The layout may change inside a query (placing fresh entries); the
    // store is used from one thread at a time.
    mutable IdMap ids_;
    std::vector<uint32_t> slot_ids_;  // slot -> entity id (stale for removed slots)
    uint32_t live_ = 0;

    std::vector<std::string> tag_text_;
    std::vector<uint32_t> tag_refs_;
    std::vector<uint32_t> free_tags_;
    std::unordered_map<std::string, uint32_t, TagHash, std::equal_to<>> tag_ids_;
    uint32_t last_tag_;

    // The grid: cols_ x rows_ cells over [lo_x_, hi_x_] x [lo_y_, hi_y_],
    // then the side cell and the fresh cell.
    mutable double lo_x_ = 1, hi_x_ = 0, lo_y_ = 1, hi_y_ = 0;
    mutable double inv_x_ = 0, inv_y_ = 0;
    mutable uint32_t cols_ = 1, rows_ = 1;
    mutable std::vector<Cell> cells_;
    mutable std::vector<Member> pool_;
    mutable size_t pool_waste_ = 0;
    mutable uint32_t in_grid_ = 0;            // entries in grid cells
    mutable uint32_t outside_ = 0;            // of those, outside the box
    mutable uint32_t laid_out_for_ = 0;       // in_grid_ at the last layout
    mutable uint32_t outside_at_layout_ = 0;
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
