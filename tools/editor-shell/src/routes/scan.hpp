// The WebAssembly scan of the plugins directory's modules against the plugin
// contract, and the security audit of the host-function catalogue.
#pragma once

#include <filesystem>
#include <string_view>

#include "json_answer.hpp"

namespace kq::editor {

// {"count", "scannable_plugins": [{"name", "wasm_path"}, ...]} for the plugin
// directories, in byte order of their names, whose manifest loads and whose
// module file exists; {"error":"failed to read plugins dir: {}"} when the
// directory cannot be listed. Answered with 200 either way.
Json build_scannable_plugins_response(const std::filesystem::path& plugins_dir);

// The scan report of one plugin directory's module (200), or its error
// object: 404 "plugin not found" (also for a name that is no plain path
// component), 500 "manifest error: {}", 404 "WASM file not found: {}",
// 500 "failed to read WASM: {}" (also for a module path that is not a
// regular file), 500 "scan failed: {}".
Response build_scan_plugin_response(const std::filesystem::path& plugins_dir, std::string_view name);

// {"functions", "summary", "surface_summary", "total"} over a catalogue built
// for the call.
Json build_security_audit_response();

}  // namespace kq::editor
