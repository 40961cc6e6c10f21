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

template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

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
    const float cx = x, cy = y, z = zoom;
    const float half_w = viewport_w / 2, half_h = viewport_h / 2;
    auto px = [&](float& v) { v = (v - cx) * z + half_w; };
    auto py = [&](float& v) { v = (v - cy) * z + half_h; };
    auto size = [&](float& v) { v = v * z; };
    const auto move = Overload{
        [&](Rect& c) { px(c.x), py(c.y), size(c.w), size(c.h); },
        [&](Circle& c) { px(c.x), py(c.y), size(c.radius); },
        [&](Line& c) { px(c.x1), py(c.y1), px(c.x2), py(c.y2), size(c.thickness); },
        [&](Text& c) { px(c.x), py(c.y), size(c.size); },
        [&](Sprite& c) { px(c.x), py(c.y), size(c.w), size(c.h); },
        [&](Tilemap& c) { px(c.x), py(c.y), size(c.tile_width), size(c.tile_height); },
        [&](ParticleEmitter& c) { px(c.x), py(c.y), size(c.sizes[0]), size(c.sizes[1]); },
        [&](StyledText& c) { px(c.x), py(c.y), size(c.size); },
        [](auto&) {},  // screen-space kinds
    };
    for (DrawCmd& cmd : commands) std::visit(move, cmd);
}

}  // namespace kq::render
