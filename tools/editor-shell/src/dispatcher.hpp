// The dispatcher: answers one parsed request of the HTTP API with a status, a
// content type and a body. It never fails; every failure is a response.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "json_answer.hpp"
#include "kernel/registry/registry.hpp"
#include "route.hpp"
#include "routes/localisation.hpp"
#include "shared_state.hpp"

namespace kq::editor {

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
