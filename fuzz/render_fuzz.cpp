// Fuzz target for the 2D render-command intake: a run of events with known
// or arbitrary names and arbitrary payloads. Each payload sits in a buffer of
// exactly its length, so a read past it is caught by AddressSanitizer. Every
// event appends at most one command, the commands keep their invariants, and
// each taken frame equals the same events decoded without a camera and then
// moved by apply_to_scene with the camera of the take (the intake places
// commands as they arrive and reuses the storage of handed-back frames).
//
// Input: repeated [selector u8][name bytes when the selector is not a known
// name][payload length u16][payload]; selector 255 also takes the frame and hands it back.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/render/pipeline.hpp"
#include "support/utf8.hpp"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

constexpr std::string_view kNames[] = {
    "render:rect", "render:circle", "render:line", "render:text", "render:hud_text",
    "render:styled_text", "render:hud_styled_text", "render:sprite", "render:sprite_atlas",
    "render:tilemap", "render:particle_emitter", "render:font_register", "render:clear",
    "render:present", "render:ui_panel", "render:ui_label", "render:ui_button",
    "render:ui_scroll_container", "render:ui_text_input", "render:ui_dropdown", "render:ui_tab_panel",
    "render:ui_progress_bar", "render:ui_slider", "render:ui_checkbox", "render:ui_list_box",
    "camera:set_pos", "camera:pan", "camera:follow", "camera:set_zoom", "camera:zoom_by",
};
constexpr size_t kKnown = sizeof(kNames) / sizeof(kNames[0]);

bool unit_or_nan(float v) { return std::isnan(v) || (v >= 0.0f && v <= 1.0f); }

void check_texts(const std::vector<std::string>& texts) {
    for (const auto& t : texts) check(support::is_valid_utf8(t));
}

void check_command(const kq::render::DrawCmd& cmd) {
    using namespace kq::render;
    std::visit(
        [](const auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (requires { c.text; }) check(support::is_valid_utf8(c.text));
            if constexpr (requires { c.label; }) check(support::is_valid_utf8(c.label));
            if constexpr (std::is_same_v<T, Tilemap>) check(c.tiles.size() == uint64_t(c.columns) * c.rows);
            if constexpr (std::is_same_v<T, UiSlider>) check(unit_or_nan(c.value));
            if constexpr (std::is_same_v<T, UiProgressBar>) check(unit_or_nan(c.progress));
            if constexpr (std::is_same_v<T, FontRegister>) check(c.font_kind < 4);
            if constexpr (std::is_same_v<T, StyledText> || std::is_same_v<T, HudStyledText>)
                for (uint8_t s : c.styles) check(s <= 2);
            if constexpr (std::is_same_v<T, UiTextInput>) check(support::is_valid_utf8(c.placeholder));
            if constexpr (std::is_same_v<T, UiDropdown>) check_texts(c.options);
            if constexpr (std::is_same_v<T, UiTabPanel>) check_texts(c.titles);
            if constexpr (std::is_same_v<T, UiListBox>) check_texts(c.items);
        },
        cmd);
}

// The taken frame against the world-space frame moved by the camera. A
// command holding NaN never equals itself and is skipped.
void check_frame(const kq::render::Camera2D& camera, std::vector<kq::render::DrawCmd> world,
                 const std::vector<kq::render::DrawCmd>& got) {
    camera.apply_to_scene(world);
    check(world.size() == got.size());
    for (size_t i = 0; i < got.size(); ++i) {
        check_command(got[i]);
        if (world[i] == world[i]) check(got[i] == world[i]);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kq::render::Vezizozaz intake(1280, 720);
    kq::render::Vezizozaz world(0, 0);  // camera at (0, 0), zoom 1: values unchanged
    size_t pos = 0;
    while (pos < size) {
        const uint8_t selector = data[pos++];
        std::string name;
        if (selector < kKnown) {
            name = kNames[selector];
        } else {
            size_t n = std::min<size_t>(selector - kKnown, size - pos);
            name.assign(reinterpret_cast<const char*>(data + pos), n);
            pos += n;
        }
        size_t len = 0;
        if (size - pos >= 2) {
            len = data[pos] | (data[pos + 1] << 8);
            pos += 2;
        }
        len = std::min(len, size - pos);
        std::vector<uint8_t> payload(data + pos, data + pos + len);
        pos += len;

        const size_t before = intake.pending_count();
        intake.process_event(name, payload);
        if (!std::string_view(name).starts_with("camera:")) world.process_event(name, payload);
        const size_t after = intake.pending_count();
        check(after == before || after == before + 1);
        check(world.pending_count() == after);
        if (selector == 255) {
            // The frame is handed back, so later events overwrite its commands.
            kq::render::RenderFrame frame = intake.take();
            check(intake.pending_count() == 0);
            check_frame(intake.camera(), world.take().commands, frame.commands);
            intake.recycle(std::move(frame));
        }
    }
    check_frame(intake.camera(), world.take().commands, intake.take().commands);
    return 0;
}
