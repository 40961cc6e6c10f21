// PluginTimers: named one-shot timers and repeating intervals per plugin,
// advanced by the frame clock and polled through a read-and-clear fired
// flag. The kernel executable calls it on the plugins' behalf
// (kernel_set_timer, kernel_set_interval, kernel_timer_done,
// kernel_cancel_timer) and ticks it every frame. Times are the caller's
// f32 unit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kq::timer {

struct Timer {
    float duration = 0;
    float elapsed = 0;
    bool repeating = false;  // an interval
    bool fired = false;      // set on reaching the duration, cleared only by timer_done
    bool active = true;      // a one-shot timer goes inactive when it fires
    bool operator==(const Timer&) const = default;
};

class PluginTimers {
public:
    PluginTimers() = default;

    // A fresh one-shot timer under the name, replacing any timer or interval
    // of that name.
    void set_timer(uint64_t plugin, std::string_view name, float duration);
    // The same, repeating.
    void set_interval(uint64_t plugin, std::string_view name, float duration);
    // Advances every active timer: elapsed += dt; on reaching the duration it
    // fires, and an interval keeps the remainder (at most one firing per
    // tick, however large dt is) while a one-shot timer goes inactive.
    void tick_all(float dt);
    // The fired flag, cleared by the call; false for an absent plugin or name.
    bool timer_done(uint64_t plugin, std::string_view name);
    // Removes the timer or interval; absent names are ignored.
    void cancel_timer(uint64_t plugin, std::string_view name);

    const Timer* find(uint64_t plugin, std::string_view name) const;
    // Plugins that ever had a timer: a plugin's table, once made, stays.
    size_t plugin_count() const { return plugins_.size(); }

private:
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    using Table = std::unordered_map<std::string, Timer, Hash, std::equal_to<>>;

    void set(uint64_t plugin, std::string_view name, float duration, bool repeating);

    std::unordered_map<uint64_t, Table> plugins_;
};

}  // namespace kq::timer
