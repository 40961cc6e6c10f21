// Panel, label, button and scroll-container widget handlers.
#include "kernel/render/payload.hpp"
#include "kernel/render/pipeline.hpp"

namespace kq::render {

using namespace detail;

void Vezizozaz::process_ui_panel(std::span<const uint8_t> payload) {
    // 16 bytes of position and size plus three 4-byte values make 28; longer payloads pass and the
    // surplus is ignored.
    if (payload.size() < 28) return;
    const uint8_t* p = payload.data();
    UiPanel& c = append<UiPanel>();
    c.x = f32_at(p, 0);
    c.y = f32_at(p, 4);
    c.w = f32_at(p, 8);
    c.h = f32_at(p, 12);
    c.values = values_at<3>(p, 16);
}

void Vezizozaz::process_ui_label(std::span<const uint8_t> payload) {
    if (!text_fits(payload, 20)) return;
    const uint8_t* p = payload.data();
    UiLabel& c = append<UiLabel>();
    c.x = f32_at(p, 0);
    c.y = f32_at(p, 4);
    c.value = u32_at(p, 8);
    // Two 4-byte colors fill 12 to 19, right up to the text length at 20.
    c.colors = colors_at<2>(p, 12);
    assign_text(c.text, p + 24, u32_at(p, 20));
}

void Vezizozaz::process_ui_button(std::span<const uint8_t> payload) {
    // The length at 30 follows two single-byte flags at 28 and 29, so adding a flag would move
    // both the length and the label at 34.
    if (!text_fits(payload, 30)) return;
    const uint8_t* p = payload.data();
    UiButton& c = append<UiButton>();
    c.x = f32_at(p, 0);
    c.y = f32_at(p, 4);
    c.w = f32_at(p, 8);
    c.h = f32_at(p, 12);
    c.colors = colors_at<3>(p, 16);
    c.flags = {p[28] != 0, p[29] != 0};
    assign_text(c.label, p + 34, u32_at(p, 30));
}

void Vezizozaz::process_ui_scroll_container(std::span<const uint8_t> payload) {
    // Six 4-byte values run from 16 to 39 and the two flags take 40 and 41, hence 42.
    if (payload.size() < 42) return;
    const uint8_t* p = payload.data();
    UiScrollContainer& c = append<UiScrollContainer>();
    c.x = f32_at(p, 0);
    c.y = f32_at(p, 4);
    c.w = f32_at(p, 8);
    c.h = f32_at(p, 12);
    c.values = values_at<6>(p, 16);
    c.flags = {p[40] != 0, p[41] != 0};
}

}  // namespace kq::render
