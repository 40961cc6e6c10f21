/*
 * Feeds named byte payloads to a render intake and compares the draw commands that come out. An
 * accepted drawing event appends one command, while a malformed or unknown one is dropped without
 * a trace. Taking the frame moves its world-space commands by the camera as it stands then, hands
 * over the clear colour and present flag, and starts an empty frame; the camera itself carries on.
 * Spent frames can be given back for reuse, which must not change later results. The last tests
 * check the 3D camera's matrices on their own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "kernel/render/camera.hpp"
#include "kernel/render/mesh3d/geometry.hpp"
#include "kernel/render/pipeline.hpp"
#include "support/bytes.hpp"
#include "tests/common/payload.hpp"

using namespace kq::render;
using support::Bytes;
using P = kq_test::Payload;
using kq_test::cut;

namespace {

// An intake whose camera leaves every value as it is: at (0, 0), zoom 1,
// over a 0 × 0 viewport.
Vezizozaz identity_intake() { return Vezizozaz(0, 0); }

// Uses a new intake for each call, so the result depends on this one event alone. A dropped event
// shows as an empty list.
std::vector<DrawCmd> feed(std::string_view name, const Bytes& payload) {
    Vezizozaz v = identity_intake();
    v.process_event(name, payload);
    return v.take().commands;
}

// Decodes one event that should give exactly one command of type T. On a mismatch it records a
// failure and returns a default T, so the caller's comparison still runs and std::get can't throw.
template <class T>
T only(std::string_view name, const Bytes& payload) {
    auto cmds = feed(name, payload);
    // Not ASSERT_EQ, because gtest's ASSERT macros return without a value and can't be used in a
    // function that returns one.
    EXPECT_EQ(cmds.size(), 1u) << name;
    if (cmds.size() != 1 || !std::holds_alternative<T>(cmds[0])) {
        ADD_FAILURE() << name << " did not give the expected kind";
        return T{};
    }
    return std::get<T>(cmds[0]);
}

// No two of these are alike, so a command with several colour fields shows when they are read in
// the wrong order.
const Color kRed{255, 0, 0, 255}, kGreen{0, 255, 0, 128}, kBlue{1, 2, 3, 4}, kGrey{9, 9, 9, 9},
    kPink{200, 100, 150, 250};

// Each event at the shortest payload it accepts (texts empty, item counts 0).
struct MinCase {
    const char* name;
    size_t min;
};
// For example, render:text needs three floats, a colour and a length: 12 + 4 + 4 = 20. The list
// box takes 52 bytes up to its count, 4 for the count and 4 that are skipped, which makes 60. The
// table also supplies the all-zero frame of the recycling test, so a kind left out here is missed
// there too.
const MinCase kMinimums[] = {
    {"render:rect", 20},           {"render:circle", 16},          {"render:line", 24},
    {"render:text", 20},           {"render:hud_text", 20},        {"render:styled_text", 30},
    {"render:hud_styled_text", 30}, {"render:sprite", 45},          {"render:sprite_atlas", 24},
    {"render:tilemap", 28},        {"render:particle_emitter", 52}, {"render:font_register", 9},
    {"render:ui_panel", 28},       {"render:ui_label", 24},        {"render:ui_button", 34},
    {"render:ui_scroll_container", 42}, {"render:ui_dropdown", 45}, {"render:ui_tab_panel", 52},
    {"render:ui_text_input", 49},  {"render:ui_slider", 38},       {"render:ui_checkbox", 38},
    {"render:ui_list_box", 60},    {"render:ui_progress_bar", 33},
};

}  // namespace

TEST(RenderIntake, EveryEventAppendsAtItsMinimumLengthAndNothingOneByteShort) {
    for (const auto& [name, min] : kMinimums) {
        // All-zero payloads: every length field and item count is 0.
        EXPECT_EQ(feed(name, Bytes(min, 0)).size(), 1u) << name << " at " << min;
        // Extra bytes at the end are ignored, so a longer payload from a sender still decodes.
        EXPECT_EQ(feed(name, Bytes(min + 7, 0)).size(), 1u) << name << " with trailing bytes";
        EXPECT_EQ(feed(name, Bytes(min - 1, 0)).size(), 0u) << name << " at " << min - 1;
        EXPECT_EQ(feed(name, Bytes{}).size(), 0u) << name << " empty";
    }
}

TEST(RenderIntake, TextsMustFitWhole) {
    // (event, offset of its first length field, fixed part)
    struct Row {
        const char* name;
        // For most rows the length is the last fixed field, so fixed is len_at + 4. The text input
        // has two lengths: 41 + 4 + 4 = 49.
        size_t len_at, fixed;
    };
    const Row rows[] = {
        {"render:text", 16, 20},         {"render:hud_text", 16, 20},  {"render:styled_text", 26, 30},
        {"render:hud_styled_text", 26, 30}, {"render:sprite_atlas", 20, 24}, {"render:font_register", 5, 9},
        {"render:ui_label", 20, 24},     {"render:ui_button", 30, 34}, {"render:ui_checkbox", 34, 38},
        {"render:ui_text_input", 41, 49},
    };
    for (const auto& r : rows) {
        // Ten is one more than the 9 bytes present. The two large values would wrap when added to
        // an offset in 32 bits: 0xFFFFFFF0 + 20 gives 4, which would seem to fit.
        for (uint32_t declared : {10u, 0xFFFFFFFFu, 0xFFFFFFF0u}) {
            Bytes b(r.fixed + 9, 0);
            // Offsets such as 26 and 41 aren't multiples of four, so the length is copied as bytes
            // instead of being stored through a pointer. It goes in with the machine's own byte
            // order.
            std::memcpy(b.data() + r.len_at, &declared, 4);
            EXPECT_TRUE(feed(r.name, b).empty()) << r.name << " declaring " << declared;
        }
        Bytes b(r.fixed + 10, 'a');
        const uint32_t ten = 10;
        std::memcpy(b.data() + r.len_at, &ten, 4);
        // The second length comes right after the first text, at 41 + 4 + 10 = 55. The fill of 'a'
        // would make it a huge number, so it is set to 0 here.
        if (std::string_view(r.name) == "render:ui_text_input") std::memset(b.data() + 45 + 10, 0, 4);
        EXPECT_EQ(feed(r.name, b).size(), 1u) << r.name;
    }
}

TEST(RenderIntake, WorldKindsCarryTheirFields) {
    Bytes rect = P().f(1).f(2).f(3).f(4).c(kRed).u(0xDEADBEEF);  // 24 bytes, the last 4 ignored
    EXPECT_EQ(only<Rect>("render:rect", rect), (Rect{1, 2, 3, 4, kRed}));
    EXPECT_EQ(only<Circle>("render:circle", P().f(5).f(6).f(7).c(kBlue)), (Circle{5, 6, 7, kBlue}));
    EXPECT_EQ(only<Line>("render:line", P().f(1).f(2).f(3).f(4).f(0.5f).c(kGreen)),
              (Line{1, 2, 3, 4, 0.5f, kGreen}));
    EXPECT_EQ(only<Text>("render:text", P().f(10).f(20).f(16).c(kRed).s("hello")),
              (Text{10, 20, 16, kRed, "hello"}));

    // The five words hold different values, so an order mixed up in decoding would show. The flip
    // byte 3 sets both flags.
    Sprite sprite = only<Sprite>("render:sprite",
                                 P().u(42).f(1).f(2).f(3).f(4).u(11).u(12).u(13).u(14).u(15).b(0x03).c(kPink));
    EXPECT_EQ(sprite, (Sprite{42, 1, 2, 3, 4, {11, 12, 13, 14, 15}, true, true, kPink}));

    // 3 columns × 2 rows: 28 + 12 bytes, tiles in payload order.
    P tiles = P().f(1).f(2).f(16).f(8).u(3).u(2).u(99);
    // Tiles are 16 bits wide, low byte first. 0xFFFF checks that the top value is neither cut down
    // nor taken as negative.
    for (uint16_t t : {1, 2, 3, 0xFFFF, 5, 6}) tiles.b(uint8_t(t)).b(uint8_t(t >> 8));
    ASSERT_EQ(tiles.bytes().size(), 40u);
    EXPECT_EQ(only<Tilemap>("render:tilemap", tiles), (Tilemap{1, 2, 16, 8, 3, 2, 99, {1, 2, 3, 0xFFFF, 5, 6}}));
    // With 39 bytes the last tile is half there, and the whole map is dropped, not just that tile.
    EXPECT_TRUE(feed("render:tilemap", cut(tiles, 1)).empty());

    P particles = P().f(1).f(2).u(3).f(4).f(5);
    // Counting up from 100 gives each word its own value, so their order is checked as well.
    for (uint32_t i = 0; i < 8; ++i) particles.u(100 + i);
    EXPECT_EQ(only<ParticleEmitter>("render:particle_emitter", particles),
              (ParticleEmitter{1, 2, 3, {4, 5}, {100, 101, 102, 103, 104, 105, 106, 107}}));

    EXPECT_EQ(only<StyledText>("render:styled_text", P().f(1).f(2).u(7).f(12).c(kBlue).u(8).b(1).b(2).s("hi")),
              (StyledText{1, 2, 7, 12, kBlue, 8, {1, 2}, "hi"}));
}

TEST(RenderIntake, ScreenKindsCarryTheirFields) {
    // The HUD text has the same byte layout as render:text. The event name alone picks the command
    // type, and the type decides whether the camera moves it.
    EXPECT_EQ(only<HudText>("render:hud_text", P().f(10).f(20).f(16).c(kRed).s("score")),
              (HudText{10, 20, 16, kRed, "score"}));
    EXPECT_EQ(only<SpriteAtlas>("render:sprite_atlas", P().u(1).u(2).u(3).u(4).u(5).s("atlas/hero")),
              (SpriteAtlas{{1, 2, 3, 4, 5}, "atlas/hero"}));
    // A text of length 0 is valid and still gives a command.
    EXPECT_EQ(only<HudStyledText>("render:hud_styled_text", P().f(1).f(2).u(7).f(12).c(kBlue).u(8).b(2).b(0).s("")),
              (HudStyledText{1, 2, 7, 12, kBlue, 8, {2, 0}, ""}));
    EXPECT_EQ(only<FontRegister>("render:font_register", P().u(9).b(3).s("fonts/mono.ttf")),
              (FontRegister{9, 3, "fonts/mono.ttf"}));
}

TEST(RenderIntake, NormalisedBytes) {
    // Sprite flip byte: bit 0 is flip_x, bit 1 flip_y, the rest dropped.
    const std::pair<uint8_t, std::pair<bool, bool>> flips[] = {
        {0x00, {false, false}}, {0x01, {true, false}}, {0x02, {false, true}},
        {0x03, {true, true}},   {0xFE, {false, true}}, {0xFC, {false, false}},
    };
    for (const auto& [byte, want] : flips) {
        Bytes b(45, 0);
        // The flip byte comes after the id, four floats and five words: 4 + 16 + 20 = 40.
        b[40] = byte;
        Sprite s = only<Sprite>("render:sprite", b);
        EXPECT_EQ(std::make_pair(s.flip_x, s.flip_y), want) << int(byte);
    }
    // Font kinds 0-3 kept, 4 and above become 0.
    const std::pair<uint8_t, uint8_t> kinds[] = {{0, 0}, {1, 1}, {3, 3}, {4, 0}, {7, 0}, {255, 0}};
    for (const auto& [byte, want] : kinds)
        EXPECT_EQ(only<FontRegister>("render:font_register", P().u(1).b(byte).s("f")).font_kind, want) << int(byte);
    // Style bytes: 1 and 2 kept, anything else 0, each on its own.
    const std::pair<uint8_t, uint8_t> styles[] = {{0, 0}, {1, 1}, {2, 2}, {3, 0}, {128, 0}, {255, 0}};
    for (const auto& [byte, want] : styles) {
        // The style pair starts at byte 24. The second byte is 3 − byte % 3, so it runs from 1 to
        // 3. With 128 it is 3 − 2 = 1: the first style becomes 0 while the second is kept, so one
        // bad byte doesn't reset the other.
        Bytes b = P().zeros(24).b(byte).b(uint8_t(3 - (byte % 3))).u(0);
        auto st = only<StyledText>("render:styled_text", b);
        EXPECT_EQ(st.styles[0], want) << int(byte);
        uint8_t second = uint8_t(3 - (byte % 3));
        EXPECT_EQ(st.styles[1], (second == 1 || second == 2) ? second : 0);
    }
}

TEST(RenderIntake, TextsDecodeLeniently) {
    // The literal is split before b because b is a hex digit and would be read as part of the \xFF
    // escape.
    auto t = only<Text>("render:text", P().f(0).f(0).f(0).c(kRed).s("a\xFF" "b\xE2\x82"));
    // The lone 0xFF and the cut three-byte sequence each become a single U+FFFD, and the letters
    // around them stay.
    EXPECT_EQ(t.text, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
    // The item starts at byte 60, after 52 zero bytes, the count and the skipped word. A bad byte
    // in an item is replaced in the same way and costs neither the item nor the list.
    auto list = only<UiListBox>("render:ui_list_box", P().zeros(52).u(1).u(0).s("\xC0ok"));
    EXPECT_EQ(list.items, std::vector<std::string>{"\xEF\xBF\xBDok"});
}

TEST(RenderIntake, TilemapCountsThatCannotFitAreIgnored) {
    // columns × rows whose byte count would overflow 32 or 64 bits, or that
    // the payload simply does not hold. 4294836226 × 2147549185 = 2^63 + 2,
    // whose 2 × count wraps to 4 in 64 bits.
    const std::pair<uint32_t, uint32_t> counts[] = {
        {4294836226u, 2147549185u}, {0xFFFFFFFF, 0xFFFFFFFF}, {0x80000000, 2}, {0x80000000, 0x80000000}, {65536, 65536}, {1, 7},
    };
    for (const auto& [cols, rows] : counts) {
        // Twelve bytes follow the fixed part, room for six tiles, so 1 × 7 is one tile too many.
        // 65536 × 65536 is 2^32, which a 32-bit product would turn into 0 and let through as an
        // empty map.
        Bytes b = P().zeros(16).u(cols).u(rows).u(0).zeros(12);
        EXPECT_TRUE(feed("render:tilemap", b).empty()) << cols << " x " << rows;
    }
    // An empty map needs only the fixed part.
    EXPECT_TRUE(only<Tilemap>("render:tilemap", P().zeros(16).u(0).u(5).u(0)).tiles.empty());
}

TEST(RenderIntake, NamesMatchExactly) {
    Bytes rect = P().f(1).f(2).f(3).f(4).c(kRed);
    for (const char* name : {"render:rect ", "render:rec", "Render:rect", "render:Rect", "render:rectangle",
                             "xender:rect", "render:", "", "render:ui_pane", "render:ui_panel2",
                             "render:ui_scroll_containe", "render:ui_scroll_containerX", "render:camera:pan",
                             "render3d:clear", "render:text_", "render:textx"}) {
        // Sixty-four bytes are more than the longest minimum of 60, so a short payload can't be
        // the reason for a refusal; only the name can.
        EXPECT_TRUE(feed(name, Bytes(64, 0)).empty()) << name;
    }
    // The explicit length 12 keeps the NUL in the name. A comparison that stopped at the NUL would
    // take it for render:rect.
    std::string with_nul("render:rect\0", 12);
    EXPECT_TRUE(feed(with_nul, rect).empty());
}

TEST(RenderIntake, FrameLifecycle) {
    Vezizozaz v(800, 600);
    RenderFrame empty = v.take();
    EXPECT_TRUE(empty.commands.empty());
    // A frame without a clear event has opaque black as its clear colour.
    EXPECT_EQ(empty.clear_color, (Color{0, 0, 0, 255}));
    EXPECT_FALSE(empty.present);

    v.process_event("render:clear", P().c(kRed));
    // The last valid clear wins, whatever follows the colour bytes. The short one after it leaves
    // kBlue in place.
    v.process_event("render:clear", P().c(kBlue).u(7));
    v.process_event("render:clear", P().b(1).b(2).b(3));  // short: ignored
    v.process_event("render:rect", P().f(400).f(300).f(1).f(1).c(kRed));
    v.process_event("render:present", {});
    // Presenting sets a flag and doesn't close the frame, so this circle still belongs to it.
    v.process_event("render:circle", P().f(400).f(300).f(2).c(kGreen));
    // Clears and presents change the frame's state and are not counted as commands.
    EXPECT_EQ(v.pending_count(), 2u);

    RenderFrame frame = v.take();
    EXPECT_EQ(frame.clear_color, kBlue);
    EXPECT_TRUE(frame.present);
    ASSERT_EQ(frame.commands.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<Rect>(frame.commands[0]));
    EXPECT_TRUE(std::holds_alternative<Circle>(frame.commands[1]));

    // Taking the frame puts the colour and the flag back to their defaults along with emptying the
    // list.
    RenderFrame next = v.take();
    EXPECT_TRUE(next.commands.empty());
    EXPECT_EQ(next.clear_color, (Color{0, 0, 0, 255}));
    EXPECT_FALSE(next.present);

}

namespace {

// One event of every kind with every field non-zero (every boolean true,
// texts and lists non-empty), to show that no field of a reused command
// keeps a value from an earlier frame.
std::vector<std::pair<std::string, Bytes>> busy_events() {
    // These payloads need loops, so they are built ahead of the list. The long text in the list
    // takes it past the room std::string usually has inside itself, so a reused command also has
    // an outside buffer to deal with.
    P sprite = P().u(42).f(1).f(2).f(3).f(4);
    for (uint32_t i = 1; i <= 5; ++i) sprite.u(i);
    P particles = P().f(1).f(2).u(3).f(4).f(5);
    for (uint32_t i = 1; i <= 8; ++i) particles.u(i);
    P scroll = P().f(1).f(2).f(3).f(4);
    for (uint32_t i = 1; i <= 6; ++i) scroll.u(i);
    return {
        {"render:rect", P().f(1).f(2).f(3).f(4).c(kRed)},
        {"render:circle", P().f(1).f(2).f(3).c(kRed)},
        {"render:line", P().f(1).f(2).f(3).f(4).f(5).c(kRed)},
        {"render:text", P().f(1).f(2).f(3).c(kRed).s("a text well past the inline size")},
        {"render:hud_text", P().f(1).f(2).f(3).c(kRed).s("hud")},
        {"render:styled_text", P().f(1).f(2).u(3).f(4).c(kRed).u(5).b(1).b(2).s("styled")},
        {"render:hud_styled_text", P().f(1).f(2).u(3).f(4).c(kRed).u(5).b(2).b(1).s("hud styled")},
        {"render:sprite", sprite.b(3).c(kRed)},
        {"render:sprite_atlas", P().u(1).u(2).u(3).u(4).u(5).s("atlas")},
        {"render:tilemap", P().f(1).f(2).f(3).f(4).u(2).u(1).u(7).u(0x00050003)},
        {"render:particle_emitter", particles},
        {"render:font_register", P().u(1).b(2).s("font")},
        {"render:ui_panel", P().f(1).f(2).f(3).f(4).u(5).u(6).u(7)},
        {"render:ui_label", P().f(1).f(2).u(3).c(kRed).c(kRed).s("label")},
        {"render:ui_button", P().f(1).f(2).f(3).f(4).c(kRed).c(kRed).c(kRed).b(1).b(1).s("button")},
        {"render:ui_scroll_container", scroll.b(1).b(1)},
        {"render:ui_text_input", P().f(1).f(2).f(3).f(4).u(5).c(kRed).c(kRed).c(kRed).c(kRed).u(6).b(1).s("t").s("p")},
        {"render:ui_dropdown", P().f(1).f(2).f(3).f(4).u(5).c(kRed).c(kRed).c(kRed).c(kRed).u(6).b(1).items({"a", "b"})},
        {"render:ui_tab_panel", P().f(1).f(2).f(3).f(4).u(5).u(6).c(kRed).c(kRed).c(kRed).c(kRed).c(kRed).u(7).items({"x"})},
        {"render:ui_progress_bar", P().f(1).f(2).f(3).f(4).f(0.5f).b(1).raw("ABCDEFGHIJKL")},
        {"render:ui_slider", P().f(1).f(2).f(3).f(4).f(0.5f).b(1).b(1).raw("0123456789abcdef")},
        {"render:ui_checkbox", P().f(1).f(2).u(3).b(1).c(kRed).c(kRed).c(kRed).c(kRed).b(1).u(4).s("check")},
        {"render:ui_list_box", P().f(1).f(2).f(3).f(4).u(5).u(6).u(7).u(8).c(kRed).c(kRed).c(kRed).c(kRed).c(kRed).u(3).u(0).s("i").s("j").s("k")},
    };
}

// The opposite of the busy frame: numbers are 0, texts and lists are empty, so a value left from
// an earlier frame stands out.
std::vector<std::pair<std::string, Bytes>> zero_events() {
    std::vector<std::pair<std::string, Bytes>> out;
    for (const auto& [name, min] : kMinimums) out.emplace_back(name, Bytes(min, 0));
    return out;
}

// The intake is passed in by reference because its camera and any recycled storage have to last
// from one frame to the next.
RenderFrame run_frame(Vezizozaz& v, const std::vector<std::pair<std::string, Bytes>>& events) {
    for (const auto& [name, payload] : events) v.process_event(name, payload);
    return v.take();
}

}  // namespace

TEST(RenderIntake, RecycledFramesDecodeLikeFreshOnes) {
    auto busy = busy_events(), zero = zero_events(), busy_reversed = busy;
    ASSERT_EQ(busy.size(), 23u);
    // In reverse order a reused slot has to change kind, as the first one does from a rectangle to
    // a list box.
    std::reverse(busy_reversed.begin(), busy_reversed.end());
    auto busy_short = busy;  // a smaller frame after a larger one
    busy_short.resize(5);
    const std::vector<std::pair<const char*, std::vector<std::pair<std::string, Bytes>>*>> sequences[] = {
        {{"busy", &busy}, {"zero", &zero}, {"busy", &busy}},
        {{"busy", &busy}, {"reversed", &busy_reversed}, {"short", &busy_short}, {"busy", &busy}},
    };
    // A sequence runs on one reused intake, so its later frames are decoded into whatever the
    // earlier ones left.
    for (const auto& sequence : sequences) {
        Vezizozaz reused(640, 480);
        // Sent once only, since the camera outlasts the frames. The new intake below needs it
        // again each time.
        reused.process_event("camera:set_pos", P().f(3).f(4));
        for (const auto& [label, events] : sequence) {
            // A new intake has no history, so its frame is the one the reused intake has to match.
            Vezizozaz fresh(640, 480);
            fresh.process_event("camera:set_pos", P().f(3).f(4));
            RenderFrame want = run_frame(fresh, *events);
            RenderFrame got = run_frame(reused, *events);
            // Makes sure that each event gave a command. Otherwise two frames that both dropped
            // one would still compare equal.
            ASSERT_EQ(want.commands.size(), events->size()) << label;
            EXPECT_EQ(got.commands, want.commands) << label;
            // This comes after the comparison because it moves the frame's contents away.
            reused.recycle(std::move(got));
        }
    }
}

TEST(RenderIntake, RecycleKeepsCommandsThatArrivedSinceTheTake) {
    Vezizozaz v(800, 600);
    // Three commands make the spent frame larger than the two that will be pending when it comes
    // back, the case in which its storage is worth taking over.
    v.process_event("render:text", P().f(1).f(1).f(1).c(kRed).s("first frame"));
    v.process_event("render:text", P().f(1).f(1).f(1).c(kRed).s("first frame"));
    v.process_event("render:text", P().f(1).f(1).f(1).c(kRed).s("first frame"));
    RenderFrame first = v.take();
    v.process_event("render:rect", P().f(1).f(2).f(3).f(4).c(kRed));
    v.process_event("render:circle", P().f(1).f(2).f(3).c(kBlue));
    // The rectangle and circle are already waiting at this point. They must stay in front, and the
    // spent texts must not come back.
    v.recycle(std::move(first));
    v.process_event("render:line", P().f(1).f(2).f(3).f(4).f(5).c(kGreen));
    RenderFrame second = v.take();
    ASSERT_EQ(second.commands.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<Rect>(second.commands[0]));
    EXPECT_TRUE(std::holds_alternative<Circle>(second.commands[1]));
    EXPECT_TRUE(std::holds_alternative<Line>(second.commands[2]));
    // A smaller spent frame than what is pending changes nothing.
    v.process_event("render:rect", P().f(1).f(2).f(3).f(4).c(kRed));
    v.process_event("render:rect", P().f(1).f(2).f(3).f(4).c(kRed));
    v.recycle(RenderFrame{});
    EXPECT_EQ(v.pending_count(), 2u);
}

// ---- UI widgets ----

TEST(RenderWidgets, LayoutWidgetsCarryTheirFields) {
    EXPECT_EQ(only<UiPanel>("render:ui_panel", P().f(1).f(2).f(3).f(4).u(5).u(6).u(7)),
              (UiPanel{1, 2, 3, 4, {5, 6, 7}}));
    EXPECT_EQ(only<UiLabel>("render:ui_label", P().f(1).f(2).u(3).c(kRed).c(kBlue).s("Score")),
              (UiLabel{1, 2, 3, {kRed, kBlue}, "Score"}));
    // Flag bytes count as true when they are not zero, so 0 and 7 give false and true.
    EXPECT_EQ(only<UiButton>("render:ui_button", P().f(1).f(2).f(3).f(4).c(kRed).c(kGreen).c(kBlue).b(0).b(7).s("OK")),
              (UiButton{1, 2, 3, 4, {kRed, kGreen, kBlue}, {false, true}, "OK"}));
    P scroll = P().f(1).f(2).f(3).f(4);
    for (uint32_t i = 0; i < 6; ++i) scroll.u(10 + i);
    EXPECT_EQ(only<UiScrollContainer>("render:ui_scroll_container", scroll.b(9).b(0)),
              (UiScrollContainer{1, 2, 3, 4, {10, 11, 12, 13, 14, 15}, {true, false}}));
    EXPECT_EQ(only<UiCheckbox>("render:ui_checkbox",
                               P().f(1).f(2).u(3).b(2).c(kRed).c(kGreen).c(kBlue).c(kGrey).b(1).u(8).s("Sound")),
              (UiCheckbox{1, 2, 3, true, {kRed, kGreen, kBlue, kGrey}, true, 8, "Sound"}));
}

TEST(RenderWidgets, TextInputNeedsBothTexts) {
    Bytes three = P().f(1).f(2).f(3).f(4).u(5).c(kRed).c(kGreen).c(kBlue).c(kGrey).u(6).b(1).s("abc").s("");
    // The fixed head is 41 bytes; the first length, "abc" and the second length bring it to 41 + 4
    // + 3 + 4 = 52.
    ASSERT_EQ(three.size(), 52u);
    EXPECT_EQ(only<UiTextInput>("render:ui_text_input", three),
              (UiTextInput{1, 2, 3, 4, 5, {kRed, kGreen, kBlue, kGrey}, 6, true, "abc", ""}));
    // The missing byte belongs to the second length. The first text is complete, yet the event is
    // dropped.
    EXPECT_TRUE(feed("render:ui_text_input", cut(three, 1)).empty());

    Bytes both = P().zeros(41).s("typed").s("Name...");
    auto input = only<UiTextInput>("render:ui_text_input", both);
    EXPECT_EQ(input.text, "typed");
    EXPECT_EQ(input.placeholder, "Name...");
    // This time the last letter of the placeholder is missing, and again neither text is
    // delivered.
    EXPECT_TRUE(feed("render:ui_text_input", cut(both, 1)).empty());
}

TEST(RenderWidgets, ItemLists) {
    // The heads stop just before the item count, at 41, 48 and 52 bytes. The tail added in each
    // check supplies the count.
    const Bytes dropdown_head = P().f(1).f(2).f(3).f(4).u(5).c(kRed).c(kGreen).c(kBlue).c(kGrey).u(6).b(3);
    const Bytes tab_head = P().f(1).f(2).f(3).f(4).u(5).u(6).c(kRed).c(kGreen).c(kBlue).c(kGrey).c(kPink).u(7);
    const Bytes list_head = P().f(1).f(2).f(3).f(4).u(5).u(6).u(7).u(8).c(kRed).c(kGreen).c(kBlue).c(kGrey).c(kPink);
    // Works on a copy of the head, so the same head can serve many payloads.
    auto with = [](const Bytes& head, const P& tail) {
        Bytes out = head;
        Bytes t = tail;
        out.insert(out.end(), t.begin(), t.end());
        return out;
    };

    EXPECT_EQ(only<UiDropdown>("render:ui_dropdown", with(dropdown_head, P().items({"Easy", "Hard"}))),
              (UiDropdown{1, 2, 3, 4, 5, {kRed, kGreen, kBlue, kGrey}, 6, true, {"Easy", "Hard"}}));
    EXPECT_EQ(only<UiTabPanel>("render:ui_tab_panel", with(tab_head, P().items({"Video", "", "Audio"}))),
              (UiTabPanel{1, 2, 3, 4, {5, 6}, {kRed, kGreen, kBlue, kGrey, kPink}, 7, {"Video", "", "Audio"}}));
    // The list box's count stands at 52 and its items at 60: bytes 56-59 are skipped.
    EXPECT_EQ(only<UiListBox>("render:ui_list_box", with(list_head, P().u(2).u(0xAAAAAAAA).s("one").s("two"))),
              (UiListBox{1, 2, 3, 4, {5, 6, 7, 8}, {kRed, kGreen, kBlue, kGrey, kPink}, {"one", "two"}}));
    // A first length written at 56 instead of 60 is misread: 56-59 are skipped.
    EXPECT_TRUE(feed("render:ui_list_box", with(list_head, P().u(1).s("one"))).empty());
    // The empty string's length fills the skipped bytes 56-59, and the zero after it is the length
    // of the one item, which is empty.
    EXPECT_EQ(only<UiListBox>("render:ui_list_box", with(list_head, P().u(1).s("").u(0))).items,
              std::vector<std::string>{""});

    // Exactly 45 bytes with count 0: no options; count 1 with nothing after: nothing.
    Bytes empty_dropdown = with(dropdown_head, P().u(0));
    ASSERT_EQ(empty_dropdown.size(), 45u);
    EXPECT_TRUE(only<UiDropdown>("render:ui_dropdown", empty_dropdown).options.empty());
    // A count of 1 needs at least a length after it.
    EXPECT_TRUE(feed("render:ui_dropdown", with(dropdown_head, P().u(1))).empty());

    // A second title one byte past the end: nothing.
    EXPECT_TRUE(feed("render:ui_tab_panel", cut(with(tab_head, P().items({"A", "BC"})), 1)).empty());
    // Counts far above what the payload could hold: nothing (and no room reserved for them).
    for (uint32_t count : {2u, 1000u, 0x40000000u, 0xFFFFFFFFu}) {
        // With a count of 2 one item does fit, but a partial list is not handed over. 0x40000000
        // lengths of 4 bytes come to 2^32, which wraps to 0 in 32 bits, so a size check done that
        // way would pass.
        EXPECT_TRUE(feed("render:ui_dropdown", with(dropdown_head, P().u(count).s("x"))).empty()) << count;
        EXPECT_TRUE(feed("render:ui_tab_panel", with(tab_head, P().u(count).s("x"))).empty()) << count;
        EXPECT_TRUE(feed("render:ui_list_box", with(list_head, P().u(count).u(0).s("x"))).empty()) << count;
    }
    // Item lengths that wrap past the end.
    EXPECT_TRUE(feed("render:ui_dropdown", with(dropdown_head, P().u(1).u(0xFFFFFFFF).raw("abc"))).empty());
    // Bytes after the last item are ignored.
    EXPECT_EQ(only<UiDropdown>("render:ui_dropdown", with(dropdown_head, P().items({"a"}).raw("junk"))).options,
              std::vector<std::string>{"a"});
}

TEST(RenderWidgets, SliderAndProgressClampKeepingNaN) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // Values outside 0 to 1 go to the nearer end, infinities included, and those inside stay as
    // they are.
    const std::pair<float, float> cases[] = {{1.5f, 1.0f}, {-3.0f, 0.0f}, {0.25f, 0.25f}, {0.0f, 0.0f},
                                             {1.0f, 1.0f}, {inf, 1.0f},   {-inf, 0.0f},   {-0.0f, -0.0f}};
    for (const auto& [in, want] : cases) {
        Bytes slider = P().f(1).f(2).f(3).f(4).f(in).b(0).b(5).raw("0123456789abcdef");
        UiSlider s = only<UiSlider>("render:ui_slider", slider);
        EXPECT_EQ(s.value, want) << in;
        EXPECT_EQ((std::array<bool, 2>{s.flags}), (std::array<bool, 2>{false, true}));
        // The sixteen bytes after the flags are passed on untouched and in order.
        EXPECT_EQ(std::string(s.extra.begin(), s.extra.end()), "0123456789abcdef");

        Bytes bar = P().f(1).f(2).f(3).f(4).f(in).b(1).raw("ABCDEFGHIJKL");
        UiProgressBar p = only<UiProgressBar>("render:ui_progress_bar", bar);
        EXPECT_EQ(p.progress, want) << in;
        EXPECT_TRUE(p.flag);
        EXPECT_EQ(std::string(p.extra.begin(), p.extra.end()), "ABCDEFGHIJKL");
    }
    // NaN doesn't equal itself, so these two need isnan instead of a row in the table. The
    // payloads have the minimum lengths: 16 + 4 + 18 = 38 and 16 + 4 + 13 = 33.
    EXPECT_TRUE(std::isnan(only<UiSlider>("render:ui_slider", P().zeros(16).f(nan).zeros(18)).value));
    EXPECT_TRUE(std::isnan(only<UiProgressBar>("render:ui_progress_bar", P().zeros(16).f(nan).zeros(13)).progress));
}

// ---- cameras ----

TEST(Camera2D, EventsMoveAndZoom) {
    struct Step {
        const char* name;
        Bytes payload;
        float x, y, zoom;
    };
    // Each row starts from the state the previous row left.
    const Step steps[] = {
        {"camera:set_pos", P().f(10).f(20), 10, 20, 1},
        {"camera:pan", P().f(5).f(-5).u(0), 15, 15, 1},
        {"camera:pan", P().f(5), 15, 15, 1},  // short: ignored
        {"camera:follow", P().f(25).f(35).f(0.5f), 20, 25, 1},
        {"camera:follow", P().f(100).f(100).f(2.0f), 100, 100, 1},  // t 2 jumps to the target
        {"camera:follow", P().f(0).f(0).f(-1.0f), 100, 100, 1},    // t −1 stays
        {"camera:zoom_by", P().f(100), 100, 100, 10},
        {"camera:zoom_by", P().f(0), 100, 100, 0.1f},
        {"camera:set_zoom", P().f(0), 100, 100, 0},
        {"camera:set_zoom", P().f(50), 100, 100, 50},  // no limits
        {"camera:zoom_by", P().f(1), 100, 100, 10},   // clamped on the way back
        {"camera:set_zoom", P().b(1).b(2).b(3), 100, 100, 10},
        {"camera:unknown", P().f(1).f(1), 100, 100, 10},
        {"camera:", P().f(1).f(1), 100, 100, 10},
    };
    Vezizozaz v(800, 600);
    // A follow covers the fraction t of the distance left: from (15, 15) towards (25, 35) at 0.5
    // it reaches (20, 25). A t outside 0 to 1 is limited first, so 2 doesn't overshoot.
    for (const auto& s : steps) {
        v.process_event(s.name, s.payload);
        EXPECT_EQ(v.camera().x, s.x) << s.name;
        EXPECT_EQ(v.camera().y, s.y) << s.name;
        // The zoom_by event multiplies and then limits the result to 0.1 to 10, while set_zoom
        // stores what it is given. So 1 × 100 ends at 10, 10 × 0 at 0.1, and the 50 that was set
        // directly comes back to 10 at the next zoom_by, even with a factor of 1.
        EXPECT_FLOAT_EQ(v.camera().zoom, s.zoom) << s.name;
    }
    EXPECT_EQ(v.camera().viewport_w, 800);
    EXPECT_EQ(v.camera().viewport_h, 600);
    // Camera events change the camera only and add nothing to the frame.
    EXPECT_EQ(v.pending_count(), 0u);

    Camera2D c(100, 100);
    // 1 × 3 is over the upper bound, so the zoom becomes 2.
    c.zoom_by(3, 0.5f, 2.0f);
    EXPECT_EQ(c.zoom, 2.0f);
    // Equal bounds are valid and leave one possible result.
    c.zoom_by(0.01f, 0.5f, 0.5f);
    EXPECT_EQ(c.zoom, 0.5f);
    // A NaN factor passes through the limits, unlike a NaN bound, which is refused.
    c.zoom_by(std::numeric_limits<float>::quiet_NaN(), 0.1f, 10.0f);
    EXPECT_TRUE(std::isnan(c.zoom));
}

TEST(Camera2DDeathTest, ZoomByWithBadBoundsStopsTheProgram) {
    Camera2D c(100, 100);
    // EXPECT_DEATH runs the call in a child process and looks for the text in its error output, so
    // this process and its camera carry on unchanged.
    EXPECT_DEATH(c.zoom_by(2, 5.0f, 1.0f), "invalid bounds");
    // NaN compares false with everything, so a check for min > max alone would let a NaN bound
    // pass.
    EXPECT_DEATH(c.zoom_by(2, std::numeric_limits<float>::quiet_NaN(), 1.0f), "invalid bounds");
    EXPECT_DEATH(c.zoom_by(2, 0.1f, std::numeric_limits<float>::quiet_NaN()), "invalid bounds");
}

namespace {

// One command of every kind, at (110, 60) where it has a position: the
// eight world-space kinds first, then the fifteen screen-space ones.
std::vector<std::pair<std::string, Bytes>> every_kind_at_110_60() {
    // The tests below pick commands by their index and cut the list at 4, 8 and 12, so the order
    // matters. The atlas has 110 and 60 as plain words, which must not be taken for a position.
    return {
        {"render:rect", P().f(110).f(60).f(10).f(5).c(kRed)},
        {"render:circle", P().f(110).f(60).f(3).c(kRed)},
        {"render:line", P().f(110).f(60).f(90).f(40).f(1.5f).c(kRed)},
        {"render:text", P().f(110).f(60).f(12).c(kRed).s("t")},
        {"render:sprite", P().u(1).f(110).f(60).f(10).f(5).zeros(20).b(0).c(kRed)},
        {"render:tilemap", P().f(110).f(60).f(16).f(8).u(0).u(0).u(0)},
        {"render:particle_emitter", P().f(110).f(60).u(7).f(4).f(6).zeros(32)},
        {"render:styled_text", P().f(110).f(60).u(7).f(12).c(kRed).u(8).b(0).b(0).s("s")},
        {"render:hud_text", P().f(110).f(60).f(12).c(kRed).s("h")},
        {"render:hud_styled_text", P().f(110).f(60).u(7).f(12).c(kRed).u(8).b(0).b(0).s("h")},
        {"render:sprite_atlas", P().u(110).u(60).u(3).u(4).u(5).s("a")},
        {"render:font_register", P().u(1).b(0).s("f")},
        {"render:ui_panel", P().f(110).f(60).f(10).f(5).zeros(12)},
        {"render:ui_label", P().f(110).f(60).zeros(12).s("l")},
        {"render:ui_button", P().f(110).f(60).f(10).f(5).zeros(14).s("b")},
        {"render:ui_scroll_container", P().f(110).f(60).f(10).f(5).zeros(26)},
        {"render:ui_text_input", P().f(110).f(60).f(10).f(5).zeros(25).s("").s("")},
        {"render:ui_dropdown", P().f(110).f(60).f(10).f(5).zeros(25).u(0)},
        {"render:ui_tab_panel", P().f(110).f(60).f(10).f(5).zeros(32).u(0)},
        {"render:ui_progress_bar", P().f(110).f(60).f(10).f(5).f(0.5f).zeros(13)},
        {"render:ui_slider", P().f(110).f(60).f(10).f(5).f(0.5f).zeros(18)},
        {"render:ui_checkbox", P().f(110).f(60).zeros(26).s("c")},
        {"render:ui_list_box", P().f(110).f(60).f(10).f(5).zeros(36).u(0).u(0)},
    };
}

}  // namespace

TEST(Camera2D, TakeMovesWorldKindsOnly) {
    const auto events = every_kind_at_110_60();
    Vezizozaz world = identity_intake();
    // Taken through the identity camera, this is the reference for what each command looks like
    // before any move.
    RenderFrame unmoved = run_frame(world, events);
    ASSERT_EQ(unmoved.commands.size(), 23u);
    EXPECT_EQ(std::get<Rect>(unmoved.commands[0]).x, 110);

    Vezizozaz v(800, 600);
    // The camera point (100, 50) goes to the middle of the viewport, (400, 300), and distances
    // from it are doubled.
    v.process_event("camera:set_pos", P().f(100).f(50));
    v.process_event("camera:set_zoom", P().f(2));
    RenderFrame frame = run_frame(v, events);
    ASSERT_EQ(frame.commands.size(), 23u);
    const auto& c = frame.commands;
    // x is (110 − 100) × 2 + 400 = 420 and y is (60 − 50) × 2 + 300 = 320. Sizes are only
    // multiplied: 10 × 5 becomes 20 × 10.
    EXPECT_EQ(std::get<Rect>(c[0]), (Rect{420, 320, 20, 10, kRed}));
    EXPECT_EQ(std::get<Circle>(c[1]), (Circle{420, 320, 6, kRed}));
    // Both ends move: the far one is at (90 − 100) × 2 + 400 = 380 and (40 − 50) × 2 + 300 = 280.
    // The thickness goes from 1.5 to 3.
    EXPECT_EQ(std::get<Line>(c[2]), (Line{420, 320, 380, 280, 3, kRed}));
    EXPECT_EQ(std::get<Text>(c[3]), (Text{420, 320, 24, kRed, "t"}));
    const Sprite& sprite = std::get<Sprite>(c[4]);
    EXPECT_EQ(std::make_tuple(sprite.x, sprite.y, sprite.w, sprite.h), std::make_tuple(420.f, 320.f, 20.f, 10.f));
    // The map scales through its tile size, 16 × 8 to 32 × 16; the column and row counts are not
    // lengths and stay.
    const Tilemap& map = std::get<Tilemap>(c[5]);
    EXPECT_EQ(std::make_tuple(map.x, map.y, map.tile_width, map.tile_height),
              std::make_tuple(420.f, 320.f, 32.f, 16.f));
    // The two floats 4 and 6 grow with the zoom, while the word 7 between them and the position is
    // left alone.
    EXPECT_EQ(std::get<ParticleEmitter>(c[6]), (ParticleEmitter{420, 320, 7, {8, 12}, {}}));
    EXPECT_EQ(std::get<StyledText>(c[7]), (StyledText{420, 320, 7, 24, kRed, 8, {0, 0}, "s"}));
    // The screen-space kinds start at index 8 and must equal the unmoved ones in every field.
    for (size_t i = 8; i < c.size(); ++i) EXPECT_EQ(c[i], unmoved.commands[i]) << "screen-space command " << i;

    // apply_to_scene on the world commands gives the same frame.
    std::vector<DrawCmd> moved = unmoved.commands;
    v.camera().apply_to_scene(moved);
    EXPECT_EQ(moved, c);

    // The camera is kept from frame to frame.
    EXPECT_EQ(v.camera().x, 100);
    EXPECT_EQ(v.camera().zoom, 2);
}

TEST(Camera2D, TheCameraAtTheTakeMovesTheWholeFrame) {
    // Whenever the camera moves within a frame (by event or by a direct
    // call), every world-space command of the frame is moved by the camera
    // as it is when the frame is taken, and by nothing else.
    const auto draws = every_kind_at_110_60();
    // 3.3, 7.1 and 1.7 have no exact float form. Moving commands in several steps could round
    // differently from moving them once, and the exact comparison below would show it.
    const std::pair<std::string, Bytes> pan{"camera:pan", P().f(3.3f).f(-7.1f)};
    const std::pair<std::string, Bytes> zoom{"camera:zoom_by", P().f(1.7f)};
    const std::pair<std::string, Bytes> still{"camera:pan", P().f(0).f(0)};
    // If commands were moved on arrival, a NaN zoom would ruin their coordinates for good. Since
    // they are moved at the take, a NaN that has been replaced by then leaves no mark.
    const std::pair<std::string, Bytes> nan_zoom{"camera:set_zoom", P().f(std::numeric_limits<float>::quiet_NaN())};
    const std::pair<std::string, Bytes> unzoom{"camera:set_zoom", P().f(1)};
    struct Script {
        const char* label;
        std::vector<std::pair<std::string, Bytes>> events;
        // Set when the camera is changed through camera() itself, so that no event tells the
        // intake about it.
        bool zoom_directly_before_take = false;
    };
    auto join = [](std::initializer_list<std::vector<std::pair<std::string, Bytes>>> parts) {
        std::vector<std::pair<std::string, Bytes>> out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    // The first twelve draws include all eight world commands, so a pan placed after them checks
    // that earlier commands still follow a later camera. The two groups of four let a camera event
    // fall between world commands.
    const std::vector<std::pair<std::string, Bytes>> half(draws.begin(), draws.begin() + 12),
        rest(draws.begin() + 12, draws.end()), first_world(draws.begin(), draws.begin() + 4),
        other_world(draws.begin() + 4, draws.begin() + 8);
    const Script scripts[] = {
        {"camera first", join({{pan, zoom}, draws})},
        {"camera in the middle", join({half, {pan}, rest})},
        {"camera last", join({draws, {zoom}})},
        {"camera between world commands", join({first_world, {zoom}, other_world, {pan}, first_world})},
        {"moved and moved back", join({{pan}, first_world, {zoom}, other_world, {unzoom}})},
        {"no change", join({first_world, {still}, other_world})},
        {"NaN zoom mid-frame", join({first_world, {nan_zoom}, other_world, {unzoom}, first_world})},
        {"direct call before the take", draws, true},
    };
    for (const auto& script : scripts) {
        // This intake sees the draw events only, so its camera never moves and it yields the
        // commands as they were sent.
        Vezizozaz world = identity_intake();
        Vezizozaz v(640, 480);
        v.process_event("camera:set_pos", P().f(20).f(-5));
        for (const auto& [name, payload] : script.events) {
            if (!name.starts_with("camera:")) world.process_event(name, payload);
            v.process_event(name, payload);
        }
        // This has to come before the expected commands are moved and before the take, so that
        // both use the same camera.
        if (script.zoom_directly_before_take) v.camera().zoom_by(3, 0.1f, 10);
        std::vector<DrawCmd> want = world.take().commands;
        // The script with the NaN zoom sets it back to 1 before it ends. A NaN still there would
        // make every comparison fail, even between identical results.
        v.camera().apply_to_scene(want);
        std::vector<DrawCmd> got = v.take().commands;
        ASSERT_EQ(got.size(), want.size()) << script.label;
        // Compared one at a time so that a failure names the script and the command.
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i]) << script.label << ", command " << i;
        // The next frame starts from the camera as it is now.
        v.process_event("render:rect", P().f(110).f(60).f(10).f(5).c(kRed));
        Rect want_rect{110, 60, 10, 5, kRed};
        // A command built by hand and moved once is what the next frame must hold. If part of the
        // last frame's movement were applied again, the two would differ.
        std::vector<DrawCmd> one{want_rect};
        v.camera().apply_to_scene(one);
        EXPECT_EQ(v.take().commands, one) << script.label;
    }
}

TEST(Camera3D, MatricesAndProjection) {
    Camera3D cam;  // eye (0, 0, 5) looking at the origin
    const Mat4 view = cam.view_matrix();
    // Rows come first and the translation stands in the last column. The eye is 5 along z, so the
    // origin ends up at −5 in front of it. The minus zeros equal plain zeros here.
    const Mat4 want_view{{{1, 0, 0, -0.0f}, {0, 1, 0, -0.0f}, {0, 0, 1, -5}, {0, 0, 0, 1}}};
    EXPECT_EQ(view, want_view);

    const Mat4 proj = cam.proj_matrix();
    // 0.7853982 is π/4, a 45 degree field of view, and the projection uses the tangent of half of
    // it.
    const float t = std::tan(0.7853982f / 2);
    // The comparisons are exact, so the expected values are worked out in float with the same
    // operations instead of being written as rounded decimals.
    EXPECT_EQ(proj[0][0], 1 / (t * 1.7777778f));
    EXPECT_EQ(proj[1][1], 1 / t);
    EXPECT_EQ(proj[2][2], (0.1f + 1000.0f) / (0.1f - 1000.0f));
    EXPECT_EQ(proj[2][3], 2 * 1000.0f * 0.1f / (0.1f - 1000.0f));
    // This entry makes the clip w the negated view z, that is, the distance in front of the eye.
    EXPECT_EQ(proj[3][2], -1);
    EXPECT_EQ(proj[3][3], 0);
    // The view has to be applied first, so it is the right-hand factor.
    EXPECT_EQ(cam.view_proj(), mat_mul(proj, view));

    auto origin = cam.project_ndc(0, 0, 0);
    ASSERT_TRUE(origin.has_value());
    EXPECT_EQ(origin->x, 0);
    EXPECT_EQ(origin->y, 0);
    // A visible point's depth lies between −1 and 1.
    EXPECT_GT(origin->z, -1);
    EXPECT_LT(origin->z, 1);
    EXPECT_FALSE(cam.project_ndc(0, 0, 6).has_value());  // behind the eye
    EXPECT_FALSE(cam.project_ndc(0, 0, 5).has_value());  // on the camera plane (w = 0)
    // A point to the right and up lands in the right upper quadrant.
    auto corner = cam.project_ndc(1, 1, 0);
    ASSERT_TRUE(corner.has_value());
    EXPECT_GT(corner->x, 0);
    // The point is as far right as it is up, but x is also divided by the aspect ratio and so
    // comes out smaller.
    EXPECT_GT(corner->y, corner->x);  // aspect 16/9 squeezes x
    const auto clip = cam.transform_point(1, 1, 0);
    // The point is 5 in front of the eye, so its w is 5. This is the value that the division to
    // screen coordinates uses.
    EXPECT_FLOAT_EQ(clip[3], 5);
}

TEST(Camera3D, DegenerateLookAtGivesZeroRows) {
    Camera3D same;
    // With both points in one place there is no view direction, so none of the three axes can be
    // worked out.
    same.eye = same.target = {1, 2, 3};
    Camera3D parallel;  // up along the view direction
    // Here there is a view direction, but its cross product with up is zero, so the sideways and
    // upward axes are lost.
    parallel.up = {0, 0, -2};
    Camera3D tiny;  // eye and target closer than 1e-12 after rounding
    // 1e-30 squared is too small for a float and becomes 0, so the length looks like that of two
    // equal points.
    tiny.eye = {0, 0, 1e-30f};
    for (const Camera3D* cam : {&same, &parallel}) {
        const Mat4 v = cam->view_matrix();
        EXPECT_EQ(v[0], (std::array<float, 4>{0, 0, 0, 0}));
        EXPECT_EQ(v[1], (std::array<float, 4>{0, 0, 0, 0}));
        // The last row is the normal one, so w stays 1 even when the axes are zero.
        EXPECT_EQ(v[3], (std::array<float, 4>{0, 0, 0, 1}));
    }
    const Mat4 v = same.view_matrix();
    EXPECT_EQ(v[2], (std::array<float, 4>{0, 0, 0, 0}));
    // The depth row is that of the default camera, since the view direction was fine and only up
    // was unusable.
    EXPECT_EQ(parallel.view_matrix()[2], (std::array<float, 4>{0, 0, 1, -5}));
    // So close a pair is treated like equal points: the row is zero and not filled with NaN from
    // dividing by a zero length.
    EXPECT_EQ(tiny.view_matrix()[2], (std::array<float, 4>{0, 0, 0, 0}));
}
