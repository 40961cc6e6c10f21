// Mouse and gamepad state, and the action map. No events: the owner feeds
// them and answers the plugins' input queries from them. Button codes are
// u8 and key codes u32, chosen by the feeder; nothing here interprets them.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kq::input {

// A set of u8 button codes.
class ButtonSet {
public:
    void insert(uint8_t b) { bits_.set(b); }
    void erase(uint8_t b) { bits_.reset(b); }
    bool contains(uint8_t b) const { return bits_.test(b); }
    void clear() { bits_.reset(); }
    template <typename F>
    void for_each(F&& f) const {
        for (unsigned b = 0; b < 256; ++b)
            if (bits_.test(b)) f(static_cast<uint8_t>(b));
    }

private:
    std::bitset<256> bits_;
};

// The members of a button set, in the set's order.
std::vector<uint8_t> collect_held_buttons(const ButtonSet& set);

class MouseState {
public:
    MouseState() = default;

    // Held, and clicked in this frame.
    void button_down(uint8_t button) {
        held_.insert(button);
        clicked_.insert(button);
    }
    // No longer held; a click of this frame stays visible until the frame reset.
    void button_up(uint8_t button) { held_.erase(button); }
    bool is_held(uint8_t button) const { return held_.contains(button); }
    bool is_clicked(uint8_t button) const { return clicked_.contains(button); }
    std::vector<uint8_t> held_buttons() const;  // ascending
    // Once per frame, after the plugins have run: no clicks, no scroll.
    void clear_frame_state() {
        clicked_.clear();
        scroll = 0.0f;
    }

    // Written by the owner only.
    float x = 0.0f;
    float y = 0.0f;
    float scroll = 0.0f;  // this frame's scroll delta

private:
    ButtonSet held_;
    ButtonSet clicked_;
};

class GamepadState {
public:
    static constexpr size_t kAxes = 6;

    GamepadState() = default;

    void button_down(uint8_t button) { held_.insert(button); }
    void button_up(uint8_t button) { held_.erase(button); }
    bool is_held(uint8_t button) const { return held_.contains(button); }
    std::vector<uint8_t> held_buttons() const;  // ascending
    // Indices from 6 are ignored; values are clamped to [-1, 1], NaN kept.
    void set_axis(uint8_t index, float value);
    float axis(uint8_t index) const { return index < kAxes ? axes_[index] : 0.0f; }
    const std::array<float, kAxes>& axes() const { return axes_; }

    bool connected = false;  // written by the owner only

private:
    ButtonSet held_;
    std::array<float, kAxes> axes_{};
};

// (u16 axis index, f32 value) from the first 6 bytes, little-endian.
std::optional<std::pair<uint16_t, float>> decode_axis_payload(std::span<const uint8_t> payload);

// Named actions bound to key codes, many to many, kept in both directions in
// binding order without duplicates. Entries emptied by unbind stay.
class ActionMap {
public:
    ActionMap() = default;

    void bind(std::string_view action, uint32_t key);
    void unbind(std::string_view action, uint32_t key);
    void unbind_all(std::string_view action);
    std::vector<std::string> actions_for_key(uint32_t key) const;
    std::vector<uint32_t> keys_for_action(std::string_view action) const;
    bool is_bound(std::string_view action) const;

private:
    std::unordered_map<std::string, std::vector<uint32_t>> keys_;
    std::unordered_map<uint32_t, std::vector<std::string>> actions_;
};

}  // namespace kq::input
