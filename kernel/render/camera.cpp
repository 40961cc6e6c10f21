#include "kernel/render/camera.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "kernel/render/payload.hpp"

namespace kq::render {

namespace {

// Raises a value below lo to lo, then cuts a value above hi to hi; NaN passes.
float clamp_passing_nan(float v, float lo, float hi) {
    if (v < lo) v = lo;
    if (v > hi) v = hi;
    return v;
}

}  // namespace

void Camera2D::process_event(std::string_view name, std::span<const uint8_t> payload) {
    const uint8_t* p = payload.data();
    const size_t n = payload.size();
    if (name == "camera:set_pos") {
        if (n < 8) return;
        x = detail::f32_at(p, 0);
        y = detail::f32_at(p, 4);
    } else if (name == "camera:pan") {
        if (n < 8) return;
        x += detail::f32_at(p, 0);
        y += detail::f32_at(p, 4);
    } else if (name == "camera:follow") {
        if (n < 12) return;
        follow(detail::f32_at(p, 0), detail::f32_at(p, 4), detail::f32_at(p, 8));
    } else if (name == "camera:set_zoom") {
        if (n < 4) return;
        zoom = detail::f32_at(p, 0);
    } else if (name == "camera:zoom_by") {
        if (n < 4) return;
        zoom_by(detail::f32_at(p, 0), 0.1f, 10.0f);
    }
}

void Camera2D::follow(float target_x, float target_y, float t) {
    t = clamp_passing_nan(t, 0.0f, 1.0f);
    x += (target_x - x) * t;
    y += (target_y - y) * t;
}

void Camera2D::zoom_by(float factor, float min, float max) {
    if (std::isnan(min) || std::isnan(max) || min > max) {
        std::fprintf(stderr, "[render] Camera2D::zoom_by called with invalid bounds min=%g max=%g\n",
                     static_cast<double>(min), static_cast<double>(max));
        std::abort();
    }
    zoom = clamp_passing_nan(zoom * factor, min, max);
}

void Camera2D::apply_to_scene(std::span<DrawCmd> commands) const {
    for (DrawCmd& cmd : commands)
        visit_world(cmd, [&](auto& c) { world_fields(c, [&](float& v, WorldAxis axis) { v = to_screen(v, axis); }); });
}

}  // namespace kq::render
