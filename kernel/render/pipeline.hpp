// Vezizozaz, the 2D render-command intake of a running game. The kernel
// executable feeds it every "render:" and "camera:" event; each render event
// becomes one draw command appended to the current frame, and once per frame
// the renderer takes the frame, its world-space commands already moved into
// screen space by the 2D camera. The intake never answers with events.
//
// Payloads are little-endian; texts are a u32 byte count and the bytes,
// decoded leniently. A payload shorter than its event needs is ignored whole;
// bytes after the last field are ignored.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "kernel/render/camera.hpp"
#include "kernel/render/draw_cmd.hpp"

namespace kq::render {

class Vezizozaz {
public:
    // A new intake holds an empty frame (clear colour 0, 0, 0, 255, not
    // presented) and a camera at (0, 0) with zoom 1 over the renderer's
    // viewport.
    Vezizozaz(float viewport_w, float viewport_h)
        : placed_with_(viewport_w, viewport_h), camera_(viewport_w, viewport_h) {}

    // Matches the name exactly against the "render:" events and applies the
    // handler; a name of more than 6 bytes beginning with "camera:" goes to
    // the camera; anything else is ignored.
    void process_event(std::string_view name, std::span<const uint8_t> payload);

    // The frame so far with the camera applied; the intake starts an empty
    // frame (clear colour 0, 0, 0, 255, not presented). The camera is kept.
    RenderFrame take();

    // Hands a drawn frame back. Its commands become the storage that the
    // next frames' commands are decoded into, so that a frame much like the
    // last one reuses its strings, lists and tiles instead of allocating and
    // freeing them. Commands that arrived since the take are kept, in order.
    void recycle(RenderFrame&& spent);

    // Number of commands in the current frame.
    size_t pending_count() const { return live_; }
    const Camera2D& camera() const { return camera_; }
    Camera2D& camera() { return camera_; }

    // Handlers, each taking one event's payload.
    void process_sprite(std::span<const uint8_t> payload);
    void process_sprite_atlas(std::span<const uint8_t> payload);
    void process_tilemap(std::span<const uint8_t> payload);
    void process_hud_text(std::span<const uint8_t> payload);
    void process_styled_text(std::span<const uint8_t> payload);
    void process_hud_styled_text(std::span<const uint8_t> payload);
    void process_font_register(std::span<const uint8_t> payload);
    void process_particle_emitter(std::span<const uint8_t> payload);

    void process_ui_panel(std::span<const uint8_t> payload);
    void process_ui_label(std::span<const uint8_t> payload);
    void process_ui_button(std::span<const uint8_t> payload);
    void process_ui_scroll_container(std::span<const uint8_t> payload);
    void process_ui_dropdown(std::span<const uint8_t> payload);
    void process_ui_tab_panel(std::span<const uint8_t> payload);
    void process_ui_text_input(std::span<const uint8_t> payload);
    void process_ui_slider(std::span<const uint8_t> payload);
    void process_ui_checkbox(std::span<const uint8_t> payload);
    void process_ui_list_box(std::span<const uint8_t> payload);
    void process_ui_progress_bar(std::span<const uint8_t> payload);

private:
    void process_rect(std::span<const uint8_t> payload);
    void process_circle(std::span<const uint8_t> payload);
    void process_line(std::span<const uint8_t> payload);
    void process_text(std::span<const uint8_t> payload);

    // The next command of the frame, to be filled in completely by the
    // caller. A slot left from a recycled frame is reused; when it already
    // holds the same kind, that command's strings and lists keep their
    // storage and are overwritten.
    template <class Cmd>
    Cmd& append() {
        if (live_ < commands_.size()) {
            // The slots of a recycled frame were last touched a frame ago:
            // ask for one a little ahead so that it is at hand when needed.
            if (live_ + kPrefetchAhead < commands_.size())
                __builtin_prefetch(&commands_[live_ + kPrefetchAhead], 1);
            DrawCmd& slot = commands_[live_++];
            if (Cmd* same = std::get_if<Cmd>(&slot)) return *same;
            return slot.emplace<Cmd>();
        }
        // A frame that was not handed back: room for as many commands as
        // the last frame had, rather than growing step by step.
        if (commands_.capacity() == 0) commands_.reserve(last_frame_size_);
        ++live_;
        return std::get<Cmd>(commands_.emplace_back(std::in_place_type<Cmd>));
    }

    // Moves a just-decoded world-space command into screen space with the
    // current camera, keeping its world values (see take).
    template <class Cmd>
    void place(Cmd& c) {
        if (!camera_.same_as(placed_with_)) {
            stale_ = live_ - 1;
            placed_with_ = camera_;
        }
        if (world_values_.size() - world_used_ < kMaxWorldFields)
            world_values_.resize(std::max<size_t>(2 * world_values_.size(), 1024));
        float* out = world_values_.data() + world_used_;
        world_fields(c, [&](float& v, WorldAxis axis) {
            *out++ = v;
            v = camera_.to_screen(v, axis);
        });
        world_used_ = size_t(out - world_values_.data());
    }

    static constexpr size_t kMaxWorldFields = 5;  // a line's
    static constexpr size_t kPrefetchAhead = 16;

    // commands_[0, live_) is the current frame; any elements after them are
    // spent commands of a recycled frame, waiting to be overwritten.
    std::vector<DrawCmd> commands_;
    size_t live_ = 0;
    size_t last_frame_size_ = 0;
    // The camera transform belongs to take, but a frame's camera rarely
    // changes once drawing has begun. So each world-space command is moved
    // into screen space as it arrives, with the camera of that moment
    // (placed_with_), and its world values are kept in arrival order in
    // world_values_[0, world_used_). Commands before stale_ were placed with
    // a camera that has changed since; take places those again from their
    // world values. The frame handed over is thus exactly the world commands
    // moved by the camera as it is at the take.
    std::vector<float> world_values_;
    size_t world_used_ = 0;
    Camera2D placed_with_;
    size_t stale_ = 0;
    Color clear_color_{0, 0, 0, 255};
    bool present_ = false;
    Camera2D camera_;
};

}  // namespace kq::render
