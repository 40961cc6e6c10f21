// The 2D draw commands that the render-command intake builds from "render:"
// events, and the frame that collects them.
//
// Every command carries exactly the fields of its event payload, in payload
// order: floats as f32, texts as owned UTF-8 strings (decoded leniently),
// booleans normalised to true/false, enumerations normalised as noted. Values
// whose meaning belongs to the producer and the renderer are carried bit for
// bit as u32 (`value…`/`values`), colours as their four bytes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace kq::render {

// Four bytes in payload order (producers write red, green, blue, alpha).
using Color = std::array<uint8_t, 4>;

// ---- world-space kinds (moved by the 2D camera when a frame is taken) ----

struct Rect {  // "render:rect"
    float x = 0, y = 0, w = 0, h = 0;
    Color color{};
    bool operator==(const Rect&) const = default;
};

struct Circle {  // "render:circle"
    float x = 0, y = 0, radius = 0;
    Color color{};
    bool operator==(const Circle&) const = default;
};

struct Line {  // "render:line"
    float x1 = 0, y1 = 0, x2 = 0, y2 = 0, thickness = 0;
    Color color{};
    bool operator==(const Line&) const = default;
};

struct Text {  // "render:text"
    float x = 0, y = 0, size = 0;
    Color color{};
    std::string text;
    bool operator==(const Text&) const = default;
};

struct Sprite {  // "render:sprite"
    uint32_t texture_id = 0;
    float x = 0, y = 0, w = 0, h = 0;
    std::array<uint32_t, 5> values{};  // payload offsets 20-39
    bool flip_x = false;               // bit 0 of the flip byte
    bool flip_y = false;               // bit 1 of the flip byte
    Color tint{};
    bool operator==(const Sprite&) const = default;
};

struct Tilemap {  // "render:tilemap"
    float x = 0, y = 0, tile_width = 0, tile_height = 0;
    uint32_t columns = 0, rows = 0;
    uint32_t value = 0;           // payload offset 24
    std::vector<uint16_t> tiles;  // columns × rows indices, payload order
    bool operator==(const Tilemap&) const = default;
};

struct ParticleEmitter {  // "render:particle_emitter"
    float x = 0, y = 0;
    uint32_t value = 0;                // payload offset 8
    std::array<float, 2> sizes{};      // payload offsets 12 and 16
    std::array<uint32_t, 8> values{};  // payload offsets 20-51
    bool operator==(const ParticleEmitter&) const = default;
};

struct StyledText {  // "render:styled_text"
    float x = 0, y = 0;
    uint32_t value_a = 0;  // payload offset 8
    float size = 0;
    Color color{};
    uint32_t value_b = 0;             // payload offset 20
    std::array<uint8_t, 2> styles{};  // each 0, 1 or 2
    std::string text;
    bool operator==(const StyledText&) const = default;
};

// ---- screen-space kinds (never moved by the camera) ----

struct SpriteAtlas {  // "render:sprite_atlas"
    std::array<uint32_t, 5> values{};  // payload offsets 0-19
    std::string text;
    bool operator==(const SpriteAtlas&) const = default;
};

struct HudText {  // "render:hud_text"
    float x = 0, y = 0, size = 0;
    Color color{};
    std::string text;
    bool operator==(const HudText&) const = default;
};

struct HudStyledText {  // "render:hud_styled_text"
    float x = 0, y = 0;
    uint32_t value_a = 0;
    float size = 0;
    Color color{};
    uint32_t value_b = 0;
    std::array<uint8_t, 2> styles{};
    std::string text;
    bool operator==(const HudStyledText&) const = default;
};

struct FontRegister {  // "render:font_register"
    uint32_t font_id = 0;
    uint8_t font_kind = 0;  // 0-3; a payload kind of 4 or more is stored as 0
    std::string text;
    bool operator==(const FontRegister&) const = default;
};

// ---- UI widgets (screen space) ----

struct UiPanel {  // "render:ui_panel"
    float x = 0, y = 0, w = 0, h = 0;
    std::array<uint32_t, 3> values{};  // payload offsets 16-27
    bool operator==(const UiPanel&) const = default;
};

struct UiLabel {  // "render:ui_label"
    float x = 0, y = 0;
    uint32_t value = 0;
    std::array<Color, 2> colors{};
    std::string text;
    bool operator==(const UiLabel&) const = default;
};

struct UiButton {  // "render:ui_button"
    float x = 0, y = 0, w = 0, h = 0;
    std::array<Color, 3> colors{};
    std::array<bool, 2> flags{};
    std::string label;
    bool operator==(const UiButton&) const = default;
};

struct UiScrollContainer {  // "render:ui_scroll_container"
    float x = 0, y = 0, w = 0, h = 0;
    std::array<uint32_t, 6> values{};  // payload offsets 16-39
    std::array<bool, 2> flags{};
    bool operator==(const UiScrollContainer&) const = default;
};

struct UiTextInput {  // "render:ui_text_input"
    float x = 0, y = 0, w = 0, h = 0;
    uint32_t value_a = 0;  // payload offset 16
    std::array<Color, 4> colors{};
    uint32_t value_b = 0;  // payload offset 36
    bool flag = false;
    std::string text;
    std::string placeholder;
    bool operator==(const UiTextInput&) const = default;
};

struct UiDropdown {  // "render:ui_dropdown"
    float x = 0, y = 0, w = 0, h = 0;
    uint32_t value_a = 0;  // payload offset 16
    std::array<Color, 4> colors{};
    uint32_t value_b = 0;  // payload offset 36
    bool flag = false;
    std::vector<std::string> options;
    bool operator==(const UiDropdown&) const = default;
};

struct UiTabPanel {  // "render:ui_tab_panel"
    float x = 0, y = 0, w = 0, h = 0;
    std::array<uint32_t, 2> values{};  // payload offsets 16 and 20
    std::array<Color, 5> colors{};
    uint32_t value = 0;  // payload offset 44
    std::vector<std::string> titles;
    bool operator==(const UiTabPanel&) const = default;
};

struct UiProgressBar {  // "render:ui_progress_bar"
    float x = 0, y = 0, w = 0, h = 0;
    float progress = 0;  // clamped to 0-1 (NaN stays NaN)
    bool flag = false;
    std::array<uint8_t, 12> extra{};  // payload offsets 21-32
    bool operator==(const UiProgressBar&) const = default;
};

struct UiSlider {  // "render:ui_slider"
    float x = 0, y = 0, w = 0, h = 0;
    float value = 0;  // clamped to 0-1 (NaN stays NaN)
    std::array<bool, 2> flags{};
    std::array<uint8_t, 16> extra{};  // payload offsets 22-37
    bool operator==(const UiSlider&) const = default;
};

struct UiCheckbox {  // "render:ui_checkbox"
    float x = 0, y = 0;
    uint32_t value_a = 0;  // payload offset 8
    bool checked = false;
    std::array<Color, 4> colors{};
    bool flag = false;     // payload offset 29
    uint32_t value_b = 0;  // payload offset 30
    std::string label;
    bool operator==(const UiCheckbox&) const = default;
};

struct UiListBox {  // "render:ui_list_box"
    float x = 0, y = 0, w = 0, h = 0;
    std::array<uint32_t, 4> values{};  // payload offsets 16-31
    std::array<Color, 5> colors{};
    std::vector<std::string> items;
    bool operator==(const UiListBox&) const = default;
};

using DrawCmd = std::variant<Rect, Circle, Line, Text, Sprite, SpriteAtlas, HudText, Tilemap, UiPanel, UiLabel,
                             UiButton, UiScrollContainer, UiTextInput, UiDropdown, UiTabPanel, UiProgressBar,
                             UiSlider, UiCheckbox, UiListBox, ParticleEmitter, FontRegister, StyledText,
                             HudStyledText>;

// What one frame accumulates between two takes.
struct RenderFrame {
    std::vector<DrawCmd> commands;  // arrival order
    Color clear_color{0, 0, 0, 255};
    bool present = false;
};

namespace detail {
template <class T, class V>
struct IndexIn;
template <class T, class... Ts>
struct IndexIn<T, std::variant<Ts...>> {
    static constexpr size_t value = [] {
        constexpr bool matches[] = {std::is_same_v<T, Ts>...};
        for (size_t i = 0; i < sizeof...(Ts); ++i)
            if (matches[i]) return i;
        return sizeof...(Ts);
    }();
    static_assert(value < sizeof...(Ts), "not a draw command kind");
};
}  // namespace detail

// The position of a command kind in DrawCmd, for switches on index().
template <class T>
constexpr size_t index_of = detail::IndexIn<T, DrawCmd>::value;

}  // namespace kq::render
