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
#include <benchmark/benchmark.h>
#include <box2d/box2d.h>

#include <cmath>
#include <memory>
#include <random>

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

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> storage;
    kq_bench::initialize(argc, argv, storage);
    kq_bench::RatioReporter reporter({"kq", "box2d"});
    for (int n : {1000, 10000, 100000, 200000}) {
        std::string c = "step_" + std::to_string(n);
        reporter.set_units(c, n, "body");
        benchmark::RegisterBenchmark(("kq/" + c).c_str(), BM_Kq)->Arg(n)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("box2d/" + c).c_str(), BM_Box2d)->Arg(n)->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
