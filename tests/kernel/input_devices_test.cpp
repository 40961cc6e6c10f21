/*
 * Checks mouse and gamepad state, the decoding of an axis payload and the links between actions
 * and keys. Held buttons last until their release, while clicks and scroll last until
 * clear_frame_state() ends the frame. The action map answers in both directions, so each change to
 * a binding must show up in both lookups.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kernel/input/devices.hpp"
#include "support/bytes.hpp"

using namespace kq::input;

TEST(MouseState, ClicksLastTheFrame) {
    MouseState m;
    m.button_down(1);
    m.button_up(1);
    EXPECT_FALSE(m.is_held(1));
    // A click is noted on the press and survives the release, so a tap shorter than a frame is
    // still seen.
    EXPECT_TRUE(m.is_clicked(1));
    m.scroll = 2.5f;
    m.clear_frame_state();
    EXPECT_FALSE(m.is_clicked(1));
    EXPECT_EQ(m.scroll, 0.0f);

    // Held buttons come out ascending and without duplicates, whatever the order of the presses.
    for (uint8_t b : {3, 1, 2, 1}) m.button_down(b);
    EXPECT_EQ(m.held_buttons(), (std::vector<uint8_t>{1, 2, 3}));
    m.button_down(255);
    m.button_up(2);
    EXPECT_EQ(m.held_buttons(), (std::vector<uint8_t>{1, 3, 255}));
    EXPECT_EQ(m.x, 0.0f);
}

TEST(GamepadState, AxesClampAndIgnoreLargeIndices) {
    GamepadState g;
    EXPECT_FALSE(g.connected);
    struct Case {
        uint8_t index;
        float value, stored;
    };
    // Values are clamped to -1 to 1, which turns infinity into 1.
    const Case cases[] = {{2, 1.7f, 1.0f}, {2, -3.0f, -1.0f}, {0, 0.25f, 0.25f}, {5, -1.0f, -1.0f},
                          {1, std::numeric_limits<float>::infinity(), 1.0f}};
    for (const auto& c : cases) {
        g.set_axis(c.index, c.value);
        EXPECT_EQ(g.axis(c.index), c.stored) << int(c.index) << " " << c.value;
    }
    // The valid axes are 0 to 5; a write to index 6 is dropped and must not disturb the others.
    auto before = g.axes();
    g.set_axis(6, 0.5f);
    EXPECT_EQ(g.axes(), before);
    // NaN is not clamped but stored as it is, so code that reads an axis can meet it.
    g.set_axis(3, std::numeric_limits<float>::quiet_NaN());
    EXPECT_TRUE(std::isnan(g.axis(3)));

    g.button_down(9);
    g.button_down(4);
    EXPECT_EQ(g.held_buttons(), (std::vector<uint8_t>{4, 9}));
    g.button_up(9);
    EXPECT_TRUE(g.is_held(4));
    EXPECT_FALSE(g.is_held(9));

    // A little-endian 16-bit index, 7 + 1 * 256 = 263, then the four bytes of a float, 3F800000 =
    // 1.0. Bytes after the sixth are ignored; fewer than six are refused.
    EXPECT_EQ(decode_axis_payload(support::Bytes{7, 1, 0, 0, 0x80, 0x3F, 9}), (std::pair<uint16_t, float>{263, 1.0f}));
    EXPECT_FALSE(decode_axis_payload(support::Bytes{7, 1, 0, 0, 0x80}));
}

TEST(ActionMap, BindingOrderBothWays) {
    ActionMap map;
    map.bind("jump", 32);
    // Repeating a binding adds no second entry in either direction.
    map.bind("jump", 32);
    EXPECT_EQ(map.keys_for_action("jump"), (std::vector<uint32_t>{32}));
    EXPECT_EQ(map.actions_for_key(32), (std::vector<std::string>{"jump"}));
    map.bind("jump", 87);
    map.bind("fly", 32);
    EXPECT_EQ(map.keys_for_action("jump"), (std::vector<uint32_t>{32, 87}));
    EXPECT_EQ(map.actions_for_key(32), (std::vector<std::string>{"jump", "fly"}));
    EXPECT_TRUE(map.is_bound("jump"));

    // Removing its last key leaves an action unbound, and key 32 keeps its link to fly. Removing a
    // pair that was never bound does nothing.
    map.unbind("jump", 32);
    map.unbind("jump", 87);
    map.unbind("absent", 1);
    EXPECT_FALSE(map.is_bound("jump"));
    EXPECT_TRUE(map.keys_for_action("jump").empty());
    EXPECT_EQ(map.actions_for_key(32), (std::vector<std::string>{"fly"}));
    map.unbind_all("fly");
    EXPECT_TRUE(map.actions_for_key(32).empty());
    EXPECT_FALSE(map.is_bound("fly"));
    map.unbind_all("nothing");
    EXPECT_TRUE(map.actions_for_key(999).empty());
    EXPECT_FALSE(map.is_bound("Jump"));
}
