// The spatial index: where entities are, and which lie within a radius of a
// point (2D or 3D), optionally only those carrying one tag.
//
// Entries are kept in index order (the order in which entities were first
// given a position, closed up on removal), one per entity. Answers are
// exactly those of a scan of that list; the index only finds them faster:
// - each entry has a slot, numbered in index order; a removed entry leaves a
//   hole that is squeezed out once holes outnumber entries, so sorting hits
//   by slot gives index order;
// - entries with finite x, y and z live in a grid of cells over the x-y
//   plane, each cell a block of one pool holding its entries' coordinates,
//   ids, slots and interned tags; a cell that holds many entries is
//   divided by a grid of its own over their spread (and so on while cells
//   crowd and their entries do not all share one point); entries with a
//   NaN or infinite coordinate live in a side cell that every query reads;
// - an entry leaving a cell leaves a gap there (no other entry moves, so no
//   other entity's place needs updating); small cells fill their gaps
//   first, a full cell is copied without them, and the whole pool is packed
//   once gaps are many;
// - new entries wait in a fresh cell that queries read whole; the first
//   query that finds more than a few there places them (all at once, so
//   loading many entities costs one counting pass);
// - a query with a finite centre and a finite squared radius reads only the
//   cells its circle's bounding square can reach (with a margin covering
//   single-precision rounding), tests each entry exactly as the scan does,
//   and sorts the hits by slot; any other query reads every cell;
// - the grid is laid out anew (cells sized for a few entries each, its box
//   from the entries' spread, far outliers clamped into the border cells,
//   crowded cells divided) when the entry count has doubled or fallen to a
//   quarter, when many entries have left the box, and, at the next query,
//   when entries have crowded into cells: many moved into crowded cells, or
//   queries read many entries of crowded cells that they did not find.
// The entity map holds each entry's place in the pool, so a move within its
// cell is one hash look-up and three stores, and a move to another cell
// touches only the entry's old place, its new cell and the map.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kernel/spatial/extent.hpp"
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

// A growable array of plain values whose new room is left uninitialised
// (the pool's spare room is never read before it is written) and which
// grows through realloc, in place where the allocator can.
template <typename T>
class PlainArray {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    PlainArray() = default;
    explicit PlainArray(size_t n) { resize(n); }
    PlainArray(const PlainArray& other) : PlainArray(other.size_) {
        if (size_ > 0) std::memcpy(data_, other.data_, size_ * sizeof(T));
    }
    PlainArray(PlainArray&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
          cap_(std::exchange(other.cap_, 0)) {}
    PlainArray& operator=(PlainArray other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(cap_, other.cap_);
        return *this;
    }
    ~PlainArray() { std::free(data_); }

    size_t size() const { return size_; }
    T* data() { return data_; }
    const T* data() const { return data_; }
    T& operator[](size_t i) { return data_[i]; }
    const T& operator[](size_t i) const { return data_[i]; }
    // Elements past the old size are uninitialised.
    void resize(size_t n) {
        if (n > cap_) {
            const size_t cap = std::max(n, cap_ + cap_ / 2);
            void* grown = std::realloc(data_, cap * sizeof(T));
            if (!grown) throw std::bad_alloc();
            data_ = static_cast<T*>(grown);
            cap_ = cap;
        }
        size_ = n;
    }

private:
    T* data_ = nullptr;
    size_t size_ = 0, cap_ = 0;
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
        uint32_t slot;  // kGap: a gap left by an entry that moved away or was removed
        uint32_t tag;
    };
    static constexpr uint32_t kGap = UINT32_MAX;
    struct Cell {
        uint32_t begin = 0, count = 0, cap = 0;  // a block of the pool; a divided cell: count kDivided, begin its grid
    };
    static constexpr uint32_t kDivided = UINT32_MAX;
    // A grid of cols x rows cells over [lo_x, lo_x + cols / inv_x] x
    // [lo_y, lo_y + rows / inv_y], coordinates beyond it clamped into the
    // border cells; its cells are cells_[first ...], row by row.
    struct Grid {
        double lo_x = 0, lo_y = 0, inv_x = 0, inv_y = 0;
        uint32_t cols = 1, rows = 1, first = 0;
        uint32_t col(double x) const { return clamped_cell(x, lo_x, inv_x, cols); }
        uint32_t row(double y) const { return clamped_cell(y, lo_y, inv_y, rows); }
        uint32_t cell(double x, double y) const { return first + row(y) * cols + col(x); }
    };
    // entity id -> place in the pool: open addressing with linear probing,
    // each item no farther from its home than the items before it (so a
    // search ends at the first item closer to its own home, and a removal
    // pulls back only the items displaced behind it).
    class IdMap {
    public:
        struct Item {
            uint32_t key, loc;  // loc kFree: an empty item
        };
        Item* find(uint32_t key) const;
        // The key's item, or a new one (and `added` set).
        Item* find_or_add(uint32_t key, bool& added);
        void erase(Item* item);
        template <typename F>
        void for_each(F&& f) {
            for (Item& item : items_)
                if (item.loc != kFree) f(item);
        }
        static constexpr uint32_t kFree = UINT32_MAX;

    private:
        // Ids index the table directly (entities numbered in order fill it
        // in order, and a run of ids never collides), until one insertion
        // has to probe or shift far: then every id is hashed from there on.
        size_t home(uint32_t key) const {
            return hashed_ ? size_t((key * 0x9E3779B97F4A7C15ull) >> shift_) : size_t(key) & (items_.size() - 1);
        }
        size_t distance(size_t at, uint32_t key) const { return (at - home(key)) & (items_.size() - 1); }
        // Puts the item at `at`, `probes` from its home, shifting the items
        // from there to the next free place one along; false when the probe
        // or the shift was long.
        bool insert_at(size_t at, Item item, size_t probes);
        static constexpr size_t kFar = 64;  // a longer probe or shift: hash the ids
        // Puts the item (whose key is absent) in its place.
        bool place(Item item);
        void grow();
        void rehash(size_t capacity);
        mutable std::vector<Item> items_;
        size_t size_ = 0;
        unsigned shift_ = 64;
        bool hashed_ = false;
    };
    // New places for entries of the pool: what `add` gives for each entry
    // (its place, or its cell), turned into its place as it moves.
    class Placement {
    public:
        explicit Placement(size_t pool_size);
        void add(uint32_t loc, uint32_t to);
        uint32_t target(uint32_t loc) const { return to_[loc]; }
        void retarget(uint32_t loc, uint32_t to) { to_[loc] = to; }
        // Calls f(place) for every entry added, in pool order.
        template <typename F>
        void each(F&& f) const {
            for (size_t w = 0; w < added_.size(); ++w)
                for (uint64_t bits = added_[w]; bits != 0; bits &= bits - 1)
                    f(uint32_t(w * 64 + size_t(std::countr_zero(bits))));
        }
        // Copies the entries to a new pool of the size, each to
        // place_of(what was added for it), in pool order; updates the map.
        template <typename F>
        void move(const SpatialIndex& index, size_t new_size, F&& place_of);

    private:
        std::unique_ptr<uint32_t[]> to_;
        std::vector<uint64_t> added_;  // per place in the pool: an entry to move
    };
    struct TagHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };

    template <bool ThreeD>
    std::vector<SpatialEntry> query(float x, float y, float z, float radius,
                                    std::optional<std::string_view> tag) const;
    void append(std::vector<SpatialEntry>& out, const Member& m) const;
    uint32_t side_cell() const { return uint32_t(cells_.size() - 2); }
    uint32_t fresh_cell() const { return uint32_t(cells_.size() - 1); }
    // The undivided cell of a finite position.
    uint32_t grid_cell(float x, float y) const {
        uint32_t c = grids_[0].cell(x, y);
        if (divided_)
            while (cells_[c].count == kDivided) c = grids_[cells_[c].begin].cell(x, y);
        return c;
    }
    // Entries the last layout left in the cell without dividing it
    // (counted only where that was more than a few).
    uint32_t settled(size_t cell) const { return cell < settled_.size() ? settled_[cell] : 0; }
    uint32_t cell_holding(const Member& m, uint32_t loc) const;
    bool outside_box(const Member& m) const;
    void push(uint32_t cell, const Member& m, IdMap::Item* item) const;
    void grow(uint32_t cell) const;
    void leave(uint32_t loc) const;
    void count_in(const Member& m, uint32_t cell, int sign) const;
    void maybe_relayout();
    void place_fresh() const;
    void relayout() const;
    void divide(Placement& p, std::vector<Cell>& cells, std::vector<uint32_t>& settled) const;
    // A grid of about `target` cells over the extent, square where it can be.
    static Grid grid_over(double lo_x, double hi_x, double lo_y, double hi_y, double target);
    void compact_pool() const;
    void compact_slots();
    uint32_t intern(std::string_view tag);
    void release(uint32_t tag);

    // The layout may change inside a query (placing fresh entries, or
    // laying the grid out again); the store is used from one thread at a
    // time.
    mutable IdMap ids_;
    PlainArray<uint32_t> slot_ids_;  // slot -> entity id (stale for removed slots)
    uint32_t live_ = 0;

    std::vector<std::string> tag_text_;
    std::vector<uint32_t> tag_refs_;
    std::vector<uint32_t> free_tags_;
    std::unordered_map<std::string, uint32_t, TagHash, std::equal_to<>> tag_ids_;
    uint32_t last_tag_;

    // The grids: the first over the box [lo_x_, hi_x_] x [lo_y_, hi_y_]
    // (its cells first in cells_), then those of divided cells (their cells
    // after it); the side cell and the fresh cell last.
    mutable double lo_x_ = 1, hi_x_ = 0, lo_y_ = 1, hi_y_ = 0;
    mutable std::vector<Grid> grids_;
    mutable bool divided_ = false;  // some cell is divided
    mutable std::vector<Cell> cells_;
    mutable std::vector<uint32_t> settled_;  // per cell, or empty when the last layout divided every crowded cell
    mutable PlainArray<Member> pool_;
    mutable size_t pool_waste_ = 0;           // room of cells that were moved away
    mutable size_t gaps_ = 0;                 // gaps in cells
    mutable uint32_t in_grid_ = 0;            // entries in grid cells
    mutable uint32_t outside_ = 0;            // of those, outside the box
    mutable uint32_t laid_out_for_ = 0;       // in_grid_ at the last layout
    mutable uint32_t outside_at_layout_ = 0;
    // Crowding since the last layout: entries that moved into crowded
    // cells, and entries of crowded cells that queries read without finding.
    mutable size_t crowd_arrivals_ = 0;
    mutable size_t crowd_misses_ = 0;
    // The extent of the fresh cell's entries (widened as they come or move,
    // never narrowed while they wait).
    mutable float fresh_lo_x_ = INFINITY, fresh_hi_x_ = -INFINITY, fresh_lo_y_ = INFINITY, fresh_hi_y_ = -INFINITY;
    void widen_fresh(float x, float y) {
        fresh_lo_x_ = std::min(fresh_lo_x_, x);
        fresh_hi_x_ = std::max(fresh_hi_x_, x);
        fresh_lo_y_ = std::min(fresh_lo_y_, y);
        fresh_hi_y_ = std::max(fresh_hi_y_, y);
    }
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
