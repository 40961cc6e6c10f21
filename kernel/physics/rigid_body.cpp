#include "kernel/physics/rigid_body.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace kq::physics {

namespace {

// Sorts 64-bit keys ascending, 16 bits per pass (least significant first),
// skipping the digits in which every key is zero.
void radix_sort_keys(std::vector<uint64_t>& keys, std::vector<uint64_t>& scratch) {
    if (keys.size() < 64) {
        std::sort(keys.begin(), keys.end());
        return;
    }
    uint64_t any = 0;
    for (uint64_t k : keys) any |= k;
    scratch.resize(keys.size());
    std::vector<uint32_t> count(1u << 16);
    for (unsigned shift = 0; shift < 64; shift += 16) {
        if (((any >> shift) & 0xFFFF) == 0) continue;
        std::fill(count.begin(), count.end(), 0);
        for (uint64_t k : keys) ++count[(k >> shift) & 0xFFFF];
        uint32_t sum = 0;
        for (uint32_t& c : count) {
            uint32_t here = c;
            c = sum;
            sum += here;
        }
        for (uint64_t k : keys) scratch[count[(k >> shift) & 0xFFFF]++] = k;
        keys.swap(scratch);
    }
}

// A key that orders finite floats like their values (-0 just before +0).
uint32_t float_order_key(float f) {
    uint32_t bits = std::bit_cast<uint32_t>(f);
    return (bits & 0x80000000u) ? ~bits : bits | 0x80000000u;
}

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

// The pairs of the all-pairs test, found by sweeping along x. A body with
// finite position and a finite, non-negative radius is "regular": two
// regular bodies can only collide when |x1 - x2| < r1 + r2 as computed in
// single precision (rounding is monotonic, so the squared test implies it),
// hence, sorted by x, the scan from a body stops at the first later body
// whose x difference reaches r + the largest radius. Every other body (NaN,
// infinities, negative radii) is tested against all. The pairs are then put
// in the order of the all-pairs loop.
void PhysicsWorld::find_collisions() {
    collisions_.clear();
    active_.clear();
    ax_.clear();
    ay_.clear();
    ar_.clear();
    for (uint32_t i = 0; i < bodies_.size(); ++i) {
        const RigidBody& b = bodies_[i];
        if (!b.active) continue;
        active_.push_back(i);
        ax_.push_back(b.x);
        ay_.push_back(b.y);
        ar_.push_back(b.radius);
    }
    const uint32_t n = static_cast<uint32_t>(active_.size());
    if (n < 2) return;

    sweep_.clear();
    found_.clear();
    std::vector<uint32_t> irregular;
    float max_radius = 0.0f;
    for (uint32_t j = 0; j < n; ++j) {
        if (std::isfinite(ax_[j]) && std::isfinite(ay_[j]) && std::isfinite(ar_[j]) && ar_[j] >= 0.0f) {
            sweep_.push_back(uint64_t(float_order_key(ax_[j])) << 32 | j);
            max_radius = std::max(max_radius, ar_[j]);
        } else {
            irregular.push_back(j);
        }
    }
    radix_sort_keys(sweep_, scratch_);

    auto add = [&](uint32_t j, uint32_t k) {
        if (j > k) std::swap(j, k);
        found_.push_back(uint64_t(j) << 32 | k);
    };
    const size_t m = sweep_.size();
    for (size_t s = 0; s < m; ++s) {
        const uint32_t j = static_cast<uint32_t>(sweep_[s]);
        const float xj = ax_[j], yj = ay_[j], rj = ar_[j];
        const float reach = rj + max_radius;
        for (size_t t = s + 1; t < m; ++t) {
            const uint32_t k = static_cast<uint32_t>(sweep_[t]);
            const float gap = ax_[k] - xj;
            if (!(gap < reach)) break;
            if (circles_overlap(xj, yj, rj, ax_[k], ay_[k], ar_[k])) add(j, k);
        }
    }
    if (!irregular.empty()) {
        std::vector<bool> is_irregular(n, false);
        for (uint32_t j : irregular) is_irregular[j] = true;
        for (uint32_t j : irregular)
            for (uint32_t k = 0; k < n; ++k)
                if (k != j && (!is_irregular[k] || k > j) &&
                    circles_overlap(ax_[std::min(j, k)], ay_[std::min(j, k)], ar_[std::min(j, k)],
                                    ax_[std::max(j, k)], ay_[std::max(j, k)], ar_[std::max(j, k)]))
                    add(j, k);
    }

    radix_sort_keys(found_, scratch_);
    collisions_.reserve(found_.size());
    for (uint64_t pair : found_)
        collisions_.emplace_back(bodies_[active_[pair >> 32]].id, bodies_[active_[pair & 0xFFFFFFFFu]].id);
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
