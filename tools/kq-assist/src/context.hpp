// What the running editor shell tells the assistant: the plugins it has loaded.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kq::assist {

// The editor shell the assistant asks (plain HTTP, this machine, port 4242).
inline constexpr const char* kEngineBaseUrl = "http://127.0.0.1:4242";

struct PluginInfo {
    std::string name;
};

struct PluginListResponse {
    std::vector<PluginInfo> plugins;
};

struct EngineContext {
    std::vector<std::string> plugins;
};

// Reads the shell's plugin list: a top-level array of objects with a string
// "name" (the shell's own form), or an object whose "plugins" array holds
// such objects (a missing "plugins" reads as an empty list). Anything else is none.
std::optional<PluginListResponse> parse_plugin_list(std::string_view body);

// GET /api/plugins of the shell within 2 seconds; none on any failure.
std::optional<EngineContext> gather_context();

// Whether GET of the shell's base URL answers 2xx within 2 seconds.
bool is_engine_available();

// "## Active Engine Plugins\n\nThe following plugins are currently loaded: a, b",
// or the empty text for an empty list.
std::string format_engine_context(const EngineContext& context);

}  // namespace kq::assist
