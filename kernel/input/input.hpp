// Keyboard and touch state with frame edges. The owner reports changes as
// they happen and closes each frame with end_frame(); "just pressed",
// "just touched" and "just released" compare now with the last end_frame().
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

namespace kq::input {

class InputState {
public:
    InputState() = default;

    void key_down(uint32_t key) { current_.insert(key); }
    void key_up(uint32_t key) { current_.erase(key); }
    bool is_held(uint32_t key) const { return current_.count(key) != 0; }
    bool is_just_pressed(uint32_t key) const { return is_held(key) && previous_.count(key) == 0; }
    bool is_just_released(uint32_t key) const { return !is_held(key) && previous_.count(key) != 0; }
    void end_frame() { previous_ = current_; }
    // Keys down now, ascending.
    std::vector<uint32_t> held_keys() const;

private:
    std::unordered_set<uint32_t> current_;
    std::unordered_set<uint32_t> previous_;
};

// A touch in contact: its id and three 32-bit data words that the store
// keeps bit for bit and never interprets.
struct TouchPoint {
    uint32_t id = 0;
    std::array<uint32_t, 3> data{};
    bool operator==(const TouchPoint&) const = default;
};

class TouchState {
public:
    TouchState() = default;

    // Replaces the point with the same id in place, else appends.
    void touch_down(const TouchPoint& point);
    // Removes every point with that id; the others keep their order.
    void touch_up(uint32_t id);
    bool is_just_touched(uint32_t id) const;
    bool is_just_released(uint32_t id) const;
    void end_frame() { previous_ = touches_; }
    std::optional<TouchPoint> get_touch(uint32_t id) const;
    const std::vector<TouchPoint>& touches() const { return touches_; }

private:
    std::vector<TouchPoint> touches_;
    std::vector<TouchPoint> previous_;
};

// The u32 at offset 0 (little-endian) when there are at least 4 bytes.
std::optional<uint32_t> key_code_from_payload(std::span<const uint8_t> payload);
std::optional<uint32_t> touch_id_from_payload(std::span<const uint8_t> payload);
// u32 id and three 32-bit words from the first 16 bytes; the rest ignored.
std::optional<TouchPoint> touch_point_from_payload(std::span<const uint8_t> payload);

}  // namespace kq::input
