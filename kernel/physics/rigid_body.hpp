// 2D physics: circular bodies moved by explicit Euler steps, optionally
// wrapping around the world rectangle, accelerated by thrust along their
// heading, and tested pairwise for overlap. Collisions are only reported.
// All arithmetic is single precision, one operation at a time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kq::physics {

struct RigidBody {
    uint32_t id = 0;
    float x = 0, y = 0;
    float vx = 0, vy = 0;
    float rotation = 0;          // radians; 0 along +x, a quarter turn along +y
    float angular_velocity = 0;  // radians per time unit
    float radius = 0;
    float mass = 0;
    float reserved = 0;  // travels with the body; nothing reads it
    bool is_static = false;
    bool wraps = false;
    bool active = true;
    bool operator==(const RigidBody&) const = default;
};

struct BodyDesc {
    float x = 0, y = 0;
    float vx = 0, vy = 0;
    float rotation = 0;
    float angular_velocity = 0;
    float radius = 0;
    float mass = 0;
    float reserved = 0;
    bool is_static = false;
    bool wraps = false;
    bool operator==(const BodyDesc&) const = default;
};

using Collision = std::pair<uint32_t, uint32_t>;

// The overlap test of two bodies: (r1 + r2)^2 > dx^2 + dy^2 with
// d = first - second. Touching circles do not collide; a NaN never does.
inline bool circles_overlap(float x1, float y1, float r1, float x2, float y2, float r2) {
    const float dx = x1 - x2;
    const float dy = y1 - y2;
    const float reach = r1 + r2;
    const float reach2 = reach * reach;
    const float dx2 = dx * dx;
    const float dy2 = dy * dy;
    const float d2 = dx2 + dy2;
    return reach2 > d2;
}

class PhysicsWorld {
public:
    PhysicsWorld(float width, float height) : width_(width), height_(height) {}

    // Takes the next id (skipping ids in use, which only happens once the
    // counter has wrapped) and stores an active body under it.
    uint32_t create_body(const BodyDesc& desc);
    // Stores an active body under the id, replacing one with that id; an id
    // at or past the next id moves the counter to id + 1 (wrapping).
    void create_body_with_id(uint32_t id, const BodyDesc& desc);
    std::optional<RigidBody> remove_body(uint32_t id);
    RigidBody* get_body_mut(uint32_t id);
    const RigidBody* get_body(uint32_t id) const;

    void set_velocity(uint32_t id, float vx, float vy);
    void set_rotation(uint32_t id, float rotation);
    // vx += cos(rotation) * thrust / mass (likewise vy with sin); static and
    // absent bodies are left alone.
    void apply_thrust(uint32_t id, float thrust);

    // Moves the active, non-static bodies, wraps those that wrap, and
    // refills the collision list.
    void step(float dt);

    // The colliding pairs of the last step, by their positions in the
    // active-body order (earlier first, then later).
    const std::vector<Collision>& collisions() const { return collisions_; }

    float width() const { return width_; }
    float height() const { return height_; }
    size_t body_count() const { return bodies_.size(); }
    // The bodies in iteration order.
    std::span<const RigidBody> bodies() const { return bodies_; }

private:
    // One grid of the collision search: bodies of similar radius sorted
    // into square cells at least as wide as two of their largest radii;
    // a cell holding many bodies is divided by a grid of its own over their
    // spread (a node), and so on while cells crowd and their bodies do not
    // all share one point. Within each cell the bodies keep their order.
    struct Grid {
        struct Entry {
            float x, y, r;
            uint32_t at;  // position in the active-body order
        };
        struct Node {
            double lo_x = 0, lo_y = 0, inv = 0;
            uint32_t cols = 1, rows = 1;
            uint32_t first = 0;     // its cells' places in start and sub
            bool divided = false;   // some cell of it is divided
            uint32_t col(double v) const;
            uint32_t row(double v) const;
        };
        static constexpr uint32_t kLeaf = UINT32_MAX;
        float max_radius = 0;
        std::vector<Node> nodes;      // the first covers the level
        std::vector<uint32_t> start;  // per node: where each of its cells begins in entries, then its end
        std::vector<uint32_t> sub;    // per place in start: the node dividing that cell, or kLeaf (empty: none divided)
        std::vector<Entry> entries;   // cell by cell
    };
    struct Active {
        float x, y, r;
    };

    void find_collisions();
    // The plain loop over all pairs, for small or crowded worlds.
    void all_pairs();
    // The extent and the largest radius of a level's members.
    struct Bounds {
        float min_x = std::numeric_limits<float>::infinity(), max_x = -std::numeric_limits<float>::infinity();
        float min_y = std::numeric_limits<float>::infinity(), max_y = -std::numeric_limits<float>::infinity();
        float max_r = 0;
        void add(const Active& a) {
            min_x = std::min(min_x, a.x);
            max_x = std::max(max_x, a.x);
            min_y = std::min(min_y, a.y);
            max_y = std::max(max_y, a.y);
            max_r = std::max(max_r, a.r);
        }
        void merge(const Bounds& b) {
            min_x = std::min(min_x, b.min_x);
            max_x = std::max(max_x, b.max_x);
            min_y = std::min(min_y, b.min_y);
            max_y = std::max(max_y, b.max_y);
            max_r = std::max(max_r, b.max_r);
        }
    };
    size_t sort_into_levels();
    void build_grid(Grid& g, const std::vector<uint32_t>& members, const Bounds& b);
    void divide_cell(Grid& g, uint32_t node, uint32_t cell, unsigned depth);
    template <typename Run>
    static void visit_cells(const Grid& g, const Grid::Node& node, double x0, double x1, double y0, double y1, Run& run);

    float width_, height_;
    uint32_t next_id_ = 0;
    std::vector<RigidBody> bodies_;  // iteration order
    std::unordered_map<uint32_t, uint32_t> index_;  // id -> position in bodies_
    std::vector<Collision> collisions_;

    // Scratch of the collision search, kept between steps.
    std::vector<uint32_t> active_ids_;
    std::vector<Active> active_;
    std::vector<uint32_t> irregular_;
    std::vector<std::vector<uint32_t>> level_members_;
    std::vector<Bounds> level_bounds_;
    std::vector<float> sample_;  // sampled coordinates
    std::vector<Grid> grids_;
    std::vector<uint32_t> cell_of_;
    std::vector<Grid::Entry> moved_;
    uint64_t settled_work_ = 0;  // tests the cells that could not be divided will take
    struct Partners {
        uint32_t at, count;  // where a body's later partners lie in found_, and how many
    };
    std::vector<Partners> partners_;  // by active position
    std::vector<uint32_t> found_;     // the later bodies each body meets, body by body
    std::vector<uint64_t> marks_;     // one body's partners as a bit set
    std::vector<float> xs_, ys_, rs_;  // the plain loop's columns
};

// The ids of all bodies in the world's iteration order.
std::vector<uint32_t> collect_body_ids(const PhysicsWorld& world);

// The collision list of the current positions by the plain all-pairs test
// over the active bodies in iteration order (what step's search must match).
std::vector<Collision> all_pairs_collisions(const PhysicsWorld& world);

}  // namespace kq::physics
