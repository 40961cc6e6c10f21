/*
 * Checks key and touch state across frames, and the decoding of the payloads that feed them.
 * Presses and releases change the held set at once and mark an edge that lasts until end_frame(),
 * so edges must be read before that call. The decoders read little-endian words from the front of
 * the payload and refuse one that is too short.
 */
#include "kernel/input/input.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/bytes.hpp"

using kq::input::InputState;
using kq::input::TouchPoint;
using kq::input::TouchState;
using support::Bytes;

using namespace std::literals;

namespace {

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Bundles the three answers about a key, so that one comparison catches a wrong combination.
struct KeyEdges {
    bool held, pressed, released;
    bool operator==(const KeyEdges&) const = default;
};
KeyEdges edges(const InputState& s, uint32_t key) {
    return {s.is_held(key), s.is_just_pressed(key), s.is_just_released(key)};
}

TEST(InputState, KeyFrameEdges) {
    InputState s;
    s.key_down(65);
    EXPECT_EQ(edges(s, 65), (KeyEdges{true, true, false}));
    // Ends only the edge; the key stays held until its release.
    s.end_frame();
    EXPECT_EQ(edges(s, 65), (KeyEdges{true, false, false}));
    s.key_up(65);
    EXPECT_EQ(edges(s, 65), (KeyEdges{false, false, true}));
    s.end_frame();
    EXPECT_EQ(edges(s, 65), (KeyEdges{false, false, false}));

    // Pressed and released within one frame: no trace at all.
    s.key_down(66);
    // The release takes back the press of the same frame, and it marks no release because the key
    // was not held when the frame began.
    s.key_up(66);
    EXPECT_EQ(edges(s, 66), (KeyEdges{false, false, false}));

    // Held at the frame's start, released and pressed again: held, no edge.
    s.key_down(67);
    s.end_frame();
    s.key_up(67);
    // Pressing again cancels the pending release, so the frame ends as it began.
    s.key_down(67);
    EXPECT_EQ(edges(s, 67), (KeyEdges{true, false, false}));

    // Pressing twice is still one key.
    s.key_down(68);
    s.key_down(68);
    // Presses are not counted, so one release is enough after two.
    s.key_up(68);
    EXPECT_FALSE(s.is_held(68));
    s.key_up(999);  // unknown: nothing happens
    EXPECT_FALSE(s.is_just_released(999));
}

TEST(InputState, HeldKeysAscendUnsigned) {
    InputState s;
    for (uint32_t k : {300u, 13u, 65u}) s.key_down(k);
    EXPECT_EQ(s.held_keys(), (std::vector<uint32_t>{13, 65, 300}));
    InputState t;
    // As a signed number 4294967295 would be -1 and sort ahead of 5.
    for (uint32_t k : {4294967295u, 5u}) t.key_down(k);
    EXPECT_EQ(t.held_keys(), (std::vector<uint32_t>{5, 4294967295u}));
}

TEST(TouchState, ReplacesInPlaceAndTracksEdges) {
    TouchState s;
    s.touch_down({7, {1, 2, 3}});
    s.touch_down({3, {4, 5, 6}});
    // Touch 7 is already down, so its data is replaced and it keeps its place ahead of 3.
    s.touch_down({7, {9, 9, 9}});
    EXPECT_EQ(s.touches(), (std::vector<TouchPoint>{{7, {9, 9, 9}}, {3, {4, 5, 6}}}));
    EXPECT_EQ(s.get_touch(7), (TouchPoint{7, {9, 9, 9}}));
    EXPECT_FALSE(s.get_touch(8));

    EXPECT_TRUE(s.is_just_touched(3));
    s.end_frame();
    EXPECT_FALSE(s.is_just_touched(3));
    s.touch_up(7);
    // An id that is not down must not produce a release edge either.
    s.touch_up(42);  // unknown: nothing happens
    EXPECT_EQ(s.touches(), (std::vector<TouchPoint>{{3, {4, 5, 6}}}));
    EXPECT_TRUE(s.is_just_released(7));
    EXPECT_FALSE(s.is_just_released(3));
    s.end_frame();
    EXPECT_FALSE(s.is_just_released(7));
}

TEST(InputPayloads, FixedLayouts) {
    // The bytes 41 00 00 00 give 65, and the fifth is ignored. The sv suffix is needed because a
    // plain literal would end at the first zero.
    EXPECT_EQ(kq::input::key_code_from_payload(B("\x41\x00\x00\x00\xff"sv)), 65u);
    EXPECT_FALSE(kq::input::key_code_from_payload(B("\x41\x00\x00"sv)));
    EXPECT_EQ(kq::input::touch_id_from_payload(B("\xff\xff\xff\xff")), 4294967295u);
    // Data words come back bit for bit (here a NaN pattern and 1.0f).
    std::string p("\x02\x00\x00\x00" "\x01\x00\xc0\x7f" "\x00\x00\x80\x3f" "\x03\x00\x00\x00" "extra", 21);
    // An id and three data words of four bytes each make 16 bytes; the other 5 of the 21 are
    // ignored. The words are compared as integers, since a NaN held as a float would not equal
    // itself.
    EXPECT_EQ(kq::input::touch_point_from_payload(B(p)), (TouchPoint{2, {0x7fc00001u, 0x3f800000u, 3u}}));
    // One byte short of the 16 needed.
    EXPECT_FALSE(kq::input::touch_point_from_payload(B(p.substr(0, 15))));
}

}  // namespace
