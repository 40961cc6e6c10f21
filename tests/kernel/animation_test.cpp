/*
 * Checks the easing curves, plugin timers, tweens and clip player, together with the codecs for
 * their payloads. Expected values are worked out by hand or from separate float formulas and
 * usually compared exactly, so a reordered multiplication can fail a test. Timers, tweens and
 * playbacks are records kept by name: a request creates or resets one, ticks advance it, and once
 * finished it stays in place but silent until started again. Later ticks build on the time left by
 * earlier ones, so the calls inside a test cannot be reordered.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kernel/animation/blend.hpp"
#include "kernel/animation/easing.hpp"
#include "kernel/animation/player.hpp"
#include "kernel/animation/timer.hpp"
#include "kernel/animation/tween.hpp"
#include "tests/common/payload.hpp"

using kq_test::cut;
using P = kq_test::Payload;
using support::Bytes;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

}  // namespace

// ---- easing ----

TEST(Easing, EachCurveMatchesItsSinglePrecisionFormula) {
    // The formulas written out in float here, independently of the code.
    auto bounce = [](float p) {
        // At p = 0.5 the second branch applies: 7.5625 * (0.5 - 0.54545456)^2 is about 0.015625,
        // and adding 0.75 gives the 0.765625 checked at the end of the test.
        const float n = 7.5625f;
        if (p < 0.36363637f) return n * p * p;
        if (p < 0.72727275f) return n * (p - 0.54545456f) * (p - 0.54545456f) + 0.75f;
        if (p < 0.90909094f) return n * (p - 0.8181818f) * (p - 0.8181818f) + 0.9375f;
        return n * (p - 0.95454544f) * (p - 0.95454544f) + 0.984375f;
    };
    auto elastic = [](float p) {
        // The end points need their own returns: at p = 1 the formula gives 2^-10 * sin(19.37) +
        // 1, about 1.0005, so the curve would miss its target slightly.
        if (p == 0.0f) return 0.0f;
        if (p == 1.0f) return 1.0f;
        return std::pow(2.0f, -10.0f * p) * std::sin((10.0f * p - 0.75f) * 2.0943952f) + 1.0f;
    };
    // The list holds the three bounce thresholds themselves, and the largest floats below 0.5 and
    // 1, where the in-out curve changes formula and where the step curve must still give 0.
    const float points[] = {0.0f, 0.1f, 0.25f, 0.36363637f, 0.4f, 0.49999997f, 0.5f, 0.6f,
                            0.72727275f, 0.8f, 0.90909094f, 0.95f, 0.99999994f, 1.0f};
    for (float p : points) {
        EXPECT_EQ(kq::animation::ease(0, p), p) << p;
        EXPECT_EQ(kq::animation::ease(1, p), p * p * p) << p;
        EXPECT_EQ(kq::animation::ease(2, p), 1.0f - (1.0f - p) * (1.0f - p) * (1.0f - p)) << p;
        const float in_out =
            p < 0.5f ? 4.0f * p * p * p : 1.0f - (2.0f - 2.0f * p) * (2.0f - 2.0f * p) * (2.0f - 2.0f * p) * 0.5f;
        EXPECT_EQ(kq::animation::ease(3, p), in_out) << p;
        EXPECT_EQ(kq::animation::ease(4, p), p < 1.0f ? 0.0f : 1.0f) << p;
        EXPECT_EQ(kq::animation::ease(5, p), bounce(p)) << p;
        EXPECT_EQ(kq::animation::ease(6, p), elastic(p)) << p;
        for (uint8_t other : {7, 9, 255}) EXPECT_EQ(kq::animation::ease(other, p), p);
        // Animation tracks know only 0-4.
        EXPECT_EQ(kq::animation::ease_track(5, p), p);
        // Id 6 gives an elastic curve through ease but plain linear through ease_track, so the two
        // functions are not interchangeable for ids 5 and 6.
        EXPECT_EQ(kq::animation::ease_track(6, p), p);
        EXPECT_EQ(kq::animation::ease_track(3, p), in_out);
    }
    EXPECT_NEAR(kq::animation::ease(5, 0.5f), 0.765625f, 1e-6f);
    EXPECT_EQ(kq::animation::ease(6, 0.0f), 0.0f);
    EXPECT_EQ(kq::animation::ease(6, 1.0f), 1.0f);
    EXPECT_EQ(kq::animation::ease(3, 0.5f), 0.5f);
    EXPECT_EQ(kq::animation::ease(5, 1.0f), 1.0f);
}

// ---- timers ----

TEST(Timers, OneShotFiresOnceAndIsReadOnce) {
    // The deltas of 60 add up to 120 and pass the length of 100 on the second tick, which sets the
    // fired flag that timer_done reads and clears.
    kq::timer::PluginTimers timers;
    timers.set_timer(1, "spawn", 100);
    timers.tick_all(60);
    EXPECT_FALSE(timers.timer_done(1, "spawn"));
    timers.tick_all(60);
    EXPECT_TRUE(timers.timer_done(1, "spawn"));
    EXPECT_FALSE(timers.timer_done(1, "spawn"));  // read and cleared
    timers.tick_all(1000);
    EXPECT_FALSE(timers.timer_done(1, "spawn"));  // inactive, never fires again
    const kq::timer::Timer* t = timers.find(1, "spawn");
    ASSERT_NE(t, nullptr);
    EXPECT_FALSE(t->active);
    EXPECT_EQ(t->elapsed, 120);  // not advanced once inactive

    EXPECT_FALSE(timers.timer_done(2, "spawn"));  // absent plugin
    EXPECT_FALSE(timers.timer_done(1, "other"));  // absent name
    timers.cancel_timer(1, "other");
    timers.cancel_timer(9, "spawn");
    EXPECT_NE(timers.find(1, "spawn"), nullptr);
}

TEST(Timers, IntervalFiresAtMostOncePerTickAndKeepsTheRemainder) {
    kq::timer::PluginTimers timers;
    timers.set_interval(1, "beat", 100);
    // One tick of 250 takes off a single period and fires once, leaving 250 - 100 = 150. The next
    // tick fires again even with a delta of 0, leaving 50, and a delta of 10 makes 60, short of
    // the period.
    timers.tick_all(250);
    EXPECT_EQ(timers.find(1, "beat")->elapsed, 150);
    EXPECT_TRUE(timers.timer_done(1, "beat"));
    timers.tick_all(0);
    EXPECT_EQ(timers.find(1, "beat")->elapsed, 50);
    EXPECT_TRUE(timers.timer_done(1, "beat"));
    timers.tick_all(10);
    EXPECT_FALSE(timers.timer_done(1, "beat"));
    EXPECT_TRUE(timers.find(1, "beat")->active);

    // Setting a name again replaces whatever it held, fired flag included.
    timers.tick_all(100);
    // The tick before brought the interval from 60 to 160, so an unread firing is pending here; it
    // must not leak into the new one-shot.
    timers.set_timer(1, "beat", 5);
    EXPECT_EQ(*timers.find(1, "beat"), (kq::timer::Timer{5, 0, false, false, true}));
    EXPECT_FALSE(timers.timer_done(1, "beat"));

    // Plugins are apart; a plugin's table stays when its last timer goes.
    timers.set_timer(2, "beat", 1);
    timers.tick_all(1);
    EXPECT_TRUE(timers.timer_done(2, "beat"));
    EXPECT_FALSE(timers.timer_done(1, "beat"));
    timers.cancel_timer(2, "beat");
    EXPECT_EQ(timers.find(2, "beat"), nullptr);
    EXPECT_EQ(timers.plugin_count(), 2u);
}

// ---- tweens ----

namespace {

std::vector<kq::tween::TweenUpdate> tick(kq::tween::TweenRegistry& r, float dt, uint64_t plugin = 1) {
    return r.tick(plugin, dt);
}

using U = kq::tween::TweenUpdate;

}  // namespace

// Progress is elapsed time over duration: 25 of 100 gives 2.5 of 10. The next delta overshoots to
// 105, which is clamped, so the last update carries exactly 10 with the finished mark, and later
// ticks report nothing.
TEST(Tweens, LinearRunFinishesExactlyOnce) {
    kq::tween::TweenRegistry r;
    r.start(1, {"alpha", 0, 10, 100, 0});
    EXPECT_EQ(tick(r, 25), (std::vector<U>{{"alpha", 2.5f, false}}));
    EXPECT_EQ(tick(r, 80), (std::vector<U>{{"alpha", 10, true}}));
    EXPECT_TRUE(tick(r, 10).empty());
    EXPECT_TRUE(r.find(1, "alpha")->finished);
    EXPECT_TRUE(tick(r, 10, 2).empty());  // absent plugin

    // Restarting resets it completely.
    r.start(1, {"alpha", 10, 0, 50, 0});
    EXPECT_EQ(tick(r, 25), (std::vector<U>{{"alpha", 5, false}}));
    r.kill(1, "alpha");
    EXPECT_TRUE(tick(r, 25).empty());
    r.kill(1, "alpha");
    EXPECT_EQ(r.plugin_count(), 1u);
}

TEST(Tweens, EdgesOfTime) {
    struct Case {
        const char* label;
        kq::tween::TweenStart start;
        std::vector<float> deltas;
        std::vector<U> last;
    };
    // A start lists name, from, to, duration and easing. Duration 0 finishes on its first tick
    // whatever the delta, and a negative time is held at progress 0. Cubic in at half time gives 8
    // * 0.125 = 1. In float, 9.9 + 0.1 rounds to exactly 10, which lets the step curve jump.
    const Case cases[] = {
        {"duration 0, delta 0", {"t", 3, 7, 0, 0}, {0}, {{"t", 7, true}}},
        {"duration 0, delta 5", {"t", 3, 7, 0, 2}, {5}, {{"t", 7, true}}},
        {"negative first delta", {"t", 3, 7, 10, 0}, {-4}, {{"t", 3, false}}},
        {"step holds from", {"t", 3, 7, 10, 4}, {9.9f}, {{"t", 3, false}}},
        {"step jumps at the end", {"t", 3, 7, 10, 4}, {9.9f, 0.1f}, {{"t", 7, true}}},
        {"cubic in halfway", {"t", 0, 8, 10, 1}, {5}, {{"t", 1, false}}},
        {"easing 9 is linear", {"t", 0, 8, 10, 9}, {5}, {{"t", 4, false}}},
        {"bounce halfway", {"t", 0, 1, 2, 5}, {1}, {{"t", kq::animation::ease(5, 0.5f), false}}},
    };
    for (const auto& c : cases) {
        kq::tween::TweenRegistry r;
        r.start(1, c.start);
        std::vector<U> got;
        for (float dt : c.deltas) got = tick(r, dt);
        EXPECT_EQ(got, c.last) << c.label;
    }
}

// Elapsed time stands still while paused: 2 before the pause plus 3 after it makes 5 of 10, hence
// 50. Counting the paused delta of 5 would give 100 and finish the tween.
TEST(Tweens, PauseFreezesAndResumes) {
    kq::tween::TweenRegistry r;
    r.start(1, {"x", 0, 100, 10, 0});
    EXPECT_EQ(tick(r, 2), (std::vector<U>{{"x", 20, false}}));
    r.pause(1, "x", true);
    EXPECT_TRUE(tick(r, 5).empty());
    EXPECT_EQ(r.find(1, "x")->elapsed, 2);
    r.pause(1, "x", false);
    EXPECT_EQ(tick(r, 3), (std::vector<U>{{"x", 50, false}}));
    r.pause(1, "absent", true);
    r.pause(7, "x", true);
    EXPECT_FALSE(r.find(1, "x")->paused);
}

TEST(Tweens, TickAllTagsEachPlugin) {
    kq::tween::TweenRegistry r;
    r.start(1, {"a", 0, 10, 10, 0});
    r.start(2, {"a", 0, 20, 10, 0});
    r.start(2, {"b", 0, 30, 10, 0});
    auto all = r.tick_all(5);
    // The order of updates across plugins and names is not relied on here; sorting by plugin id
    // and then name makes the comparison stable.
    std::sort(all.begin(), all.end(), [](const auto& l, const auto& r) {
        return std::tie(l.first, l.second.name) < std::tie(r.first, r.second.name);
    });
    const std::vector<std::pair<uint64_t, U>> want = {{1, {"a", 5, false}}, {2, {"a", 10, false}}, {2, {"b", 15, false}}};
    EXPECT_EQ(all, want);
}

TEST(Tweens, Codecs) {
    using namespace kq::tween;
    const TweenStart start{"fade \xC3\xA9", 1.5f, -2, 0.25f, 6};
    auto encoded = encode_start_payload(start);
    ASSERT_TRUE(encoded.has_value());
    // The fixed part is 14 bytes: one for the name length, three f32 values of 4 bytes and one
    // easing byte. With the 7-byte name, whose last character takes two bytes, the payload is 21
    // bytes long.
    EXPECT_EQ(encoded->size(), start.name.size() + 14);
    EXPECT_EQ(decode_start_payload(*encoded), start);

    struct Case {
        const char* label;
        Bytes payload;
        std::optional<TweenStart> want;
    };
    // An unknown easing decodes to 0 instead of rejecting the payload, while a missing field, a
    // name length beyond the data or a name that is not UTF-8 yields no value. Here 6 is the
    // highest easing kept.
    const Case cases[] = {
        {"easing 9 is linear", P().s8("a").f(1).f(2).f(3).b(9), TweenStart{"a", 1, 2, 3, 0}},
        {"easing 7 is linear", P().s8("a").f(1).f(2).f(3).b(7), TweenStart{"a", 1, 2, 3, 0}},
        {"easing 6 kept", P().s8("a").f(1).f(2).f(3).b(6), TweenStart{"a", 1, 2, 3, 6}},
        {"trailing bytes", P().s8("a").f(1).f(2).f(3).b(1).raw("xyz"), TweenStart{"a", 1, 2, 3, 1}},
        {"ends after the third f32", P().s8("a").f(1).f(2).f(3), std::nullopt},
        {"name past the end", P().b(5).raw("abc"), std::nullopt},
        {"name not UTF-8", P().s8("\xFF").f(1).f(2).f(3).b(0), std::nullopt},
        {"empty", Bytes{}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_start_payload(c.payload), c.want) << c.label;

    // The name length is stored in one byte, so 255 bytes is the longest name that can be encoded
    // and 256 must be refused rather than wrap to 0.
    EXPECT_FALSE(encode_start_payload({std::string(256, 'n'), 0, 0, 0, 0}).has_value());
    EXPECT_TRUE(encode_start_payload({std::string(255, 'n'), 0, 0, 0, 0}).has_value());

    EXPECT_EQ(decode_pause_payload(P().s8("x").b(2)), (std::pair<std::string, bool>{"x", true}));
    EXPECT_EQ(decode_pause_payload(P().s8("x").b(0)), (std::pair<std::string, bool>{"x", false}));
    EXPECT_FALSE(decode_pause_payload(P().s8("x")).has_value());

    auto updated = encode_updated_payload("x", 0.75f);
    ASSERT_TRUE(updated.has_value());
    EXPECT_EQ(*updated, P().s8("x").f(0.75f).bytes());
    EXPECT_EQ(decode_updated_payload(*updated), (std::pair<std::string, float>{"x", 0.75f}));
    EXPECT_EQ(decode_finished_payload(*updated), (std::pair<std::string, float>{"x", 0.75f}));
    EXPECT_FALSE(decode_updated_payload(cut(*updated)).has_value());
    EXPECT_FALSE(decode_finished_payload(Bytes{}).has_value());

    const Bytes four = P().f(2.5f);
    // A read moves the cursor by 4 only on success. At 4 nothing is left and at 1 only three bytes
    // are, so both of those reads must return nothing.
    size_t cursor = 0;
    EXPECT_EQ(read_f32(four, cursor), 2.5f);
    EXPECT_EQ(cursor, 4u);
    EXPECT_FALSE(read_f32(four, cursor).has_value());
    EXPECT_EQ(cursor, 4u);
    cursor = 1;
    EXPECT_FALSE(read_f32(four, cursor).has_value());
}

// ---- animation ----

namespace {

using kq::animation::AnimationClip;
using kq::animation::AnimationPlayer;
using kq::animation::PropertyTrack;
using kq::animation::PropertyUpdate;

PropertyTrack ramp(uint8_t easing = 0) { return {"x", {{0, 0}, {10, 100}}, easing}; }

// A clip of duration 1 whose one track "x" equals the time.
AnimationClip unit_clip(const std::string& name, uint8_t loop_mode) {
    return {name, {{"x", {{0, 0}, {1, 1}}, 0}}, 1, loop_mode};
}

// The sampled times of the last tick (the track equals the time).
std::vector<float> times(const AnimationPlayer::TickResult& r) {
    std::vector<float> out;
    for (const auto& u : r.updates) out.push_back(u.value);
    return out;
}

}  // namespace

TEST(Animation, TrackSampling) {
    struct Case {
        PropertyTrack track;
        float t;
        float want;
    };
    // Easing applies to the progress between the two keyframes around the time: cubic at 5 gives
    // 0.125 * 100 = 12.5, and in the three-key track time 3 lies halfway between 10 and 30.
    const Case cases[] = {
        {ramp(), 5, 50},  {ramp(), -1, 0},   {ramp(), 12, 100},  {ramp(), 0, 0},        {ramp(), 10, 100},
        {ramp(1), 5, 12.5f}, {ramp(4), 9.9f, 0}, {ramp(9), 5, 50},
        {{"x", {}, 0}, 3, 0},              // no keyframe
        {{"x", {{3, 7}}, 0}, -100, 7},     // one keyframe, any time
        {{"x", {{3, 7}}, 0}, 100, 7},
        {{"x", {{0, 0}, {2, 10}, {4, 30}}, 0}, 3, 20},  // the pair around t
    };
    for (const auto& c : cases) EXPECT_EQ(c.track.sample(c.t), c.want) << c.track.keyframes.size() << " @ " << c.t;

    // No keyframe later than t: the last value (a NaN time, NaN keyframe times).
    EXPECT_EQ(ramp().sample(kNaN), 100);
    // Time 5 is past the first key, and the NaN times never compare as later, so no key qualifies
    // and the last value, 3, is returned.
    const PropertyTrack nan_times{"x", {{0, 1}, {kNaN, 2}, {kNaN, 3}}, 0};
    EXPECT_EQ(nan_times.sample(5), 3);
    const PropertyTrack nan_first{"x", {{kNaN, 1}, {kNaN, 2}}, 0};
    EXPECT_EQ(nan_first.sample(5), 2);
}

TEST(Animation, OnceClip) {
    AnimationPlayer player;
    player.define(unit_clip("jump", 0));
    player.play("jump");
    // The second 0.6 takes the time to 1.2, which is held at the duration of 1. That tick delivers
    // both the final value and the finished name; the tick after it delivers neither.
    auto r = player.tick(0.6f);
    EXPECT_EQ(r.updates, (std::vector<PropertyUpdate>{{"jump", "x", 0.6f}}));
    EXPECT_TRUE(r.finished.empty());
    r = player.tick(0.6f);
    EXPECT_EQ(times(r), std::vector<float>{1});
    EXPECT_EQ(r.finished, std::vector<std::string>{"jump"});
    r = player.tick(0.6f);
    EXPECT_TRUE(r.updates.empty());
    EXPECT_TRUE(r.finished.empty());
    EXPECT_FALSE(player.is_playing("jump"));

    // A seek does not revive a finished playback; play restarts it from 0.
    player.seek("jump", 0.5f);
    EXPECT_FALSE(player.is_playing("jump"));
    EXPECT_TRUE(player.tick(0.1f).updates.empty());
    player.play("jump");
    EXPECT_TRUE(player.is_playing("jump"));
    EXPECT_EQ(times(player.tick(0.25f)), std::vector<float>{0.25f});
}

TEST(Animation, LoopAndPingPong) {
    AnimationPlayer player;
    player.define(unit_clip("spin", 1));
    player.define(unit_clip("bob", 2));
    player.play("spin");
    EXPECT_EQ(times(player.tick(1.5f)), std::vector<float>{0.5f});
    player.stop("spin");

    // Ping-pong: 1.2 reaches the end and turns; 0.3 back gives 0.7; 0.9 more
    // passes 0, which turns it forwards again at 0.
    player.play("bob");
    const std::pair<float, float> steps[] = {{1.2f, 1}, {0.3f, 0.7f}, {0.9f, 0}, {0.25f, 0.25f}};
    for (const auto& [dt, at] : steps) {
        auto r = player.tick(dt);
        ASSERT_EQ(r.updates.size(), 1u);
        // 1 - 0.3 is not exact in float, so this comparison allows a few units in the last place.
        EXPECT_FLOAT_EQ(r.updates[0].value, at) << dt;
        EXPECT_TRUE(r.finished.empty());
    }
    EXPECT_TRUE(player.is_playing("bob"));
    player.stop("bob");

    // A loop delta longer than two periods leaves the time past the end
    // until later ticks bring it back.
    player.play("spin");
    // Each tick subtracts at most one duration: 2.5 becomes 1.5, and the zero tick brings it to
    // 0.5.
    auto r = player.tick(2.5f);
    EXPECT_EQ(player.playback("spin")->time, 1.5f);
    EXPECT_EQ(times(r).size(), 1u);
    player.tick(0);
    EXPECT_EQ(player.playback("spin")->time, 0.5f);
}

TEST(Animation, PlayerRequests) {
    AnimationPlayer player;
    player.play("ghost");
    EXPECT_FALSE(player.is_playing("ghost"));
    EXPECT_EQ(player.playback("ghost"), nullptr);

    player.define({"walk", {ramp(), {"y", {{0, 5}}, 0}}, 10, 1});
    player.play("walk");
    player.set_paused("walk", true);
    EXPECT_FALSE(player.is_playing("walk"));
    EXPECT_TRUE(player.tick(1).updates.empty());
    player.set_paused("walk", false);
    player.seek("walk", 4);
    // The paused tick added nothing, so seeking to 4 and ticking 1 gives time 5: x reads 50 and y,
    // with its single keyframe, stays at 5. Updates follow the order of the tracks.
    EXPECT_EQ(player.tick(1).updates, (std::vector<PropertyUpdate>{{"walk", "x", 50}, {"walk", "y", 5}}));

    // Redefining keeps the playback at its time with the new clip.
    player.define({"walk", {{"z", {{0, 0}, {10, 10}}, 0}}, 10, 1});
    EXPECT_EQ(player.tick(1).updates, (std::vector<PropertyUpdate>{{"walk", "z", 6}}));
    player.stop("walk");
    EXPECT_FALSE(player.is_playing("walk"));
    player.stop("walk");
    player.seek("absent", 1);
    player.set_paused("absent", true);
}

TEST(Animation, Codecs) {
    using namespace kq::animation;
    // The layout is name, f32 duration, loop byte and track count, then per track its property, a
    // byte that leaves no trace in the decoded clip (0xEE here), the easing byte, the keyframe
    // count and that many time and value pairs.
    auto define = [](uint8_t loop, uint8_t easing) {
        return P().s("wave").f(2).b(loop).u(2)
            .s("x").b(0xEE).b(easing).u(2).f(0).f(0).f(2).f(10)
            .s("y").b(0).b(4).u(0);
    };
    EXPECT_EQ(decode_define_payload(define(1, 2)),
              (AnimationClip{"wave", {{"x", {{0, 0}, {2, 10}}, 2}, {"y", {}, 4}}, 2, 1}));
    EXPECT_EQ(decode_define_payload(define(7, 9))->loop_mode, 0);             // once
    EXPECT_EQ(decode_define_payload(define(2, 9))->tracks[0].easing, 0);      // linear
    EXPECT_EQ(decode_define_payload(define(2, 5))->tracks[0].easing, 0);
    EXPECT_EQ(decode_define_payload(define(2, 3))->loop_mode, 2);

    struct Case {
        const char* label;
        Bytes payload;
    };
    // Counts come from the payload and may exceed the bytes that follow. For example, 0x40000000
    // keyframes at 8 bytes each need 2^33 bytes, a product that would wrap to 0 in 32-bit
    // arithmetic and make a length check pass.
    const Case broken[] = {
        {"a keyframe missing", P().s("w").f(1).b(0).u(1).s("x").b(0).b(0).u(2).f(0).f(0)},
        {"a keyframe half there", P().s("w").f(1).b(0).u(1).s("x").b(0).b(0).u(1).f(0)},
        {"a track missing", P().s("w").f(1).b(0).u(2).s("x").b(0).b(0).u(0)},
        {"a track cut in its header", P().s("w").f(1).b(0).u(1).s("x").b(0)},
        {"huge counts", P().s("w").f(1).b(0).u(0xFFFFFFFF).s("x").b(0).b(0).u(0xFFFFFFFF)},
        {"huge keyframe count", P().s("w").f(1).b(0).u(1).s("x").b(0).b(0).u(0x40000000).f(0).f(0)},
        {"no loop byte", P().s("w").f(1)},
        {"property not UTF-8", P().s("w").f(1).b(0).u(1).s("\xC0").b(0).b(0).u(0)},
        {"name past the end", P().u(10).raw("abc")},
        {"empty", Bytes{}},
    };
    for (const auto& c : broken) EXPECT_FALSE(decode_define_payload(c.payload).has_value()) << c.label;
    // Bytes after the last field are ignored; no tracks is a clip.
    EXPECT_EQ(decode_define_payload(P().s("w").f(1).b(1).u(0).raw("tail")),
              (AnimationClip{"w", {}, 1, 1}));

    EXPECT_EQ(decode_name_payload(P().s("idle")), "idle");
    EXPECT_FALSE(decode_name_payload(P().s("\xFF")).has_value());
    EXPECT_FALSE(decode_name_payload(cut(P().s("idle"))).has_value());
    EXPECT_EQ(decode_seek_payload(P().s("idle").f(0.5f)), (std::pair<std::string, float>{"idle", 0.5f}));
    EXPECT_FALSE(decode_seek_payload(cut(P().s("idle").f(0.5f))).has_value());
    EXPECT_EQ(decode_pause_payload(P().s("idle").b(3)), (std::pair<std::string, bool>{"idle", true}));
    EXPECT_FALSE(decode_pause_payload(P().s("idle")).has_value());

    EXPECT_EQ(encode_finished("jump"), P().s("jump").bytes());
    EXPECT_EQ(encode_set_property("jump", "y", 1.25f), P().s("jump").s("y").f(1.25f).bytes());

    // Cursor readers move only on success.
    const Bytes b = P().u(7).s("ok");
    size_t cursor = 0;
    EXPECT_EQ(read_u32(b, cursor), 7u);
    EXPECT_EQ(read_string(b, cursor), "ok");
    EXPECT_EQ(cursor, b.size());
    EXPECT_FALSE(read_u32(b, cursor).has_value());
    EXPECT_FALSE(read_string(b, cursor).has_value());
    EXPECT_FALSE(read_f32(b, cursor).has_value());
    EXPECT_EQ(cursor, b.size());
    // The length is readable but the text is not valid UTF-8, so the cursor must be left at 4, the
    // start of the string, and not after the length.
    cursor = 4;
    const Bytes bad = P().u(7).s("\xFF");
    EXPECT_FALSE(read_string(bad, cursor).has_value());
    EXPECT_EQ(cursor, 4u);
}
