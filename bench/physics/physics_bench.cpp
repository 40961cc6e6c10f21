// One physics step of N moving circles (N = 1,000, 10,000, 100,000 and
// 200,000, the last for the growth per body) in a wrapping
// world sized for about four overlaps per body, zero gravity:
// - kq: process_event("physics:step"), i.e. the step with its collision
//   search and the whole reply list (collisions and body states);
// - box2d: b2World::Step (8 velocity and 3 position iterations), each body
//   dynamic with one circle sensor fixture; bodies that left the world are
//   moved back in, untimed, after each step (Box2D has no wrapping).
// Both worlds start from the same positions and velocities and take three
// untimed steps first (Box2D's first step finds every initial pair). Box2D
// runs without its continuous (time of impact) pass, which sensors never
// need. The pair counts are reported, not compared: Box2D updates its
// contacts before it moves the bodies, so its touching set is a step behind
// ours, and it has no wrapping.
//
// Crowded layouts, the step's collision search against the plain loop
// (`all_pairs_collisions`, which the step must never be slower than) and
// against the same number of bodies spread out (the time per body should
// stay within a small factor of it unless the pairs themselves force more):
// - one_spot_r0: every body at one point with radius 0 (no pair can form);
// - one_spot_pairs: every body at one point with radius 0.5 (every pair
//   forms, so the pairs fill the time);
// - spread / crowd_5pct: 200,000 bodies of radius 0.004 at a density of one
//   per unit area, either all spread or 5% of them inside one 1 x 1 square;
// - clusters: 90% of the bodies in 10 dense clusters of small bodies
//   (radius 0.01 to 0.05), the other 10% spread with radii 0.5 to 3.5.
// kq: PhysicsWorld::step (moves and the collision list, no replies); plain:
// all_pairs_collisions over the same world (sizes where it takes seconds
// are left out). Before timing, the step's list equals the plain loop's
// (up to 50,000 bodies; beyond that the plain loop takes minutes).
#include <benchmark/benchmark.h>
#include <box2d/box2d.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "kernel/physics/collider.hpp"
#include "kernel/physics/joints.hpp"
#include "ratio_reporter.hpp"

namespace {

struct Start {
    float size;
    std::vector<kq::physics::BodyDesc> bodies;
};

// Radius 1; area per body pi * 4 / 4 gives about four overlapping neighbours.
Start make_start(int n) {
    Start s;
    s.size = std::sqrt(float(M_PI) * float(n));
    std::mt19937 rng(99);
    std::uniform_real_distribution<float> pos(0, s.size), vel(-2, 2);
    for (int i = 0; i < n; ++i) {
        kq::physics::BodyDesc d;
        d.x = pos(rng);
        d.y = pos(rng);
        d.vx = vel(rng);
        d.vy = vel(rng);
        d.radius = 1;
        d.mass = 1;
        d.wraps = true;
        s.bodies.push_back(d);
    }
    return s;
}

constexpr float kDt = 1.0f / 60.0f;

void BM_Kq(benchmark::State& state) {
    Start s = make_start(int(state.range(0)));
    kq::physics::PhysicsWorld world(s.size, s.size);
    for (const auto& d : s.bodies) world.create_body(d);
    const auto step = kq::physics::encode_step(kDt);
    for (int warm = 0; warm < 3; ++warm) kq::physics::process_event(world, "physics:step", step);
    size_t collisions = 0, steps = 0;
    for (auto _ : state) {
        auto replies = kq::physics::process_event(world, "physics:step", step);
        benchmark::DoNotOptimize(replies);
        collisions += world.collisions().size();
        ++steps;
    }
    state.counters["collisions_per_step"] = double(collisions) / double(steps);
}

void BM_Box2d(benchmark::State& state) {
    Start s = make_start(int(state.range(0)));
    auto world = std::make_unique<b2World>(b2Vec2(0, 0));
    world->SetContinuousPhysics(false);
    std::vector<b2Body*> bodies;
    for (const auto& d : s.bodies) {
        b2BodyDef def;
        def.type = b2_dynamicBody;
        def.position.Set(d.x, d.y);
        def.linearVelocity.Set(d.vx, d.vy);
        b2Body* body = world->CreateBody(&def);
        b2CircleShape circle;
        circle.m_radius = d.radius;
        b2FixtureDef fixture;
        fixture.shape = &circle;
        fixture.isSensor = true;
        fixture.density = 1;
        body->CreateFixture(&fixture);
        bodies.push_back(body);
    }
    auto wrap = [&] {
        for (b2Body* b : bodies) {
            b2Vec2 p = b->GetPosition();
            bool moved = false;
            if (p.x > s.size) p.x -= s.size, moved = true;
            else if (p.x < 0) p.x += s.size, moved = true;
            if (p.y > s.size) p.y -= s.size, moved = true;
            else if (p.y < 0) p.y += s.size, moved = true;
            if (moved) b->SetTransform(p, b->GetAngle());
        }
    };
    // The first steps find every initial pair; time the steady state.
    for (int warm = 0; warm < 3; ++warm) {
        world->Step(kDt, 8, 3);
        wrap();
    }
    for (auto _ : state) {
        world->Step(kDt, 8, 3);
        state.PauseTiming();
        wrap();
        state.ResumeTiming();
    }
    size_t touching = 0;
    for (b2Contact* c = world->GetContactList(); c; c = c->GetNext()) touching += c->IsTouching();
    state.counters["touching_contacts"] = double(touching);
}

// ---- crowded layouts ----

enum class Layout { OneSpotR0, OneSpotPairs, Spread, Crowd5Pct, Clusters };

Start make_layout(Layout layout, int n) {
    Start s;
    std::mt19937 rng(17);
    auto uniform = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); };
    auto body = [](float x, float y, float radius, float vx, float vy) {
        kq::physics::BodyDesc d;
        d.x = x;
        d.y = y;
        d.vx = vx;
        d.vy = vy;
        d.radius = radius;
        d.mass = 1;
        return d;
    };
    switch (layout) {
        case Layout::OneSpotR0:
        case Layout::OneSpotPairs:
            s.size = 100;
            for (int i = 0; i < n; ++i) s.bodies.push_back(body(50, 50, layout == Layout::OneSpotR0 ? 0.0f : 0.5f, 0, 0));
            break;
        case Layout::Spread:
        case Layout::Crowd5Pct: {
            s.size = std::sqrt(float(n));
            const int crowd = layout == Layout::Crowd5Pct ? n / 20 : 0;
            const float cx = s.size * 0.37f, cy = s.size * 0.61f;
            for (int i = 0; i < n; ++i) {
                const bool in = i % 20 == 0 && i / 20 < crowd;
                const float x = in ? cx + uniform(0, 1) : uniform(0, s.size);
                const float y = in ? cy + uniform(0, 1) : uniform(0, s.size);
                s.bodies.push_back(body(x, y, 0.004f, uniform(-0.1f, 0.1f), uniform(-0.1f, 0.1f)));
            }
            break;
        }
        case Layout::Clusters: {
            rng.seed(18);
            s.size = 4 * std::sqrt(float(n));
            std::vector<std::pair<float, float>> centres;
            for (int c = 0; c < 10; ++c) centres.emplace_back(uniform(0, s.size), uniform(0, s.size));
            std::normal_distribution<float> around(0, s.size / 150);
            for (int i = 0; i < n; ++i) {
                if (rng() % 10 == 0) {
                    s.bodies.push_back(body(uniform(0, s.size), uniform(0, s.size), uniform(0.5f, 3.5f), 0, 0));
                } else {
                    const auto [cx, cy] = centres[rng() % 10];
                    s.bodies.push_back(body(cx + around(rng), cy + around(rng), uniform(0.01f, 0.05f),
                                            uniform(-0.1f, 0.1f), uniform(-0.1f, 0.1f)));
                }
            }
            break;
        }
    }
    return s;
}

struct Crowded {
    kq::physics::PhysicsWorld world;
    explicit Crowded(const Start& s) : world(s.size, s.size) {
        for (const auto& d : s.bodies) world.create_body(d);
    }
};

void check_crowded(Layout layout, int n) {
    if (n > 50000) return;
    Crowded c(make_layout(layout, n));
    c.world.step(kDt);
    if (c.world.collisions() != kq::physics::all_pairs_collisions(c.world)) {
        std::fprintf(stderr, "physics_bench: the step and the plain loop disagree (layout %d, N=%d)\n", int(layout), n);
        std::exit(1);
    }
}

void BM_CrowdedKq(benchmark::State& state, Layout layout) {
    Crowded c(make_layout(layout, int(state.range(0))));
    c.world.step(kDt);
    size_t collisions = 0, steps = 0;
    for (auto _ : state) {
        c.world.step(kDt);
        collisions += c.world.collisions().size();
        ++steps;
    }
    state.counters["collisions_per_step"] = double(collisions) / double(steps);
}

void BM_CrowdedPlain(benchmark::State& state, Layout layout) {
    Crowded c(make_layout(layout, int(state.range(0))));
    c.world.step(kDt);
    for (auto _ : state) {
        auto pairs = kq::physics::all_pairs_collisions(c.world);
        benchmark::DoNotOptimize(pairs.data());
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> storage;
    kq_bench::initialize(argc, argv, storage);
    kq_bench::RatioReporter reporter({"kq", "box2d", "plain"});
    for (int n : {1000, 10000, 100000, 200000}) {
        std::string c = "step_" + std::to_string(n);
        reporter.set_units(c, n, "body");
        benchmark::RegisterBenchmark(("kq/" + c).c_str(), BM_Kq)->Arg(n)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("box2d/" + c).c_str(), BM_Box2d)->Arg(n)->Unit(benchmark::kMillisecond);
    }
    struct Case {
        const char* name;
        Layout layout;
        int n;
        bool plain;
    };
    const Case cases[] = {
        {"one_spot_r0", Layout::OneSpotR0, 10000, true},      {"one_spot_r0", Layout::OneSpotR0, 100000, false},
        {"one_spot_pairs", Layout::OneSpotPairs, 3000, true}, {"spread", Layout::Spread, 20000, true},
        {"crowd_5pct", Layout::Crowd5Pct, 20000, true},       {"spread", Layout::Spread, 200000, false},
        {"crowd_5pct", Layout::Crowd5Pct, 200000, false},     {"clusters", Layout::Clusters, 10000, true},
        {"clusters", Layout::Clusters, 20000, true},          {"clusters", Layout::Clusters, 30000, false},
        {"clusters", Layout::Clusters, 50000, false},         {"clusters", Layout::Clusters, 100000, false},
    };
    for (const Case& k : cases) {
        check_crowded(k.layout, k.n);
        const std::string c = std::string(k.name) + "_" + std::to_string(k.n);
        reporter.set_units(c, k.n, "body");
        const Layout layout = k.layout;
        benchmark::RegisterBenchmark(("kq/" + c).c_str(), [layout](benchmark::State& s) { BM_CrowdedKq(s, layout); })
            ->Arg(k.n)
            ->Unit(benchmark::kMillisecond);
        if (k.plain)
            benchmark::RegisterBenchmark(("plain/" + c).c_str(),
                                         [layout](benchmark::State& s) { BM_CrowdedPlain(s, layout); })
                ->Arg(k.n)
                ->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
