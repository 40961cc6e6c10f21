/*
 * Asks the editor shell over HTTP which plugins it has loaded and turns the names into a text
 * section. The reply passes through a status check, the JSON parse and a check of the list's shape
 * before the names are collected. Every failure on that path ends as an empty optional without a
 * cause, whereas a shell with no plugins gives a context with an empty list.
 */
#include "context.hpp"

#include <chrono>

#include "support/http.hpp"
#include "support/json.hpp"
#include "support/utf8.hpp"

namespace kq::assist {

namespace {

constexpr std::chrono::milliseconds kProbeTimeout{2000};

// The names of an array of plugin objects, or none when an element is not an
// object with a string "name".
std::optional<PluginListResponse> read_plugins(const support::json::Value& list) {
    if (!list.is_array()) return std::nullopt;
    PluginListResponse out;
    for (const auto& item : list) {
        if (!item.is_object()) return std::nullopt;
        auto name = item.find("name");
        if (name == item.end() || !name->is_string()) return std::nullopt;
        out.plugins.push_back({name->get<std::string>()});
    }
    return out;
}

// Empty when the exchange itself fails; a reply with an error status is still returned, so callers
// check the status themselves.
std::optional<support::http::Response> get(const std::string& path) {
    support::http::Request request;
    request.url = std::string(kEngineBaseUrl) + path;
    support::http::Options options;
    options.connect_timeout = kProbeTimeout;
    // A shell that accepts the connection but does not answer would pass the connect limit, so the
    // whole exchange is bounded as well.
    options.total_timeout = kProbeTimeout;
    auto reply = support::http::send(request, options);
    if (!reply) return std::nullopt;
    return std::move(*reply);
}

}  // namespace

std::optional<PluginListResponse> parse_plugin_list(std::string_view body) {
    if (!support::is_valid_utf8(body)) return std::nullopt;
    support::json::ParseOptions options;
    options.reject_duplicate_keys = false;
    auto parsed = support::json::parse(body, options);
    if (!parsed) return std::nullopt;
    if (parsed->is_array()) return read_plugins(*parsed);
    if (!parsed->is_object()) return std::nullopt;
    auto plugins = parsed->find("plugins");
    // `{}` gives an empty list, but `{"plugins": null}` has the key and fails the array test in
    // read_plugins.
    if (plugins == parsed->end()) return PluginListResponse{};
    return read_plugins(*plugins);
}

std::optional<EngineContext> gather_context() {
    auto reply = get("/api/plugins");
    if (!reply || reply->status < 200 || reply->status > 299) return std::nullopt;
    auto list = parse_plugin_list(reply->body);
    if (!list) return std::nullopt;
    EngineContext context;
    for (auto& p : list->plugins) context.plugins.push_back(std::move(p.name));
    return context;
}

bool is_engine_available() {
    auto reply = get("/");
    return reply && reply->status >= 200 && reply->status <= 299;
}

std::string format_engine_context(const EngineContext& context) {
    // Returns before the heading is written, so no section appears without names under it.
    if (context.plugins.empty()) return {};
    std::string out = "## Active Engine Plugins\n\nThe following plugins are currently loaded: ";
    for (size_t i = 0; i < context.plugins.size(); ++i) {
        if (i) out += ", ";
        out += context.plugins[i];
    }
    return out;
}

}  // namespace kq::assist
