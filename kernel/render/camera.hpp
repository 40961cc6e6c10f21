// The 2D camera of the render-command intake: moved by "camera:" events, and
// applied to a frame's world-space commands when the frame is taken.
#pragma once

#include <bit>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "kernel/render/draw_cmd.hpp"

namespace kq::render {

// What a world-space field of a command is to the camera.
enum class WorldAxis : uint8_t { X, Y, Size };

// Calls f(field, axis) for each position coordinate and size of a
// world-space command, in field order; the kinds not listed here are
// screen-space and have none.
template <class F>
void world_fields(Rect& c, F&& f) { f(c.x, WorldAxis::X), f(c.y, WorldAxis::Y), f(c.w, WorldAxis::Size), f(c.h, WorldAxis::Size); }
template <class F>
void world_fields(Circle& c, F&& f) { f(c.x, WorldAxis::X), f(c.y, WorldAxis::Y), f(c.radius, WorldAxis::Size); }
template <class F>
void world_fields(Line& c, F&& f) {
    f(c.x1, WorldAxis::X), f(c.y1, WorldAxis::Y), f(c.x2, WorldAxis::X), f(c.y2, WorldAxis::Y);
    f(c.thickness, WorldAxis::Size);
}
template <class F>
void world_fields(Text& c, F&& f) { f(c.x, WorldAxis::X), f(c.y, WorldAxis::Y), f(c.size, WorldAxis::Size); }
template <class F>
void world_fields(Sprite& c, F&& f) { f(c.x, WorldAxis::X), f(c.y, WorldAxis::Y), f(c.w, WorldAxis::Size), f(c.h, WorldAxis::Size); }
template <class F>
void world_fields(Tilemap& c, F&& f) {
    f(c.x, WorldAxis::X), f(c.y, WorldAxis::Y), f(c.tile_width, WorldAxis::Size), f(c.tile_height, WorldAxis::Size);
}
template <class F>
void world_fields(ParticleEmitter& c, F&& f) {
    f(c.x, WorldAxis::X), f(c.y, WorldAxis::Y), f(c.sizes[0], WorldAxis::Size), f(c.sizes[1], WorldAxis::Size);
}
template <class F>
void world_fields(StyledText& c, F&& f) { f(c.x, WorldAxis::X), f(c.y, WorldAxis::Y), f(c.size, WorldAxis::Size); }

// Calls f(command) with the world-space command held by cmd, typed; false
// for a screen-space command.
template <class F>
bool visit_world(DrawCmd& cmd, F&& f);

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

    // One world value in screen space.
    float to_screen(float v, WorldAxis axis) const {
        switch (axis) {
            case WorldAxis::X: return (v - x) * zoom + viewport_w / 2;
            case WorldAxis::Y: return (v - y) * zoom + viewport_h / 2;
            case WorldAxis::Size: break;
        }
        return v * zoom;
    }

    // Bit-for-bit equality (NaN and −0 included).
    bool same_as(const Camera2D& o) const {
        auto bits = [](float v) { return std::bit_cast<uint32_t>(v); };
        return ((bits(x) ^ bits(o.x)) | (bits(y) ^ bits(o.y)) | (bits(zoom) ^ bits(o.zoom)) |
                (bits(viewport_w) ^ bits(o.viewport_w)) | (bits(viewport_h) ^ bits(o.viewport_h))) == 0;
    }
};

template <class F>
bool visit_world(DrawCmd& cmd, F&& f) {
    // A switch on the kind rather than std::visit: the per-kind code is
    // inlined here instead of reached through a table of calls.
    switch (cmd.index()) {
        case index_of<Rect>: f(*std::get_if<Rect>(&cmd)); return true;
        case index_of<Circle>: f(*std::get_if<Circle>(&cmd)); return true;
        case index_of<Line>: f(*std::get_if<Line>(&cmd)); return true;
        case index_of<Text>: f(*std::get_if<Text>(&cmd)); return true;
        case index_of<Sprite>: f(*std::get_if<Sprite>(&cmd)); return true;
        case index_of<Tilemap>: f(*std::get_if<Tilemap>(&cmd)); return true;
        case index_of<ParticleEmitter>: f(*std::get_if<ParticleEmitter>(&cmd)); return true;
        case index_of<StyledText>: f(*std::get_if<StyledText>(&cmd)); return true;
        default: return false;
    }
}

}  // namespace kq::render
