#include "kernel/physics/rigid_body.hpp"

#include <algorithm>
#include <array>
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

// Twice the 90th percentile of the sampled radii (sample_); infinite when
// nothing was sampled.
float PhysicsWorld::radius_limit() {
    if (sample_.empty()) return std::numeric_limits<float>::infinity();
    const auto at = sample_.begin() + ptrdiff_t(sample_.size() * 9 / 10);
    std::nth_element(sample_.begin(), at, sample_.end());
    return 2.0f * *at;
}

// Sorts the members (active positions of regular bodies) into square cells
// at least 2 * max_radius * kRelative + kAbsolute wide, row by row; fewer
// cells than about twice the members, and at least three columns.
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
    g.lo_x = lo_x;
    g.lo_y = lo_y;
    g.inv = 1.0 / cell;
    g.cols = std::max<uint32_t>(3, uint32_t(w / cell) + 1);
    g.rows = uint32_t(h / cell) + 1;
    const size_t cells = size_t(g.cols) * g.rows;
    g.start.assign(cells + 1, 0);
    cell_of_.resize(m);
    for (size_t i = 0; i < m; ++i) {
        const Active& a = active_[members[i]];
        const uint32_t c = g.row(a.y) * g.cols + g.col(a.x);
        cell_of_[i] = c;
        ++g.start[c + 1];
    }
    for (size_t c = 0; c < cells; ++c) g.start[c + 1] += g.start[c];
    g.entries.resize(m);
    for (size_t i = 0; i < m; ++i) {
        const uint32_t j = members[i];
        const Active& a = active_[j];
        g.entries[g.start[cell_of_[i]]++] = Grid::Entry{a.x, a.y, a.r, j};
    }
    // start[c] now holds the end of cell c: shift back.
    for (size_t c = cells; c > 0; --c) g.start[c] = g.start[c - 1];
    g.start[0] = 0;
}

// The pairs of the all-pairs test without testing all pairs, produced in its
// order. Bodies with a finite position and a finite, non-negative radius are
// "regular"; they are split into levels of similar radius (each level's
// bodies at most twice the 90th percentile of its own radii, sampled), each
// level sorted into a grid. Two regular bodies can only collide when their x
// and their y differ by at most (r1 + r2) * (1 + 2.4e-7) + 1.2e-19: the
// squared sum bounds each square (including when the reach overflows, as a
// finite sum bounds each square by the largest finite value),
// single-precision rounding stays inside the relative margin and squares
// that underflow inside the absolute one. So each body
// is tested against the bodies of the cells its reach can touch in each
// level (cells map coordinates monotonically; in its own level that is its
// cell and the neighbouring ones) and against the other bodies (NaN,
// infinities, negative radii) after it; the later bodies it meets, sorted,
// are its pairs. A body that is not regular is tested against every later
// body.
void PhysicsWorld::find_collisions() {
    collisions_.clear();
    const uint32_t n = static_cast<uint32_t>(active_.size());
    if (n < 2) return;

    // Levels of regular bodies by radius, each level's bounds noted as its
    // members are sorted out. The first level is sorted straight from the
    // active bodies, its radius limit from a sample of the regular ones.
    irregular_.clear();
    if (level_members_.size() < kMaxLevels) level_members_.resize(kMaxLevels);
    std::array<Bounds, kMaxLevels> level_bounds;
    {
        sample_.clear();
        const size_t samples = std::min<size_t>(n, 255);
        for (size_t i = 0; i < samples; ++i) {
            const Active& a = active_[i * n / samples];
            if (is_regular(a.x, a.y, a.r)) sample_.push_back(a.r);
        }
        const float limit = radius_limit();
        std::vector<uint32_t>& level = level_members_[0];
        std::vector<uint32_t>& rest = level_members_[1];
        level.clear();
        rest.clear();
        Bounds b;
        for (uint32_t j = 0; j < n; ++j) {
            const Active& a = active_[j];
            if (!is_regular(a.x, a.y, a.r)) {
                irregular_.push_back(j);
            } else if (a.r <= limit) {
                level.push_back(j);
                b.add(a);
            } else {
                rest.push_back(j);
            }
        }
        level_bounds[0] = b;
    }
    // Never empty when there are regular bodies: the sampled radius at the
    // limit's percentile is within it, and with no sample the limit is
    // infinite. Later levels are cut from what the one before left over;
    // the last takes all that remain.
    size_t levels = level_members_[0].empty() ? 0 : 1;
    while (levels < kMaxLevels && !level_members_[levels].empty()) {
        std::vector<uint32_t>& level = level_members_[levels];
        ++levels;
        Bounds b;
        if (levels == kMaxLevels) {
            for (uint32_t j : level) b.add(active_[j]);
        } else {
            std::vector<uint32_t>& rest = level_members_[levels];
            rest.clear();
            const size_t samples = std::min<size_t>(level.size(), 255);
            sample_.resize(samples);
            for (size_t i = 0; i < samples; ++i) sample_[i] = active_[level[i * level.size() / samples]].r;
            const float limit = radius_limit();
            size_t kept = 0;
            for (uint32_t j : level) {
                const Active& a = active_[j];
                if (a.r <= limit) {
                    level[kept++] = j;
                    b.add(a);
                } else {
                    rest.push_back(j);
                }
            }
            level.resize(kept);
        }
        level_bounds[levels - 1] = b;
    }
    if (grids_.size() < levels) grids_.resize(levels);
    for (size_t l = 0; l < levels; ++l) build_grid(grids_[l], level_members_[l], level_bounds[l]);

    // The bodies are visited cell by cell, so that neighbours met one after
    // the other lie close in memory; each body's later partners are kept
    // together in found_ and the pairs are written out by body afterwards.
    if (partners_.size() < n) partners_.resize(n);
    size_t used = 0;
    auto meet = [&](uint32_t j, const Active a, bool irregular) {
        // A body meets at most the n - 1 others, each once.
        if (found_.size() - used < n) found_.resize(std::max(found_.size() * 2, used + n));
        uint32_t* const met = found_.data() + used;
        uint32_t count = 0;
        auto test = [&](uint32_t k, const float x, const float y, const float r, bool later) {
            met[count] = k;
            count += later & circles_overlap(a.x, a.y, a.r, x, y, r);
        };
        if (irregular) {
            for (uint32_t k = j + 1; k < n; ++k) test(k, active_[k].x, active_[k].y, active_[k].r, true);
        } else {
            for (size_t l = 0; l < levels; ++l) {
                const Grid& g = grids_[l];
                const double reach = (double(a.r) + double(g.max_radius)) * kRelative + kAbsolute;
                const uint32_t c0 = g.col(a.x - reach), c1 = g.col(a.x + reach);
                const uint32_t r0 = g.row(a.y - reach), r1 = g.row(a.y + reach);
                for (uint32_t row = r0; row <= r1; ++row) {
                    const size_t first = size_t(row) * g.cols;
                    const Grid::Entry* o = g.entries.data() + g.start[first + c0];
                    for (const Grid::Entry* end = g.entries.data() + g.start[first + c1 + 1]; o != end; ++o)
                        test(o->at, o->x, o->y, o->r, o->at > j);
                }
            }
            if (!irregular_.empty())
                for (auto i = std::upper_bound(irregular_.begin(), irregular_.end(), j); i != irregular_.end(); ++i)
                    test(*i, active_[*i].x, active_[*i].y, active_[*i].r, true);
        }
        partners_[j] = Partners{uint32_t(used), count};
        used += count;
    };
    for (size_t l = 0; l < levels; ++l)
        for (const Grid::Entry& e : grids_[l].entries) meet(e.at, Active{e.x, e.y, e.r}, false);
    for (uint32_t j : irregular_) meet(j, active_[j], true);

    collisions_.reserve(used);
    constexpr uint32_t kAhead = 16;  // bodies whose partners are fetched ahead
    for (uint32_t j = 0; j < n; ++j) {
        if (j + kAhead < n) __builtin_prefetch(found_.data() + partners_[j + kAhead].at);
        const auto [at, count] = partners_[j];
        if (count == 0) continue;
        uint32_t* const met = found_.data() + at;
        if (count > 16) {
            std::sort(met, met + count);
        } else {
            for (uint32_t i = 1; i < count; ++i) {
                const uint32_t k = met[i];
                uint32_t to = i;
                for (; to > 0 && met[to - 1] > k; --to) met[to] = met[to - 1];
                met[to] = k;
            }
        }
        const uint32_t id = active_ids_[j];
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
