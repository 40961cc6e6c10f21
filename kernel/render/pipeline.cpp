/*
 * Turns a running game's render events into the draw commands of one frame. A name is hashed to
 * one handler, which checks the payload's length, takes a slot from append, decodes fixed offsets
 * into it and, for world-space kinds, calls place to move it to screen space. Taking the frame
 * moves commands again if the camera has changed since, then resets the frame state. A recycled
 * frame returns its commands as storage for append.
 */
#include "kernel/render/pipeline.hpp"

#include <array>
#include <cstring>

#include "kernel/render/payload.hpp"

namespace kq::render {

namespace {

using detail::color_at;
using detail::f32_at;
using detail::assign_text;
using detail::u32_at;

// ---- name dispatch ----
//
// The intake sees thousands of events a frame, so the name is not compared
// against each event in turn: the four bytes after "render:" and the name's
// length select one candidate through a collision-free table built at
// compile time, and one comparison confirms it.

enum class Ev : uint8_t {
    Rect, Circle, Line, Text, HudText, StyledText, HudStyledText, Sprite, SpriteAtlas, Tilemap,
    ParticleEmitter, FontRegister, Clear, Present, UiPanel, UiLabel, UiButton, UiScrollContainer,
    UiTextInput, UiDropdown, UiTabPanel, UiProgressBar, UiSlider, UiCheckbox, UiListBox, Count
};

// Entry i must name the event whose Ev value is i. The static_assert below does not compare the
// two lists, so swapping two entries would compile and send both events to the wrong handlers.
constexpr std::array<std::string_view, size_t(Ev::Count)> kNames = {
    "render:rect", "render:circle", "render:line", "render:text", "render:hud_text",
    "render:styled_text", "render:hud_styled_text", "render:sprite", "render:sprite_atlas",
    "render:tilemap", "render:particle_emitter", "render:font_register", "render:clear",
    "render:present", "render:ui_panel", "render:ui_label", "render:ui_button",
    "render:ui_scroll_container", "render:ui_text_input", "render:ui_dropdown", "render:ui_tab_panel",
    "render:ui_progress_bar", "render:ui_slider", "render:ui_checkbox", "render:ui_list_box",
};

// Lookup rejects other lengths first, which keeps its read of bytes 7 to 10 and the 8-byte reads
// of same_name inside the name.
constexpr size_t kMinName = 11;  // "render:rect"
constexpr size_t kMaxName = 26;  // "render:ui_scroll_container"
constexpr unsigned kSlotBits = 6;

// The length is mixed in because four bytes do not tell all names apart: "render:sprite" and
// "render:sprite_atlas" both give "spri" and differ only by their lengths, 13 and 19. Lookup
// repeats this formula, so change both together.
constexpr uint32_t name_key(const char* s, size_t n) {
    uint32_t word = uint32_t(uint8_t(s[7])) | uint32_t(uint8_t(s[8])) << 8 | uint32_t(uint8_t(s[9])) << 16 |
                    uint32_t(uint8_t(s[10])) << 24;
    return word ^ (uint32_t(n) * 0x9E3779B1u);
}

constexpr uint32_t slot_of(uint32_t key, uint32_t mult) { return (key * mult) >> (32 - kSlotBits); }

// Tries odd multipliers until no two names share a slot. Two names of equal length with the same
// four bytes after the prefix would have equal keys, which no multiplier can separate.
constexpr uint32_t find_multiplier() {
    for (uint32_t mult = 0x01000193u;; mult += 2) {
        std::array<bool, 1u << kSlotBits> used{};
        bool ok = true;
        for (std::string_view name : kNames) {
            uint32_t slot = slot_of(name_key(name.data(), name.size()), mult);
            if (used[slot]) {
                ok = false;
                break;
            }
            used[slot] = true;
        }
        if (ok) return mult;
    }
}

constexpr uint32_t kMultiplier = find_multiplier();

constexpr std::array<uint8_t, 1u << kSlotBits> build_slots() {
    std::array<uint8_t, 1u << kSlotBits> slots{};
    // Slots that no name hashes to keep Count, which lookup reads as no match.
    for (auto& s : slots) s = uint8_t(Ev::Count);
    for (size_t i = 0; i < kNames.size(); ++i)
        slots[slot_of(name_key(kNames[i].data(), kNames[i].size()), kMultiplier)] = uint8_t(i);
    return slots;
}

constexpr std::array<uint8_t, 1u << kSlotBits> kSlots = build_slots();

constexpr bool all_names_found() {
    for (size_t i = 0; i < kNames.size(); ++i)
        if (kSlots[slot_of(name_key(kNames[i].data(), kNames[i].size()), kMultiplier)] != i) return false;
    for (std::string_view name : kNames)
        if (name.size() < kMinName || name.size() > kMaxName || name.substr(0, 7) != "render:") return false;
    return true;
}
static_assert(all_names_found());

uint64_t word_at(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Byte equality of two names of the same length n (11 to 26) through
// overlapping 8-byte words: [0, 8) and [n − 8, n), plus [8, 16) and
// [16, 24) when the name reaches past them.
bool same_name(const char* a, const char* b, size_t n) {
    // At 11 bytes the words [0, 8) and [3, 11) cover the name. At 17 they would miss byte 8, and
    // at 25 byte 16 would still be missed, hence the two extra words.
    uint64_t diff = (word_at(a) ^ word_at(b)) | (word_at(a + n - 8) ^ word_at(b + n - 8));
    if (n > 16) diff |= word_at(a + 8) ^ word_at(b + 8);
    if (n > 24) diff |= word_at(a + 16) ^ word_at(b + 16);
    return diff == 0;
}

// Returns Count unless the match is exact. An unknown name can hash to a taken slot, so the
// candidate's length and bytes are still compared, length first because same_name reads n bytes
// from both.
Ev lookup(std::string_view name) {
    const size_t n = name.size();
    if (n < kMinName || n > kMaxName) return Ev::Count;
    const auto* s = reinterpret_cast<const uint8_t*>(name.data());
    const uint32_t key = u32_at(s, 7) ^ (uint32_t(n) * 0x9E3779B1u);
    const uint8_t index = kSlots[slot_of(key, kMultiplier)];
    if (index == uint8_t(Ev::Count)) return Ev::Count;
    const std::string_view want = kNames[index];
    if (want.size() != n || !same_name(name.data(), want.data(), n)) return Ev::Count;
    return Ev(index);
}

}  // namespace

void Vezizozaz::process_event(std::string_view name, std::span<const uint8_t> payload) {
    switch (lookup(name)) {
        case Ev::Rect: return process_rect(payload);
        case Ev::Circle: return process_circle(payload);
        case Ev::Line: return process_line(payload);
        case Ev::Text: return process_text(payload);
        case Ev::HudText: return process_hud_text(payload);
        case Ev::StyledText: return process_styled_text(payload);
        case Ev::HudStyledText: return process_hud_styled_text(payload);
        case Ev::Sprite: return process_sprite(payload);
        case Ev::SpriteAtlas: return process_sprite_atlas(payload);
        case Ev::Tilemap: return process_tilemap(payload);
        case Ev::ParticleEmitter: return process_particle_emitter(payload);
        case Ev::FontRegister: return process_font_register(payload);
        // Clear and present append no command; they set state that take hands over and resets. A
        // clear with fewer than 4 bytes leaves the colour as it was.
        case Ev::Clear:
            if (payload.size() >= 4) clear_color_ = color_at(payload.data(), 0);
            return;
        case Ev::Present: present_ = true; return;
        case Ev::UiPanel: return process_ui_panel(payload);
        case Ev::UiLabel: return process_ui_label(payload);
        case Ev::UiButton: return process_ui_button(payload);
        case Ev::UiScrollContainer: return process_ui_scroll_container(payload);
        case Ev::UiTextInput: return process_ui_text_input(payload);
        case Ev::UiDropdown: return process_ui_dropdown(payload);
        case Ev::UiTabPanel: return process_ui_tab_panel(payload);
        case Ev::UiProgressBar: return process_ui_progress_bar(payload);
        case Ev::UiSlider: return process_ui_slider(payload);
        case Ev::UiCheckbox: return process_ui_checkbox(payload);
        case Ev::UiListBox: return process_ui_list_box(payload);
        case Ev::Count: break;
    }
    if (name.size() > 6 && name.starts_with("camera:")) camera_.process_event(name, payload);
}

RenderFrame Vezizozaz::take() {
    // Slots past live_ hold commands of an earlier, recycled frame and must not be handed over
    // again.
    commands_.erase(commands_.begin() + std::ptrdiff_t(live_), commands_.end());
    // Every command is now in screen space for the camera it was placed
    // with; those placed before the camera last changed are placed again,
    // from their world values, with the camera as it is now.
    if (!camera_.same_as(placed_with_)) stale_ = live_;
    // World values lie in arrival order, so the pointer must start at the first and step as place
    // wrote them. If the camera moved after three placed commands and a fourth followed, stale_ is
    // 3 and the fourth is left alone, being placed with the new camera already.
    const float* world = world_values_.data();
    for (size_t i = 0; i < stale_; ++i)
        visit_world(commands_[i], [&](auto& c) {
            world_fields(c, [&](float& v, WorldAxis axis) { v = camera_.to_screen(*world++, axis); });
        });
    world_used_ = 0;
    placed_with_ = camera_;
    stale_ = 0;

    RenderFrame out;
    // The swap leaves commands_ without storage; last_frame_size_ lets append reserve room at once
    // if no frame is handed back.
    out.commands.swap(commands_);
    out.clear_color = clear_color_;
    out.present = present_;
    last_frame_size_ = live_;
    live_ = 0;
    clear_color_ = {0, 0, 0, 255};
    present_ = false;
    return out;
}

void Vezizozaz::recycle(RenderFrame&& spent) {
    std::vector<DrawCmd>& store = spent.commands;
    // Past this test the store has more slots than live_, so the moves stay in range. With 2 new
    // commands and 100 spent ones, slots 0 and 1 are replaced and 2 to 99 wait for append.
    if (store.size() <= commands_.size()) return;
    // Commands that arrived since the take move to the front, in order.
    for (size_t i = 0; i < live_; ++i) store[i] = std::move(commands_[i]);
    commands_.swap(store);
}

// The length test precedes append so that a short payload adds no command. The slot may hold an
// old command's values, so the fields must be overwritten, and place comes last because it reads
// them and takes this to be the newest command.
void Vezizozaz::process_rect(std::span<const uint8_t> payload) {
    if (payload.size() < 20) return;
    const uint8_t* p = payload.data();
    Rect& c = append<Rect>();
    c.x = f32_at(p, 0);
    c.y = f32_at(p, 4);
    c.w = f32_at(p, 8);
    c.h = f32_at(p, 12);
    c.color = color_at(p, 16);
    place(c);
}

void Vezizozaz::process_circle(std::span<const uint8_t> payload) {
    if (payload.size() < 16) return;
    const uint8_t* p = payload.data();
    Circle& c = append<Circle>();
    c.x = f32_at(p, 0);
    c.y = f32_at(p, 4);
    c.radius = f32_at(p, 8);
    c.color = color_at(p, 12);
    place(c);
}

// Both end points and the thickness are the five values place makes room for; a command with more
// needs a larger kMaxWorldFields.
void Vezizozaz::process_line(std::span<const uint8_t> payload) {
    if (payload.size() < 24) return;
    const uint8_t* p = payload.data();
    Line& c = append<Line>();
    c.x1 = f32_at(p, 0);
    c.y1 = f32_at(p, 4);
    c.x2 = f32_at(p, 8);
    c.y2 = f32_at(p, 12);
    c.thickness = f32_at(p, 16);
    c.color = color_at(p, 20);
    place(c);
}

namespace {

// "render:text" and "render:hud_text" share one layout: 0 x, 4 y, 8 size,
// 12 colour, 16 L, 20 text.
// Whether the payload holds the fixed part and the whole text.
bool text_layout_fits(std::span<const uint8_t> payload) {
    // The size test guards the read of L. Subtracting 20 avoids a wrap: 20 + 0xFFFFFFFF is 19 in
    // 32 bits and would pass. A 25-byte payload fits up to 5 text bytes.
    return payload.size() >= 20 && payload.size() - 20 >= u32_at(payload.data(), 16);
}

template <class Cmd>
void decode_text_layout(std::span<const uint8_t> payload, Cmd& out) {
    const uint8_t* p = payload.data();
    out.x = f32_at(p, 0);
    out.y = f32_at(p, 4);
    out.size = f32_at(p, 8);
    out.color = color_at(p, 12);
    assign_text(out.text, p + 20, u32_at(p, 16));
}

}  // namespace

void Vezizozaz::process_text(std::span<const uint8_t> payload) {
    if (!text_layout_fits(payload)) return;
    Text& c = append<Text>();
    decode_text_layout(payload, c);
    place(c);
}

// Without a call to place, position and size stay as sent and nothing enters world_values_.
void Vezizozaz::process_hud_text(std::span<const uint8_t> payload) {
    if (text_layout_fits(payload)) decode_text_layout(payload, append<HudText>());
}

}  // namespace kq::render
