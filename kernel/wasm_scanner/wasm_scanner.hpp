// The plugin WebAssembly scanner: reads a plugin module's imports and exports
// and judges them against the plugin import/export contract (which host
// functions a plugin may import from "env", which entry points it must and
// may export).
//
// The bytes may be a core module or a component; nested core modules and
// components are walked too, and the core import and export sections of every
// core module met feed the same two lists. The input is untrusted: every
// malformed file gives an error value, never a crash, and no memory is
// reserved on the word of a count in the file.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/manifest/manifest.hpp"
#include "support/error.hpp"

namespace kq {

// The module plugins import host functions from.
inline constexpr std::string_view kHostModule = "env";

// The host functions a plugin may import from "env" (the first ten rows of the
// host-function catalogue).
inline constexpr std::array<std::string_view, 10> kAllowedHostImports = {
    "kernel_log",       "kernel_print",     "kernel_read_line",      "kernel_random",
    "event_register",   "event_subscribe",  "event_emit",            "kernel_theme_get",
    "kernel_action_pressed", "kernel_timestamp_ms",
};

// The exports every plugin must have, in the order they are reported missing.
inline constexpr std::array<std::string_view, 2> kRequiredExports = {"plugin_init", "plugin_update"};

// Exports a plugin may have besides the required ones.
inline constexpr std::array<std::string_view, 3> kOptionalExports = {"plugin_on_event", "plugin_shutdown",
                                                                     "memory"};

// Deepest nesting of core modules and components the scanner walks (the
// outermost module or component is level 1); deeper files are refused.
inline constexpr int kMaxWasmNesting = 64;

// One import of the module: where it comes from and its name. Its kind and
// type are decoded (and checked) but not kept.
struct WasmImport {
    std::string module;
    std::string name;
    bool operator==(const WasmImport&) const = default;
};

// The outcome of a scan: passed, passed with warnings, or failed. Warnings
// and Failed carry their messages; Passed carries none.
struct ScanVerdict {
    enum class Kind : uint8_t { Passed, Warnings, Failed };

    Kind kind = Kind::Passed;
    std::vector<std::string> messages;

    static ScanVerdict passed() { return {Kind::Passed, {}}; }
    static ScanVerdict warnings(std::vector<std::string> messages) { return {Kind::Warnings, std::move(messages)}; }
    static ScanVerdict failed(std::vector<std::string> messages) { return {Kind::Failed, std::move(messages)}; }

    bool is_passed() const { return kind == Kind::Passed; }
    bool is_warnings() const { return kind == Kind::Warnings; }
    bool is_failed() const { return kind == Kind::Failed; }

    bool operator==(const ScanVerdict&) const = default;
};

// "Passed" / "Warnings" / "Failed".
std::string_view to_string(ScanVerdict::Kind kind);

struct ScanReport {
    std::string plugin_name;  // the manifest's name
    std::string wasm_path;    // the manifest's wasm_path, or the path scan_wasm_file was given
    std::vector<WasmImport> imports;              // every import, in the order met
    std::vector<std::string> exports;             // every export name (any kind), in the order met
    std::vector<WasmImport> unknown_host_imports;  // imports outside the allowed ten, in import order
    std::vector<std::string> missing_required_exports;  // "plugin_init" before "plugin_update"
    ScanVerdict verdict;

    bool operator==(const ScanReport&) const = default;
};

// Scans a module held in memory. Only the manifest's `name` and `wasm_path`
// are read. Errors, each over the reader's own description of the fault:
// "failed to parse WASM payload" (not a module or component, unsupported
// version, malformed or truncated section, nesting too deep), "failed to parse
// import group", "failed to parse compact import", "failed to parse compact2
// import", "failed to parse export entry".
support::Result<ScanReport> scan_wasm(std::span<const uint8_t> bytes, const PluginManifest& manifest);
support::Result<ScanReport> scan_wasm(std::string_view bytes, const PluginManifest& manifest);

// The same with the two manifest fields given directly.
support::Result<ScanReport> scan_wasm(std::span<const uint8_t> bytes, std::string_view plugin_name,
                                      std::string_view wasm_path);

// Reads the whole file at `path` and scans it; the report's wasm_path is
// `path` as given. A file that cannot be read gives "failed to read WASM file:
// <path>" over the I/O error.
support::Result<ScanReport> scan_wasm_file(const std::string& path, const PluginManifest& manifest);

}  // namespace kq
