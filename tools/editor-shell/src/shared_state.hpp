// The state that the editor shell's routes share for the life of the process:
// the widget-value cache, the pending event queue and the hot-reload flag.
// Each lock records when a holder failed part-way through (an exception left
// the locked section), so later users can tell a damaged value from a sound one.
// Beside it, the live state of a running game that a host hands in per request.
#pragma once

#include <atomic>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/i18n/loader.hpp"
#include "routes/flags.hpp"
#include "routes/live_media.hpp"
#include "routes/live_world.hpp"
#include "routes/misc.hpp"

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

// The live state of a running game, as a host that runs one in the same
// process hands it in. The editor shell program passes it empty, so the live
// views answer empty lists, not-found errors and their fixed defaults.
// Every input is borrowed for the call: lists as spans, optional inputs as
// pointers or views that may be absent.
struct LiveState {
    std::span<const EventCatalogueEntry> event_kinds;
    FlagSummaries flag_summaries;

    // The world.
    std::span<const kq::ecs::EntitySnapshot> entities;
    std::span<const kq::scene::SceneNodeSnapshot> scene_nodes;
    const kq::role_registry::RoleSnapshot* roles = nullptr;
    std::optional<std::string_view> test_events_json;  // the recorder's view, already JSON
    std::span<const kq::data_merge::DataTableSnapshot> data_tables;
    std::span<const kq::spatial::SpatialEntrySnapshot> spatial_entries;
    const kq::net::NetSnapshot* net = nullptr;
    const kq::lobby::LobbySnapshot* lobby = nullptr;
    const kq::state_sync::SyncStatusSnapshot* sync = nullptr;

    // The media.
    std::span<const kq::assets::AssetSnapshot> assets;
    std::span<const kq::assets::StreamAssetSnapshot> streaming_assets;
    const kq::render::Render3dSnapshot* scene3d = nullptr;
    std::span<const kq::gltf::GltfMeshSnapshot> gltf_meshes;
    std::span<const kq::material::MaterialSnapshot> materials;
    std::span<const kq::shader::ShaderSnapshot> shaders;
    std::span<const SoundKeyPair> sound_keys;  // in the host's order
    std::span<const kq::menu::MenuSnapshot> menus;
    std::span<const std::string> menu_stack;  // menu ids, bottom first
    const kq::i18n::I18nSnapshot* i18n = nullptr;  // the localisation store's status
};

}  // namespace kq::editor
