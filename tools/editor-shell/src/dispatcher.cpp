/*
 * Answers an already parsed route with an HTTP response. One switch sends the route kind to a
 * builder or to a local helper, which maps lookup failures to 500, missing things to 404 and
 * refused input to 400. Kinds the switch does not name are offered to three view functions in
 * turn, and 404 is the last resort. State that lives across requests, such as the widget cache,
 * the hot reload flag and the pending event queue, is owned by the caller and passed in, while
 * routes that cause events append them to an optional output list.
 */
#include "dispatcher.hpp"

#include <utility>
#include <variant>

#include "routes/bridge.hpp"
#include "routes/editor_ui.hpp"
#include "routes/feedback.hpp"
#include "routes/flags.hpp"
#include "routes/health.hpp"
#include "routes/misc.hpp"
#include "routes/plugins.hpp"
#include "routes/projects.hpp"
#include "routes/registry.hpp"
#include "routes/saves.hpp"
#include "routes/scan.hpp"
#include "routes/widgets.hpp"

namespace kq::editor {

namespace {

Response ok(const Json& value) { return json_response(200, value); }

// 404 when a lookup's answer holds "error", else 200.
Response not_found_on_error(const Json& value) { return json_response(has_error_key(value) ? 404 : 200, value); }

// 400 when a builder's answer holds "error", else 200 (the bridge routes).
Response bad_request_on_error(const Json& value) { return json_response(has_error_key(value) ? 400 : 200, value); }

// Builds a small JSON object in one expression. Elements of an initializer list are const, so the
// values are copied into the object even when the caller moved them into the list. A repeated key
// would keep its last value.
Json object_of(std::initializer_list<std::pair<const char*, Json>> members) {
    Json out = Json::object();
    for (const auto& [key, value] : members) out[key] = value;
    return out;
}

// Draining takes the events out of the queue to build the answer, so this read changes state. A
// null queue and a drain that yields no value both give 200 with an empty "events" array, not an
// error.
Response pending_events_response(PendingEventQueue* queue) {
    Json events = Json::array();
    if (queue) {
        if (auto drained = queue->drain())
            for (auto& event : *drained) events.push_back(std::move(event));
    }
    return ok(object_of({{"events", std::move(events)}}));
}

Response hot_reload_toggle(std::atomic<bool>& flag, std::vector<std::string>* events_out) {
    // One atomic read-modify-write: racing toggles give opposite events.
    bool old_value = flag.load();
    // A failed exchange stores the flag's current value in old_value, so the next pass negates
    // fresh state. The weak form may also fail for no reason, which the loop absorbs.
    while (!flag.compare_exchange_weak(old_value, !old_value)) {
    }
    // old_value is the state before the flip: starting from false, the event is
    // "hot_reload:enabled" and the body says true. Both use old_value rather than a second load,
    // which could already see another thread's toggle.
    if (events_out) events_out->push_back(old_value ? "hot_reload:disabled" : "hot_reload:enabled");
    return ok(object_of({{"enabled", !old_value}}));
}

std::string quoted_name(std::string_view name) { return "plugin '" + std::string(name) + "'"; }

// 500 with the failure's outermost message.
Response failure(const support::Error& error) { return error_response(500, error.message()); }

Response plugin_list(const std::filesystem::path& plugins_dir) {
    auto plugins = scan_plugin_info(plugins_dir);
    if (!plugins) return failure(plugins.error());
    return ok(build_plugin_list_json(*plugins));
}

// Enable and disable: 404 for the not-found object, 500 for a failure.
Response marker_answer(const support::Result<Json>& result) {
    // The failure test must come first, because *result may only be read when the call succeeded.
    // A successful call can still carry an "error" key, and that is the 404 case.
    if (!result) return failure(result.error());
    return json_response(has_error_key(*result) ? 404 : 200, *result);
}

Response plugin_docs(const std::filesystem::path& plugins_dir, std::string_view name) {
    auto docs = load_plugin_docs(plugins_dir, name);
    if (!docs) return failure(docs.error());
    return json_response(200, plugin_docs_json(*docs));
}

Response all_editor_hooks(const std::filesystem::path& plugins_dir) {
    auto hooks = scan_editor_hooks(plugins_dir);
    if (!hooks) return failure(hooks.error());
    return ok(*hooks);
}

// The scan's answer has two layers. A failed outer result is a 500, while a good result holding an
// empty optional is a 404, hence the double dereference once both tests have passed.
Response plugin_editor_hooks(const std::filesystem::path& plugins_dir, std::string_view name) {
    auto hooks = scan_editor_hooks_for_plugin(plugins_dir, name);
    if (!hooks) return failure(hooks.error());
    if (!*hooks) return error_response(404, quoted_name(name) + " not found or has no editor hooks");
    return ok(**hooks);
}

// The toolbar routes' lookup: the plugin's hooks, or the answer that ends the route.
std::variant<kq::EditorHooks, Response> hooks_by_name(const std::filesystem::path& plugins_dir,
                                                      std::string_view name) {
    // Three outcomes end the route here: a failed search (500), no plugin of that name (404), and
    // a manifest without an editor section (404 with a longer message). Callers pass the Response
    // on unchanged.
    auto found = find_plugin_manifest_by_name(plugins_dir, name);
    if (!found) return failure(found.error());
    if (!*found) return error_response(404, quoted_name(name) + " not found");
    if (!(*found)->manifest.editor)
        return error_response(404, quoted_name(name) + " not found or has no editor hooks");
    // found is local and about to go away, so the hooks are moved out of it. The variant then owns
    // them and the caller needs no manifest kept alive.
    return std::move(*(*found)->manifest.editor);
}

Response toolbar_actions(const std::filesystem::path& plugins_dir, std::string_view name) {
    auto hooks = hooks_by_name(plugins_dir, name);
    // get_if gives a pointer only when the lookup already produced an answer. Past this line the
    // variant must hold EditorHooks, so the std::get below cannot throw.
    if (auto* answer = std::get_if<Response>(&hooks)) return std::move(*answer);
    return ok(build_toolbar_actions_response(name, std::get<kq::EditorHooks>(hooks)));
}

Response trigger_toolbar_action(const std::filesystem::path& plugins_dir, std::string_view name,
                                std::string_view action, std::vector<std::string>* events_out) {
    auto hooks = hooks_by_name(plugins_dir, name);
    if (auto* answer = std::get_if<Response>(&hooks)) return std::move(*answer);
    bool declared = false;
    // The action must equal a declared name exactly. A plugin with no toolbar actions leaves
    // declared false and gets the 404, so no event is recorded for an undeclared action.
    for (const auto& a : std::get<kq::EditorHooks>(hooks).toolbar_actions) declared = declared || a.name == action;
    if (!declared)
        return error_response(404, "toolbar action '" + std::string(action) + "' not found for " + quoted_name(name));
    // For plugin "map" and action "refresh" this gives "toolbar_action:map:refresh". The same
    // string goes into the event list and the response body.
    std::string event = "toolbar_action:" + std::string(name) + ":" + std::string(action);
    if (events_out) events_out->push_back(event);
    return ok(object_of({{"event", event}, {"status", "emitted"}}));
}

Response plugin_panel(const std::filesystem::path& plugins_dir, std::string_view name) {
    auto found = find_plugin_manifest_by_name(plugins_dir, name);
    if (!found) return failure(found.error());
    if (!*found) return error_response(404, quoted_name(name) + " not found");
    // This reference points into found, so found has to stay alive until the page is built.
    const auto& editor = (*found)->manifest.editor;
    if (!editor || !editor->panel_url) return error_response(404, quoted_name(name) + " does not define a panel URL");
    // The validator returns a reason when it refuses the URL and nothing when it accepts. Keep
    // this test ahead of the page builder, so that a refused URL ends in a 400 and is never put
    // into the HTML.
    if (auto reason = validate_panel_url(*editor->panel_url))
        return error_response(400, quoted_name(name) + " panel_url rejected: " + *reason);
    return Response{200, kHtmlType, build_plugin_panel_html(name, *editor->panel_url)};
}

}  // namespace

// Both pending_events and events_out may be null; the helpers above test them before use.
// widget_cache and hot_reload are references that the routes read and change, so the caller must
// pass the same objects on each request for their state to carry over. ui_html is copied into the
// index response, so the view need only last for the call.
Response handle_route_with_widget_cache(Route route, const std::filesystem::path& plugins_dir,
                                        std::string_view ui_html, const kq::PluginRegistry& registry,
                                        const LiveState& live, WidgetValueCache& widget_cache,
                                        PendingEventQueue* pending_events,
                                        std::atomic<bool>& hot_reload, std::string_view body,
                                        std::vector<std::string>* events_out) {
    switch (route.kind) {
        case RouteKind::Index: return Response{200, kHtmlType, std::string(ui_html)};
        case RouteKind::Health: return ok(build_health_response());
        case RouteKind::Events: return ok(build_events_response(live.event_kinds));
        case RouteKind::EventsInNamespace: {
            auto matching = events_in_namespace(live.event_kinds, route.text);
            return ok(build_events_namespace_response(route.text, matching));
        }
        case RouteKind::PendingEvents: return pending_events_response(pending_events);
        case RouteKind::BridgeLoadModel: return bad_request_on_error(handle_load_model(body));
        case RouteKind::BridgeDefinePrefab: return bad_request_on_error(handle_define_prefab(body));
        case RouteKind::BridgeStatus: return ok(handle_bridge_status());
        case RouteKind::HotReloadStatus: return ok(object_of({{"enabled", hot_reload.load()}}));
        case RouteKind::HotReloadToggle: return hot_reload_toggle(hot_reload, events_out);
        case RouteKind::PluginList: return plugin_list(plugins_dir);
        case RouteKind::EnablePlugin: return marker_answer(enable_plugin(plugins_dir, route.text));
        case RouteKind::DisablePlugin: return marker_answer(disable_plugin(plugins_dir, route.text));
        case RouteKind::PluginDocs: return plugin_docs(plugins_dir, route.text);
        case RouteKind::AllEditorHooks: return all_editor_hooks(plugins_dir);
        case RouteKind::PluginEditorHooks: return plugin_editor_hooks(plugins_dir, route.text);
        case RouteKind::ToolbarActions: return toolbar_actions(plugins_dir, route.text);
        case RouteKind::TriggerToolbarAction:
            // Here text is the plugin name and text2 the action; DeleteSaveSlot below also uses
            // both fields.
            return trigger_toolbar_action(plugins_dir, route.text, route.text2, events_out);
        // The settings and widget routes return their callee's Response as it is, so the status is
        // chosen there and must not be wrapped in ok().
        case RouteKind::PluginSettings: return get_plugin_settings(plugins_dir, route.text);
        case RouteKind::UpdatePluginSettings: return update_plugin_settings(plugins_dir, route.text, body, events_out);
        case RouteKind::StatusWidgets: return get_status_widgets(plugins_dir, route.text, widget_cache);
        case RouteKind::UpdateStatusWidgets:
            return update_status_widgets(plugins_dir, route.text, body, widget_cache, events_out);
        case RouteKind::PluginPanel: return plugin_panel(plugins_dir, route.text);
        case RouteKind::RegistryPlugins: return ok(build_registry_plugins_response(registry));
        case RouteKind::RegistryPlugin: return not_found_on_error(build_registry_plugin_response(registry, route.text));
        case RouteKind::RegistryPluginTrust:
            return not_found_on_error(build_registry_plugin_trust_response(registry, route.text));
        case RouteKind::RegistryEvents: return ok(build_registry_events_response(registry));
        case RouteKind::RegistryEvent: return not_found_on_error(build_registry_event_response(registry, route.text));
        case RouteKind::RegistryBudget: return ok(build_registry_budget_response(registry));
        case RouteKind::LicenseStats: return ok(build_registry_license_stats_response(registry));
        case RouteKind::Flags: return ok(build_all_flags_response(live.flag_summaries));
        case RouteKind::AutoHiddenFlags: return ok(build_auto_hidden_response(live.flag_summaries));
        case RouteKind::DelistedFlags: return ok(build_delisted_response(live.flag_summaries));
        case RouteKind::PluginFlags:
            return not_found_on_error(build_flag_summary_response(live.flag_summaries, route.text));
        case RouteKind::ScannablePlugins: return ok(build_scannable_plugins_response(plugins_dir));
        case RouteKind::ScanPlugin: return build_scan_plugin_response(plugins_dir, route.text);
        case RouteKind::SecurityAudit: return ok(build_security_audit_response());
        // Save routes get no directory of their own: saves_dir_of works it out from the plugins
        // directory, so changing that path can move where saves are looked up.
        case RouteKind::SaveGames: return ok(build_save_games_response(saves_dir_of(plugins_dir)));
        case RouteKind::SaveSlots: return ok(build_save_slots_response(saves_dir_of(plugins_dir), route.text));
        case RouteKind::DeleteSaveSlot: return delete_save_slot(saves_dir_of(plugins_dir), route.text, route.text2);
        case RouteKind::NewProject: return handle_project_new(plugins_dir, body, events_out);
        case RouteKind::Feedback: return handle_feedback_submit(body);
        // Breaking instead of answering 404 lets the views below try the route. It also silences
        // compiler warnings about unhandled kinds, so a new RouteKind without a case falls through
        // quietly.
        default: break;
    }
    // An empty result means the view does not handle this route and the next one is asked. The
    // first view with a value wins, so order matters if two accept the same kind.
    if (auto view = live_world_view(route, live)) return std::move(*view);
    if (auto view = live_media_view(route, live)) return std::move(*view);
    if (auto view = localisation_and_synthesis_view(route, live.i18n)) return std::move(*view);
    // NotFound.
    return error_response(404, "not found");
}

// Runs a route without state kept between calls. The cache and flag are locals that die on return,
// so a toggle through here starts from false and answers enabled, and the null queue makes the
// pending events route answer an empty list. Callers that need state to persist must use
// handle_route_with_widget_cache.
Response handle_route(Route route, const std::filesystem::path& plugins_dir, std::string_view ui_html,
                      const kq::PluginRegistry& registry, const LiveState& live, std::string_view body,
                      std::vector<std::string>* events_out) {
    WidgetValueCache fresh_cache;
    std::atomic<bool> hot_reload{false};
    return handle_route_with_widget_cache(std::move(route), plugins_dir, ui_html, registry, live, fresh_cache,
                                          nullptr, hot_reload, body, events_out);
}

}  // namespace kq::editor
