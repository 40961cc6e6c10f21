// The dispatcher's shared conventions and the routes of the spine: health,
// not found, the editor page, the event views, pending events, hot reload,
// the bridge, and the empty live-state views of a shell that runs no game.
#include <gtest/gtest.h>

#include <thread>

#include "dispatcher.hpp"
#include "routes/misc.hpp"
#include "test_support.hpp"

namespace kq::editor {
namespace {

using testing::Shell;

// The health answer is compared as exact text, so its key order and the version string are fixed
// here; the bridge status further down repeats the same version, and the two expectations change
// together.
TEST(EditorShellDispatcher, HealthAndNotFound) {
    Shell shell;
    auto health = shell.get("/api/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.content_type, "application/json");
    EXPECT_EQ(health.body, R"({"status":"ok","version":"0.1.0"})");

    // The method is part of the match. A known path with the wrong method gets the same 404 as an
    // unknown path, not a 405, and HEAD is not answered as if it were GET.
    for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/nope"}, {"HEAD", "/api/health"}, {"OPTIONS", "/api/plugins"}, {"POST", "/api/health"}}) {
        auto r = shell.request(method, target);
        EXPECT_EQ(r.status, 404) << method << " " << target;
        EXPECT_EQ(r.content_type, "application/json");
        EXPECT_EQ(r.body, R"({"error":"not found"})");
    }
}

// The page text is a field of the test shell, set before the request. The route must return it
// unchanged, byte for byte, with the HTML content type in place of the JSON one.
TEST(EditorShellDispatcher, IndexServesThePageAsGiven) {
    Shell shell;
    shell.ui_html = "<!DOCTYPE html><title>RA Vadeve</title>";
    auto r = shell.get("/");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "text/html; charset=utf-8");
    EXPECT_EQ(r.body, shell.ui_html);
}

// Nothing is put into the live state, so each view shows its empty form. Collections answer 200
// with a zero count or an empty container, while a lookup of one item answers 404 with a message
// naming the kind of item. Bodies are compared as text, so key order matters: keys come out
// alphabetically, which is why "assets" precedes "count" but "count" precedes "entities". For
// resolve-asset, an empty path counts as missing, and "a%20b" comes back still encoded.
TEST(EditorShellDispatcher, EmptyLiveViews) {
    Shell shell;
    struct Case {
        const char* target;
        int status;
        const char* body;
    } cases[] = {
        {"/api/ecs/entities", 200, R"({"count":0,"entities":[]})"},
        {"/api/ecs/entities/1", 404, R"({"error":"entity not found"})"},
        {"/api/scene/nodes", 200, R"({"count":0,"nodes":[]})"},
        {"/api/scene/nodes/1", 404, R"({"error":"node not found"})"},
        {"/api/spatial/entities", 200, R"({"count":0,"entities":[]})"},
        {"/api/data/tables", 200, R"({"count":0,"tables":[]})"},
        {"/api/data/tables/items", 404, R"({"error":"table not found"})"},
        {"/api/roles", 200, R"({"roles":{}})"},
        {"/api/test/events", 200, R"({"event_count":0,"events":[],"recording":false})"},
        {"/api/net/status", 200,
         R"({"bound_addr":null,"is_server":false,"peer_count":0,"peers":[],"queued_inbound":0,"queued_outbound":0})"},
        {"/api/lobby/status", 200,
         R"({"can_start":false,"max_players":8,"min_to_start":2,"player_count":0,"players":[],"ready_count":0,"state":"open"})"},
        {"/api/sync/status", 200,
         R"({"current_tick":0,"key_count":0,"pending_deltas":0,"received_count":0,"tick_rate_ms":50})"},
        {"/api/assets", 200, R"({"assets":[],"count":0})"},
        {"/api/assets/streaming", 200, R"({"count":0,"streaming_assets":[]})"},
        {"/api/assets/7", 404, R"({"error":"asset not found"})"},
        {"/api/gltf/meshes", 200, R"({"count":0,"meshes":[]})"},
        {"/api/materials", 200, R"({"count":0,"materials":[]})"},
        {"/api/materials/7", 404, R"({"error":"material not found"})"},
        {"/api/shaders", 200, R"({"count":0,"shaders":[]})"},
        {"/api/shaders/7", 404, R"({"error":"shader not found"})"},
        {"/api/audio/sound-keys", 200, R"({"count":0,"sound_keys":[]})"},
        {"/api/menus", 200, "[]"},
        {"/api/menus/stack", 200, "[]"},
        {"/api/render3d/scene", 200, R"({"camera":null,"draw_count":0})"},
        {"/api/render3d/passes", 200, R"({"opaque_count":0,"total":0,"translucent_count":0})"},
        {"/api/registry/plugins", 200, R"({"count":0,"plugins":[]})"},
        {"/api/registry/plugins/demo", 404, R"({"error":"plugin not found"})"},
        {"/api/registry/plugins/demo/trust", 404, R"({"error":"plugin not found"})"},
        {"/api/registry/events", 200, R"({"count":0,"events":[]})"},
        {"/api/registry/events/ui:click", 404, R"({"error":"event not found"})"},
        {"/api/registry/budget", 200, R"({"plugins":[]})"},
        {"/api/registry/license-stats", 200, R"({"open_source":0,"proprietary":0,"source_available":0,"total":0})"},
        {"/api/flags", 200, R"({"count":0,"flagged_plugins":[]})"},
        {"/api/flags/auto-hidden", 200, R"({"auto_hidden_plugins":[],"count":0})"},
        {"/api/flags/delisted", 200, R"({"count":0,"delisted_plugins":[]})"},
        {"/api/flags/demo", 404, R"({"error":"no flags found for plugin"})"},
        {"/api/i18n/status", 200, R"({"status":"unavailable"})"},
        {"/api/i18n/resolve-asset?path=ui/logo.png", 200,
         R"({"base_path":"ui/logo.png","locale":"","resolution_type":"Original","resolved_path":"ui/logo.png"})"},
        {"/api/i18n/resolve-asset?path=a%20b", 200,
         R"({"base_path":"a%20b","locale":"","resolution_type":"Original","resolved_path":"a%20b"})"},
        {"/api/i18n/resolve-asset?path=", 400, R"({"error":"missing 'path' query parameter"})"},
        {"/api/i18n/resolve-asset?other=1", 400, R"({"error":"missing 'path' query parameter"})"},
        {"/api/i18n/rtl-locales", 200,
         R"({"active_is_rtl":false,"active_locale":"en","rtl_locales":["ar","he","fa","ur","yi","dv","ku"]})"},
    };
    // The target is attached to each check because all cases share these three lines and a failure
    // would not otherwise say which one broke.
    for (const auto& c : cases) {
        auto r = shell.get(c.target);
        EXPECT_EQ(r.status, c.status) << c.target;
        EXPECT_EQ(r.body, c.body) << c.target;
        EXPECT_EQ(r.content_type, "application/json") << c.target;
    }
}

// The catalogue is checked first empty and then filled, through both the full view and the
// namespace view. Both keep the order of the entries given.
TEST(EditorShellDispatcher, EventCatalogueViews) {
    Shell shell;
    EXPECT_EQ(shell.get("/api/events").body, R"({"count":0,"events":[]})");
    EXPECT_EQ(shell.get("/api/events/namespace/ui").body, R"({"count":0,"events":[],"namespace":"ui"})");

    // Two entries have a version and two have none. A missing version drops the "version" key from
    // the answer instead of giving null, as "audio:play" shows. Of the names, only "tick" has no
    // colon.
    std::vector<EventCatalogueEntry> catalogue = {
        {0, "ui:click", 2}, {1, "audio:play", std::nullopt}, {2, "ui:hover", std::nullopt}, {3, "tick", 1}};
    shell.live.event_kinds = catalogue;
    EXPECT_EQ(shell.get("/api/events").body,
              R"({"count":4,"events":[{"kind_id":0,"name":"ui:click","version":2},{"kind_id":1,"name":"audio:play"},)"
              R"({"kind_id":2,"name":"ui:hover"},{"kind_id":3,"name":"tick","version":1}]})");
    // The namespace is the whole text before the colon, so "ui" selects kinds 0 and 2, and the
    // count is that of the selection, not of the catalogue.
    EXPECT_EQ(shell.get("/api/events/namespace/ui").body,
              R"({"count":2,"events":[{"kind_id":0,"name":"ui:click","version":2},{"kind_id":2,"name":"ui:hover"}],"namespace":"ui"})");
    // Matching is exact: "UI" differs in case, "u" is only a prefix, and "tick" is a name without
    // a namespace, not a namespace. A namespace with no events is still a 200 with an empty list.
    // The check looks for the common part of the body, as the rest depends on the namespace asked
    // for.
    for (const char* other : {"/api/events/namespace/UI", "/api/events/namespace/u", "/api/events/namespace/tick"}) {
        auto r = shell.get(other);
        EXPECT_EQ(r.status, 200);
        EXPECT_NE(r.body.find(R"("count":0,"events":[])"), std::string::npos) << other;
    }
}

// Pieces are cut at "&" and empty pieces are dropped, so "&&" gives an empty map. Each piece is
// then cut at its first "=": "x=a=b" becomes x with "a=b", "b" alone gets an empty value, and "=v"
// is kept under an empty key. When a key repeats, the last value wins. Neither "%20" nor "+" is
// turned into a blank, so a caller gets the raw text.
TEST(EditorShellQueryParams, SplitsWithoutDecoding) {
    using Map = std::map<std::string, std::string>;
    EXPECT_EQ(parse_query_params(""), Map{});
    EXPECT_EQ(parse_query_params("&&"), Map{});
    EXPECT_EQ(parse_query_params("a=1&b=2"), (Map{{"a", "1"}, {"b", "2"}}));
    EXPECT_EQ(parse_query_params("&a=1&&b&"), (Map{{"a", "1"}, {"b", ""}}));
    EXPECT_EQ(parse_query_params("x=a=b&=v"), (Map{{"x", "a=b"}, {"", "v"}}));
    EXPECT_EQ(parse_query_params("n=a&n=b"), (Map{{"n", "b"}}));
    EXPECT_EQ(parse_query_params("p=a%20b+c"), (Map{{"p", "a%20b+c"}}));
}

// The toggle returns the state after the flip, and the status route must agree with it. Each flip
// also leaves an event for the pending view.
TEST(EditorShellDispatcher, PendingEventsAndHotReload) {
    Shell shell;
    EXPECT_EQ(shell.get("/api/events/pending").body, R"({"events":[]})");
    EXPECT_EQ(shell.get("/api/dev/hot-reload/status").body, R"({"enabled":false})");

    auto first = shell.post("/api/dev/hot-reload/toggle");
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, R"({"enabled":true})");
    EXPECT_EQ(shell.get("/api/dev/hot-reload/status").body, R"({"enabled":true})");
    EXPECT_EQ(shell.post("/api/dev/hot-reload/toggle").body, R"({"enabled":false})");

    // Reading the pending view empties it. The first read returns both events, oldest first; the
    // second finds nothing, so an event reaches only one reader.
    EXPECT_EQ(shell.get("/api/events/pending").body, R"({"events":["hot_reload:enabled","hot_reload:disabled"]})");
    EXPECT_EQ(shell.get("/api/events/pending").body, R"({"events":[]})");
}

// The event outputs are optional. The first nullptr in these calls is the pending queue and the
// last is the list that receives produced events. A toggle must still flip the flag and answer
// normally when it has nowhere to report the event.
TEST(EditorShellDispatcher, ProducingRoutesWorkWithoutAnEventList) {
    WidgetValueCache cache;
    std::atomic<bool> flag{false};
    auto r = handle_route_with_widget_cache(Route::of(RouteKind::HotReloadToggle), "plugins", "", kq::PluginRegistry{}, LiveState{}, cache,
                                            nullptr, flag, "", nullptr);
    EXPECT_EQ(r.body, R"({"enabled":true})");
    EXPECT_TRUE(flag.load());
    // No queue: the pending view answers as if it were empty.
    auto pending = handle_route_with_widget_cache(Route::of(RouteKind::PendingEvents), "plugins", "", kq::PluginRegistry{}, LiveState{},
                                                  cache, nullptr, flag, "", nullptr);
    EXPECT_EQ(pending.body, R"({"events":[]})");
}

// This entry point takes no cache, queue or flag, so nothing carries over between calls: both
// toggles start from disabled and both report enabled. Only the event list belongs to the caller,
// and it is appended to, not replaced.
TEST(EditorShellDispatcher, StatelessEntryStartsFreshEachCall) {
    std::vector<std::string> events;
    auto a = handle_route(Route::of(RouteKind::HotReloadToggle), "plugins", "", kq::PluginRegistry{}, LiveState{}, "", &events);
    auto b = handle_route(Route::of(RouteKind::HotReloadToggle), "plugins", "", kq::PluginRegistry{}, LiveState{}, "", &events);
    EXPECT_EQ(a.body, R"({"enabled":true})");
    EXPECT_EQ(b.body, R"({"enabled":true})");
    EXPECT_EQ(events, (std::vector<std::string>{"hot_reload:enabled", "hot_reload:enabled"}));
}

// Two threads flip one flag 500 times each. 1000 flips are an even number, so it must end false.
// The flip and the value it reports have to be one atomic step: with a separate read and write,
// both threads could see false, both report enabled, and one flip would be lost.
TEST(EditorShellDispatcher, RacingTogglesLeaveTheFlagWhereItStarted) {
    Shell shell;
    std::vector<std::string> a, b;
    // Each thread writes to its own list, since a plain vector must not be appended to from two
    // threads at once. The flag and the widget cache are what they share.
    auto toggle = [&](std::vector<std::string>* out) {
        for (int i = 0; i < 500; ++i)
            handle_route_with_widget_cache(Route::of(RouteKind::HotReloadToggle), "plugins", "", kq::PluginRegistry{}, LiveState{},
                                           shell.state.widget_cache, nullptr, shell.state.hot_reload, "", out);
    };
    std::thread t1(toggle, &a), t2(toggle, &b);
    t1.join();
    t2.join();
    EXPECT_FALSE(shell.state.hot_reload.load());
    // In whatever order the threads run, flips 1, 3, 5 and so on turn the flag on, which makes
    // exactly 500 of the 1000 events "enabled". The final flag alone would not reveal two lost
    // flips, as they cancel out; this count does.
    size_t enabled = 0;
    for (const auto* list : {&a, &b})
        for (const auto& e : *list) enabled += e == "hot_reload:enabled";
    EXPECT_EQ(enabled, 500u);
}

// The event is queued before the damage mark is set. While the mark is on, the view answers as if
// empty but must leave the contents alone. Once the mark is cleared, the same event is still there
// to be read.
TEST(EditorShellDispatcher, DamagedQueueIsNotDrained) {
    Shell shell;
    shell.post("/api/dev/hot-reload/toggle");
    shell.state.pending_events.damaged = true;
    EXPECT_EQ(shell.get("/api/events/pending").body, R"({"events":[]})");
    shell.state.pending_events.damaged = false;
    EXPECT_EQ(shell.get("/api/events/pending").body, R"({"events":["hot_reload:enabled"]})");
}

// The path is checked before the name, so "[]", which has neither, is reported as a missing path.
// A value of the wrong type counts as missing. ".." is refused anywhere in the path, even inside a
// file name such as "a..b.glb". An empty path is accepted, an empty name is not, and unknown
// fields are ignored.
TEST(EditorShellBridge, LoadModel) {
    Shell shell;
    struct Case {
        std::string body;
        int status;
        std::string answer;  // exact, or a prefix when it ends in '*'
    } cases[] = {
        {R"({"path":"models/ship.glb","name":"ship"})", 200,
         R"({"event":"gltf:load","message":"Model queued for loading","name":"ship","path":"models/ship.glb","status":"ok"})"},
        {R"({"path":"","name":"n"})", 200,
         R"({"event":"gltf:load","message":"Model queued for loading","name":"n","path":"","status":"ok"})"},
        {R"({"path":"./a.glb","name":"n","extra":[1]})", 200, "*"},
        {R"({"path":"../a.glb","name":"n"})", 400, R"({"error":"path must not contain '..'"})"},
        {R"({"path":"a..b.glb","name":"n"})", 400, R"({"error":"path must not contain '..'"})"},
        {R"({"path":"a.glb","name":""})", 400, R"({"error":"missing or empty field: name"})"},
        {R"({"path":"a.glb","name":5})", 400, R"({"error":"missing or empty field: name"})"},
        {R"({"name":"n"})", 400, R"({"error":"missing required field: path"})"},
        {R"({"path":7,"name":"n"})", 400, R"({"error":"missing required field: path"})"},
        {R"([])", 400, R"({"error":"missing required field: path"})"},
        {"", 400, R"({"error":"invalid JSON: *)"},
        {"{", 400, R"({"error":"invalid JSON: *)"},
    };
    for (const auto& c : cases) {
        auto r = shell.post("/api/bridge/load_model", c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        // The star is cut off and only the text before it is compared, which keeps the JSON
        // reader's own wording out of the expectation. A lone "*" leaves an empty prefix, so for
        // that case only the status counts.
        if (c.answer.ends_with('*'))
            EXPECT_EQ(r.body.substr(0, c.answer.size() - 1), c.answer.substr(0, c.answer.size() - 1)) << c.body;
        else
            EXPECT_EQ(r.body, c.answer) << c.body;
    }
    // The reader's message names the place of the problem.
    EXPECT_NE(shell.post("/api/bridge/load_model", "{\n  \"path\": }").body.find("line 2 column"), std::string::npos);
    // A raw NUL does not end the body early: what follows it is not ignored.
    auto nul = shell.post("/api/bridge/load_model", std::string_view("{\"path\":\"a.glb\",\"name\":\"n\"}\0{\"x\":1} junk", 40));
    // The object takes 27 bytes, so the NUL is the 28th. The explicit length of 40 carries the NUL
    // and the 12 bytes after it into the body; built from a plain C string, the view would stop at
    // 27 and look like a valid request.
    EXPECT_EQ(nul.status, 400);
    EXPECT_NE(nul.body.find("NUL (0x00) at line 1 column 28"), std::string::npos) << nul.body;
    // The bridge only names the event; nothing is queued.
    EXPECT_TRUE(shell.last_events.empty());
    EXPECT_EQ(shell.get("/api/events/pending").body, R"({"events":[]})");
}

// "root" only has to be present: null is accepted, a missing key is not. "[1,2]" has neither field
// and is reported as a missing name, so the name is checked first, the reverse of a load request,
// where the name comes second.
TEST(EditorShellBridge, DefinePrefabAndStatus) {
    Shell shell;
    auto ok = shell.post("/api/bridge/define_prefab", R"({"name":"crate","root":null})");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, R"({"event":"prefab:define","message":"Prefab queued for definition","name":"crate","status":"ok"})");
    EXPECT_EQ(shell.post("/api/bridge/define_prefab", R"({"name":"crate"})").body,
              R"({"error":"missing required field: root"})");
    EXPECT_EQ(shell.post("/api/bridge/define_prefab", R"({"root":{}})").body,
              R"({"error":"missing or empty field: name"})");
    EXPECT_EQ(shell.post("/api/bridge/define_prefab", "[1,2]").body, R"({"error":"missing or empty field: name"})");
    EXPECT_EQ(shell.post("/api/bridge/define_prefab", "\xEF\xBB\xBF{}").status, 400);
    // The brackets balance, so this is well-formed nesting 200 levels deep. It must end in an
    // ordinary 400.
    std::string deep(200, '[');
    EXPECT_EQ(shell.post("/api/bridge/define_prefab", deep + std::string(200, ']')).status, 400);

    auto status = shell.get("/api/bridge/status");
    EXPECT_EQ(status.status, 200);
    // The list of endpoints is part of the compared text and includes the status route itself, so
    // adding or renaming a bridge route changes this expectation.
    EXPECT_EQ(status.body,
              R"({"endpoints":["POST /api/bridge/load_model","POST /api/bridge/define_prefab","GET /api/bridge/status"],"status":"ok","version":"0.1.0"})");
}

}  // namespace
}  // namespace kq::editor
