/*
 * Keeps a table of named timers per plugin: the setters overwrite a whole entry, tick_all moves
 * elapsed time on and latches the fired flag, and timer_done reads and clears that flag. The flag
 * is a latch and not a count, so several firings between two polls read as one.
 */
#include "kernel/animation/timer.hpp"

namespace kq::timer {

void PluginTimers::set(uint64_t plugin, std::string_view name, float duration, bool repeating) {
    Table& table = plugins_[plugin];
    // Overwriting every field also drops a fired flag that was not yet read and restarts elapsed
    // at 0.
    const Timer fresh{duration, 0, repeating, false, true};
    if (auto it = table.find(name); it != table.end())
        it->second = fresh;
    else
        table.emplace(std::string(name), fresh);
}

void PluginTimers::set_timer(uint64_t plugin, std::string_view name, float duration) {
    set(plugin, name, duration, false);
}

void PluginTimers::set_interval(uint64_t plugin, std::string_view name, float duration) {
    set(plugin, name, duration, true);
}

void PluginTimers::tick_all(float dt) {
    for (auto& [plugin, table] : plugins_) {
        for (auto& [name, t] : table) {
            if (!t.active) continue;
            t.elapsed += dt;
            // An interval pays off a large step over later ticks. With duration 1 and dt 2.5 it
            // fires and keeps 1.5, so the next tick fires again even when dt is 0.
            if (t.elapsed >= t.duration) {
                t.fired = true;
                if (t.repeating)
                    t.elapsed -= t.duration;
                else
                    t.active = false;
            }
        }
    }
}

bool PluginTimers::timer_done(uint64_t plugin, std::string_view name) {
    // A lookup with find, unlike operator[], makes no table for an unknown plugin, so polling
    // leaves plugin_count unchanged.
    auto p = plugins_.find(plugin);
    if (p == plugins_.end()) return false;
    auto it = p->second.find(name);
    if (it == p->second.end()) return false;
    const bool fired = it->second.fired;
    it->second.fired = false;
    return fired;
}

void PluginTimers::cancel_timer(uint64_t plugin, std::string_view name) {
    auto p = plugins_.find(plugin);
    if (p == plugins_.end()) return;
    if (auto it = p->second.find(name); it != p->second.end()) p->second.erase(it);
}

const Timer* PluginTimers::find(uint64_t plugin, std::string_view name) const {
    auto p = plugins_.find(plugin);
    if (p == plugins_.end()) return nullptr;
    auto it = p->second.find(name);
    return it == p->second.end() ? nullptr : &it->second;
}

}  // namespace kq::timer
