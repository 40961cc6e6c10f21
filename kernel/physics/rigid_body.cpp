#include "kernel/physics/rigid_body.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>

#include "kernel/spatial/extent.hpp"

namespace kq::physics {

namespace {

// Margins of the collision search's reach: relative for the rounding of
// single-precision sums, squares and differences, absolute for squares
// that underflow.
constexpr double kRelative = 1 + 1e-6;
constexpr double kAbsolute = 1e-18;
constexpr size_t kMaxLevels = 8;
constexpr uint32_t kSmallWorld = 48;  // bodies the all-pairs test takes without a search
constexpr uint32_t kSplit = 24;       // a cell holding more bodies is divided
constexpr double kPerLeaf = 4;        // bodies per cell of a divided cell's grid
constexpr unsigned kMaxDepth = 8;     // divided cells within divided cells, at most
constexpr float kTiny = 0x1p-70f;     // radii below which the square of a sum of two may round to 0

bool is_regular(float x, float y, float r) { return std::isfinite(x) && std::isfinite(y) && std::isfinite(r) && r >= 0; }

RigidBody make_body(uint32_t id, const BodyDesc& d) {
    return RigidBody{id,         d.x,      d.y,        d.vx,        d.vy,     d.rotation, d.angular_velocity,
                     d.radius,   d.mass,   d.reserved, d.is_static, d.wraps,  true};
}

}  // namespace

uint32_t PhysicsWorld::create_body(const BodyDesc& desc) {
    uint32_t id = next_id_;
    while (index_.contains(id)) ++id;  // wraps like the counter; fewer bodies than ids
    next_id_ = id + 1;
    index_.emplace(id, static_cast<uint32_t>(bodies_.size()));
    bodies_.push_back(make_body(id, desc));
    return id;
}

void PhysicsWorld::create_body_with_id(uint32_t id, const BodyDesc& desc) {
    auto [it, inserted] = index_.try_emplace(id, static_cast<uint32_t>(bodies_.size()));
    if (inserted) bodies_.push_back(make_body(id, desc));
    else bodies_[it->second] = make_body(id, desc);
    if (id >= next_id_) next_id_ = id + 1;
}

std::optional<RigidBody> PhysicsWorld::remove_body(uint32_t id) {
    auto it = index_.find(id);
    if (it == index_.end()) return std::nullopt;
    uint32_t at = it->second;
    index_.erase(it);
    RigidBody removed = bodies_[at];
    if (at + 1 != bodies_.size()) {
        bodies_[at] = bodies_.back();
        index_[bodies_[at].id] = at;
    }
    bodies_.pop_back();
    return removed;
}

RigidBody* PhysicsWorld::get_body_mut(uint32_t id) {
    auto it = index_.find(id);
    return it == index_.end() ? nullptr : &bodies_[it->second];
}

const RigidBody* PhysicsWorld::get_body(uint32_t id) const {
    auto it = index_.find(id);
    return it == index_.end() ? nullptr : &bodies_[it->second];
}

void PhysicsWorld::set_velocity(uint32_t id, float vx, float vy) {
    if (RigidBody* b = get_body_mut(id)) {
        b->vx = vx;
        b->vy = vy;
    }
}

void PhysicsWorld::set_rotation(uint32_t id, float rotation) {
    if (RigidBody* b = get_body_mut(id)) b->rotation = rotation;
}

void PhysicsWorld::apply_thrust(uint32_t id, float thrust) {
    RigidBody* b = get_body_mut(id);
    if (!b || b->is_static) return;
    const float cx = std::cos(b->rotation) * thrust;
    const float cy = std::sin(b->rotation) * thrust;
    b->vx += cx / b->mass;
    b->vy += cy / b->mass;
}

// Moves the bodies and, in the same pass, gathers the active ones (their
// positions are final once they have moved) for the collision search.
void PhysicsWorld::step(float dt) {
    active_ids_.resize(bodies_.size());
    active_.resize(bodies_.size());
    size_t n = 0;
    for (RigidBody& b : bodies_) {
        if (!b.active) continue;
        if (!b.is_static) {
            const float mx = b.vx * dt;
            const float my = b.vy * dt;
            const float turn = b.angular_velocity * dt;
            b.x += mx;
            b.y += my;
            b.rotation += turn;
            if (b.wraps) {
                if (b.x > width_) b.x -= width_;
                else if (b.x < 0.0f) b.x += width_;
                if (b.y > height_) b.y -= height_;
                else if (b.y < 0.0f) b.y += height_;
            }
        }
        active_ids_[n] = b.id;
        active_[n] = Active{b.x, b.y, b.radius};
        ++n;
    }
    active_ids_.resize(n);
    active_.resize(n);
    find_collisions();
}

uint32_t PhysicsWorld::Grid::Node::col(double v) const { return spatial::clamped_cell(v, lo_x, inv, cols); }

uint32_t PhysicsWorld::Grid::Node::row(double v) const { return spatial::clamped_cell(v, lo_y, inv, rows); }

// Sorts the regular bodies into levels by radius, the others into
// irregular_; gives the number of levels. Radii fall into classes by their
// binary exponent, one class for all radii below 2^-76 (whose pairs can
// never overlap: the square of their sum rounds to 0), and the classes into
// levels. So a few large bodies never widen the cells of many small ones.
size_t PhysicsWorld::sort_into_levels() {
    constexpr unsigned kTinyExponent = 127 - 77;
    constexpr size_t kClasses = 255 - kTinyExponent;
    auto class_of = [](float r) {
        const unsigned e = (std::bit_cast<uint32_t>(r) >> 23) & 0xFF;
        return e <= kTinyExponent ? 0u : e - kTinyExponent;
    };
    // Each class's bodies and bounds, gathered over runs of one class (radii
    // mostly come in such runs).
    const uint32_t n = uint32_t(active_.size());
    std::array<uint32_t, kClasses> count{};
    std::array<Bounds, kClasses> bounds;
    irregular_.clear();
    unsigned last = 0;
    uint32_t run = 0;
    Bounds run_bounds;
    auto flush = [&] {
        count[last] += run;
        bounds[last].merge(run_bounds);
    };
    for (uint32_t j = 0; j < n; ++j) {
        const Active& a = active_[j];
        if (!is_regular(a.x, a.y, a.r)) {
            irregular_.push_back(j);
            continue;
        }
        const unsigned c = class_of(a.r);
        if (c != last) {
            flush();
            last = c;
            run = 0;
            run_bounds = Bounds{};
        }
        ++run;
        run_bounds.add(a);
    }
    flush();
    // Levels, from the largest radii down: classes within a factor of 8
    // share one; a level of few bodies joins the one above it (its bodies
    // then reach a little farther, which costs less than a grid of its
    // own); the tiny radii stay apart. Beyond kMaxLevels, the neighbouring
    // pair holding the fewest bodies merges.
    struct Span {
        uint32_t first, top, count;  // the classes first .. top, the bodies
    };
    std::array<Span, kClasses> spans;
    size_t levels = 0;
    for (uint32_t c = kClasses; c-- > 0;) {
        if (count[c] == 0) continue;
        if (levels > 0 && c != 0 && spans[levels - 1].top - c < 3) {
            spans[levels - 1].first = c;
            spans[levels - 1].count += count[c];
        } else {
            spans[levels++] = Span{c, c, count[c]};
        }
    }
    const uint32_t few = std::max<uint32_t>(64, n / 32);
    size_t kept = std::min<size_t>(levels, 1);
    for (size_t i = 1; i < levels; ++i) {
        if (spans[i].count < few && spans[i].first != 0) {
            spans[kept - 1].first = spans[i].first;
            spans[kept - 1].count += spans[i].count;
        } else {
            spans[kept++] = spans[i];
        }
    }
    levels = kept;
    while (levels > kMaxLevels) {
        size_t best = 0;
        for (size_t i = 1; i + 1 < levels; ++i)
            if (spans[i].count + spans[i + 1].count < spans[best].count + spans[best + 1].count) best = i;
        spans[best].first = spans[best + 1].first;
        spans[best].count += spans[best + 1].count;
        std::copy(spans.begin() + ptrdiff_t(best) + 2, spans.begin() + ptrdiff_t(levels), spans.begin() + ptrdiff_t(best) + 1);
        --levels;
    }
    std::array<uint8_t, kClasses> level_of{};
    if (level_members_.size() < levels) level_members_.resize(levels);
    level_bounds_.assign(levels, Bounds{});
    for (size_t l = 0; l < levels; ++l) {
        for (uint32_t c = spans[l].first; c <= spans[l].top; ++c) {
            level_of[c] = uint8_t(l);
            level_bounds_[l].merge(bounds[c]);
        }
        level_members_[l].resize(spans[l].count);
    }
    // The members in order: every body but the irregular ones.
    std::array<uint32_t, kMaxLevels> filled{};
    auto skip = irregular_.begin();
    for (uint32_t j = 0; j < n; ++j) {
        if (skip != irregular_.end() && *skip == j) {
            ++skip;
            continue;
        }
        const size_t l = levels == 1 ? 0 : level_of[class_of(active_[j].r)];
        level_members_[l][filled[l]++] = j;
    }
    return levels;
}

// Sorts the members (active positions of regular bodies) into square cells
// at least 2 * max_radius * kRelative + kAbsolute wide, row by row; fewer
// cells than about twice the members, and at least three columns. Cells
// that hold many members are divided.
void PhysicsWorld::build_grid(Grid& g, const std::vector<uint32_t>& members, const Bounds& b) {
    const size_t m = members.size();
    // The box from a sample of the members, so that a body far from the
    // others lands in a border cell instead of making every cell huge.
    const size_t samples = std::min<size_t>(m, 256);
    sample_.resize(samples);
    for (size_t i = 0; i < samples; ++i) sample_[i] = active_[members[i * m / samples]].x;
    const auto [lo_x, hi_x] = spatial::trimmed_extent(sample_, b.min_x, b.max_x);
    for (size_t i = 0; i < samples; ++i) sample_[i] = active_[members[i * m / samples]].y;
    const auto [lo_y, hi_y] = spatial::trimmed_extent(sample_, b.min_y, b.max_y);
    const float max_r = b.max_r;
    g.max_radius = max_r;
    const double w = hi_x - lo_x, h = hi_y - lo_y;
    const double limit = 2.0 * double(members.size()) + 16;
    const double cell =
        std::max({2.0 * double(max_r) * kRelative + kAbsolute, std::sqrt(w * h / limit), w / limit, h / limit});
    Grid::Node top;
    top.lo_x = lo_x;
    top.lo_y = lo_y;
    top.inv = 1.0 / cell;
    top.cols = std::max<uint32_t>(3, uint32_t(w / cell) + 1);
    top.rows = uint32_t(h / cell) + 1;
    g.nodes.assign(1, top);
    const size_t cells = size_t(top.cols) * top.rows;
    g.start.assign(cells + 1, 0);
    cell_of_.resize(m);
    for (size_t i = 0; i < m; ++i) {
        const Active& a = active_[members[i]];
        const uint32_t c = top.row(a.y) * top.cols + top.col(a.x);
        cell_of_[i] = c;
        ++g.start[c + 1];
    }
    bool crowded = false;
    for (size_t c = 0; c < cells; ++c) {
        crowded |= g.start[c + 1] > kSplit;
        g.start[c + 1] += g.start[c];
    }
    g.entries.resize(m);
    for (size_t i = 0; i < m; ++i) {
        const uint32_t j = members[i];
        const Active& a = active_[j];
        g.entries[g.start[cell_of_[i]]++] = Grid::Entry{a.x, a.y, a.r, j};
    }
    // start[c] now holds the end of cell c: shift back.
    for (size_t c = cells; c > 0; --c) g.start[c] = g.start[c - 1];
    g.start[0] = 0;
    g.sub.clear();  // filled when a cell is divided
    if (crowded)
        for (uint32_t c = 0; c < cells; ++c)
            if (g.start[c + 1] - g.start[c] > kSplit) divide_cell(g, 0, c, 0);
}

// Divides a crowded cell of the node: a node of its own over its bodies'
// spread (cut like the box, or their whole extent when nearly all share
// one point), with cells for a few bodies each; its bodies are sorted into
// them in their order, and the new cells that crowd are divided in turn. A
// cell whose bodies all share one point stays as it is.
void PhysicsWorld::divide_cell(Grid& g, uint32_t node, uint32_t cell, unsigned depth) {
    const uint32_t begin = g.start[cell], end = g.start[cell + 1], m = end - begin;
    Grid::Entry* const e = g.entries.data() + begin;
    float min_x = std::numeric_limits<float>::infinity(), max_x = -min_x, min_y = min_x, max_y = -min_x;
    for (uint32_t i = 0; i < m; ++i) {
        min_x = std::min(min_x, e[i].x);
        max_x = std::max(max_x, e[i].x);
        min_y = std::min(min_y, e[i].y);
        max_y = std::max(max_y, e[i].y);
    }
    const uint32_t samples = std::min<uint32_t>(m, 64);
    sample_.resize(samples);
    for (uint32_t i = 0; i < samples; ++i) sample_[i] = e[size_t(i) * m / samples].x;
    auto [lo_x, hi_x] = spatial::trimmed_extent(sample_, min_x, max_x);
    for (uint32_t i = 0; i < samples; ++i) sample_[i] = e[size_t(i) * m / samples].y;
    auto [lo_y, hi_y] = spatial::trimmed_extent(sample_, min_y, max_y);
    if (!(hi_x > lo_x) && !(hi_y > lo_y)) {
        lo_x = min_x, hi_x = max_x, lo_y = min_y, hi_y = max_y;
        if (!(hi_x > lo_x) && !(hi_y > lo_y)) {
            settled_work_ += uint64_t(m) * m;  // each of its bodies tests them all
            return;
        }
    }
    const double w = hi_x - lo_x, h = hi_y - lo_y;
    const double target = std::max(2.0, double(m) / kPerLeaf);
    const double size = std::max({std::sqrt(w * h / target), w / target, h / target});
    Grid::Node child;
    child.lo_x = lo_x;
    child.lo_y = lo_y;
    child.inv = 1.0 / size;
    child.cols = uint32_t(w / size) + 1;
    child.rows = uint32_t(h / size) + 1;
    child.first = uint32_t(g.start.size());
    const uint32_t cells = child.cols * child.rows, first = child.first;
    const uint32_t index = uint32_t(g.nodes.size());
    if (g.sub.empty()) g.sub.assign(g.start.size(), Grid::kLeaf);
    g.nodes.push_back(child);
    g.nodes[node].divided = true;
    g.sub[cell] = index;
    g.start.resize(size_t(first) + cells + 1, 0);
    g.sub.resize(size_t(first) + cells + 1, Grid::kLeaf);
    uint32_t* const start = g.start.data() + first;
    cell_of_.resize(m);
    for (uint32_t i = 0; i < m; ++i) {
        const uint32_t c = child.row(e[i].y) * child.cols + child.col(e[i].x);
        cell_of_[i] = c;
        ++start[c + 1];
    }
    start[0] = begin;
    for (uint32_t c = 0; c < cells; ++c) start[c + 1] += start[c];
    moved_.resize(m);
    for (uint32_t i = 0; i < m; ++i) moved_[start[cell_of_[i]]++ - begin] = e[i];
    std::copy(moved_.begin(), moved_.begin() + m, e);
    for (uint32_t c = cells; c > 0; --c) start[c] = start[c - 1];
    start[0] = begin;
    for (uint32_t c = 0; c < cells; ++c) {
        const uint64_t count = g.start[first + c + 1] - g.start[first + c];
        if (count <= kSplit) continue;
        if (depth + 1 < kMaxDepth) divide_cell(g, index, first + c, depth + 1);
        else settled_work_ += count * count;
    }
}

// The all-pairs test itself: each body against every later one, the later
// ones' coordinates read from columns a block at a time.
void PhysicsWorld::all_pairs() {
    collisions_.clear();
    const uint32_t n = uint32_t(active_.size());
    xs_.resize(n);
    ys_.resize(n);
    rs_.resize(n);
    for (uint32_t j = 0; j < n; ++j) {
        xs_[j] = active_[j].x;
        ys_[j] = active_[j].y;
        rs_[j] = active_[j].r;
    }
    constexpr uint32_t kBlock = 16;
    const float* const xs = xs_.data();
    const float* const ys = ys_.data();
    const float* const rs = rs_.data();
    for (uint32_t j = 0; j < n; ++j) {
        const float x = xs[j], y = ys[j], r = rs[j];
        const uint32_t id = active_ids_[j];
        uint32_t k = j + 1;
        for (; k + kBlock <= n; k += kBlock) {
            // The tests of a block side by side; the pairs only where one holds.
            uint32_t hit[kBlock];
            uint32_t any = 0;
            for (uint32_t i = 0; i < kBlock; ++i) {
                hit[i] = circles_overlap(x, y, r, xs[k + i], ys[k + i], rs[k + i]);
                any |= hit[i];
            }
            if (any == 0) continue;
            for (uint32_t i = 0; i < kBlock; ++i)
                if (hit[i]) collisions_.emplace_back(id, active_ids_[k + i]);
        }
        for (; k < n; ++k)
            if (circles_overlap(x, y, r, xs[k], ys[k], rs[k])) collisions_.emplace_back(id, active_ids_[k]);
    }
}

// Calls run(first, end) for the bodies of the node's cells that the square
// [x0, x1] x [y0, y1] can reach, a row's neighbouring undivided cells in one
// stretch, descending into divided cells.
template <typename Run>
void PhysicsWorld::visit_cells(const Grid& g, const Grid::Node& node, double x0, double x1, double y0, double y1,
                               Run& run) {
    const Grid::Entry* const base = g.entries.data();
    const uint32_t c0 = node.col(x0), c1 = node.col(x1), r0 = node.row(y0), r1 = node.row(y1);
    for (uint32_t row = r0; row <= r1; ++row) {
        const size_t first = node.first + size_t(row) * node.cols;
        if (!node.divided) {
            run(base + g.start[first + c0], base + g.start[first + c1 + 1]);
            continue;
        }
        for (uint32_t c = c0; c <= c1;) {
            if (g.sub[first + c] != Grid::kLeaf) {
                visit_cells(g, g.nodes[g.sub[first + c]], x0, x1, y0, y1, run);
                ++c;
                continue;
            }
            const uint32_t from = c;
            while (c <= c1 && g.sub[first + c] == Grid::kLeaf) ++c;
            run(base + g.start[first + from], base + g.start[first + c]);
        }
    }
}

// The pairs of the all-pairs test without testing all pairs, produced in its
// order. Bodies with a finite position and a finite, non-negative radius are
// "regular"; they are split into levels of similar radius, each level sorted
// into a grid. Two regular bodies can only collide when their x and their y
// differ by at most (r1 + r2) * (1 + 2.4e-7) + 1.2e-19: the squared sum
// bounds each square (including when the reach overflows, as a finite sum
// bounds each square by the largest finite value), single-precision
// rounding stays inside the relative margin and squares that underflow
// inside the absolute one; and never when the square of r1 plus the
// level's largest radius rounds to 0 (the sum and its square only grow with
// r2). So each body is tested against the bodies of the cells its reach can
// touch in each level (cells map coordinates monotonically, in the level's
// grid and in the grid of each divided cell; in its own level the first
// grid's cells are its cell and the neighbouring ones) and against the other
// bodies (NaN, infinities, negative radii) after it; the later bodies it
// meets, sorted, are its pairs. A body that is not regular is tested against
// every later body. Small worlds, and worlds where the search would test
// more than half as many pairs as there are (everything crowding into reach
// of everything), are left to the all-pairs test itself.
void PhysicsWorld::find_collisions() {
    collisions_.clear();
    const uint32_t n = static_cast<uint32_t>(active_.size());
    if (n < 2) return;
    if (n <= kSmallWorld) {
        all_pairs();
        return;
    }
    const size_t levels = sort_into_levels();
    if (grids_.size() < levels) grids_.resize(levels);
    settled_work_ = 0;
    for (size_t l = 0; l < levels; ++l) {
        const uint64_t settled = settled_work_;
        build_grid(grids_[l], level_members_[l], level_bounds_[l]);
        // Bodies whose radii are so small that no two of them can overlap
        // never test one another.
        const float reach = grids_[l].max_radius + grids_[l].max_radius;
        if (reach * reach == 0) settled_work_ = settled;
    }
    // The work (bodies tested, cells visited) is counted against a budget:
    // half as many tests as there are pairs, beyond which the search would
    // cost about as much as the plain loop. The cells that could not be
    // divided show part of the work before it is done.
    const uint64_t budget = uint64_t(n) * (n - 1) / 4;
    if (settled_work_ > budget) {
        all_pairs();
        return;
    }

    // The bodies are visited cell by cell, so that neighbours met one after
    // the other lie close in memory; each body's later partners are kept
    // together in found_ and the pairs are written out by body afterwards.
    if (partners_.size() < n) partners_.resize(n);
    size_t used = 0;
    uint64_t work = 0;
    for (size_t level = 0; level < levels; ++level)
        for (const Grid::Entry& e : grids_[level].entries) {
            const uint32_t j = e.at;
            const float ax = e.x, ay = e.y, ar = e.r;
            // A body meets at most the n - 1 others, each once.
            if (found_.size() - used < n) found_.resize(std::max(found_.size() * 2, used + n));
            uint32_t* const met = found_.data() + used;
            uint32_t count = 0;
            size_t tested = 0;  // bodies and stretches of cells
            auto run = [&](const Grid::Entry* o, const Grid::Entry* end) {
                tested += size_t(end - o) + 1;
                for (; o != end; ++o) {
                    met[count] = o->at;
                    count += (o->at > j) & circles_overlap(ax, ay, ar, o->x, o->y, o->r);
                }
            };
            for (size_t l = 0; l < levels; ++l) {
                const Grid& g = grids_[l];
                if (g.max_radius < kTiny && ar < kTiny) {
                    const float sum = ar + g.max_radius;
                    if (sum * sum == 0) continue;
                }
                const double reach = (double(ar) + double(g.max_radius)) * kRelative + kAbsolute;
                const double x0 = ax - reach, x1 = ax + reach, y0 = ay - reach, y1 = ay + reach;
                const Grid::Node& top = g.nodes[0];
                const Grid::Entry* const base = g.entries.data();
                if (!top.divided) {
                    const uint32_t c0 = top.col(x0), c1 = top.col(x1), r0 = top.row(y0), r1 = top.row(y1);
                    for (uint32_t row = r0; row <= r1; ++row) {
                        const size_t first = size_t(row) * top.cols;
                        run(base + g.start[first + c0], base + g.start[first + c1 + 1]);
                    }
                } else {
                    visit_cells(g, top, x0, x1, y0, y1, run);
                }
            }
            if (!irregular_.empty())
                for (auto i = std::upper_bound(irregular_.begin(), irregular_.end(), j); i != irregular_.end(); ++i) {
                    met[count] = *i;
                    count += circles_overlap(ax, ay, ar, active_[*i].x, active_[*i].y, active_[*i].r);
                }
            partners_[j] = Partners{uint32_t(used), count};
            used += count;
            work += tested;
            if (work > budget) {
                all_pairs();
                return;
            }
        }
    for (uint32_t j : irregular_) {
        if (found_.size() - used < n) found_.resize(std::max(found_.size() * 2, used + n));
        uint32_t* const met = found_.data() + used;
        uint32_t count = 0;
        const Active a = active_[j];
        for (uint32_t k = j + 1; k < n; ++k) {
            met[count] = k;
            count += circles_overlap(a.x, a.y, a.r, active_[k].x, active_[k].y, active_[k].r);
        }
        partners_[j] = Partners{uint32_t(used), count};
        used += count;
        work += n - j;
        if (work > budget) {
            all_pairs();
            return;
        }
    }

    collisions_.reserve(used);
    constexpr uint32_t kAhead = 16;  // bodies whose partners are fetched ahead
    for (uint32_t j = 0; j < n; ++j) {
        if (j + kAhead < n) __builtin_prefetch(found_.data() + partners_[j + kAhead].at);
        const auto [at, count] = partners_[j];
        if (count == 0) continue;
        uint32_t* const met = found_.data() + at;
        const uint32_t id = active_ids_[j];
        if (count <= 16) {
            for (uint32_t i = 1; i < count; ++i) {
                const uint32_t k = met[i];
                uint32_t to = i;
                for (; to > 0 && met[to - 1] > k; --to) met[to] = met[to - 1];
                met[to] = k;
            }
        } else if (!std::is_sorted(met, met + count)) {
            // Many partners: marked in a bit set and read back in order when
            // they lie close enough together, sorted otherwise.
            const auto [lo, hi] = std::minmax_element(met, met + count);
            const uint32_t first = *lo / 64, words = *hi / 64 - first + 1;
            if (words <= 4 * count) {
                marks_.assign(words, 0);
                for (uint32_t i = 0; i < count; ++i) marks_[met[i] / 64 - first] |= uint64_t(1) << (met[i] % 64);
                for (uint32_t w = 0; w < words; ++w)
                    for (uint64_t bits = marks_[w]; bits != 0; bits &= bits - 1)
                        collisions_.emplace_back(id, active_ids_[(first + w) * 64 + uint32_t(std::countr_zero(bits))]);
                continue;
            }
            std::sort(met, met + count);
        }
        for (uint32_t i = 0; i < count; ++i) collisions_.emplace_back(id, active_ids_[met[i]]);
    }
}

std::vector<uint32_t> collect_body_ids(const PhysicsWorld& world) {
    std::vector<uint32_t> ids;
    ids.reserve(world.body_count());
    for (const RigidBody& b : world.bodies()) ids.push_back(b.id);
    return ids;
}

std::vector<Collision> all_pairs_collisions(const PhysicsWorld& world) {
    std::vector<const RigidBody*> active;
    for (uint32_t id : collect_body_ids(world)) {
        const RigidBody* b = world.get_body(id);
        if (b->active) active.push_back(b);
    }
    std::vector<Collision> out;
    for (size_t j = 0; j < active.size(); ++j)
        for (size_t k = j + 1; k < active.size(); ++k)
            if (circles_overlap(active[j]->x, active[j]->y, active[j]->radius, active[k]->x, active[k]->y,
                                active[k]->radius))
                out.emplace_back(active[j]->id, active[k]->id);
    return out;
}

}  // namespace kq::physics
