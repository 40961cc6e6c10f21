#include "kernel/nav/grid.hpp"

#include <algorithm>
#include <bit>
#include <memory>
#include <cstdlib>
#include <cstring>
#include <new>

namespace kq::nav {

std::optional<NavGrid> NavGrid::create(uint32_t width, uint32_t height, float cell_size) {
    uint64_t count = uint64_t(width) * uint64_t(height);
    if (count > kMaxGridCells) return std::nullopt;
    NavGrid grid;
    grid.width = width;
    grid.height = height;
    grid.cell_size = cell_size;
    grid.cells.assign(size_t(count), 1);
    return grid;
}

bool NavGrid::is_walkable(int32_t x, int32_t y) const {
    if (!contains(x, y)) return false;
    return cells[index(x, y)] != 0;
}

bool NavGrid::set_walkable(int32_t x, int32_t y, bool walkable) {
    if (!contains(x, y)) return false;
    cells[index(x, y)] = walkable ? 1 : 0;
    return true;
}

std::vector<GridPos> NavGrid::neighbors(int32_t x, int32_t y) const {
    std::vector<GridPos> out;
    out.reserve(4);
    // Coordinates are formed in 64 bits so that x - 1 at INT32_MIN or
    // x + 1 at INT32_MAX cannot wrap into the grid.
    auto add = [&](int64_t nx, int64_t ny) {
        if (nx >= 0 && ny >= 0 && nx < int64_t(width) && ny < int64_t(height))
            out.push_back(GridPos{int32_t(nx), int32_t(ny)});
    };
    add(x, int64_t(y) - 1);
    add(x, int64_t(y) + 1);
    add(int64_t(x) - 1, y);
    add(int64_t(x) + 1, y);
    return out;
}

namespace {

// One open-set entry. The cost so far is not stored: it is f - h(position),
// which is exact because f was formed as cost + h.
struct OpenNode {
    uint32_t f;
    uint32_t packed;  // (y << x_bits) | x
};

// Array-backed binary min-heap on f whose moves are fixed: they decide which
// of several equally short paths a search returns.
class OpenHeap {
public:
    OpenHeap() { grow(1024); }
    ~OpenHeap() { std::free(buf_); }
    OpenHeap(const OpenHeap&) = delete;
    OpenHeap& operator=(const OpenHeap&) = delete;
    bool empty() const { return size_ == 0; }

    void push(OpenNode node) {
        if (size_ == capacity_) grow(capacity_ * 2);
        size_t pos = size_++;
        sift_up(pos, node);
    }

    // Takes the last element out; unless the heap is then empty, the root is
    // the result and the taken element refills the hole left by moving the
    // root's hole down to the bottom.
    OpenNode pop() {
        OpenNode* d = data();
        OpenNode last = d[--size_];
        if (size_ == 0) return last;
        OpenNode result = d[0];
        const size_t end = size_;
        size_t pos = 0;
        size_t child = 1;
        while (child + 1 < end) {
            // Smaller f wins; the right child on a tie. Written without a
            // branch: the outcome is data-dependent and mispredicts badly.
            child += size_t(d[child + 1].f <= d[child].f);
            d[pos] = d[child];
            pos = child;
            child = 2 * pos + 1;
        }
        if (child == end - 1) {
            d[pos] = d[child];
            pos = child;
        }
        sift_up(pos, last);
        return result;
    }

private:
    // Element i lives at buf_[i + 1] in a 64-byte aligned buffer, so the two
    // children of any element (2i + 1 and 2i + 2) always share a cache line.
    OpenNode* data() { return buf_ + 1; }
    void grow(size_t capacity) {
        size_t bytes = ((capacity + 1) * sizeof(OpenNode) + 63) / 64 * 64;
        auto* fresh = static_cast<OpenNode*>(std::aligned_alloc(64, bytes));
        if (!fresh) throw std::bad_alloc();
        if (buf_) std::memcpy(fresh + 1, buf_ + 1, size_ * sizeof(OpenNode));
        std::free(buf_);
        buf_ = fresh;
        capacity_ = capacity;
    }
    void sift_up(size_t pos, OpenNode node) {
        OpenNode* d = data();
        while (pos > 0) {
            size_t parent = (pos - 1) / 2;
            if (!(node.f < d[parent].f)) break;
            d[pos] = d[parent];
            pos = parent;
        }
        d[pos] = node;
    }

    OpenNode* buf_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// Per-cell search state, one 32-bit word: the recorded cost in the low bits,
// the direction back to the predecessor and a closed flag above it. An
// unvisited walkable cell starts at kNoCost; blocked and closed cells carry
// cost 0, so a single "t < cost" test skips them as well as cells already
// reached as cheaply. Costs never exceed the cell count (at most 2^24).
constexpr uint32_t kCostMask = (uint32_t(1) << 26) - 1;
constexpr uint32_t kNoCost = kCostMask;
constexpr int kDirShift = 26;
constexpr uint32_t kClosed = uint32_t(1) << 28;
enum : uint32_t { kFromBelow = 0, kFromAbove = 1, kFromRight = 2, kFromLeft = 3 };
static_assert(kMaxGridCells < kNoCost, "costs must fit below the direction bits");

inline uint32_t abs_diff(int32_t a, int32_t b) {
    int64_t d = int64_t(a) - int64_t(b);
    return uint32_t(d < 0 ? -d : d);
}

}  // namespace

PathResult find_path(const NavGrid& grid, GridPos start, GridPos goal, uint64_t* expanded) {
    PathResult result;
    uint64_t closed = 0;
    struct Report {
        uint64_t* to;
        const uint64_t& count;
        ~Report() {
            if (to) *to = count;
        }
    } report{expanded, closed};
    if (start == goal) {
        result.found = true;
        return result;
    }
    if (!grid.is_walkable(start.x, start.y) || !grid.is_walkable(goal.x, goal.y)) return result;

    const uint32_t width = grid.width;
    const uint32_t height = grid.height;
    const size_t cell_count = size_t(width) * height;
    const int x_bits = std::bit_width(width - 1);  // width >= 1 here
    const uint32_t x_mask = (uint32_t(1) << x_bits) - 1;
    const uint8_t* cells = grid.cells.data();

    // Scratch for this call only. The state words are set up lazily, one
    // block of 64 cells at a time when the search first reaches it, so that
    // a short search on a large grid does not pay for the whole grid.
    std::unique_ptr<uint32_t[]> state = std::make_unique_for_overwrite<uint32_t[]>(cell_count);
    const size_t block_count = (cell_count + 63) / 64;
    std::unique_ptr<uint64_t[]> block_ready(new uint64_t[(block_count + 63) / 64]());
    auto ensure = [&](uint32_t n) __attribute__((always_inline)) {
        const uint32_t block = n >> 6;
        uint64_t& word = block_ready[block >> 6];
        const uint64_t bit = uint64_t(1) << (block & 63);
        if (word & bit) return;
        word |= bit;
        const size_t first = size_t(block) * 64;
        uint32_t* out = state.get() + first;
        const uint8_t* in = cells + first;
        if (first + 64 <= cell_count) {
            for (size_t i = 0; i < 64; ++i) out[i] = kNoCost & (0u - uint32_t(in[i] != 0));
        } else {
            for (size_t i = 0; i < cell_count - first; ++i) out[i] = in[i] ? kNoCost : 0;
        }
    };
    OpenHeap open;

    const int32_t gx = goal.x, gy = goal.y;
    auto h = [gx, gy](int32_t x, int32_t y) { return abs_diff(x, gx) + abs_diff(y, gy); };

    const uint32_t start_index = grid.index(start.x, start.y);
    const uint32_t start_packed = (uint32_t(start.y) << x_bits) | uint32_t(start.x);
    const uint32_t goal_packed = (uint32_t(gy) << x_bits) | uint32_t(gx);
    ensure(start_index);
    state[start_index] = 0;
    open.push({h(start.x, start.y), start_packed});

    while (!open.empty()) {
        const OpenNode node = open.pop();
        const int32_t x = int32_t(node.packed & x_mask);
        const int32_t y = int32_t(node.packed >> x_bits);
        const uint32_t idx = uint32_t(y) * width + uint32_t(x);

        if (node.packed == goal_packed) {
            uint32_t cur = idx;
            int32_t cx = x, cy = y;
            for (;;) {
                result.path.push_back(GridPos{cx, cy});
                switch ((state[cur] >> kDirShift) & 3) {
                    case kFromBelow: ++cy; cur += width; break;
                    case kFromAbove: --cy; cur -= width; break;
                    case kFromRight: ++cx; ++cur; break;
                    default: --cx; --cur; break;
                }
                if (((uint32_t(cy) << x_bits) | uint32_t(cx)) == start_packed) break;
            }
            std::reverse(result.path.begin(), result.path.end());
            result.found = true;
            return result;
        }

        if (state[idx] & kClosed) continue;
        state[idx] = (state[idx] & ~kCostMask) | kClosed;  // keeps the direction, cost reads as 0
        ++closed;

        const uint32_t t = node.f - h(x, y) + 1;
        auto relax = [&](uint32_t n, int32_t nx, int32_t ny, uint32_t dir) __attribute__((always_inline)) {
            ensure(n);
            if (!(t < (state[n] & kCostMask))) return;
            state[n] = t | (dir << kDirShift);
            open.push({t + h(nx, ny), (uint32_t(ny) << x_bits) | uint32_t(nx)});
        };
        if (y > 0) relax(idx - width, x, y - 1, kFromBelow);
        if (uint32_t(y) + 1 < height) relax(idx + width, x, y + 1, kFromAbove);
        if (x > 0) relax(idx - 1, x - 1, y, kFromRight);
        if (uint32_t(x) + 1 < width) relax(idx + 1, x + 1, y, kFromLeft);
    }
    return result;
}

support::Bytes encode_create_grid_payload(uint32_t width, uint32_t height, float cell_size) {
    support::ByteWriter w;
    w.u32(width).u32(height).f32(cell_size);
    return w.take();
}

support::Bytes encode_remove_grid_payload(uint32_t grid_id) {
    support::ByteWriter w;
    w.u32(grid_id);
    return w.take();
}

support::Bytes encode_set_walkable_payload(uint32_t grid_id, int32_t x, int32_t y, bool walkable) {
    support::ByteWriter w;
    w.u32(grid_id).i32(x).i32(y).flag(walkable);
    return w.take();
}

support::Bytes encode_query_walkable_payload(uint32_t grid_id, int32_t x, int32_t y) {
    support::ByteWriter w;
    w.u32(grid_id).i32(x).i32(y);
    return w.take();
}

support::Bytes encode_find_path_payload(uint32_t grid_id, int32_t start_x, int32_t start_y, int32_t goal_x,
                                        int32_t goal_y) {
    support::ByteWriter w;
    w.u32(grid_id).i32(start_x).i32(start_y).i32(goal_x).i32(goal_y);
    return w.take();
}

support::Bytes encode_path_found_payload(uint32_t grid_id, const PathResult& result) {
    support::ByteWriter w;
    w.u32(grid_id).flag(result.found).u32(uint32_t(result.path.size()));
    for (const GridPos& p : result.path) w.i32(p.x).i32(p.y);
    return w.take();
}

std::optional<uint32_t> decode_grid_created_payload(std::span<const uint8_t> payload) {
    support::ByteReader r(payload);
    return r.u32();
}

std::optional<PathFoundPayload> decode_path_found_payload(std::span<const uint8_t> payload) {
    support::ByteReader r(payload);
    auto id = r.u32();
    auto found = r.flag();
    auto count = r.u32();
    if (!id || !found || !count) return std::nullopt;
    if (uint64_t(payload.size()) < 9 + uint64_t(*count) * 8) return std::nullopt;
    PathFoundPayload out;
    out.grid_id = *id;
    out.found = *found;
    out.path.reserve(*count);
    for (uint32_t i = 0; i < *count; ++i) {
        int32_t x = *r.i32();
        int32_t y = *r.i32();
        out.path.push_back(GridPos{x, y});
    }
    return out;
}

}  // namespace kq::nav
