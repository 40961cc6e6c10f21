// The state that the editor shell's routes share for the life of the process:
// the widget-value cache, the pending event queue and the hot-reload flag.
// Each lock records when a holder failed part-way through (an exception left
// the locked section), so later users can tell a damaged value from a sound one.
#pragma once

#include <atomic>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kq::editor {

// Widget id -> current value text, for one plugin.
using WidgetValues = std::map<std::string, std::string>;

// Plugin name -> that plugin's widget values, behind one lock.
struct WidgetValueCache {
    std::mutex mutex;
    bool broken = false;  // an earlier holder failed while holding the lock
    std::map<std::string, WidgetValues> plugins;
};

// First-in first-out queue of event strings ("name:value..."), unbounded,
// emptied only by the pending-events route.
struct PendingEventQueue {
    std::mutex mutex;
    bool damaged = false;  // an earlier holder failed while holding the lock
    std::deque<std::string> events;

    // Appends at the back, in order.
    void push_all(std::vector<std::string> items) {
        if (items.empty()) return;
        std::lock_guard lock(mutex);
        for (auto& item : items) events.push_back(std::move(item));
    }

    // Removes and returns every string, oldest first; nothing when damaged
    // (the queue then keeps its strings).
    std::optional<std::vector<std::string>> drain() {
        std::lock_guard lock(mutex);
        if (damaged) return std::nullopt;
        std::vector<std::string> out(std::make_move_iterator(events.begin()),
                                     std::make_move_iterator(events.end()));
        events.clear();
        return out;
    }
};

// Holds a mutex; when the holder leaves by an exception, the flag is set.
class MarkingLock {
public:
    MarkingLock(std::mutex& mutex, bool& flag)
        : lock_(mutex), flag_(flag), exceptions_(std::uncaught_exceptions()) {}
    ~MarkingLock() {
        if (std::uncaught_exceptions() > exceptions_) flag_ = true;
    }
    MarkingLock(const MarkingLock&) = delete;
    MarkingLock& operator=(const MarkingLock&) = delete;

private:
    std::lock_guard<std::mutex> lock_;
    bool& flag_;
    int exceptions_;
};

// Everything the editor shell program creates once at start-up.
struct ShellState {
    WidgetValueCache widget_cache;
    PendingEventQueue pending_events;
    std::atomic<bool> hot_reload{false};
};

}  // namespace kq::editor
