#include "kernel/spatial/index.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>
#include <span>
#include <tuple>
#include <utility>

#include "kernel/spatial/extent.hpp"
#include "support/utf8.hpp"

namespace kq::spatial {

namespace {

constexpr uint32_t kNoTag = UINT32_MAX;
constexpr uint32_t kPerCell = 4;      // entries per grid cell after a layout
constexpr uint32_t kFreshScan = 64;   // fresh entries a query reads before placing them
constexpr uint32_t kGapSearch = 16;   // cells up to this size fill their gaps first
constexpr uint32_t kSplit = 32;       // a layout divides cells holding more entries
constexpr uint32_t kSplitSample = 256;  // positions sampled for the grid of a divided cell
constexpr unsigned kMaxDepth = 8;     // grids within grids, at most
constexpr uint32_t kCrowded = 64;     // a cell holding more (and twice what a layout left there) crowds
constexpr uint32_t kSideMark = UINT32_MAX - 1;  // the side cell, while a layout places the entries

// Hits are (slot << 32 | pool position); sorted by slot they are in index
// order. Few hits: insertion sort; more: least significant digit first
// radix sort over the slot bits in use, in as few passes of at most 11 bits
// as cover them.
void sort_hits(std::vector<uint64_t>& hits, size_t slot_count) {
    const size_t n = hits.size();
    if (n <= 48) {
        for (size_t i = 1; i < n; ++i) {
            const uint64_t h = hits[i];
            size_t j = i;
            for (; j > 0 && hits[j - 1] > h; --j) hits[j] = hits[j - 1];
            hits[j] = h;
        }
        return;
    }
    const unsigned bits = std::max(1u, unsigned(std::bit_width(slot_count)));
    const unsigned passes = (bits + 10) / 11, digit = (bits + passes - 1) / passes;
    const uint32_t mask = (1u << digit) - 1;
    thread_local std::vector<uint64_t> other;
    thread_local std::vector<uint32_t> count;
    other.resize(n);
    count.resize(size_t(1) << digit);
    for (unsigned pass = 0, shift = 32; pass < passes; ++pass, shift += digit) {
        std::fill(count.begin(), count.end(), 0);
        for (uint64_t h : hits) ++count[(h >> shift) & mask];
        uint32_t sum = 0;
        for (uint32_t& c : count) sum += std::exchange(c, sum);
        for (uint64_t h : hits) other[count[(h >> shift) & mask]++] = h;
        hits.swap(other);
    }
}

bool finite3(float x, float y, float z) { return std::isfinite(x) && std::isfinite(y) && std::isfinite(z); }

}  // namespace

// ---- IdMap ----

SpatialIndex::IdMap::Item* SpatialIndex::IdMap::find(uint32_t key) const {
    if (items_.empty()) return nullptr;
    const size_t mask = items_.size() - 1;
    for (size_t i = home(key), d = 0;; i = (i + 1) & mask, ++d) {
        Item& item = items_[i];
        if (item.loc == kFree) return nullptr;
        if (item.key == key) return &item;
        if (distance(i, item.key) < d) return nullptr;  // the key would lie before this item
    }
}

SpatialIndex::IdMap::Item* SpatialIndex::IdMap::find_or_add(uint32_t key, bool& added) {
    if ((size_ + 1) * 2 > items_.size()) grow();
    const size_t mask = items_.size() - 1;
    size_t i = home(key), d = 0;
    for (;; i = (i + 1) & mask, ++d) {
        Item& item = items_[i];
        if (item.loc == kFree) break;
        if (item.key == key) {
            added = false;
            return &item;
        }
        if (distance(i, item.key) < d) break;
    }
    added = true;
    ++size_;
    if (items_[i].loc == kFree) {  // mostly: nothing to shift
        items_[i] = Item{key, 0};
        if (d <= kFar || hashed_) return &items_[i];
    } else if (insert_at(i, Item{key, 0}, d) || hashed_) {
        return &items_[i];
    }
    hashed_ = true;  // ids that crowd together: hash them
    rehash(items_.size());
    return find(key);
}

bool SpatialIndex::IdMap::insert_at(size_t at, Item item, size_t probes) {
    const size_t mask = items_.size() - 1;
    size_t end = at, shifted = 0;
    while (items_[end].loc != kFree) {
        end = (end + 1) & mask;
        ++shifted;
    }
    for (size_t j = end; j != at; j = (j - 1) & mask) items_[j] = items_[(j - 1) & mask];
    items_[at] = item;
    return probes + shifted <= kFar;
}

// Probes from the key's home to the first item whose home lies after it (or
// a free item) and inserts the item there.
bool SpatialIndex::IdMap::place(Item item) {
    const size_t mask = items_.size() - 1;
    size_t i = home(item.key), d = 0;
    if (items_[i].loc == kFree) {
        items_[i] = item;
        return true;
    }
    while (items_[i].loc != kFree && distance(i, items_[i].key) >= d) {
        i = (i + 1) & mask;
        ++d;
    }
    return insert_at(i, item, d);
}

// Backward shift: the items after it that are not in their home move one
// place back.
void SpatialIndex::IdMap::erase(Item* item) {
    const size_t mask = items_.size() - 1;
    size_t i = size_t(item - items_.data());
    for (size_t j = (i + 1) & mask; items_[j].loc != kFree && distance(j, items_[j].key) != 0; j = (j + 1) & mask) {
        items_[i] = items_[j];
        i = j;
    }
    items_[i].loc = kFree;
    --size_;
}

void SpatialIndex::IdMap::grow() { rehash(std::max<size_t>(64, items_.size() * 2)); }

void SpatialIndex::IdMap::rehash(size_t capacity) {
    const std::vector<Item> old = std::move(items_);
    shift_ = 64 - unsigned(std::countr_zero(capacity));
    for (;;) {
        items_.assign(capacity, Item{0, kFree});
        bool near = true;
        for (const Item& item : old)
            if (item.loc != kFree && !place(item) && !hashed_) {
                near = false;
                break;
            }
        if (near) return;
        hashed_ = true;
    }
}

// ---- SpatialIndex ----

SpatialIndex::SpatialIndex() : last_tag_(kNoTag) {
    cells_.resize(3);
    grids_.resize(1);
}

uint32_t SpatialIndex::cell_holding(const Member& m, uint32_t loc) const {
    const Cell& fresh = cells_[fresh_cell()];
    if (loc - fresh.begin < fresh.cap) return fresh_cell();
    if (!finite3(m.x, m.y, m.z)) return side_cell();
    return grid_cell(m.x, m.y);
}

bool SpatialIndex::outside_box(const Member& m) const {
    return !(m.x >= lo_x_ && m.x <= hi_x_ && m.y >= lo_y_ && m.y <= hi_y_);
}

void SpatialIndex::count_in(const Member& m, uint32_t cell, int sign) const {
    if (cell >= side_cell()) return;
    in_grid_ += uint32_t(sign);
    if (outside_box(m)) outside_ += uint32_t(sign);
}

// Places the entry in the cell: in a gap when the cell is small, otherwise
// at its end (a full cell grows first). An entry arriving in a crowded grid
// cell is counted.
void SpatialIndex::push(uint32_t cell, const Member& m, IdMap::Item* item) const {
    Cell& c = cells_[cell];
    uint32_t loc = kGap;
    if (gaps_ > 0 && c.count <= kGapSearch)
        for (uint32_t at = c.begin, end = c.begin + c.count; at < end; ++at)
            if (pool_[at].slot == kGap) {
                loc = at;
                --gaps_;
                break;
            }
    if (loc == kGap) {
        if (c.count == c.cap) grow(cell);
        loc = c.begin + c.count++;
    }
    pool_[loc] = m;
    (item ? item : ids_.find(m.id))->loc = loc;
    if (c.count > kCrowded && cell < side_cell() && c.count / 2 > settled(cell)) ++crowd_arrivals_;
}

// Doubles a full cell: in place at the end of the pool, otherwise by moving
// its entries (without its gaps) there.
void SpatialIndex::grow(uint32_t cell) const {
    Cell& c = cells_[cell];
    const uint32_t cap = std::max<uint32_t>(4, c.cap * 2);
    if (size_t(c.begin) + c.cap == pool_.size() && c.cap > 0) {
        pool_.resize(size_t(c.begin) + cap);
    } else {
        const size_t begin = pool_.size();
        pool_.resize(begin + cap);
        uint32_t count = 0;
        for (uint32_t i = 0; i < c.count; ++i) {
            const Member& m = pool_[c.begin + i];
            if (m.slot == kGap) {
                --gaps_;
                continue;
            }
            pool_[begin + count] = m;
            ids_.find(m.id)->loc = uint32_t(begin + count);
            ++count;
        }
        pool_waste_ += c.cap;
        c.begin = uint32_t(begin);
        c.count = count;
    }
    c.cap = cap;
}

void SpatialIndex::leave(uint32_t loc) const {
    pool_[loc].slot = kGap;
    ++gaps_;
}

void SpatialIndex::set_position(uint32_t entity, float x, float y, float z, std::string_view tag) {
    const uint32_t slot = uint32_t(slot_ids_.size());
    const bool finite = finite3(x, y, z);
    // A move mostly reads three places far apart: the map, the entry and
    // the cell it moves to. The cell's place is known from the start, so
    // it is fetched while the others are read.
    const uint32_t cell = finite ? grid_cell(x, y) : side_cell();
    __builtin_prefetch(&cells_[cell]);
    bool added = false;
    IdMap::Item* item = ids_.find_or_add(entity, added);
    if (!added) {
        __builtin_prefetch(pool_.data() + cells_[cell].begin);
        Member& m = pool_[item->loc];
        if (tag_text_[m.tag] != tag) {
            const uint32_t t = intern(tag);
            release(m.tag);
            m.tag = t;
        }
        const uint32_t from = cell_holding(m, item->loc);
        const uint32_t to = finite && from == fresh_cell() ? from : cell;
        count_in(m, from, -1);
        if (to == from) {
            m.x = x;
            m.y = y;
            m.z = z;
            if (to == fresh_cell()) widen_fresh(x, y);
            count_in(m, to, +1);
        } else {
            Member moved = m;
            moved.x = x;
            moved.y = y;
            moved.z = z;
            leave(item->loc);
            push(to, moved, item);
            count_in(moved, to, +1);
        }
        maybe_relayout();
        return;
    }
    slot_ids_.resize(slot + 1);
    slot_ids_[slot] = entity;
    if (finite) widen_fresh(x, y);
    push(finite ? fresh_cell() : side_cell(), Member{x, y, z, entity, slot, intern(tag)}, item);
    ++live_;
}

void SpatialIndex::clear_position(uint32_t entity) {
    IdMap::Item* item = ids_.find(entity);
    if (!item) return;
    const uint32_t loc = item->loc;
    const Member& m = pool_[loc];
    count_in(m, cell_holding(m, loc), -1);
    release(m.tag);
    leave(loc);
    ids_.erase(item);
    --live_;
    const size_t holes = slot_ids_.size() - live_;
    if (holes > 1024 && holes > live_) compact_slots();
    maybe_relayout();
}

void SpatialIndex::maybe_relayout() {
    const bool shrunk = laid_out_for_ > 1024 && in_grid_ + cells_[fresh_cell()].count < laid_out_for_ / 4;
    const bool drifted = outside_ > size_t(outside_at_layout_) + in_grid_ / 8 + 256;
    if (shrunk || drifted) relayout();
    else if ((pool_waste_ > 4096 && pool_waste_ > pool_.size() / 2) || (gaps_ > 4096 && gaps_ > live_ / 4))
        compact_pool();
}

// New entries go to their cells one by one while they are few against the
// grid; otherwise, and when the count has doubled, the grid is laid out anew.
void SpatialIndex::place_fresh() const {
    const Cell fresh = cells_[fresh_cell()];
    if (fresh.count == 0) return;
    if (in_grid_ + fresh.count > 2 * size_t(laid_out_for_) + 256 || fresh.count > in_grid_ / 8) {
        relayout();
        return;
    }
    for (uint32_t i = 0; i < fresh.count; ++i) {
        const Member m = pool_[fresh.begin + i];
        if (m.slot == kGap) {
            --gaps_;
            continue;
        }
        const uint32_t cell = grid_cell(m.x, m.y);
        push(cell, m, nullptr);
        count_in(m, cell, +1);
    }
    cells_[fresh_cell()].count = 0;
    fresh_lo_x_ = fresh_lo_y_ = INFINITY;
    fresh_hi_x_ = fresh_hi_y_ = -INFINITY;
}

SpatialIndex::Grid SpatialIndex::grid_over(double lo_x, double hi_x, double lo_y, double hi_y, double target) {
    Grid g;
    g.lo_x = lo_x;
    g.lo_y = lo_y;
    const double w = hi_x - lo_x, h = hi_y - lo_y;
    double cols = 1, rows = 1;
    if (w > 0 && h > 0) {
        cols = std::clamp(std::round(std::sqrt(target * w / h)), 1.0, target);
        rows = std::clamp(std::ceil(target / cols), 1.0, target);
    } else if (w > 0) {
        cols = target;
    } else if (h > 0) {
        rows = target;
    }
    g.cols = uint32_t(cols);
    g.rows = uint32_t(rows);
    g.inv_x = w > 0 ? cols / w : 0;
    g.inv_y = h > 0 ? rows / h : 0;
    return g;
}

// Lays the grid out for the entries of the grid cells and the fresh cell:
// the box and the grid from their spread, each entry's cell found and
// counted, crowded cells divided, the cells given room for half as many
// again (the side cell after them, the fresh cell empty at the end), and
// the entries moved there.
void SpatialIndex::relayout() const {
    const uint32_t side = side_cell(), fresh = fresh_cell();
    // The entries to place, read where they are, with their place in the pool.
    auto each_entry = [&](auto&& f) {
        auto block = [&](const Cell& c) {
            for (uint32_t loc = c.begin, end = c.begin + c.count; loc < end; ++loc)
                if (pool_[loc].slot != kGap) f(pool_[loc], loc);
        };
        for (uint32_t c = 0; c < side; ++c)
            if (cells_[c].count != kDivided) block(cells_[c]);
        block(cells_[fresh]);
    };
    const size_t upper = size_t(in_grid_) + cells_[fresh].count;  // the entries, and the fresh cell's gaps

    // The extent and a sample of the positions: when only fresh entries are
    // to be placed, their extent is known and the sample is read in place.
    float min_x = fresh_lo_x_, max_x = fresh_hi_x_, min_y = fresh_lo_y_, max_y = fresh_hi_y_;
    const size_t samples = std::min<size_t>(upper, 1024);
    std::vector<float> sample_x, sample_y;
    sample_x.reserve(samples);
    sample_y.reserve(samples);
    if (in_grid_ == 0) {
        const Cell& f = cells_[fresh];
        for (size_t i = 0; i < samples; ++i) {
            const Member& m = pool_[f.begin + i * f.count / samples];
            if (m.slot == kGap) continue;
            sample_x.push_back(m.x);
            sample_y.push_back(m.y);
        }
    } else {
        min_x = min_y = INFINITY;
        max_x = max_y = -INFINITY;
        size_t i = 0, next_sample = 0;
        each_entry([&](const Member& m, uint32_t) {
            min_x = std::min(min_x, m.x);
            max_x = std::max(max_x, m.x);
            min_y = std::min(min_y, m.y);
            max_y = std::max(max_y, m.y);
            if (i++ == next_sample && sample_x.size() < samples) {
                sample_x.push_back(m.x);
                sample_y.push_back(m.y);
                next_sample = sample_x.size() * upper / samples;
            }
        });
    }

    // The box: the entries' extent, cut where a few far outliers would
    // stretch it (they are clamped into the border cells instead).
    lo_x_ = lo_y_ = 1;
    hi_x_ = hi_y_ = 0;
    grids_.assign(1, Grid{});
    divided_ = false;
    if (!sample_x.empty()) {
        std::tie(lo_x_, hi_x_) = trimmed_extent(sample_x, min_x, max_x);
        std::tie(lo_y_, hi_y_) = trimmed_extent(sample_y, min_y, max_y);
        grids_[0] = grid_over(lo_x_, hi_x_, lo_y_, hi_y_, std::max<double>(1, double(upper / kPerCell)));
    }

    // Each entry's cell (the side cell's entries stay in the side cell,
    // which follows the grid), crowded cells divided; then the cells' room,
    // and each entry moves to the next free place of its cell.
    std::vector<uint32_t> next(size_t(grids_[0].cols) * grids_[0].rows);  // first the counts
    Placement p(pool_.size());
    size_t total = 0;
    outside_ = 0;
    each_entry([&](const Member& m, uint32_t loc) {
        const uint32_t c = grids_[0].cell(m.x, m.y);
        p.add(loc, c);
        ++next[c];
        ++total;
        outside_ += outside_box(m);
    });
    const Cell old_side = cells_[side];
    uint32_t side_count = 0;
    for (uint32_t loc = old_side.begin, end = old_side.begin + old_side.count; loc < end; ++loc)
        if (pool_[loc].slot != kGap) {
            p.add(loc, kSideMark);
            ++side_count;
        }
    std::vector<Cell> cells(next.size());
    bool crowded = false;
    for (size_t c = 0; c < next.size(); ++c) {
        cells[c].count = next[c];
        crowded |= next[c] > kSplit;
    }
    settled_.clear();
    if (crowded) {
        divide(p, cells, settled_);
        next.resize(cells.size());
    }
    size_t begin = 0;
    for (size_t c = 0; c < cells.size(); ++c) {
        Cell& cell = cells[c];
        if (cell.count == kDivided) continue;
        cell.begin = uint32_t(begin);
        cell.cap = cell.count + cell.count / 2 + 1;
        next[c] = uint32_t(begin);
        begin += cell.cap;
    }
    uint32_t next_side = uint32_t(begin);
    cells.push_back(Cell{uint32_t(begin), side_count, side_count});
    begin += side_count;
    cells.push_back(Cell{uint32_t(begin), 0, 0});
    p.move(*this, begin, [&](uint32_t cell) { return cell == kSideMark ? next_side++ : next[cell]++; });
    cells_ = std::move(cells);
    pool_waste_ = 0;
    gaps_ = 0;
    in_grid_ = uint32_t(total);
    laid_out_for_ = in_grid_;
    outside_at_layout_ = outside_;
    crowd_arrivals_ = crowd_misses_ = 0;
    fresh_lo_x_ = fresh_lo_y_ = INFINITY;
    fresh_hi_x_ = fresh_hi_y_ = -INFINITY;
}

// Divides the crowded cells (`cells` holds each cell's count, `p` each
// entry's cell): each gets a grid over its entries' spread (cut like the
// box, or their whole extent when nearly all share one point) with cells
// for a few entries each, and its entries move to those cells; then the
// new cells that crowd are divided in turn. A cell whose entries all share
// one point, or that crowds at the deepest level, stays as it is, its count
// noted in `settled`.
void SpatialIndex::divide(Placement& p, std::vector<Cell>& cells, std::vector<uint32_t>& settled) const {
    struct Job {
        uint32_t cell, count, stride, seen;
        size_t sample_at;
        uint32_t sampled;
        float min_x, max_x, min_y, max_y;
    };
    std::vector<Job> jobs;
    std::vector<uint32_t> job_of;   // per cell of the level: its job, or kNoJob
    std::vector<uint32_t> pending;  // the places of the entries of cells being divided
    std::vector<float> sample_x, sample_y;
    constexpr uint32_t kNoJob = UINT32_MAX;
    size_t level_begin = 0, level_end = cells.size();
    for (unsigned depth = 0;; ++depth) {
        jobs.clear();
        size_t samples = 0;
        for (size_t c = level_begin; c < level_end; ++c) {
            const uint32_t n = cells[c].count;
            if (n <= kSplit) continue;
            if (depth == kMaxDepth) {
                settled.resize(cells.size());
                settled[c] = n;
                continue;
            }
            const uint32_t stride = std::max<uint32_t>(1, n / kSplitSample);
            jobs.push_back(Job{uint32_t(c), n, stride, 0, samples, 0, INFINITY, -INFINITY, INFINITY, -INFINITY});
            samples += (n + stride - 1) / stride;
        }
        if (jobs.empty()) return;
        job_of.assign(level_end - level_begin, kNoJob);
        for (size_t j = 0; j < jobs.size(); ++j) job_of[jobs[j].cell - level_begin] = uint32_t(j);
        auto job = [&](uint32_t loc) -> Job* {
            const size_t c = p.target(loc);
            if (c < level_begin || c >= level_end) return nullptr;
            const uint32_t j = job_of[c - level_begin];
            return j == kNoJob ? nullptr : &jobs[j];
        };
        // The entries of those cells, their extent and a sample.
        if (depth == 0) {
            pending.clear();
            p.each([&](uint32_t loc) {
                if (job(loc)) pending.push_back(loc);
            });
        }
        sample_x.resize(samples);
        sample_y.resize(samples);
        for (uint32_t loc : pending) {
            Job& j = *job(loc);
            const Member& m = pool_[loc];
            j.min_x = std::min(j.min_x, m.x);
            j.max_x = std::max(j.max_x, m.x);
            j.min_y = std::min(j.min_y, m.y);
            j.max_y = std::max(j.max_y, m.y);
            if (j.seen++ % j.stride == 0) {
                sample_x[j.sample_at + j.sampled] = m.x;
                sample_y[j.sample_at + j.sampled] = m.y;
                ++j.sampled;
            }
        }
        // Their grids.
        for (const Job& j : jobs) {
            auto [lx, hx] = trimmed_extent(std::span(sample_x.data() + j.sample_at, j.sampled), j.min_x, j.max_x);
            auto [ly, hy] = trimmed_extent(std::span(sample_y.data() + j.sample_at, j.sampled), j.min_y, j.max_y);
            if (!(hx > lx) && !(hy > ly)) {
                lx = j.min_x, hx = j.max_x, ly = j.min_y, hy = j.max_y;
                if (!(hx > lx) && !(hy > ly)) {
                    settled.resize(cells.size());
                    settled[j.cell] = j.count;
                    continue;
                }
            }
            Grid g = grid_over(lx, hx, ly, hy, std::max<double>(2, double(j.count / kPerCell)));
            g.first = uint32_t(cells.size());
            cells[j.cell] = Cell{uint32_t(grids_.size()), kDivided, 0};
            grids_.push_back(g);
            cells.resize(cells.size() + size_t(g.cols) * g.rows);
            divided_ = true;
        }
        // Each of their entries to its cell of the new grid; the entries of
        // settled cells are done.
        size_t kept = 0;
        for (uint32_t loc : pending) {
            const Cell& old = cells[p.target(loc)];
            if (old.count != kDivided) continue;
            const Member& m = pool_[loc];
            const uint32_t c = grids_[old.begin].cell(m.x, m.y);
            p.retarget(loc, c);
            ++cells[c].count;
            pending[kept++] = loc;
        }
        pending.resize(kept);
        // The next level: the new cells, and only the entries in those that crowd.
        level_begin = level_end;
        level_end = cells.size();
        kept = 0;
        for (uint32_t loc : pending)
            if (cells[p.target(loc)].count > kSplit) pending[kept++] = loc;
        pending.resize(kept);
    }
}

// Packs every cell without its gaps, each with room for half as many again.
void SpatialIndex::compact_pool() const {
    Placement p(pool_.size());
    size_t begin = 0;
    for (Cell& cell : cells_) {
        if (cell.count == kDivided) continue;
        uint32_t count = 0;
        for (uint32_t loc = cell.begin, end = cell.begin + cell.count; loc < end; ++loc)
            if (pool_[loc].slot != kGap) p.add(loc, uint32_t(begin + count++));
        cell = Cell{uint32_t(begin), count, count + count / 2 + 1};
        begin += cell.cap;
    }
    p.move(*this, begin, [](uint32_t place) { return place; });
    pool_waste_ = 0;
    gaps_ = 0;
}

SpatialIndex::Placement::Placement(size_t pool_size)
    : to_(std::make_unique_for_overwrite<uint32_t[]>(pool_size)), added_((pool_size + 63) / 64, 0) {}

void SpatialIndex::Placement::add(uint32_t loc, uint32_t to) {
    to_[loc] = to;
    added_[loc >> 6] |= uint64_t(1) << (loc & 63);
}

// Copies each entry to the place `place_of` gives for what was added for it
// (called in pool order) in a new pool: reads in order, and writes that do
// not wait on one another. Then the map learns the new places.
template <typename F>
void SpatialIndex::Placement::move(const SpatialIndex& index, size_t new_size, F&& place_of) {
    PlainArray<Member> pool(new_size);
    for (size_t w = 0; w < added_.size(); ++w)
        for (uint64_t bits = added_[w]; bits != 0; bits &= bits - 1) {
            const size_t loc = w * 64 + size_t(std::countr_zero(bits));
            const uint32_t to = place_of(to_[loc]);
            pool[to] = index.pool_[loc];
            to_[loc] = to;
        }
    index.pool_ = std::move(pool);
    index.ids_.for_each([&](IdMap::Item& item) { item.loc = to_[item.loc]; });
}

void SpatialIndex::compact_slots() {
    uint32_t next = 0;
    for (uint32_t s = 0; s < slot_ids_.size(); ++s) {
        IdMap::Item* item = ids_.find(slot_ids_[s]);
        if (!item || pool_[item->loc].slot != s) continue;  // removed (the id may live on in a later slot)
        pool_[item->loc].slot = next;
        slot_ids_[next++] = slot_ids_[s];
    }
    slot_ids_.resize(next);
}

uint32_t SpatialIndex::intern(std::string_view tag) {
    if (last_tag_ != kNoTag && tag_text_[last_tag_] == tag) {
        ++tag_refs_[last_tag_];
        return last_tag_;
    }
    if (tag_text_.size() <= 8)  // a few tags: compared in turn
        for (uint32_t t = 0; t < tag_text_.size(); ++t)
            if (tag_refs_[t] > 0 && tag_text_[t] == tag) {
                ++tag_refs_[t];
                last_tag_ = t;
                return t;
            }
    uint32_t t;
    if (auto it = tag_ids_.find(tag); it != tag_ids_.end()) {
        t = it->second;
    } else {
        if (!free_tags_.empty()) {
            t = free_tags_.back();
            free_tags_.pop_back();
            tag_text_[t].assign(tag);
        } else {
            t = uint32_t(tag_text_.size());
            tag_text_.emplace_back(tag);
            tag_refs_.push_back(0);
        }
        tag_ids_.emplace(std::string(tag), t);
    }
    ++tag_refs_[t];
    last_tag_ = t;
    return t;
}

void SpatialIndex::release(uint32_t tag) {
    if (--tag_refs_[tag] != 0) return;
    tag_ids_.erase(tag_ids_.find(std::string_view(tag_text_[tag])));
    tag_text_[tag].clear();
    tag_text_[tag].shrink_to_fit();
    free_tags_.push_back(tag);
    if (last_tag_ == tag) last_tag_ = kNoTag;
}

// Appends a copy of the entry, built in place (its tag copied once).
void SpatialIndex::append(std::vector<SpatialEntry>& out, const Member& m) const {
    SpatialEntry& e = out.emplace_back();
    e.tag = tag_text_[m.tag];
    e.entity_id = m.id;
    e.x = m.x;
    e.y = m.y;
    e.z = m.z;
}

template <bool ThreeD>
std::vector<SpatialEntry> SpatialIndex::query(float x, float y, float z, float radius,
                                              std::optional<std::string_view> tag) const {
    const float r2 = radius * radius;
    uint32_t want = kNoTag;
    if (tag && !tag->empty()) {
        auto it = tag_ids_.find(*tag);
        if (it == tag_ids_.end()) return {};
        want = it->second;
    }
    // Crowding since the last layout: many entries moved into crowded
    // cells, or queries read many more entries of them than a layout costs.
    if (crowd_arrivals_ > in_grid_ / 16 + kCrowded || crowd_misses_ > 16 * size_t(in_grid_) + 65536) relayout();
    if (cells_[fresh_cell()].count > kFreshScan) place_fresh();
    thread_local std::vector<uint64_t> hits;  // scratch, kept between queries
    hits.clear();
    const Member* const base = pool_.data();
    auto scan = [&](const Cell& c) {
        const Member* m = base + c.begin;
        for (const Member* end = m + c.count; m != end; ++m) {
            const float d2 = ThreeD ? squared_distance_3d(m->x, m->y, m->z, x, y, z)
                                    : squared_distance_2d(m->x, m->y, x, y);
            if (!within(d2, r2) || m->slot == kGap) continue;
            if (want != kNoTag && m->tag != want) continue;
            hits.push_back(uint64_t(m->slot) << 32 | uint32_t(m - base));
        }
    };

    // With a finite centre and squared radius, an entry with finite
    // coordinates that passes the test lies within `reach` of the centre
    // along x and along y: a square of single-precision values never
    // exceeds the sum it is part of, the rounding of the squares and the
    // differences is well inside the relative margin, and the absolute one
    // covers squares that underflow. Cells map coordinates monotonically,
    // so the cells of the square's corners bound every such entry's cell,
    // in the first grid and in the grid of each divided cell.
    bool local = std::isfinite(x) && std::isfinite(y) && (!ThreeD || std::isfinite(z)) && std::isfinite(r2);
    double x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    if (local) {
        const double reach = std::fabs(double(radius)) * (1 + 1e-6) + 1e-18;
        x0 = double(x) - reach, x1 = double(x) + reach, y0 = double(y) - reach, y1 = double(y) + reach;
        const Grid& top = grids_[0];
        local = uint64_t(top.col(x1) - top.col(x0) + 1) * (top.row(y1) - top.row(y0) + 1) * 2 <
                uint64_t(top.cols) * top.rows;
    }
    if (local) {
        // A cell that crowds is scanned with its misses counted.
        auto crowded = [&](const Cell& c) {
            const size_t before = hits.size();
            scan(c);
            if (c.count / 2 > settled(size_t(&c - cells_.data()))) crowd_misses_ += c.count - (hits.size() - before);
        };
        auto visit = [&](const Grid& g, auto& self) -> void {
            const uint32_t c0 = g.col(x0), c1 = g.col(x1), row0 = g.row(y0), row1 = g.row(y1);
            for (uint32_t row = row0; row <= row1; ++row) {
                const Cell* cell = cells_.data() + g.first + size_t(row) * g.cols;
                for (uint32_t c = c0; c <= c1; ++c) {
                    if (cell[c].count <= kCrowded) [[likely]]
                        scan(cell[c]);
                    else if (cell[c].count == kDivided)
                        self(grids_[cell[c].begin], self);
                    else
                        crowded(cell[c]);
                }
            }
        };
        visit(grids_[0], visit);
        scan(cells_[side_cell()]);
        scan(cells_[fresh_cell()]);
    } else {
        for (const Cell& c : cells_)
            if (c.count != kDivided) scan(c);
    }
    if (hits.empty()) return {};
    sort_hits(hits, slot_ids_.size());
    std::vector<SpatialEntry> out;
    out.reserve(hits.size());
    for (uint64_t h : hits) {
        const Member& m = base[uint32_t(h)];
        append(out, m);
    }
    return out;
}

std::vector<SpatialEntry> SpatialIndex::query_nearby_2d(float x, float y, float radius,
                                                        std::optional<std::string_view> tag) const {
    return query<false>(x, y, 0.0f, radius, tag);
}

std::vector<SpatialEntry> SpatialIndex::query_nearby_3d(float x, float y, float z, float radius,
                                                        std::optional<std::string_view> tag) const {
    return query<true>(x, y, z, radius, tag);
}

std::vector<SpatialEntry> SpatialIndex::all_entries() const {
    std::vector<SpatialEntry> out;
    out.reserve(live_);
    for (uint32_t s = 0; s < slot_ids_.size(); ++s) {
        const IdMap::Item* item = ids_.find(slot_ids_[s]);
        if (!item || pool_[item->loc].slot != s) continue;
        const Member& m = pool_[item->loc];
        append(out, m);
    }
    return out;
}

std::vector<SpatialEntrySnapshot> SpatialIndex::snapshot() const {
    std::vector<SpatialEntrySnapshot> out;
    out.reserve(live_);
    for (SpatialEntry& e : all_entries()) out.push_back(SpatialEntrySnapshot{e.entity_id, e.x, e.y, e.z, std::move(e.tag)});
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
