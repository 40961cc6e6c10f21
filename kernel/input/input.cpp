/*
 * Answers queries on keys and touches and decodes their event payloads. Touches live in two lists,
 * the current one and the copy made at the last end_frame(), and the edge tests look an id up in
 * both. The edges therefore hold until the next end_frame() and depend on it being called once per
 * frame.
 */
#include "kernel/input/input.hpp"

#include <algorithm>

#include "support/bytes.hpp"

namespace kq::input {

namespace {

bool contains(const std::vector<TouchPoint>& points, uint32_t id) {
    return std::any_of(points.begin(), points.end(), [id](const TouchPoint& p) { return p.id == id; });
}

}  // namespace

std::vector<uint32_t> InputState::held_keys() const {
    std::vector<uint32_t> keys(current_.begin(), current_.end());
    std::sort(keys.begin(), keys.end());
    return keys;
}

void TouchState::touch_down(const TouchPoint& point) {
    auto it = std::find_if(touches_.begin(), touches_.end(), [&](const TouchPoint& p) { return p.id == point.id; });
    // Overwriting keeps ids unique, and a repeated report of a touch already in the previous list
    // does not count as just touched.
    if (it != touches_.end()) *it = point;
    else touches_.push_back(point);
}

void TouchState::touch_up(uint32_t id) {
    std::erase_if(touches_, [id](const TouchPoint& p) { return p.id == id; });
}

bool TouchState::is_just_touched(uint32_t id) const { return contains(touches_, id) && !contains(previous_, id); }

// A touch that begins and ends between two end_frame() calls is in neither list by then, so it
// never shows as released.
bool TouchState::is_just_released(uint32_t id) const { return !contains(touches_, id) && contains(previous_, id); }

std::optional<TouchPoint> TouchState::get_touch(uint32_t id) const {
    auto it = std::find_if(touches_.begin(), touches_.end(), [id](const TouchPoint& p) { return p.id == id; });
    if (it == touches_.end()) return std::nullopt;
    return *it;
}

std::optional<uint32_t> key_code_from_payload(std::span<const uint8_t> payload) {
    support::ByteReader r(payload);
    return r.u32();
}

std::optional<uint32_t> touch_id_from_payload(std::span<const uint8_t> payload) {
    return key_code_from_payload(payload);
}

std::optional<TouchPoint> touch_point_from_payload(std::span<const uint8_t> payload) {
    support::ByteReader r(payload);
    auto id = r.u32();
    auto a = r.u32();
    auto b = r.u32();
    auto c = r.u32();
    // With 15 bytes the last word cannot be read, and the whole point is dropped.
    if (!id || !a || !b || !c) return std::nullopt;
    return TouchPoint{*id, {*a, *b, *c}};
}

}  // namespace kq::input
