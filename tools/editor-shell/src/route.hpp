// The route vocabulary of the editor shell's HTTP API and the router that
// turns a request's method and raw target into a route.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kq::editor {

// One variant per operation, in the order of the route table.
enum class RouteKind : uint8_t {
    Index,                 // GET /
    Health,                // GET /api/health
    PluginList,            // GET /api/plugins
    EnablePlugin,          // POST /api/plugins/{name}/enable
    DisablePlugin,         // POST /api/plugins/{name}/disable
    EcsEntities,           // GET /api/ecs/entities
    EcsEntity,             // GET /api/ecs/entities/{id}
    SceneNodes,            // GET /api/scene/nodes
    SceneNodeById,         // GET /api/scene/nodes/{id}
    Events,                // GET /api/events
    PendingEvents,         // GET /api/events/pending
    EventsInNamespace,     // GET /api/events/namespace/{name}
    RegistryPlugins,       // GET /api/registry/plugins
    RegistryPlugin,        // GET /api/registry/plugins/{name}
    RegistryPluginTrust,   // GET /api/registry/plugins/{name}/trust
    RegistryEvents,        // GET /api/registry/events
    RegistryEvent,         // GET /api/registry/events/{rest}
    Assets,                // GET /api/assets
    StreamingAssets,       // GET /api/assets/streaming
    AssetById,             // GET /api/assets/{id}
    Render3dScene,         // GET /api/render3d/scene
    Render3dPasses,        // GET /api/render3d/passes
    GltfMeshes,            // GET /api/gltf/meshes
    BridgeLoadModel,       // POST /api/bridge/load_model
    BridgeDefinePrefab,    // POST /api/bridge/define_prefab
    Feedback,              // POST /api/feedback
    NewProject,            // POST /api/projects/new
    BridgeStatus,          // GET /api/bridge/status
    Materials,             // GET /api/materials
    Material,              // GET /api/materials/{id}
    Shaders,               // GET /api/shaders
    Shader,                // GET /api/shaders/{id}
    Roles,                 // GET /api/roles
    SoundKeys,             // GET /api/audio/sound-keys
    TestEvents,            // GET /api/test/events
    SpatialEntities,       // GET /api/spatial/entities
    DataTables,            // GET /api/data/tables
    DataTable,             // GET /api/data/tables/{name}
    RegistryBudget,        // GET /api/registry/budget
    SynthesizeShader,      // GET /api/shaders/synthesize + anything (carries the query)
    ScannablePlugins,      // GET /api/scan
    ScanPlugin,            // GET /api/scan/{name}
    LicenseStats,          // GET /api/registry/license-stats
    Flags,                 // GET /api/flags
    AutoHiddenFlags,       // GET /api/flags/auto-hidden
    DelistedFlags,         // GET /api/flags/delisted
    PluginFlags,           // GET /api/flags/{name}
    NetStatus,             // GET /api/net/status
    LobbyStatus,           // GET /api/lobby/status
    SyncStatus,            // GET /api/sync/status
    I18nStatus,            // GET /api/i18n/status
    I18nResolveAsset,      // GET /api/i18n/resolve-asset + anything (carries the query)
    RtlLocales,            // GET /api/i18n/rtl-locales
    SecurityAudit,         // GET /api/security/audit
    AllEditorHooks,        // GET /api/plugins/editor-hooks
    PluginEditorHooks,     // GET /api/plugins/{name}/editor-hooks
    PluginDocs,            // GET /api/plugins/{name}/docs
    ToolbarActions,        // GET /api/plugins/{name}/toolbar-actions
    TriggerToolbarAction,  // POST /api/plugins/{name}/toolbar-actions/{action}
    PluginSettings,        // GET /api/plugins/{name}/settings
    UpdatePluginSettings,  // POST /api/plugins/{name}/settings
    StatusWidgets,         // GET /api/plugins/{name}/status-widgets
    UpdateStatusWidgets,   // POST /api/plugins/{name}/status-widgets
    PluginPanel,           // GET /api/plugins/{name}/panel
    SaveGames,             // GET /api/saves
    SaveSlots,             // GET /api/saves/{name}
    DeleteSaveSlot,        // DELETE /api/saves/{game}/{slot}
    Menus,                 // GET /api/menus
    MenuStack,             // GET /api/menus/stack
    HotReloadStatus,       // GET /api/dev/hot-reload/status
    HotReloadToggle,       // POST /api/dev/hot-reload/toggle
    NotFound,              // anything else
};

inline constexpr int kRouteKindCount = static_cast<int>(RouteKind::NotFound) + 1;

// The variant's name, as written in the table ("PluginList", "NotFound", ...).
std::string_view route_kind_name(RouteKind kind);

// A parsed request: the variant and its path parameters, copied from the
// request target exactly as they stand in it (no decoding, no trimming).
//   id:    EcsEntity, SceneNodeById, AssetById, Material, Shader
//   text:  the plugin, namespace, event, table, game name, or the query text
//   text2: TriggerToolbarAction's action id, DeleteSaveSlot's slot
struct Route {
    RouteKind kind = RouteKind::NotFound;
    uint32_t id = 0;
    std::string text;
    std::string text2;

    static Route of(RouteKind kind) { return Route{kind, 0, {}, {}}; }
    static Route with_id(RouteKind kind, uint32_t id) { return Route{kind, id, {}, {}}; }
    static Route with_text(RouteKind kind, std::string text) { return Route{kind, 0, std::move(text), {}}; }
    static Route with_texts(RouteKind kind, std::string a, std::string b) {
        return Route{kind, 0, std::move(a), std::move(b)};
    }
    bool operator==(const Route&) const = default;
};

// Byte-exact, case-sensitive matching of the method ("GET", "POST",
// "DELETE"; anything else is NotFound) and the raw request target (path and
// query). Never fails: what it does not recognise is NotFound.
Route parse_route(std::string_view method, std::string_view target);

// A readable form for test failures: "PluginDocs(demo)".
std::string describe(const Route& route);

}  // namespace kq::editor
