// Responses of the dispatcher and the JSON forms every route shares.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/json.hpp"

namespace kq::editor {

using Json = support::json::Value;            // objects written with sorted keys
using OrderedJson = support::json::OrderedValue;  // objects written in field order

inline constexpr std::string_view kJsonType = "application/json";
inline constexpr std::string_view kHtmlType = "text/html; charset=utf-8";

// What the dispatcher answers: status, a static content type and the body.
struct Response {
    uint16_t status = 200;
    std::string_view content_type = kJsonType;
    std::string body;
};

// {"error": message}
inline Json error_object(std::string_view message) {
    Json out = Json::object();
    out["error"] = std::string(message);
    return out;
}

inline bool has_error_key(const Json& value) { return value.is_object() && value.contains("error"); }

inline Response json_response(uint16_t status, const Json& value) {
    return Response{status, kJsonType, support::json::dump(value)};
}
inline Response json_response(uint16_t status, const OrderedJson& value) {
    return Response{status, kJsonType, support::json::dump(value)};
}
inline Response error_response(uint16_t status, std::string_view message) {
    return json_response(status, error_object(message));
}

// The strict reading of request bodies and the editor's own files: one JSON
// value with white space around it and nothing else; no byte-order mark; a
// repeated key keeps its later value; nesting is bounded. Syntax errors name
// their line and column.
inline support::Result<Json> parse_json_text(std::string_view text) {
    support::json::ParseOptions options;
    options.reject_duplicate_keys = false;
    options.allow_byte_order_mark = false;
    options.report_position = true;
    return support::json::parse(text, options);
}

}  // namespace kq::editor
