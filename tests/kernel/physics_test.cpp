/*
 * Tests the physics world through direct calls, through encoded events, and by comparing its
 * collision search with a plain loop over all pairs. Bodies start as a BodyDesc, enter through a
 * create call or event, and are moved by step before collisions are found, so the reference loop
 * must run on the positions after the step. An event without a reply gives no value, while a step
 * gives a list even when it is empty. Most float results are compared exactly, so expected values
 * follow the same arithmetic. The random tests use fixed seeds so that a failure can be repeated.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "kernel/physics/collider.hpp"
#include "kernel/physics/joints.hpp"
#include "kernel/physics/rigid_body.hpp"

using namespace kq::physics;

namespace {

// Mass 1 makes a thrust equal to the change in speed. Fields not set here keep the defaults of
// BodyDesc, and tests change them afterwards where they matter.
BodyDesc circle(float x, float y, float radius, float vx = 0, float vy = 0) {
    BodyDesc d;
    d.x = x;
    d.y = y;
    d.vx = vx;
    d.vy = vy;
    d.radius = radius;
    d.mass = 1;
    return d;
}

}  // namespace

TEST(PhysicsWorld, Ids) {
    PhysicsWorld w(100, 100);
    EXPECT_EQ(w.create_body(circle(0, 0, 1)), 0u);
    EXPECT_EQ(w.create_body(circle(0, 0, 1)), 1u);
    // An explicit id above the counter moves it on: after 10 the next automatic id is 11.
    EXPECT_FALSE(process_event(w, "physics:body_create", encode_body_create(10, circle(0, 0, 1))));
    EXPECT_EQ(w.create_body(circle(0, 0, 1)), 11u);
    // An id below the counter leaves it alone, so the next one is 12. The ids are now 0, 1, 3, 10,
    // 11 and 12, six bodies in all.
    process_event(w, "physics:body_create", encode_body_create(3, circle(5, 5, 2)));
    EXPECT_EQ(w.create_body(circle(0, 0, 1)), 12u);
    EXPECT_EQ(w.body_count(), 6u);

    // Replacing an id keeps the count; the new values win.
    w.create_body_with_id(3, circle(7, 7, 3));
    EXPECT_EQ(w.body_count(), 6u);
    EXPECT_EQ(w.get_body(3)->x, 7.0f);

    // After the counter wraps, automatic ids skip the ids in use.
    w.create_body_with_id(0xFFFFFFFFu, circle(0, 0, 1));
    EXPECT_EQ(w.create_body(circle(0, 0, 1)), 2u);  // 0 and 1 are taken
    EXPECT_EQ(w.create_body(circle(0, 0, 1)), 4u);  // 3 is taken
    auto removed = w.remove_body(0);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->id, 0u);
    // Removing an id that is gone gives an empty result, which the random tests below rely on when
    // they pick an id twice.
    EXPECT_FALSE(w.remove_body(0));
    EXPECT_EQ(w.get_body_mut(0), nullptr);

    PhysicsWorld fresh(10, 10);
    fresh.create_body_with_id(0xFFFFFFFFu, circle(0, 0, 1));
    EXPECT_EQ(fresh.create_body(circle(0, 0, 1)), 0u);  // 0 stays a valid id
}

TEST(PhysicsWorld, MovesWrapsAndThrust) {
    struct Case {
        float x, vx;
        bool wraps;
        float expected;
    };
    // The world is 100 wide and each step lasts one second. 99 + 5 = 104 comes back as 4, and 1 -
    // 3 = -2 as 98. 10 - 250 = -240 gets 100 added a single time and stays outside at -140.
    const Case cases[] = {
        {99, 5, true, 4}, {99, 5, false, 104}, {95, 5, true, 100},  // strict comparison: exactly 100 stays
        {1, -3, true, 98}, {10, -250, true, -140},                   // one correction only
    };
    for (const auto& c : cases) {
        PhysicsWorld w(100, 50);
        BodyDesc d = circle(c.x, 10, 1, c.vx, 0);
        d.wraps = c.wraps;
        d.angular_velocity = 0.5f;
        uint32_t id = w.create_body(d);
        w.step(1.0f);
        EXPECT_EQ(w.get_body(id)->x, c.expected) << c.x << " + " << c.vx;
        EXPECT_EQ(w.get_body(id)->rotation, 0.5f);
    }

    PhysicsWorld w(100, 100);
    BodyDesc d = circle(0, 0, 1);
    // With mass 2 a thrust of 10 adds 10 / 2 = 5 along the rotation. At rotation 0 that is all in
    // x, so vy stays 0.
    d.mass = 2;
    uint32_t moving = w.create_body(d);
    d.is_static = true;
    uint32_t fixed = w.create_body(d);
    process_event(w, "physics:apply_thrust", encode_apply_thrust(moving, 10));
    process_event(w, "physics:apply_thrust", encode_apply_thrust(fixed, 10));
    EXPECT_EQ(w.get_body(moving)->vx, 5.0f);
    EXPECT_EQ(w.get_body(moving)->vy, 0.0f);
    EXPECT_EQ(w.get_body(fixed)->vx, 0.0f);
    process_event(w, "physics:set_rotation", encode_set_rotation(moving, 1.5707964f));
    process_event(w, "physics:apply_thrust", encode_apply_thrust(moving, 4));
    // About a quarter turn points the thrust along y. The expected value repeats the sine, product
    // and division in float so that the exact comparison holds; it is close to 2.
    EXPECT_EQ(w.get_body(moving)->vy, std::sin(1.5707964f) * 4.0f / 2.0f);
    // Velocity and rotation may be set on static bodies; inactive bodies take thrust.
    process_event(w, "physics:set_velocity", encode_set_velocity(fixed, 3, 4));
    EXPECT_EQ(w.get_body(fixed)->vy, 4.0f);
    w.get_body_mut(moving)->active = false;
    float before = w.get_body(moving)->vy;
    w.apply_thrust(moving, 2);
    EXPECT_NE(w.get_body(moving)->vy, before);
    w.step(1);
    // This body has velocity 3, 4 by now, so it is the static flag that holds it in place.
    EXPECT_EQ(w.get_body(fixed)->x, 0.0f);  // static bodies never move
}

TEST(PhysicsEvents, StepReplies) {
    PhysicsWorld w(100, 100);
    // An empty world still answers a step, with an empty list. That differs from no value, which
    // stands for an event that was ignored or has no reply.
    auto empty = process_event(w, "physics:step", encode_step(1));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    // Radius sums: exactly 2 apart touch and do not collide; 1.9 apart do.
    process_event(w, "physics:body_create", encode_body_create(1, circle(10, 10, 1)));
    process_event(w, "physics:body_create", encode_body_create(2, circle(12, 10, 1)));
    auto replies = process_event(w, "physics:step", encode_step(0.5f));
    ASSERT_TRUE(replies);
    // Two state replies and no collision: the reach is 1 + 1 = 2 and the distance is 2, and the
    // comparison is strict.
    ASSERT_EQ(replies->size(), 2u);
    EXPECT_EQ((*replies)[0].name(), "physics:body_state");

    // Now 2 * 2 = 4 is more than 1.9 * 1.9 = 3.61, so a collision comes first and the two states
    // follow.
    w.get_body_mut(2)->x = 11.9f;
    replies = process_event(w, "physics:step", encode_step(0.5f));
    ASSERT_EQ(replies->size(), 3u);
    EXPECT_EQ((*replies)[0].name(), "physics:collision");
    auto ids = collect_body_ids(w);
    // The pair follows the iteration order of the world, which need not be the order of the ids,
    // so the expected ids are read from the world.
    EXPECT_EQ(decode_collision((*replies)[0].payload()), (Collision{ids[0], ids[1]}));

    // A static body overlapping a moving one: the collision and both states, the static one unchanged.
    PhysicsWorld s(100, 100);
    BodyDesc wall = circle(50, 50, 5);
    wall.is_static = true;
    // Gives the wall a speed to show that a static body reports its velocity but does not move by
    // it. Its position stays 50, while body 8 goes from 52 to 53 and is still within the reach of
    // 6.
    wall.vx = 9;
    s.create_body_with_id(7, wall);
    s.create_body_with_id(8, circle(52, 50, 1, 1, 0));
    replies = process_event(s, "physics:step", encode_step(1));
    ASSERT_EQ(replies->size(), 3u);
    EXPECT_EQ((*replies)[0].name(), "physics:collision");
    for (size_t i = 1; i < 3; ++i) {
        auto state = decode_body_state((*replies)[i].payload());
        ASSERT_TRUE(state);
        // The two states may come in either order, so each is matched by its id.
        if (state->id == 7) EXPECT_EQ(*state, (BodyState{7, 50, 50, 9, 0, 0}));
        else EXPECT_EQ(*state, (BodyState{8, 53, 50, 1, 0, 0}));
    }
    // Inactive bodies neither collide nor report.
    s.get_body_mut(8)->active = false;
    replies = process_event(s, "physics:step", encode_step(1));
    ASSERT_EQ(replies->size(), 1u);
    EXPECT_EQ(decode_body_state((*replies)[0].payload())->id, 7u);
}

TEST(PhysicsEvents, ShortPayloadsAndOtherNamesChangeNothing) {
    PhysicsWorld w(100, 100);
    w.create_body_with_id(1, circle(10, 10, 1, 1, 1));
    // A copy, not a reference, so that a change made by one of the events below shows up in the
    // comparison.
    const RigidBody before = *w.get_body(1);
    // Takes the payload by value and drops its last byte, which makes it exactly one byte too
    // short.
    auto cut = [](support::Bytes b) {
        b.pop_back();
        return b;
    };
    EXPECT_FALSE(process_event(w, "physics:set_velocity", cut(encode_set_velocity(1, 5, 5))));
    EXPECT_FALSE(process_event(w, "physics:apply_thrust", cut(encode_apply_thrust(1, 5))));
    EXPECT_FALSE(process_event(w, "physics:set_rotation", cut(encode_set_rotation(1, 5))));
    EXPECT_FALSE(process_event(w, "physics:body_destroy", cut(encode_body_destroy(1))));
    EXPECT_FALSE(process_event(w, "physics:body_create", cut(encode_body_create(2, circle(0, 0, 1)))));
    EXPECT_FALSE(process_event(w, "physics:step", cut(encode_step(1))));
    // Names are case-sensitive, so a capital letter makes this an unknown event.
    EXPECT_FALSE(process_event(w, "Physics:step", encode_step(1)));
    // A name the world sends as a reply is not accepted as a request.
    EXPECT_FALSE(process_event(w, "physics:body_state", encode_body_state(1, 0, 0, 0, 0, 0)));
    EXPECT_EQ(*w.get_body(1), before);
    EXPECT_EQ(w.body_count(), 1u);
    // Longer payloads use their leading bytes.
    support::Bytes long_step = encode_step(2);
    long_step.push_back(9);
    ASSERT_TRUE(process_event(w, "physics:step", long_step));
    // The step of 2 seconds is read and the extra byte ignored: 10 + 1 * 2 = 12.
    EXPECT_EQ(w.get_body(1)->x, 12.0f);
    process_event(w, "physics:body_destroy", encode_body_destroy(1));
    EXPECT_EQ(w.body_count(), 0u);
}

TEST(PhysicsCodecs, RoundTripsAndLengths) {
    BodyDesc d{1, 2, 3, 4, 5, 6, 7, 8, 9, true, false};
    auto bytes = encode_body_create(42, d);
    // 4 bytes of id, nine floats of 4 bytes and two flag bytes: 4 + 36 + 2 = 42. The flags are
    // therefore at 40 and 41.
    ASSERT_EQ(bytes.size(), 42u);
    EXPECT_EQ(decode_body_create(bytes), (BodyCreate{42, d}));
    bytes[40] = 7;  // any non-zero flag is true
    bytes[41] = 0;
    EXPECT_TRUE(decode_body_create(bytes)->desc.is_static);
    EXPECT_EQ(encode_body_state(1, 2, 3, 4, 5, 6).size(), 24u);
    EXPECT_EQ(decode_body_state(encode_body_state(1, 2, 3, 4, 5, 6)), (BodyState{1, 2, 3, 4, 5, 6}));
    // One byte less than the id and five floats need.
    EXPECT_FALSE(decode_body_state(support::Bytes(23, 0)));
    EXPECT_EQ(encode_set_velocity(1, 2, 3).size(), 12u);
    EXPECT_EQ(decode_apply_thrust(encode_apply_thrust(3, -1.5f)), (std::pair<uint32_t, float>{3, -1.5f}));
    EXPECT_FALSE(decode_step(support::Bytes{0, 0, 0}));
}

namespace {

// The plain definition: every pair of active bodies at positions j < k of
// the iteration order, in that order.
std::vector<Collision> reference_collisions(const PhysicsWorld& w) {
    std::vector<const RigidBody*> active;
    for (const RigidBody& b : w.bodies())
        if (b.active) active.push_back(&b);
    std::vector<Collision> out;
    for (size_t j = 0; j < active.size(); ++j)
        for (size_t k = j + 1; k < active.size(); ++k) {
            const float dx = active[j]->x - active[k]->x, dy = active[j]->y - active[k]->y;
            const float reach = active[j]->radius + active[k]->radius;
            const float dx2 = dx * dx, dy2 = dy * dy;
            // The strict test leaves out bodies that just touch. With a NaN on either side it is
            // false, so such a pair does not form. Squaring drops the sign, so radii that add up
            // to -1 reach as far as radii that add up to 1. The search must agree in these cases
            // too, so the arithmetic here stays in float.
            if (reach * reach > dx2 + dy2) out.emplace_back(active[j]->id, active[k]->id);
        }
    return out;
}

}  // namespace

// The collision search against the plain all-pairs loop over random worlds:
// clusters, mixed radius scales, non-finite and negative values, removals,
// deactivation and bodies that cross the world's edges.
TEST(PhysicsWorld, CollisionsMatchTheAllPairsLoop) {
    std::mt19937 rng(424242);
    auto uniform = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); };
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    for (int world_no = 0; world_no < 160; ++world_no) {
        const float size = uniform(10, 500);
        PhysicsWorld w(size, size);
        // The first 120 worlds hold up to 200 bodies and the other 40 are asked to hold 500 to
        // 1699, so small and large counts are both covered.
        const int bodies = world_no < 120 ? 1 + int(rng() % 200) : 500 + int(rng() % 1200);
        const int clusters = 1 + int(rng() % 5);
        const int radii = int(rng() % 4);  // uniform, one size, mixed scales, a few huge
        std::vector<std::pair<float, float>> centres;
        for (int c = 0; c < clusters; ++c) centres.emplace_back(uniform(0, size), uniform(0, size));
        // Every fourth world keeps a single cluster, so all its bodies start around one centre.
        if (world_no % 4 == 3) centres.resize(1);  // dense: cells as narrow as the radii allow
        for (int i = 0; i < bodies; ++i) {
            auto [cx, cy] = centres[rng() % centres.size()];
            BodyDesc d = circle(cx + uniform(-20, 20), cy + uniform(-20, 20), uniform(0, 6), uniform(-30, 30),
                                uniform(-30, 30));
            if (radii == 1) d.radius = 1.5f;
            // Scales a value between 0.5 and 1 by powers of two from -10 to 5, which gives radii
            // from about 0.0005 to 32 in one world.
            if (radii == 2) d.radius = std::ldexp(uniform(0.5f, 1), int(rng() % 16) - 10);
            if (radii == 3 && rng() % 50 == 0) d.radius = uniform(50, 2000);
            if (world_no % 4 == 3 && i > 0 && rng() % 2) {  // just inside or outside reach of the previous body
                // Needs a body in the world already, hence the test for i > 0 above.
                const RigidBody& prev = w.bodies().back();
                // Shifts the distance by at most 4e-7 of the reach, a few rounding steps of a
                // float, so that the outcome of the strict comparison hangs on the last bits.
                const float reach = (prev.radius + d.radius) * (1 + (float(rng() % 9) - 4) * 1e-7f);
                const float angle = float(rng() % 8) * 0.78539816f;
                d.x = prev.x + reach * std::cos(angle);
                d.y = prev.y + reach * std::sin(angle);
                // With the same velocity the two bodies can stay near that distance while the
                // world moves on.
                if (rng() % 2) d.vx = prev.vx, d.vy = prev.vy;
            }
            d.wraps = rng() % 3 != 0;
            d.is_static = rng() % 10 == 0;
            // Ten of the 40 outcomes put in an odd value, so about a quarter of the bodies get
            // one.
            switch (rng() % 40) {
                case 0: d.x = nan; break;
                case 1: d.radius = inf; break;
                case 2: d.radius = nan; break;
                case 3: d.y = -inf; break;
                case 4: d.radius = -uniform(0, 3); break;
                // Near the largest float, about 3.4e38, so a longer step can push the position to
                // infinity.
                case 5: d.x = 3e38f; d.vx = 3e38f; break;
                case 6: d.radius = 0; break;
                case 7: d.radius = 3e38f; break;
                case 8: d.radius = std::numeric_limits<float>::denorm_min(); break;
                case 9: d.x = -3e38f; d.radius = 1e38f; break;
                default: break;
            }
            // The explicit ids come from a range slightly larger than the body count. They can hit
            // an id in use and replace that body, so a world may end up with fewer bodies than
            // planned.
            if (rng() % 2) w.create_body(d);
            else w.create_body_with_id(rng() % (bodies + 100), d);
        }
        for (int s = 0; s < 12; ++s) {
            // Larger worlds change more between steps: with 200 bodies the count is 0 to 3 times
            // 5, so at most 15.
            const int changes = w.body_count() > 0 ? int(rng() % 4) * int(1 + w.body_count() / 50) : 0;
            for (int c = 0; c < changes; ++c) {
                // Read again for each change, because the one before may have removed a body.
                auto ids = collect_body_ids(w);
                if (ids.empty()) break;
                uint32_t id = ids[rng() % ids.size()];
                if (rng() % 2) w.remove_body(id);
                else w.get_body_mut(id)->active = !w.get_body(id)->active;
            }
            w.step(uniform(0, 0.5f));
            // Compares the order of the pairs as well as the pairs, and stops at the first
            // difference so that the message names the world and step where it began.
            ASSERT_EQ(w.collisions(), reference_collisions(w)) << "world " << world_no << " step " << s;
        }
    }
}

// Crowded layouts against the plain all-pairs loop: bodies sharing one
// point (radius 0, tiny radii, radii where every pair forms, a mix), a
// crowded square inside a spread world, dense clusters of small bodies
// among a few large ones, crowds within crowds down to coinciding points,
// bodies at finer and finer steps towards 0, radii of many scales, bodies
// with many partners each, and crowds that reach far enough that the search
// gives way to the plain loop part way through;
// with the odd non-finite or negative value, over a few moving steps.
TEST(PhysicsWorld, CrowdedLayoutsMatchTheAllPairsLoop) {
    struct Layout {
        const char* name;
        int bodies;
        // Builds body number i. Random numbers come from the function passed in, so a layout has
        // no state of its own.
        std::function<BodyDesc(int i, std::function<float(float, float)> uniform)> body;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The tiny radii test underflow: two radii of 0x1p-77f add up to 2^-76, whose square is below
    // the smallest float and becomes 0. As 0 > 0 is false, such bodies do not collide even on the
    // same point, and neither do bodies of radius 0.
    const Layout layouts[] = {
        {"one point, radius 0", 200, [](int, auto) { return circle(5, 5, 0); }},
        {"one point, tiny radii", 200, [](int i, auto) { return circle(5, 5, i % 2 ? 1e-30f : 0x1p-77f); }},
        {"one point, every pair", 200, [](int, auto) { return circle(-3, 7, 0.5f); }},
        {"one point, radius 0 and a few others", 300,
         [](int i, auto) { return circle(5, 5, i % 50 == 0 ? 0.25f : 0.0f); }},
        {"a crowded square", 1500,
         [](int i, auto uniform) {
             // Every twentieth body, 75 of 1500, lands in a square of side 1, while the others
             // spread over 60 by 60.
             if (i % 20 == 0) return circle(30 + uniform(0, 1), 40 + uniform(0, 1), 0.01f, uniform(-1, 1), 0);
             return circle(uniform(0, 60), uniform(0, 60), 0.01f, uniform(-1, 1), uniform(-1, 1));
         }},
        {"clusters and large bodies", 1500,
         [](int i, auto uniform) {
             if (i % 10 == 0) return circle(uniform(0, 200), uniform(0, 200), uniform(0.5f, 3.5f));
             const float cx = float(i % 7) * 29, cy = float(i % 5) * 37;
             // The product of two random factors is small more often than not, which packs the
             // bodies towards the cluster centre.
             return circle(cx + uniform(-1, 1) * uniform(0, 1), cy + uniform(-1, 1) * uniform(0, 1),
                           uniform(0.01f, 0.05f), uniform(-0.5f, 0.5f), uniform(-0.5f, 0.5f));
         }},
        {"crowds within crowds", 1200,
         [](int i, auto uniform) {
             // Each quarter of the bodies covers a smaller area: 100 wide, 1 wide, 0.001 wide and
             // a single point. The last two lie inside the square of the second.
             switch (i % 4) {
                 case 0: return circle(uniform(0, 100), uniform(0, 100), 0.05f);
                 case 1: return circle(50 + uniform(0, 1), 50 + uniform(0, 1), 0.002f);
                 case 2: return circle(50.5f + uniform(0, 1e-3f), 50.5f + uniform(0, 1e-3f), 1e-6f);
                 default: return circle(50.25f, 50.75f, i % 8 == 3 ? 0.0f : 1e-7f);
             }
         }},
        {"towards 0", 800,
         [](int i, auto) {
             // Halves the coordinate from 1 down to 2^-129, which is below the normal range of
             // float. The radius is an eighth of it, so the geometry shrinks along with the
             // position.
             const float p = std::ldexp(1.0f, -(i % 130));
             return circle(p, (i % 3) * p, std::ldexp(1.0f, -(i % 130) - 3));
         }},
        {"ten radius scales", 700,
         [](int i, auto uniform) {
             // The exponents run from -24 to 3 in steps of 3, so the largest radii come close to
             // 16 while the smallest are far below one millionth.
             return circle(uniform(0, 100), uniform(0, 100), std::ldexp(uniform(1, 2), 3 * (i % 10) - 24));
         }},
        {"many partners each", 6000,
         [](int, auto uniform) { return circle(uniform(0, 100), uniform(0, 100), 2.3f); }},
        {"a crowd within everyone's reach", 800,
         [](int i, auto uniform) {
             // Two of every five bodies, 320 in all, share one point. They form 320 * 319 / 2 =
             // 51040 pairs among themselves in the first step.
             if (i % 5 < 2) return circle(20, 20, 0.3f);
             return circle(uniform(0, 40), uniform(0, 40), 0.2f, uniform(-1, 1), uniform(-1, 1));
         }},
        {"odd values in a crowd", 400,
         [nan](int i, auto uniform) {
             BodyDesc d = circle(10 + uniform(0, 1), 10 + uniform(0, 1), 0.01f);
             // Body 0 matches all three conditions, and the later radius wins, so it has a NaN
             // position and an infinite radius.
             if (i % 37 == 0) d.x = nan;
             if (i % 41 == 0) d.radius = -1;
             if (i % 43 == 0) d.radius = std::numeric_limits<float>::infinity();
             return d;
         }},
    };
    for (const Layout& layout : layouts) {
        // Seeded anew for each layout, so adding or changing one layout leaves the random numbers
        // of the others as they were.
        std::mt19937 rng(7);
        std::function<float(float, float)> uniform = [&](float lo, float hi) {
            return std::uniform_real_distribution<float>(lo, hi)(rng);
        };
        PhysicsWorld w(100, 100);
        for (int i = 0; i < layout.bodies; ++i) {
            BodyDesc d = layout.body(i, uniform);
            d.wraps = i % 3 == 0;
            // Odd bodies get automatic ids and even ones explicit ids 14 apart, which leaves room
            // for the automatic id between them, so no body replaces another: 1000, 1001, 1014,
            // 1015.
            if (i % 2) w.create_body(d);
            else w.create_body_with_id(uint32_t(i) * 7 + 1000, d);
        }
        const int steps = layout.bodies > 2000 ? 1 : 3;  // the plain loop is slow on the largest
        for (int s = 0; s < steps; ++s) {
            // The first step has length zero, so velocities move nothing and the layout is
            // searched nearly as it was built, apart from wrapping. Later steps move it.
            w.step(s == 0 ? 0.0f : 0.05f);
            ASSERT_EQ(w.collisions(), reference_collisions(w)) << layout.name << " step " << s;
            auto ids = collect_body_ids(w);
            // The ids are read once, so one may be drawn twice, and the second removal then does
            // nothing. The smallest layout has 200 bodies and loses at most 60, so the list is not
            // empty.
            for (int c = 0; c < 20; ++c) w.remove_body(ids[rng() % ids.size()]);
        }
    }
}
