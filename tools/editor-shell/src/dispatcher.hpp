// The dispatcher: answers one parsed request of the HTTP API with a status, a
// content type and a body. It never fails; every failure is a response.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json_answer.hpp"
#include "kernel/registry/registry.hpp"
#include "route.hpp"
#include "routes/flags.hpp"
#include "routes/live_media.hpp"
#include "routes/live_world.hpp"
#include "routes/localisation.hpp"
#include "routes/misc.hpp"
#include "shared_state.hpp"

namespace kq::editor {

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

// One call per request, on the caller's thread. `pending_events` and
// `events_out` may be null; routes that produce events append them to
// `events_out` in the order they happen, and the host moves them to its queue.
Response handle_route_with_widget_cache(Route route, const std::filesystem::path& plugins_dir,
                                        std::string_view ui_html, const kq::PluginRegistry& registry,
                                        const LiveState& live,
                                        WidgetValueCache& widget_cache,
                                        PendingEventQueue* pending_events,
                                        std::atomic<bool>& hot_reload, std::string_view body,
                                        std::vector<std::string>* events_out);

// For hosts that keep no state between requests: a fresh widget-value cache
// that is dropped after the call, no pending event queue, a hot-reload flag
// that starts false.
Response handle_route(Route route, const std::filesystem::path& plugins_dir, std::string_view ui_html,
                      const kq::PluginRegistry& registry, const LiveState& live, std::string_view body,
                      std::vector<std::string>* events_out);

}  // namespace kq::editor
