// Slider, checkbox, list-box and progress-bar widget handlers.
#include <cstring>

#include "kernel/render/payload.hpp"
#include "kernel/render/pipeline.hpp"

namespace kq::render {

using namespace detail;

// The 38-byte minimum leaves 16 bytes after offset 22, so extra may hold at most 16 bytes for the
// copy to stay inside the payload.
void Vezizozaz::process_ui_slider(std::span<const uint8_t> payload) {
    if (payload.size() < 38) return;
    const uint8_t* p = payload.data();
    UiSlider& c = append<UiSlider>();
    c.x = f32_at(p, 0);
    c.y = f32_at(p, 4);
    c.w = f32_at(p, 8);
    c.h = f32_at(p, 12);
    c.value = clamp_unit(f32_at(p, 16));
    c.flags = {p[20] != 0, p[21] != 0};
    std::memcpy(c.extra.data(), p + 22, c.extra.size());
}

void Vezizozaz::process_ui_checkbox(std::span<const uint8_t> payload) {
    // The label's length is at 34 and its bytes start at 38. The check stands before append, so a
    // refused payload returns before a checkbox is added.
    if (!text_fits(payload, 34)) return;
    const uint8_t* p = payload.data();
    UiCheckbox& c = append<UiCheckbox>();
    c.x = f32_at(p, 0);
    c.y = f32_at(p, 4);
    c.value_a = u32_at(p, 8);
    c.checked = p[12] != 0;
    // Four colors of 4 bytes fill 13 to 28, which puts the flag at 29. Offsets after 12 are
    // unaligned.
    c.colors = colors_at<4>(p, 13);
    c.flag = p[29] != 0;
    c.value_b = u32_at(p, 30);
    assign_text(c.label, p + 38, u32_at(p, 34));
}

void Vezizozaz::process_ui_list_box(std::span<const uint8_t> payload) {
    // Covers the count field, so it can be read before the items themselves are checked.
    if (payload.size() < 60) return;
    const uint8_t* p = payload.data();
    // The count stands at 52; bytes 56-59 are not read; the items start at 60.
    const uint32_t count = u32_at(p, 52);
    if (!items_fit(payload, 60, count)) return;
    UiListBox& c = append<UiListBox>();
    c.x = f32_at(p, 0);
    c.y = f32_at(p, 4);
    c.w = f32_at(p, 8);
    c.h = f32_at(p, 12);
    c.values = values_at<4>(p, 16);
    c.colors = colors_at<5>(p, 32);
    assign_items(c.items, payload, 60, count);
}

void Vezizozaz::process_ui_progress_bar(std::span<const uint8_t> payload) {
    // 33 bytes leave 12 after offset 21, the most that extra may take here.
    if (payload.size() < 33) return;
    const uint8_t* p = payload.data();
    UiProgressBar& c = append<UiProgressBar>();
    c.x = f32_at(p, 0);
    c.y = f32_at(p, 4);
    c.w = f32_at(p, 8);
    c.h = f32_at(p, 12);
    c.progress = clamp_unit(f32_at(p, 16));
    c.flag = p[20] != 0;
    std::memcpy(c.extra.data(), p + 21, c.extra.size());
}

}  // namespace kq::render
