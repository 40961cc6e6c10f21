/*
 * Turns "debug:" event payloads into drawing records and ages them frame by frame. Each draw
 * branch checks the switch and the payload size before it reads a field, because the readers below
 * do no bounds checks. Switching the overlay off stops new drawings but keeps the stored ones,
 * which tick goes on counting down.
 */
#include "kernel/debug_overlay/overlay.hpp"

#include <bit>

#include "support/utf8.hpp"

namespace kq::debug_overlay {

namespace {

// Each byte is widened before its shift; left as a promoted int, a top byte of 0x80 or more would
// run into the sign bit. Bytes 01 02 00 00 give 513.
uint32_t u32_at(const uint8_t* p, size_t offset) {
    return uint32_t(p[offset]) | uint32_t(p[offset + 1]) << 8 | uint32_t(p[offset + 2]) << 16 |
           uint32_t(p[offset + 3]) << 24;
}
float f32_at(const uint8_t* p, size_t offset) { return std::bit_cast<float>(u32_at(p, offset)); }
uint8_t frames(uint8_t b) { return b == 0 ? 1 : b; }

}  // namespace

void TotalPerspectiveOverlay::process_event(std::string_view name, std::span<const uint8_t> payload) {
    const uint8_t* p = payload.data();
    const size_t n = payload.size();
    if (name == "debug:enable") {
        if (n >= 1) enabled_ = p[0] != 0;
    } else if (name == "debug:clear") {
        clear();
    } else if (name == "debug:draw_line") {
        if (!enabled_ || n < 25) return;
        draws_.push_back(DebugLine{f32_at(p, 0), f32_at(p, 4), f32_at(p, 8), f32_at(p, 12), u32_at(p, 16),
                                   u32_at(p, 20), frames(p[24])});
    } else if (name == "debug:draw_rect") {
        if (!enabled_ || n < 22) return;
        draws_.push_back(DebugRect{f32_at(p, 0), f32_at(p, 4), f32_at(p, 8), f32_at(p, 12), u32_at(p, 16), p[20] != 0,
                                   frames(p[21])});
    } else if (name == "debug:draw_circle") {
        if (!enabled_ || n < 18) return;
        draws_.push_back(
            DebugCircle{f32_at(p, 0), f32_at(p, 4), f32_at(p, 8), u32_at(p, 12), p[16] != 0, frames(p[17])});
    } else if (name == "debug:draw_text") {
        if (!enabled_ || n < 17) return;
        const uint32_t len = u32_at(p, 13);
        // n is at least 17 here, so the subtraction cannot wrap, while 17 + len could in 32 bits.
        // With n = 20, a len of 3 fits and 4 is refused.
        if (n - 17 < len) return;
        std::string text = support::utf8_lossy(std::string_view(reinterpret_cast<const char*>(p + 17), len));
        draws_.push_back(DebugText{std::move(text), f32_at(p, 0), f32_at(p, 4), u32_at(p, 9), p[8]});
    }
}

void TotalPerspectiveOverlay::tick() {
    std::erase_if(draws_, [](DebugDraw& d) {
        uint8_t* left = std::visit(
            [](auto& draw) -> uint8_t* {
                if constexpr (requires { draw.frames_left; })
                    return &draw.frames_left;
                else
                    return nullptr;  // a text: gone at the tick
            },
            d);
        if (left == nullptr) return true;
        // A drawing stored with 3 goes to 2, then 1, and is removed by the third tick.
        if (*left != kUntilCleared && *left > 0) --*left;
        return *left == 0;
    });
}

}  // namespace kq::debug_overlay
