/*
 * Each POST handler parses its body, tests the fields in a fixed order and returns at the first
 * failure, so a request with several faults reports just one. Refusals and receipts are both plain
 * Json without an HTTP status, so the caller has to look inside to tell them apart. The handlers
 * share no state.
 */
#include "routes/bridge.hpp"

#include <string>

namespace kq::editor {

namespace {

// The member `key` when the value is an object holding a string there.
const std::string* string_member(const Json& value, const char* key) {
    // The pointer returned refers into `value`, so it must not outlive the parsed document.
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

}  // namespace

Json handle_load_model(std::string_view body) {
    auto parsed = parse_json_text(body);
    if (!parsed) return error_object("invalid JSON: " + parsed.error().message());
    const Json& value = *parsed;
    const std::string* path = string_member(value, "path");
    if (!path) return error_object("missing required field: path");
    // The two dots are refused anywhere in the text: `models/a..b.glb` is turned away just like
    // `../a.glb`.
    if (path->find("..") != std::string::npos) return error_object("path must not contain '..'");
    const std::string* name = string_member(value, "name");
    if (!name || name->empty()) return error_object("missing or empty field: name");
    Json out = Json::object();
    out["event"] = "gltf:load";
    out["message"] = "Model queued for loading";
    out["name"] = *name;
    out["path"] = *path;
    out["status"] = "ok";
    return out;
}

Json handle_define_prefab(std::string_view body) {
    auto parsed = parse_json_text(body);
    if (!parsed) return error_object("invalid JSON: " + parsed.error().message());
    const Json& value = *parsed;
    const std::string* name = string_member(value, "name");
    if (!name || name->empty()) return error_object("missing or empty field: name");
    // Presence alone counts: a `root` of null passes, and its contents do not appear in the
    // receipt.
    if (!value.contains("root")) return error_object("missing required field: root");
    Json out = Json::object();
    out["event"] = "prefab:define";
    out["message"] = "Prefab queued for definition";
    out["name"] = *name;
    out["status"] = "ok";
    return out;
}

Json handle_bridge_status() {
    Json out = Json::object();
    out["endpoints"] = Json::array(
        {"POST /api/bridge/load_model", "POST /api/bridge/define_prefab", "GET /api/bridge/status"});
    out["status"] = "ok";
    out["version"] = "0.1.0";
    return out;
}

}  // namespace kq::editor
