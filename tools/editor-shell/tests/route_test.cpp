/*
 * Checks the route parser as a pure function from a method and a raw target to a Route, with no
 * shell or dispatcher involved. A single table pairs requests with expected routes; one test
 * parses each row, and another checks that the expected kinds in the same rows cover the whole
 * RouteKind enum. A request that fits no route is expected to give NotFound, which is an ordinary
 * result and not an error. The last test covers targets that are not valid UTF-8 or that contain a
 * NUL.
 */
#include <gtest/gtest.h>

#include <set>

#include "route.hpp"

namespace kq::editor {
namespace {

using K = RouteKind;

// One request and the route it must give. A row is complete in itself, so rows can be added or
// moved without affecting others.
struct Case {
    const char* method;
    std::string target;
    Route expected;
};

// These four wrappers keep the table to one line a row. They match the shapes a Route has in the
// table: a bare kind, a kind with a number, with one text, or with two.
Route of(K k) { return Route::of(k); }
// The value is 32 bits wide, which sets the limit tested in the table: 4294967295 is accepted,
// while 4294967296 is NotFound and does not wrap round to 0.
Route id(K k, uint32_t v) { return Route::with_id(k, v); }
Route text(K k, std::string t) { return Route::with_text(k, std::move(t)); }
// The order of the texts counts: they stand as in the target, so "/api/saves/g/s" gives "g" and
// then "s".
Route texts(K k, std::string a, std::string b) { return Route::with_texts(k, std::move(a), std::move(b)); }

// The table is a static inside a function, so it is built at the first call and not during static
// initialisation, when it could depend on objects from other source files. It lives until the
// program ends, so the reference stays valid for both tests that use it.
const std::vector<Case>& cases() {
    // Ids may have one plus sign and leading zeros: "+7" and "007" both give 7, and a 22-digit
    // "0…01" gives 1, so the value is what is limited, not the length. Names are kept undecoded
    // and must not be empty. Most refuse a '/', but a registry event takes the whole rest, as
    // "ui/click" shows. Query routes match on a prefix and keep what follows the first '?':
    // "/api/shaders/synthesizeXYZ?a=1" gives "a=1", and "path=a?b" keeps its second '?'. Exact
    // routes accept no query at all.
    static const std::vector<Case> table = {
        // Every exact row.
        {"GET", "/", of(K::Index)},
        {"GET", "/api/health", of(K::Health)},
        {"GET", "/api/plugins", of(K::PluginList)},
        {"GET", "/api/ecs/entities", of(K::EcsEntities)},
        {"GET", "/api/scene/nodes", of(K::SceneNodes)},
        {"GET", "/api/events", of(K::Events)},
        {"GET", "/api/events/pending", of(K::PendingEvents)},
        {"GET", "/api/registry/plugins", of(K::RegistryPlugins)},
        {"GET", "/api/registry/events", of(K::RegistryEvents)},
        {"GET", "/api/assets", of(K::Assets)},
        {"GET", "/api/assets/streaming", of(K::StreamingAssets)},
        {"GET", "/api/render3d/scene", of(K::Render3dScene)},
        {"GET", "/api/render3d/passes", of(K::Render3dPasses)},
        {"GET", "/api/gltf/meshes", of(K::GltfMeshes)},
        {"POST", "/api/bridge/load_model", of(K::BridgeLoadModel)},
        {"POST", "/api/bridge/define_prefab", of(K::BridgeDefinePrefab)},
        {"POST", "/api/feedback", of(K::Feedback)},
        {"POST", "/api/projects/new", of(K::NewProject)},
        {"GET", "/api/bridge/status", of(K::BridgeStatus)},
        {"GET", "/api/materials", of(K::Materials)},
        {"GET", "/api/shaders", of(K::Shaders)},
        {"GET", "/api/roles", of(K::Roles)},
        {"GET", "/api/audio/sound-keys", of(K::SoundKeys)},
        {"GET", "/api/test/events", of(K::TestEvents)},
        {"GET", "/api/spatial/entities", of(K::SpatialEntities)},
        {"GET", "/api/data/tables", of(K::DataTables)},
        {"GET", "/api/registry/budget", of(K::RegistryBudget)},
        {"GET", "/api/scan", of(K::ScannablePlugins)},
        {"GET", "/api/registry/license-stats", of(K::LicenseStats)},
        {"GET", "/api/flags", of(K::Flags)},
        {"GET", "/api/flags/auto-hidden", of(K::AutoHiddenFlags)},
        {"GET", "/api/flags/delisted", of(K::DelistedFlags)},
        {"GET", "/api/net/status", of(K::NetStatus)},
        {"GET", "/api/lobby/status", of(K::LobbyStatus)},
        {"GET", "/api/sync/status", of(K::SyncStatus)},
        {"GET", "/api/i18n/status", of(K::I18nStatus)},
        {"GET", "/api/i18n/rtl-locales", of(K::RtlLocales)},
        {"GET", "/api/security/audit", of(K::SecurityAudit)},
        {"GET", "/api/plugins/editor-hooks", of(K::AllEditorHooks)},
        {"GET", "/api/saves", of(K::SaveGames)},
        {"GET", "/api/menus", of(K::Menus)},
        {"GET", "/api/menus/stack", of(K::MenuStack)},
        {"GET", "/api/dev/hot-reload/status", of(K::HotReloadStatus)},
        {"POST", "/api/dev/hot-reload/toggle", of(K::HotReloadToggle)},

        // Every parameterised row.
        {"POST", "/api/plugins/demo/enable", text(K::EnablePlugin, "demo")},
        {"POST", "/api/plugins/demo/disable", text(K::DisablePlugin, "demo")},
        {"GET", "/api/ecs/entities/12", id(K::EcsEntity, 12)},
        {"GET", "/api/scene/nodes/3", id(K::SceneNodeById, 3)},
        {"GET", "/api/events/namespace/ui", text(K::EventsInNamespace, "ui")},
        {"GET", "/api/registry/plugins/demo", text(K::RegistryPlugin, "demo")},
        {"GET", "/api/registry/plugins/demo/trust", text(K::RegistryPluginTrust, "demo")},
        {"GET", "/api/registry/events/ui:click", text(K::RegistryEvent, "ui:click")},
        {"GET", "/api/assets/9", id(K::AssetById, 9)},
        {"GET", "/api/materials/1", id(K::Material, 1)},
        {"GET", "/api/shaders/2", id(K::Shader, 2)},
        {"GET", "/api/data/tables/items", text(K::DataTable, "items")},
        {"GET", "/api/shaders/synthesize?name=glow&kind=2d", text(K::SynthesizeShader, "name=glow&kind=2d")},
        {"GET", "/api/scan/demo", text(K::ScanPlugin, "demo")},
        {"GET", "/api/flags/demo", text(K::PluginFlags, "demo")},
        {"GET", "/api/i18n/resolve-asset?path=a?b", text(K::I18nResolveAsset, "path=a?b")},
        {"GET", "/api/plugins/demo/editor-hooks", text(K::PluginEditorHooks, "demo")},
        {"GET", "/api/plugins/demo/docs", text(K::PluginDocs, "demo")},
        {"GET", "/api/plugins/demo/toolbar-actions", text(K::ToolbarActions, "demo")},
        {"POST", "/api/plugins/demo/toolbar-actions/run", texts(K::TriggerToolbarAction, "demo", "run")},
        {"GET", "/api/plugins/demo/settings", text(K::PluginSettings, "demo")},
        {"POST", "/api/plugins/demo/settings", text(K::UpdatePluginSettings, "demo")},
        {"GET", "/api/plugins/demo/status-widgets", text(K::StatusWidgets, "demo")},
        {"POST", "/api/plugins/demo/status-widgets", text(K::UpdateStatusWidgets, "demo")},
        {"GET", "/api/plugins/demo/panel", text(K::PluginPanel, "demo")},
        {"GET", "/api/saves/game", text(K::SaveSlots, "game")},
        {"DELETE", "/api/saves/g/s", texts(K::DeleteSaveSlot, "g", "s")},

        // Methods: only GET, POST and DELETE, exactly.
        {"HEAD", "/", of(K::NotFound)},
        {"OPTIONS", "/api/plugins", of(K::NotFound)},
        {"PUT", "/api/plugins", of(K::NotFound)},
        {"get", "/api/health", of(K::NotFound)},
        {"BREW", "/api/health", of(K::NotFound)},
        {"POST", "/api/plugins", of(K::NotFound)},
        {"GET", "/api/dev/hot-reload/toggle", of(K::NotFound)},
        {"DELETE", "/api/plugins/demo/enable", of(K::NotFound)},
        {"GET", "/api/plugins/demo/enable", of(K::NotFound)},

        // No normalisation of any kind.
        {"GET", "", of(K::NotFound)},
        {"GET", "//", of(K::NotFound)},
        {"GET", "/api/plugins/", of(K::NotFound)},
        {"GET", "/api//plugins", of(K::NotFound)},
        {"GET", "/API/health", of(K::NotFound)},
        {"GET", "/api/plugins?x=1", of(K::NotFound)},
        {"GET", "/api/health/", of(K::NotFound)},

        // Ids.
        {"GET", "/api/ecs/entities/+7", id(K::EcsEntity, 7)},
        {"GET", "/api/ecs/entities/4294967295", id(K::EcsEntity, 4294967295u)},
        {"GET", "/api/assets/007", id(K::AssetById, 7)},
        {"GET", "/api/assets/0000000000000000000001", id(K::AssetById, 1)},
        {"GET", "/api/ecs/entities/-7", of(K::NotFound)},
        {"GET", "/api/ecs/entities/+", of(K::NotFound)},
        {"GET", "/api/ecs/entities/++7", of(K::NotFound)},
        {"GET", "/api/ecs/entities/4294967296", of(K::NotFound)},
        {"GET", "/api/ecs/entities/99999999999999999999", of(K::NotFound)},
        {"GET", "/api/ecs/entities/7/", of(K::NotFound)},
        {"GET", "/api/ecs/entities/7?x", of(K::NotFound)},
        {"GET", "/api/ecs/entities/7a", of(K::NotFound)},
        {"GET", "/api/ecs/entities/", of(K::NotFound)},

        // Exact rows win over parameterised ones.
        {"GET", "/api/flags/auto-hidden", of(K::AutoHiddenFlags)},
        {"GET", "/api/events/pending", of(K::PendingEvents)},

        // Names: anything but '/', kept as written.
        {"GET", "/api/scan/foo?x=1", text(K::ScanPlugin, "foo?x=1")},
        {"GET", "/api/plugins/my%20plugin/docs", text(K::PluginDocs, "my%20plugin")},
        {"GET", "/api/plugins/../docs", text(K::PluginDocs, "..")},
        {"GET", "/api/plugins/a/b/docs", of(K::NotFound)},
        {"GET", "/api/plugins//docs", of(K::NotFound)},
        {"GET", "/api/registry/plugins/trust", text(K::RegistryPlugin, "trust")},
        {"GET", "/api/registry/plugins//trust", of(K::NotFound)},
        {"GET", "/api/registry/events/ui/click", text(K::RegistryEvent, "ui/click")},
        {"GET", "/api/registry/events/", of(K::NotFound)},
        {"GET", "/api/plugins/editor-hooks/editor-hooks", text(K::PluginEditorHooks, "editor-hooks")},
        {"POST", "/api/plugins//settings", of(K::NotFound)},

        // Toolbar trigger: exactly three pieces.
        {"POST", "/api/plugins//toolbar-actions/run", of(K::NotFound)},
        {"POST", "/api/plugins/demo/toolbar-actions/", of(K::NotFound)},
        {"POST", "/api/plugins/demo/toolbar-actions/run/x", of(K::NotFound)},
        {"POST", "/api/plugins/demo/toolbar-action/run", of(K::NotFound)},
        {"GET", "/api/plugins/demo/toolbar-actions/run", of(K::NotFound)},
        {"POST", "/api/plugins/demo/toolbar-actions/settings", texts(K::TriggerToolbarAction, "demo", "settings")},

        // Save slots.
        {"DELETE", "/api/saves/g", of(K::NotFound)},
        {"DELETE", "/api/saves/g/", of(K::NotFound)},
        {"DELETE", "/api/saves//s", of(K::NotFound)},
        {"DELETE", "/api/saves/g/s/t", of(K::NotFound)},
        {"GET", "/api/saves/g/s", of(K::NotFound)},

        // Query routes.
        {"GET", "/api/shaders/synthesize", text(K::SynthesizeShader, "")},
        {"GET", "/api/shaders/synthesizeXYZ?a=1", text(K::SynthesizeShader, "a=1")},
        {"GET", "/api/i18n/resolve-asset/ignored?path=x", text(K::I18nResolveAsset, "path=x")},
        {"GET", "/api/i18n/rtl-locales?x=1", of(K::NotFound)},
    };
    return table;
}

TEST(EditorShellParseRoute, Table) {
    for (const auto& c : cases()) {
        // The method is compared with its case, so "get" finds no route, and a path known under
        // one method is NotFound under another, not a separate error.
        Route got = parse_route(c.method, c.target);
        // The message prints the request with both routes, since all rows fail at this same line.
        // EXPECT lets the loop go on, so one run shows each row that is wrong.
        EXPECT_EQ(got, c.expected) << c.method << " " << c.target << ": got " << describe(got)
                                   << ", expected " << describe(c.expected);
    }
}

// Guards the table itself: a kind added to the enum without a row here makes the set smaller than
// the count, and the test fails.
TEST(EditorShellParseRoute, TableReachesEveryVariant) {
    std::set<RouteKind> seen;
    // Collects the expected kinds without parsing anything. Whether the parser really returns them
    // is left to the test above, so the two are needed together. Repeated kinds, NotFound above
    // all, fall together in the set.
    for (const auto& c : cases()) seen.insert(c.expected.kind);
    EXPECT_EQ(seen.size(), static_cast<size_t>(kRouteKindCount));
    // The number is written out so that adding or removing a kind has to be a deliberate change
    // here too. The comparison above would still hold if the enum and the table grew together.
    EXPECT_EQ(kRouteKindCount, 72);
    EXPECT_EQ(route_kind_name(RouteKind::HotReloadToggle), "HotReloadToggle");
    // Pins one position inside the enum. A kind inserted or removed before this one shifts its
    // value and fails here, even if the total stays 72.
    EXPECT_EQ(static_cast<int>(RouteKind::PluginEditorHooks), 55);
}

// Compares against byte strings, so a parser that decoded, replaced or cut the text would fail.
TEST(EditorShellParseRoute, TextsAreBytesOfTheTarget) {
    // C3 A9 is a valid two-byte UTF-8 character, while FF cannot occur in UTF-8 at all. The parser
    // keeps both as they are; the replacement character seen in the plugin list is not put in at
    // this stage.
    std::string target = "/api/plugins/\xC3\xA9\xFF/docs";
    EXPECT_EQ(parse_route("GET", target), text(K::PluginDocs, "\xC3\xA9\xFF"));
    // The length keeps the NUL inside the string: 10 bytes for "/api/scan/" and 3 for the name
    // make 13.
    std::string with_nul("/api/scan/a\0b", 13);
    // The expected text needs its length of 3 for the same reason. Built from the bare literal it
    // would be just "a", and the test would ask for a shortened name.
    EXPECT_EQ(parse_route("GET", with_nul), text(K::ScanPlugin, std::string("a\0b", 3)));
}

}  // namespace
}  // namespace kq::editor
