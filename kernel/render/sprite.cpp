// Sprite, atlas, tilemap, styled-text, font and particle handlers of the 2D
// render-command intake.
#include <bit>
#include <cstring>

#include "kernel/render/payload.hpp"
#include "kernel/render/pipeline.hpp"

namespace kq::render {

namespace {

using detail::color_at;
using detail::f32_at;
using detail::assign_text;
using detail::u32_at;
using detail::values_at;

// Bytes other than 1 and 2 fall back to 0, so 7 is stored as 0.
uint8_t style_byte(uint8_t b) { return (b == 1 || b == 2) ? b : 0; }

// "render:styled_text" and "render:hud_styled_text": 0 x, 4 y, 8 value,
// 12 size, 16 colour, 20 value, 24 and 25 style bytes, 26 L, 30 text.
bool styled_layout_fits(std::span<const uint8_t> payload) {
    // The fixed part must be present before L is read at 26; a 34-byte payload then fits a text of
    // up to 4 bytes.
    return payload.size() >= 30 && payload.size() - 30 >= u32_at(payload.data(), 26);
}

// Requires styled_layout_fits to have accepted the payload, since no length is checked again here.
template <class Cmd>
void decode_styled_layout(const uint8_t* p, Cmd& out) {
    out.x = f32_at(p, 0);
    out.y = f32_at(p, 4);
    out.value_a = u32_at(p, 8);
    out.size = f32_at(p, 12);
    out.color = color_at(p, 16);
    out.value_b = u32_at(p, 20);
    out.styles = {style_byte(p[24]), style_byte(p[25])};
    assign_text(out.text, p + 30, u32_at(p, 26));
}

}  // namespace

void Vezizozaz::process_sprite(std::span<const uint8_t> payload) {
    if (payload.size() < 45) return;
    const uint8_t* p = payload.data();
    Sprite& c = append<Sprite>();
    c.texture_id = u32_at(p, 0);
    c.x = f32_at(p, 4);
    c.y = f32_at(p, 8);
    c.w = f32_at(p, 12);
    c.h = f32_at(p, 16);
    c.values = values_at<5>(p, 20);
    // Bit 0 flips x and bit 1 flips y, so 3 sets both; the other bits are ignored.
    c.flip_x = (p[40] & 1) != 0;
    c.flip_y = (p[40] & 2) != 0;
    c.tint = color_at(p, 41);
    place(c);
}

// Nothing here goes through place, so the five values stay as the payload carries them.
void Vezizozaz::process_sprite_atlas(std::span<const uint8_t> payload) {
    if (payload.size() < 24 || payload.size() - 24 < u32_at(payload.data(), 20)) return;
    const uint8_t* p = payload.data();
    SpriteAtlas& c = append<SpriteAtlas>();
    c.values = values_at<5>(p, 0);
    assign_text(c.text, p + 24, u32_at(p, 20));
}

void Vezizozaz::process_tilemap(std::span<const uint8_t> payload) {
    if (payload.size() < 28) return;
    const uint8_t* p = payload.data();
    const uint32_t columns = u32_at(p, 16), rows = u32_at(p, 20);
    // Compared with the room the payload has, so that no product of two
    // large counts can wrap into a "long enough" payload.
    const uint64_t count = uint64_t(columns) * rows;
    // Tiles take 2 bytes each from offset 28: a 40-byte payload has room for 6, so 3 by 2 passes
    // and 7 by 1 is ignored. This also bounds the resize below by the payload's size. Zero columns
    // or rows pass and give an empty tile list.
    if (count > (payload.size() - 28) / 2) return;
    Tilemap& c = append<Tilemap>();
    c.x = f32_at(p, 0);
    c.y = f32_at(p, 4);
    c.tile_width = f32_at(p, 8);
    c.tile_height = f32_at(p, 12);
    c.columns = columns;
    c.rows = rows;
    c.value = u32_at(p, 24);
    c.tiles.resize(size_t(count));
    if constexpr (std::endian::native == std::endian::little) {
        // An empty vector may have a null data pointer, which memcpy must not be given even for 0
        // bytes.
        if (count != 0) std::memcpy(c.tiles.data(), p + 28, size_t(count) * 2);
    } else {
        for (size_t i = 0; i < count; ++i) c.tiles[i] = detail::u16_at(p, 28 + 2 * i);
    }
    place(c);
}

void Vezizozaz::process_styled_text(std::span<const uint8_t> payload) {
    if (!styled_layout_fits(payload)) return;
    StyledText& c = append<StyledText>();
    decode_styled_layout(payload.data(), c);
    place(c);
}

// Shares the layout of the world-space event but skips place, so position and size are kept as
// sent.
void Vezizozaz::process_hud_styled_text(std::span<const uint8_t> payload) {
    if (styled_layout_fits(payload)) decode_styled_layout(payload.data(), append<HudStyledText>());
}

void Vezizozaz::process_font_register(std::span<const uint8_t> payload) {
    if (payload.size() < 9 || payload.size() - 9 < u32_at(payload.data(), 5)) return;
    const uint8_t* p = payload.data();
    FontRegister& c = append<FontRegister>();
    c.font_id = u32_at(p, 0);
    // Kinds 0 to 3 are kept; a larger byte such as 9 becomes 0 and the command is still appended.
    c.font_kind = p[4] < 4 ? p[4] : 0;
    assign_text(c.text, p + 9, u32_at(p, 5));
}

// The eight 4-byte values from offset 20 end at 52, which is the least length accepted.
void Vezizozaz::process_particle_emitter(std::span<const uint8_t> payload) {
    if (payload.size() < 52) return;
    const uint8_t* p = payload.data();
    ParticleEmitter& c = append<ParticleEmitter>();
    c.x = f32_at(p, 0);
    c.y = f32_at(p, 4);
    c.value = u32_at(p, 8);
    c.sizes = {f32_at(p, 12), f32_at(p, 16)};
    c.values = values_at<8>(p, 20);
    place(c);
}

}  // namespace kq::render
