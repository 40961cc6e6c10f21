// TotalPerspectiveOverlay: debug drawings (lines, rectangles, circles and
// texts) that plugins request through "debug:" events, each kept for a
// chosen number of frames and drawn by the renderer on top of the game. The
// kernel executable feeds the events, calls tick once per frame after
// drawing, and reads draws(). It never answers with events.
//
// Payloads are little-endian, floats IEEE-754 single precision, the text a
// u32 byte count and the bytes (decoded leniently); bytes after the fields
// are ignored.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kq::debug_overlay {

// Frames left: 255 keeps a drawing until the overlay is cleared; any other
// value counts down by one per tick and the drawing goes when it reaches 0.
constexpr uint8_t kUntilCleared = 255;

struct DebugLine {  // "debug:draw_line"
    float x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    uint32_t value_a = 0;  // payload offset 16
    uint32_t value_b = 0;  // payload offset 20
    uint8_t frames_left = 1;
    bool operator==(const DebugLine&) const = default;
};

struct DebugRect {  // "debug:draw_rect"
    float x = 0, y = 0, w = 0, h = 0;
    uint32_t value = 0;  // payload offset 16
    bool flag = false;   // payload offset 20
    uint8_t frames_left = 1;
    bool operator==(const DebugRect&) const = default;
};

struct DebugCircle {  // "debug:draw_circle"
    float x = 0, y = 0, radius = 0;
    uint32_t value = 0;  // payload offset 12
    bool flag = false;   // payload offset 16
    uint8_t frames_left = 1;
    bool operator==(const DebugCircle&) const = default;
};

// A text lasts until the next tick; it has no frames counter.
struct DebugText {  // "debug:draw_text"
    std::string text;
    float x = 0, y = 0;
    uint32_t value = 0;      // payload offset 9
    uint8_t value_byte = 0;  // payload offset 8
    bool operator==(const DebugText&) const = default;
};

using DebugDraw = std::variant<DebugLine, DebugRect, DebugCircle, DebugText>;

class TotalPerspectiveOverlay {
public:
    // A new overlay starts switched off: nothing in this system creates one
    // with a setting, and a debug overlay that draws nothing until a plugin
    // asks for it ("debug:enable") is the quiet default.
    TotalPerspectiveOverlay() = default;

    // "debug:enable", "debug:clear", "debug:draw_line", "debug:draw_rect",
    // "debug:draw_circle" and "debug:draw_text"; other names are ignored.
    // Drawings are refused while the overlay is off and when their payload
    // is short; a frames byte of 0 is stored as 1.
    void process_event(std::string_view name, std::span<const uint8_t> payload);

    // One frame: counts every line, rect and circle down (255 excepted),
    // then removes those at 0 and every text; the others keep their order.
    void tick();
    // Removes every drawing.
    void clear() { draws_.clear(); }

    const std::vector<DebugDraw>& draws() const { return draws_; }
    bool enabled() const { return enabled_; }

private:
    std::vector<DebugDraw> draws_;
    bool enabled_ = false;
};

}  // namespace kq::debug_overlay
