/*
 * Turns an HTTP method and raw request target into a Route, and a Route back into readable text.
 * parse_route picks a parser by method; the GET and POST parsers try whole-target matches first,
 * then the shapes the tables can't express, then prefix and suffix patterns, and the first match
 * wins. DELETE has a single shape, cut apart by hand. Failure to match is an ordinary NotFound
 * route, not an error. The tables are constant and nothing else is shared, so calls need no order
 * or locking.
 */
#include "route.hpp"

#include <array>
#include <optional>
#include <utility>

namespace kq::editor {

namespace {

// Indexed by the enumerator's value, so the order must follow RouteKind exactly. The array's size
// catches a surplus name at compile time, but a missing one leaves an empty name at the end and a
// swapped pair goes unnoticed.
constexpr std::array<std::string_view, kRouteKindCount> kNames = {
    "Index", "Health", "PluginList", "EnablePlugin", "DisablePlugin", "EcsEntities", "EcsEntity",
    "SceneNodes", "SceneNodeById", "Events", "PendingEvents", "EventsInNamespace", "RegistryPlugins",
    "RegistryPlugin", "RegistryPluginTrust", "RegistryEvents", "RegistryEvent", "Assets",
    "StreamingAssets", "AssetById", "Render3dScene", "Render3dPasses", "GltfMeshes",
    "BridgeLoadModel", "BridgeDefinePrefab", "Feedback", "NewProject", "BridgeStatus", "Materials",
    "Material", "Shaders", "Shader", "Roles", "SoundKeys", "TestEvents", "SpatialEntities",
    "DataTables", "DataTable", "RegistryBudget", "SynthesizeShader", "ScannablePlugins", "ScanPlugin",
    "LicenseStats", "Flags", "AutoHiddenFlags", "DelistedFlags", "PluginFlags", "NetStatus",
    "LobbyStatus", "SyncStatus", "I18nStatus", "I18nResolveAsset", "RtlLocales", "SecurityAudit",
    "AllEditorHooks", "PluginEditorHooks", "PluginDocs", "ToolbarActions", "TriggerToolbarAction",
    "PluginSettings", "UpdatePluginSettings", "StatusWidgets", "UpdateStatusWidgets", "PluginPanel",
    "SaveGames", "SaveSlots", "DeleteSaveSlot", "Menus", "MenuStack", "HotReloadStatus",
    "HotReloadToggle", "NotFound",
};

// Compared with the whole target, so a trailing slash or a query makes a row miss:
// "/api/health?x=1" is not Health.
struct Exact {
    std::string_view target;
    RouteKind kind;
};

// Searched before kGetPatterns, which matters where a fixed path also fits a pattern:
// "/api/flags/delisted" would otherwise become PluginFlags with the text "delisted".
constexpr Exact kGetExact[] = {
    {"/", RouteKind::Index},
    {"/api/health", RouteKind::Health},
    {"/api/plugins", RouteKind::PluginList},
    {"/api/ecs/entities", RouteKind::EcsEntities},
    {"/api/scene/nodes", RouteKind::SceneNodes},
    {"/api/events", RouteKind::Events},
    {"/api/events/pending", RouteKind::PendingEvents},
    {"/api/registry/plugins", RouteKind::RegistryPlugins},
    {"/api/registry/events", RouteKind::RegistryEvents},
    {"/api/assets", RouteKind::Assets},
    {"/api/assets/streaming", RouteKind::StreamingAssets},
    {"/api/render3d/scene", RouteKind::Render3dScene},
    {"/api/render3d/passes", RouteKind::Render3dPasses},
    {"/api/gltf/meshes", RouteKind::GltfMeshes},
    {"/api/bridge/status", RouteKind::BridgeStatus},
    {"/api/materials", RouteKind::Materials},
    {"/api/shaders", RouteKind::Shaders},
    {"/api/roles", RouteKind::Roles},
    {"/api/audio/sound-keys", RouteKind::SoundKeys},
    {"/api/test/events", RouteKind::TestEvents},
    {"/api/spatial/entities", RouteKind::SpatialEntities},
    {"/api/data/tables", RouteKind::DataTables},
    {"/api/registry/budget", RouteKind::RegistryBudget},
    {"/api/scan", RouteKind::ScannablePlugins},
    {"/api/registry/license-stats", RouteKind::LicenseStats},
    {"/api/flags", RouteKind::Flags},
    {"/api/flags/auto-hidden", RouteKind::AutoHiddenFlags},
    {"/api/flags/delisted", RouteKind::DelistedFlags},
    {"/api/net/status", RouteKind::NetStatus},
    {"/api/lobby/status", RouteKind::LobbyStatus},
    {"/api/sync/status", RouteKind::SyncStatus},
    {"/api/i18n/status", RouteKind::I18nStatus},
    {"/api/i18n/rtl-locales", RouteKind::RtlLocales},
    {"/api/security/audit", RouteKind::SecurityAudit},
    {"/api/plugins/editor-hooks", RouteKind::AllEditorHooks},
    {"/api/saves", RouteKind::SaveGames},
    {"/api/menus", RouteKind::Menus},
    {"/api/menus/stack", RouteKind::MenuStack},
    {"/api/dev/hot-reload/status", RouteKind::HotReloadStatus},
};

constexpr Exact kPostExact[] = {
    {"/api/bridge/load_model", RouteKind::BridgeLoadModel},
    {"/api/bridge/define_prefab", RouteKind::BridgeDefinePrefab},
    {"/api/feedback", RouteKind::Feedback},
    {"/api/projects/new", RouteKind::NewProject},
    {"/api/dev/hot-reload/toggle", RouteKind::HotReloadToggle},
};

// Id takes a decimal number, Name one segment without '/', and Rest everything left, slashes
// included.
enum class Param { Id, Name, Rest };

// A parameterised row: a fixed prefix, one parameter, an optional fixed suffix.
struct Pattern {
    std::string_view prefix;
    Param param;
    std::string_view suffix;
    RouteKind kind;
};

// Rows may share a prefix in either order because Name refuses '/': "demo/trust" fails the plain
// RegistryPlugin row and goes on to the "/trust" row, which yields "demo".
constexpr Pattern kGetPatterns[] = {
    {"/api/ecs/entities/", Param::Id, "", RouteKind::EcsEntity},
    {"/api/scene/nodes/", Param::Id, "", RouteKind::SceneNodeById},
    {"/api/events/namespace/", Param::Name, "", RouteKind::EventsInNamespace},
    {"/api/registry/plugins/", Param::Name, "", RouteKind::RegistryPlugin},
    {"/api/registry/plugins/", Param::Name, "/trust", RouteKind::RegistryPluginTrust},
    {"/api/registry/events/", Param::Rest, "", RouteKind::RegistryEvent},
    {"/api/assets/", Param::Id, "", RouteKind::AssetById},
    {"/api/materials/", Param::Id, "", RouteKind::Material},
    {"/api/shaders/", Param::Id, "", RouteKind::Shader},
    {"/api/data/tables/", Param::Name, "", RouteKind::DataTable},
    {"/api/scan/", Param::Name, "", RouteKind::ScanPlugin},
    {"/api/flags/", Param::Name, "", RouteKind::PluginFlags},
    {"/api/plugins/", Param::Name, "/editor-hooks", RouteKind::PluginEditorHooks},
    {"/api/plugins/", Param::Name, "/docs", RouteKind::PluginDocs},
    {"/api/plugins/", Param::Name, "/toolbar-actions", RouteKind::ToolbarActions},
    {"/api/plugins/", Param::Name, "/settings", RouteKind::PluginSettings},
    {"/api/plugins/", Param::Name, "/status-widgets", RouteKind::StatusWidgets},
    {"/api/plugins/", Param::Name, "/panel", RouteKind::PluginPanel},
    {"/api/saves/", Param::Name, "", RouteKind::SaveSlots},
};

constexpr Pattern kPostPatterns[] = {
    {"/api/plugins/", Param::Name, "/enable", RouteKind::EnablePlugin},
    {"/api/plugins/", Param::Name, "/disable", RouteKind::DisablePlugin},
    {"/api/plugins/", Param::Name, "/settings", RouteKind::UpdatePluginSettings},
    {"/api/plugins/", Param::Name, "/status-widgets", RouteKind::UpdateStatusWidgets},
};

// One or more ASCII digits after an optional single '+', at most 2^32 - 1.
std::optional<uint32_t> parse_id(std::string_view text) {
    // Drops one sign only: "+7" gives 7, while "++7" fails at the second sign in the loop.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        // Checked after each digit, so value is at most 2^32 - 1 before the next multiplication
        // and the 64-bit sum can't wrap, however long the text. 4294967295 passes and 4294967296
        // is refused; leading zeros are accepted.
        if (value > UINT32_MAX) return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

std::optional<Route> match(const Pattern& p, std::string_view target) {
    // Requires at least one parameter byte and keeps prefix and suffix from overlapping.
    // "/api/plugins/docs" has 17 bytes and both starts with the prefix and ends with "/docs",
    // sharing a slash, but 17 <= 13 + 5 rejects it. Without this the length below would wrap
    // around.
    if (target.size() <= p.prefix.size() + p.suffix.size()) return std::nullopt;
    if (!target.starts_with(p.prefix) || !target.ends_with(p.suffix)) return std::nullopt;
    // For "/api/plugins/demo/docs" this is 22 - 13 - 5 = 4 bytes from offset 13: "demo".
    std::string_view param =
        target.substr(p.prefix.size(), target.size() - p.prefix.size() - p.suffix.size());
    switch (p.param) {
        case Param::Id: {
            auto id = parse_id(param);
            if (!id) return std::nullopt;
            return Route::with_id(p.kind, *id);
        }
        case Param::Name:
            if (param.find('/') != std::string_view::npos) return std::nullopt;
            return Route::with_text(p.kind, std::string(param));
        case Param::Rest:
            return Route::with_text(p.kind, std::string(param));
    }
    return std::nullopt;
}

// The text after the first '?', or the empty text.
std::string query_of(std::string_view target) {
    // Later '?' characters stay in the result: "/x?a=b?c" gives "a=b?c".
    auto q = target.find('?');
    return q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
}

Route parse_get(std::string_view target) {
    for (const auto& e : kGetExact)
        if (target == e.target) return Route::of(e.kind);
    // A prefix test, since the query makes the target vary. Whatever stands between the prefix and
    // the first '?' is ignored, and without a '?' the text is empty.
    if (target.starts_with("/api/shaders/synthesize"))
        return Route::with_text(RouteKind::SynthesizeShader, query_of(target));
    if (target.starts_with("/api/i18n/resolve-asset"))
        return Route::with_text(RouteKind::I18nResolveAsset, query_of(target));
    for (const auto& p : kGetPatterns)
        if (auto r = match(p, target)) return std::move(*r);
    return Route::of(RouteKind::NotFound);
}

Route parse_post(std::string_view target) {
    for (const auto& e : kPostExact)
        if (target == e.target) return Route::of(e.kind);
    constexpr std::string_view plugins = "/api/plugins/";
    // Handled apart from the tables because a Pattern holds one parameter and this shape has two.
    // Targets that don't fit, such as "demo/enable" with its single slash, fall through to
    // kPostPatterns.
    if (target.starts_with(plugins)) {
        // {name}/toolbar-actions/{action}: exactly three pieces.
        std::string_view rest = target.substr(plugins.size());
        auto a = rest.find('/');
        if (a != std::string_view::npos) {
            auto b = rest.find('/', a + 1);
            if (b != std::string_view::npos && rest.find('/', b + 1) == std::string_view::npos) {
                std::string_view name = rest.substr(0, a);
                // With "demo/toolbar-actions/run", a is 4 and b is 20, so the middle is the 15
                // bytes from offset 5.
                std::string_view middle = rest.substr(a + 1, b - a - 1);
                std::string_view action = rest.substr(b + 1);
                if (middle == "toolbar-actions" && !name.empty() && !action.empty())
                    return Route::with_texts(RouteKind::TriggerToolbarAction, std::string(name),
                                             std::string(action));
            }
        }
    }
    for (const auto& p : kPostPatterns)
        if (auto r = match(p, target)) return std::move(*r);
    return Route::of(RouteKind::NotFound);
}

// Accepts exactly {game}/{slot} after the prefix, both non-empty: "/api/saves/g1/s2" gives "g1"
// and "s2", while a second slash or an empty half gives NotFound.
Route parse_delete(std::string_view target) {
    constexpr std::string_view saves = "/api/saves/";
    if (!target.starts_with(saves)) return Route::of(RouteKind::NotFound);
    std::string_view rest = target.substr(saves.size());
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return Route::of(RouteKind::NotFound);
    std::string_view game = rest.substr(0, slash);
    std::string_view slot = rest.substr(slash + 1);
    if (game.empty() || slot.empty() || slot.find('/') != std::string_view::npos)
        return Route::of(RouteKind::NotFound);
    return Route::with_texts(RouteKind::DeleteSaveSlot, std::string(game), std::string(slot));
}

}  // namespace

// The index is unchecked, so kind must be one of the declared enumerators.
std::string_view route_kind_name(RouteKind kind) { return kNames[static_cast<size_t>(kind)]; }

// The Route owns copies of its texts, so it may outlive the buffers behind method and target.
Route parse_route(std::string_view method, std::string_view target) {
    if (method == "GET") return parse_get(target);
    if (method == "POST") return parse_post(target);
    if (method == "DELETE") return parse_delete(target);
    return Route::of(RouteKind::NotFound);
}

// A new kind with an id or a second text must join the cases here, or the default drops that value
// from the output.
std::string describe(const Route& route) {
    std::string out(route_kind_name(route.kind));
    switch (route.kind) {
        case RouteKind::EcsEntity:
        case RouteKind::SceneNodeById:
        case RouteKind::AssetById:
        case RouteKind::Material:
        case RouteKind::Shader:
            return out + "(" + std::to_string(route.id) + ")";
        case RouteKind::TriggerToolbarAction:
        case RouteKind::DeleteSaveSlot:
            return out + "(" + route.text + ", " + route.text2 + ")";
        default:
            if (!route.text.empty()) out += "(" + route.text + ")";
            return out;
    }
}

}  // namespace kq::editor
