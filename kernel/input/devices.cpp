/*
 * Keeps the held buttons and axis values of the input devices, and a two-way table between actions
 * and keys. The button lists are copies taken from the bit set, so later presses do not change
 * them. The action map stores each binding twice, once by action and once by key, so a lookup from
 * either side needs no scan of the other.
 */
#include "kernel/input/devices.hpp"

#include <algorithm>
#include <cmath>

#include "support/bytes.hpp"

namespace kq::input {

std::vector<uint8_t> collect_held_buttons(const ButtonSet& set) {
    std::vector<uint8_t> out;
    set.for_each([&](uint8_t b) { out.push_back(b); });
    return out;
}

std::vector<uint8_t> MouseState::held_buttons() const {
    auto out = collect_held_buttons(held_);
    std::stable_sort(out.begin(), out.end());
    return out;
}

std::vector<uint8_t> GamepadState::held_buttons() const {
    auto out = collect_held_buttons(held_);
    std::stable_sort(out.begin(), out.end());
    return out;
}

void GamepadState::set_axis(uint8_t index, float value) {
    if (index >= kAxes) return;
    // NaN bypasses the clamp, which needs values that can be ordered; 2.5 is stored as 1.
    axes_[index] = std::isnan(value) ? value : std::clamp(value, -1.0f, 1.0f);
}

std::optional<std::pair<uint16_t, float>> decode_axis_payload(std::span<const uint8_t> payload) {
    support::ByteReader r(payload);
    auto index = r.u16();
    auto value = r.f32();
    if (!index || !value) return std::nullopt;
    // The index is not checked against the axis count here. It is 16 bits wide while set_axis
    // takes 8, so it needs a range check before narrowing: 256 would become axis 0.
    return std::pair<uint16_t, float>{*index, *value};
}

void ActionMap::bind(std::string_view action, uint32_t key) {
    auto& keys = keys_[std::string(action)];
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    // The reverse entry must change together with the forward one, or the two lookups disagree.
    auto& actions = actions_[key];
    if (std::find(actions.begin(), actions.end(), action) == actions.end()) actions.emplace_back(action);
}

void ActionMap::unbind(std::string_view action, uint32_t key) {
    if (auto it = keys_.find(std::string(action)); it != keys_.end()) std::erase(it->second, key);
    if (auto it = actions_.find(key); it != actions_.end())
        std::erase_if(it->second, [&](const std::string& a) { return a == action; });
}

void ActionMap::unbind_all(std::string_view action) {
    auto it = keys_.find(std::string(action));
    if (it == keys_.end()) return;
    // The action's own key list says which reverse entries to clean, so its entry can be erased
    // only after this loop.
    for (uint32_t key : it->second)
        if (auto k = actions_.find(key); k != actions_.end())
            std::erase_if(k->second, [&](const std::string& a) { return a == action; });
    keys_.erase(it);
}

std::vector<std::string> ActionMap::actions_for_key(uint32_t key) const {
    auto it = actions_.find(key);
    return it == actions_.end() ? std::vector<std::string>{} : it->second;
}

std::vector<uint32_t> ActionMap::keys_for_action(std::string_view action) const {
    auto it = keys_.find(std::string(action));
    return it == keys_.end() ? std::vector<uint32_t>{} : it->second;
}

bool ActionMap::is_bound(std::string_view action) const {
    auto it = keys_.find(std::string(action));
    // The entry alone proves nothing, since unbind can leave an empty key list behind.
    return it != keys_.end() && !it->second.empty();
}

}  // namespace kq::input
