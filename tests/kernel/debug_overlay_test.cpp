/*
 * Sends packed "debug:" events to a debug overlay and reads the result from draws(). Drawings are
 * accepted only while the overlay is on, and tick() then counts down their frames and drops those
 * that run out, on or off. The payload helpers put a number in the first coordinate, which ids()
 * reads back, so that tests can tell which drawings are left and in what order.
 */
#include "kernel/debug_overlay/overlay.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/bytes.hpp"
#include "tests/common/payload.hpp"

using namespace kq::debug_overlay;
using support::Bytes;
using P = kq_test::Payload;
using kq_test::cut;

namespace {

// Four floats, two u32 and the frames byte at the end, 25 bytes in all, with nothing behind it:
// one byte less loses the frames count.
Bytes line(float id, uint8_t frames) { return P().f(id).f(2).f(3).f(4).u(5).u(6).b(frames); }
Bytes rect(float id, uint8_t frames) { return P().f(id).f(2).f(3).f(4).u(5).b(9).b(frames); }
Bytes circle(float id, uint8_t frames) { return P().f(id).f(2).f(3).u(4).b(0).b(frames); }
// The first coordinate is fixed at 1, so every text has the id 1. The string is written as a u32
// length and its bytes.
Bytes text(std::string_view t, uint8_t byte) { return P().f(1).f(2).b(byte).u(7).s(t); }

TotalPerspectiveOverlay enabled_overlay() {
    TotalPerspectiveOverlay o;
    // A new overlay is off and would ignore the drawings that the tests send next.
    o.process_event("debug:enable", Bytes{1});
    return o;
}

// The first coordinate of each drawing (its "id" in these tests).
std::vector<float> ids(const TotalPerspectiveOverlay& o) {
    std::vector<float> out;
    for (const auto& d : o.draws())
        std::visit(
            [&](const auto& v) {
                // Lines have x1 and the other drawings x. The test is made at compile time for
                // each type in the variant, so the branch that names a missing member is not
                // compiled.
                if constexpr (requires { v.x1; })
                    out.push_back(v.x1);
                else
                    out.push_back(v.x);
            },
            d);
    return out;
}

}  // namespace

TEST(DebugOverlay, EnableGatesNewDrawings) {
    TotalPerspectiveOverlay o;
    EXPECT_FALSE(o.enabled());  // a new overlay starts off
    o.process_event("debug:draw_line", line(1, 5));
    EXPECT_TRUE(o.draws().empty());
    o.process_event("debug:enable", Bytes{});  // needs a byte
    EXPECT_FALSE(o.enabled());
    o.process_event("debug:enable", Bytes{1});
    EXPECT_TRUE(o.enabled());
    o.process_event("debug:draw_line", line(1, 5));
    EXPECT_EQ(o.draws().size(), 1u);
    o.process_event("debug:enable", Bytes{0});
    o.process_event("debug:draw_rect", rect(2, 5));
    EXPECT_EQ(o.draws().size(), 1u);  // refused, but the line stays and counts down
    o.tick();
    // From 5 to 4 while the overlay is off: the countdown does not depend on the switch.
    EXPECT_EQ(std::get<DebugLine>(o.draws()[0]).frames_left, 4);
    // Any byte other than 0 switches it on, not just 1.
    o.process_event("debug:enable", Bytes{7});
    EXPECT_TRUE(o.enabled());
    // "debug:clear" works whether on or off.
    o.process_event("debug:enable", Bytes{0});
    o.process_event("debug:clear", {});
    EXPECT_TRUE(o.draws().empty());
}

TEST(DebugOverlay, DrawingsCarryTheirFieldsAtTheirLengths) {
    TotalPerspectiveOverlay o = enabled_overlay();
    // Nearly every field gets its own number, so two fields read in the wrong order would show in
    // the comparison.
    o.process_event("debug:draw_line", P().f(1).f(2).f(3).f(4).u(5).u(6).b(7));
    o.process_event("debug:draw_rect", P().f(1).f(2).f(3).f(4).u(5).b(9).b(0));
    o.process_event("debug:draw_circle", P().f(1).f(2).f(3).u(4).b(0).b(255));
    // FF cannot occur in UTF-8. The text is kept and the byte becomes U+FFFD, the three bytes EF
    // BF BD below.
    o.process_event("debug:draw_text", P().f(1).f(2).b(3).u(4).s("fps \xFF"));
    ASSERT_EQ(o.draws().size(), 4u);
    EXPECT_EQ(o.draws()[0], DebugDraw(DebugLine{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(o.draws()[1], DebugDraw(DebugRect{1, 2, 3, 4, 5, true, 1}));  // frames 0 stored as 1
    EXPECT_EQ(o.draws()[2], DebugDraw(DebugCircle{1, 2, 3, 4, false, 255}));
    // The struct holds the u32 before the byte, while the payload has the byte first, hence 4 and
    // then 3 here.
    EXPECT_EQ(o.draws()[3], DebugDraw(DebugText{"fps \xEF\xBF\xBD", 1, 2, 4, 3}));

    // One byte short, text cut short or with a length past the end: nothing.
    auto short_by_one = [](Bytes b) {
        b.pop_back();
        return b;
    };
    // Nothing valid is sent to this overlay until the end, so one check for an empty list covers
    // all the refused payloads.
    TotalPerspectiveOverlay s = enabled_overlay();
    s.process_event("debug:draw_line", short_by_one(line(1, 1)));
    s.process_event("debug:draw_rect", short_by_one(rect(1, 1)));
    s.process_event("debug:draw_circle", short_by_one(circle(1, 1)));
    // Losing its last byte leaves "abc" with two characters behind a length of 3.
    s.process_event("debug:draw_text", short_by_one(text("abc", 0)));
    s.process_event("debug:draw_text", P().f(1).f(2).b(3).u(4).u(0xFFFFFFFF).b('a'));
    s.process_event("debug:draw_text", Bytes(16, 0));
    // Event names must match exactly; a plural or a capital letter is ignored.
    s.process_event("debug:draw_lines", line(1, 1));
    s.process_event("Debug:draw_line", line(1, 1));
    EXPECT_TRUE(s.draws().empty());
    // Two floats, the byte, the u32 and a zero length make 4 + 4 + 1 + 4 + 4 = 17 bytes, so the 16
    // above were one too few.
    s.process_event("debug:draw_text", Bytes(17, 0));  // an empty text is enough
    EXPECT_EQ(s.draws().size(), 1u);
}

TEST(DebugOverlay, FrameCounting) {
    // (frames byte, ticks the drawing survives)
    const std::pair<uint8_t, int> cases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {254, 253}};
    // A drawing with n frames outlives n - 1 ticks and goes with the nth; 3 is still there after
    // two ticks and gone after the third. 0 behaves like 1.
    for (const auto& [frames, survives] : cases) {
        // The list holds plain function pointers, which is why the event name can be chosen by
        // comparing them.
        for (auto make : {line, rect, circle}) {
            TotalPerspectiveOverlay o = enabled_overlay();
            o.process_event(make == line ? "debug:draw_line" : make == rect ? "debug:draw_rect" : "debug:draw_circle",
                            make(1, frames));
            ASSERT_EQ(o.draws().size(), 1u);
            for (int t = 0; t < survives; ++t) o.tick();
            EXPECT_EQ(o.draws().size(), 1u) << int(frames);
            o.tick();
            EXPECT_TRUE(o.draws().empty()) << int(frames);
        }
    }
    // 255 stays through any number of ticks, until cleared.
    TotalPerspectiveOverlay o = enabled_overlay();
    o.process_event("debug:draw_circle", circle(1, 255));
    // Far more ticks than a byte can count, so a counter that did go down would have run out.
    for (int t = 0; t < 1000; ++t) o.tick();
    ASSERT_EQ(o.draws().size(), 1u);
    EXPECT_EQ(std::get<DebugCircle>(o.draws()[0]).frames_left, 255);
    o.clear();
    EXPECT_TRUE(o.draws().empty());
}

TEST(DebugOverlay, TextsLastUntilTheNextTick) {
    // The byte has no effect on a text's life: even 255, which keeps a circle until it is cleared,
    // is gone after one tick.
    for (uint8_t byte : {0, 1, 255}) {
        TotalPerspectiveOverlay o = enabled_overlay();
        o.process_event("debug:draw_text", text("hello", byte));
        // The line shows that the tick removes the text alone and not the whole list.
        o.process_event("debug:draw_line", line(2, 3));
        ASSERT_EQ(o.draws().size(), 2u);
        o.tick();
        EXPECT_EQ(ids(o), std::vector<float>{2}) << int(byte);
    }
}

TEST(DebugOverlay, ExpiryKeepsTheOrderOfTheRest) {
    TotalPerspectiveOverlay o = enabled_overlay();
    o.process_event("debug:draw_line", line(1, 1));    // A
    o.process_event("debug:draw_line", line(2, 5));    // B
    o.process_event("debug:draw_text", text("t", 0));  // T
    o.process_event("debug:draw_rect", rect(3, 2));    // C
    o.process_event("debug:draw_circle", circle(4, 255));
    // The 1 in the middle is the text, whose first coordinate is the same as that of line A.
    EXPECT_EQ(ids(o), (std::vector<float>{1, 2, 1, 3, 4}));
    o.tick();
    // A had one frame and the text lasts one tick; the others close up without changing places.
    EXPECT_EQ(ids(o), (std::vector<float>{2, 3, 4}));
    o.tick();
    // C had two frames. B has three left and the circle stays.
    EXPECT_EQ(ids(o), (std::vector<float>{2, 4}));
}
