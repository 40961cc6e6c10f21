#include "kernel/physics/rigid_body.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace kq::physics {

namespace {

// Margins of the collision search's reach: relative for the rounding of
// single-precision sums, squares and differences, absolute for squares
// that underflow.
constexpr double kRelative = 1 + 1e-6;
constexpr double kAbsolute = 1e-18;
constexpr size_t kMaxLevels = 8;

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

void PhysicsWorld::step(float dt) {
    for (RigidBody& b : bodies_) {
        if (!b.active || b.is_static) continue;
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
    find_collisions();
}

uint32_t PhysicsWorld::Grid::col(double v) const {
    const double u = (v - lo_x) * inv;
    if (!(u > 0)) return 0;
    if (u >= double(cols - 1)) return cols - 1;
    return uint32_t(u);
}

uint32_t PhysicsWorld::Grid::row(double v) const {
    const double u = (v - lo_y) * inv;
    if (!(u > 0)) return 0;
    if (u >= double(rows - 1)) return rows - 1;
    return uint32_t(u);
}

// Sorts the members (active positions of regular bodies) into square cells
// at least 2 * max_radius * kRelative + kAbsolute wide, row by row; fewer
// cells than about twice the members, and at least three columns.
void PhysicsWorld::build_grid(Grid& g, const std::vector<uint32_t>& members) {
    float min_x = ax_[members[0]], max_x = min_x, min_y = ay_[members[0]], max_y = min_y, max_r = 0;
    for (uint32_t j : members) {
        min_x = std::min(min_x, ax_[j]);
        max_x = std::max(max_x, ax_[j]);
        min_y = std::min(min_y, ay_[j]);
        max_y = std::max(max_y, ay_[j]);
        max_r = std::max(max_r, ar_[j]);
    }
    g.max_radius = max_r;
    const double w = double(max_x) - min_x, h = double(max_y) - min_y;
    const double limit = 2.0 * double(members.size()) + 16;
    const double cell =
        std::max({2.0 * double(max_r) * kRelative + kAbsolute, std::sqrt(w * h / limit), w / limit, h / limit});
    g.lo_x = min_x;
    g.lo_y = min_y;
    g.inv = 1.0 / cell;
    g.cols = std::max<uint32_t>(3, uint32_t(w / cell) + 1);
    g.rows = uint32_t(h / cell) + 1;
    const size_t cells = size_t(g.cols) * g.rows;
    g.start.assign(cells + 1, 0);
    const size_t m = members.size();
    g.at.resize(m);  // first the cell of each member, then the members in cell order
    for (size_t i = 0; i < m; ++i) {
        const uint32_t j = members[i];
        const uint32_t c = g.row(ay_[j]) * g.cols + g.col(ax_[j]);
        g.at[i] = c;
        ++g.start[c + 1];
    }
    for (size_t c = 0; c < cells; ++c) g.start[c + 1] += g.start[c];
    g.x.resize(m);
    g.y.resize(m);
    g.r.resize(m);
    std::vector<uint32_t> cell_of = std::move(g.at);
    g.at.assign(m, 0);
    for (size_t i = 0; i < m; ++i) {
        const uint32_t j = members[i];
        const uint32_t to = g.start[cell_of[i]]++;
        g.x[to] = ax_[j];
        g.y[to] = ay_[j];
        g.r[to] = ar_[j];
        g.at[to] = j;
    }
    // start[c] now holds the end of cell c: shift back.
    for (size_t c = cells; c > 0; --c) g.start[c] = g.start[c - 1];
    g.start[0] = 0;
}

// The pairs of the all-pairs test without testing all pairs. Bodies with a
// finite position and a finite, non-negative radius are "regular"; they are
// split into levels of similar radius (each level's bodies at most twice the
// 90th percentile of its own radii, sampled), each level sorted into a grid.
// Two regular bodies can only collide when their x and their y differ by at
// most (r1 + r2) * (1 + 2.4e-7) + 1.2e-19: the squared sum bounds each square
// (including when the reach overflows, as a finite sum bounds each square by
// the largest finite value), single-precision rounding stays inside the
// relative margin and squares that underflow inside the absolute one. So,
// within a level, a pair lies in the same or neighbouring cells and each cell
// is compared with itself, its right neighbour and the three cells below; a
// body is compared with each wider level through the cells its reach can
// touch there (cells map coordinates monotonically). Other bodies (NaN,
// infinities, negative radii) are compared with every body. The pairs are
// then put in the order of the all-pairs loop by their first position, and
// within it by the second.
void PhysicsWorld::find_collisions() {
    collisions_.clear();
    active_.clear();
    ax_.clear();
    ay_.clear();
    ar_.clear();
    for (uint32_t i = 0; i < bodies_.size(); ++i) {
        const RigidBody& b = bodies_[i];
        if (!b.active) continue;
        active_.push_back(b.id);
        ax_.push_back(b.x);
        ay_.push_back(b.y);
        ar_.push_back(b.radius);
    }
    const uint32_t n = static_cast<uint32_t>(active_.size());
    if (n < 2) return;
    found_.clear();
    auto add = [&](uint32_t j, uint32_t k) { found_.push_back(j < k ? uint64_t(j) << 32 | k : uint64_t(k) << 32 | j); };

    // Levels of regular bodies by radius.
    irregular_.clear();
    size_t levels = 0;
    if (level_members_.empty()) level_members_.resize(1);
    std::vector<uint32_t>& first = level_members_[0];
    first.clear();
    for (uint32_t j = 0; j < n; ++j) {
        if (is_regular(ax_[j], ay_[j], ar_[j])) first.push_back(j);
        else irregular_.push_back(j);
    }
    std::vector<uint32_t> rest;
    while (!level_members_[levels].empty()) {
        std::vector<uint32_t>& level = level_members_[levels];
        ++levels;
        if (levels == kMaxLevels) break;
        const size_t samples = std::min<size_t>(level.size(), 255);
        std::vector<float> radii(samples);
        for (size_t i = 0; i < samples; ++i) radii[i] = ar_[level[i * level.size() / samples]];
        std::nth_element(radii.begin(), radii.begin() + ptrdiff_t(samples * 9 / 10), radii.end());
        const float limit = 2.0f * radii[samples * 9 / 10];
        rest.clear();
        size_t kept = 0;
        for (uint32_t j : level) {
            if (ar_[j] <= limit) level[kept++] = j;
            else rest.push_back(j);
        }
        level.resize(kept);
        if (level_members_.size() <= levels) level_members_.resize(levels + 1);
        level_members_[levels].swap(rest);
    }
    if (grids_.size() < levels) grids_.resize(levels);
    for (size_t l = 0; l < levels; ++l) build_grid(grids_[l], level_members_[l]);

    for (size_t l = 0; l < levels; ++l) {
        const Grid& g = grids_[l];
        const uint32_t cells = g.cols * g.rows, cols = g.cols;
        const uint32_t* start = g.start.data();
        const float *gx = g.x.data(), *gy = g.y.data(), *gr = g.r.data();
        for (uint32_t c = 0; c < cells; ++c) {
            const uint32_t b = start[c], e = start[c + 1];
            if (b == e) continue;
            const uint32_t near_end = start[std::min(c + 2, cells)];
            const uint32_t below = start[std::min(c + cols - 1, cells)], below_end = start[std::min(c + cols + 2, cells)];
            for (uint32_t i = b; i < e; ++i) {
                const float xi = gx[i], yi = gy[i], ri = gr[i];
                for (uint32_t k = i + 1; k < near_end; ++k)
                    if (circles_overlap(xi, yi, ri, gx[k], gy[k], gr[k])) add(g.at[i], g.at[k]);
                for (uint32_t k = below; k < below_end; ++k)
                    if (circles_overlap(xi, yi, ri, gx[k], gy[k], gr[k])) add(g.at[i], g.at[k]);
            }
        }
        // Against every wider level.
        for (size_t wider = l + 1; wider < levels; ++wider) {
            const Grid& h = grids_[wider];
            for (uint32_t i = 0; i < g.at.size(); ++i) {
                const float xi = gx[i], yi = gy[i], ri = gr[i];
                const double reach = (double(ri) + double(h.max_radius)) * kRelative + kAbsolute;
                const uint32_t c0 = h.col(xi - reach), c1 = h.col(xi + reach);
                const uint32_t r0 = h.row(yi - reach), r1 = h.row(yi + reach);
                for (uint32_t row = r0; row <= r1; ++row)
                    for (uint32_t k = h.start[row * h.cols + c0], end = h.start[row * h.cols + c1 + 1]; k < end; ++k)
                        if (circles_overlap(xi, yi, ri, h.x[k], h.y[k], h.r[k])) add(g.at[i], h.at[k]);
            }
        }
    }
    if (!irregular_.empty()) {
        std::vector<bool> is_irregular(n, false);
        for (uint32_t j : irregular_) is_irregular[j] = true;
        for (uint32_t j : irregular_)
            for (uint32_t k = 0; k < n; ++k)
                if (k != j && (!is_irregular[k] || k > j) &&
                    circles_overlap(ax_[j], ay_[j], ar_[j], ax_[k], ay_[k], ar_[k]))
                    add(j, k);
    }
    if (found_.empty()) return;

    // The all-pairs order: bucket by first position, sort each bucket.
    pair_start_.assign(size_t(n) + 1, 0);
    for (uint64_t p : found_) ++pair_start_[(p >> 32) + 1];
    for (uint32_t j = 0; j < n; ++j) pair_start_[j + 1] += pair_start_[j];
    pair_other_.resize(found_.size());
    for (uint64_t p : found_) pair_other_[pair_start_[p >> 32]++] = uint32_t(p);
    collisions_.reserve(found_.size());
    uint32_t begin = 0;
    for (uint32_t j = 0; j < n; ++j) {
        const uint32_t end = pair_start_[j];  // the placing moved each start to its end
        uint32_t* others = pair_other_.data();
        if (end - begin > 16) std::sort(others + begin, others + end);
        else
            for (uint32_t i = begin + 1; i < end; ++i) {
                const uint32_t k = others[i];
                uint32_t at = i;
                for (; at > begin && others[at - 1] > k; --at) others[at] = others[at - 1];
                others[at] = k;
            }
        for (uint32_t i = begin; i < end; ++i) collisions_.emplace_back(active_[j], active_[others[i]]);
        begin = end;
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
