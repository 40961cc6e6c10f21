// The 2D camera of the render-command intake: moved by "camera:" events, and
// applied to a frame's world-space commands when the frame is taken.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "kernel/render/draw_cmd.hpp"

namespace kq::render {

struct Camera2D {
    float x = 0;     // world point shown at the centre of the screen
    float y = 0;
    float zoom = 1;  // world units to screen pixels
    float viewport_w = 0;  // screen size in pixels; no event changes it
    float viewport_h = 0;

    Camera2D() = default;
    Camera2D(float viewport_w_, float viewport_h_) : viewport_w(viewport_w_), viewport_h(viewport_h_) {}

    // "camera:set_pos", "camera:pan", "camera:follow", "camera:set_zoom" and
    // "camera:zoom_by" (little-endian f32 payloads); other names and short
    // payloads are ignored.
    void process_event(std::string_view name, std::span<const uint8_t> payload);

    // Moves x and y towards the target by t, clamped to 0-1 (NaN passes).
    void follow(float target_x, float target_y, float t);

    // zoom × factor, clamped to [min, max]. A lower bound above the upper one
    // or a NaN bound is a programming error: the call reports it on standard
    // error and aborts.
    void zoom_by(float factor, float min, float max);

    // Moves the world-space commands into screen space: positions become
    // (p − camera) × zoom + viewport / 2, sizes are multiplied by zoom.
    // Screen-space kinds (HUD texts, atlas sprites, font registrations and
    // every UI widget) are left alone.
    void apply_to_scene(std::span<DrawCmd> commands) const;
};

}  // namespace kq::render
