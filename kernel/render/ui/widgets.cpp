// Dropdown, tab-panel and text-input widget handlers.
#include "kernel/render/payload.hpp"
#include "kernel/render/pipeline.hpp"

namespace kq::render {

using namespace detail;

void Vezizozaz::process_ui_dropdown(std::span<const uint8_t> payload) {
    // 45 is the end of the fixed part: the count occupies 41 to 44 and must be present before it
    // is read.
    if (payload.size() < 45) return;
    const uint8_t* p = payload.data();
    const uint32_t count = u32_at(p, 41);
    // The count comes from the payload, so it is checked against the bytes present before a
    // dropdown is added or its options are read.
    if (!items_fit(payload, 45, count)) return;
    UiDropdown& c = append<UiDropdown>();
    c.x = f32_at(p, 0);
    c.y = f32_at(p, 4);
    c.w = f32_at(p, 8);
    c.h = f32_at(p, 12);
    c.value_a = u32_at(p, 16);
    c.colors = colors_at<4>(p, 20);
    c.value_b = u32_at(p, 36);
    c.flag = p[40] != 0;
    assign_items(c.options, payload, 45, count);
}

void Vezizozaz::process_ui_tab_panel(std::span<const uint8_t> payload) {
    if (payload.size() < 52) return;
    const uint8_t* p = payload.data();
    const uint32_t count = u32_at(p, 48);
    if (!items_fit(payload, 52, count)) return;
    UiTabPanel& c = append<UiTabPanel>();
    c.x = f32_at(p, 0);
    c.y = f32_at(p, 4);
    c.w = f32_at(p, 8);
    c.h = f32_at(p, 12);
    c.values = values_at<2>(p, 16);
    // Five 4-byte colors fill 24 to 43; the single value follows at 44 and the count at 48.
    c.colors = colors_at<5>(p, 24);
    c.value = u32_at(p, 44);
    assign_items(c.titles, payload, 52, count);
}

void Vezizozaz::process_ui_text_input(std::span<const uint8_t> payload) {
    // 41 T, 45 text (T bytes), 45 + T P, 49 + T placeholder (P bytes).
    if (!text_fits(payload, 41)) return;
    const uint8_t* p = payload.data();
    const size_t text_len = u32_at(p, 41);
    // The second check depends on the first, which makes text_len readable. With a text of 5 bytes
    // the placeholder length is at 50 and its bytes start at 54.
    if (!text_fits(payload, 45 + text_len)) return;
    const size_t placeholder_at = 45 + text_len;
    UiTextInput& c = append<UiTextInput>();
    c.x = f32_at(p, 0);
    c.y = f32_at(p, 4);
    c.w = f32_at(p, 8);
    c.h = f32_at(p, 12);
    c.value_a = u32_at(p, 16);
    c.colors = colors_at<4>(p, 20);
    c.value_b = u32_at(p, 36);
    c.flag = p[40] != 0;
    assign_text(c.text, p + 45, text_len);
    assign_text(c.placeholder, p + placeholder_at + 4, u32_at(p, placeholder_at));
}

}  // namespace kq::render
