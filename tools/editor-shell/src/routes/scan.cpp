/*
 * Answers three questions about plugin modules: which plugins have a module to scan, what a scan
 * of one of them finds, and what the catalogue of host functions contains. The list and the scan
 * both go from directory to manifest to module path, but the list passes over a plugin that fails
 * on the way while the scan reports the failure with a status. The audit answer touches no plugin
 * directory and is built from the catalogue alone. No state is kept between calls, so each answer
 * shows the directories as they are at that moment.
 */
#include "routes/scan.hpp"

#include "kernel/host_fn_audit/host_fn_audit.hpp"
#include "kernel/manifest/manifest.hpp"
#include "kernel/wasm_scanner/wasm_scanner.hpp"
#include "routes/plugin_dirs.hpp"
#include "support/fs.hpp"
#include "support/path_component.hpp"
#include "support/utf8.hpp"

namespace kq::editor {

namespace fs = std::filesystem;

namespace {

// JSON strings must be UTF-8 while a native path may hold other bytes, hence the lossy conversion;
// the result is for display, not for opening the file.
std::string path_text(const fs::path& path) { return support::utf8_lossy(path.native()); }

Json imports_json(const std::vector<kq::WasmImport>& imports) {
    Json out = Json::array();
    for (const auto& import : imports) {
        Json row = Json::object();
        row["module"] = import.module;
        row["name"] = import.name;
        out.push_back(std::move(row));
    }
    return out;
}

// The shape depends on the outcome: a pass is the bare string "Passed", anything else an object
// with one key, "Failed" or "Warnings", that holds the messages.
Json verdict_json(const kq::ScanVerdict& verdict) {
    if (verdict.is_passed()) return Json("Passed");
    Json out = Json::object();
    out[verdict.is_failed() ? "Failed" : "Warnings"] = verdict.messages;
    return out;
}

// The catalogue's names of categories and risk levels.
std::string category_name(kq::HostFnCategory category) { return std::string(kq::to_string(category)); }
std::string risk_name(kq::RiskLevel risk) { return std::string(kq::to_string(risk)); }

}  // namespace

Json build_scannable_plugins_response(const fs::path& plugins_dir) {
    auto dirs = list_plugin_dirs_sorted(plugins_dir);
    // Only the last link of the error chain is shown, after this function's own prefix.
    if (!dirs) return error_object("failed to read plugins dir: " + dirs.error().chain().back());
    Json list = Json::array();
    for (const auto& dir : *dirs) {
        if (!has_manifest_file(dir.path)) continue;
        auto manifest = kq::load_manifest(dir.path);
        // One broken manifest must not hide the other plugins, so it is passed over here; scanning
        // that plugin by name reports the manifest error.
        if (!manifest) continue;
        fs::path module = dir.path / manifest->wasm_path;
        if (!support::path_exists(module)) continue;
        Json row = Json::object();
        // The directory's name, not the manifest's, because build_scan_plugin_response finds the
        // plugin by joining this name to the plugins directory.
        row["name"] = support::utf8_lossy(dir.name);
        row["wasm_path"] = path_text(module);
        list.push_back(std::move(row));
    }
    Json out = Json::object();
    // Taken before the move below, which leaves the list without its rows.
    out["count"] = list.size();
    out["scannable_plugins"] = std::move(list);
    return out;
}

// Something that is not there (the plugin, its manifest file, its module) answers 404; something
// that is there but cannot be loaded, read or scanned answers 500.
Response build_scan_plugin_response(const fs::path& plugins_dir, std::string_view name) {
    // Checked before the join, so that the name can only stand for an entry directly in the
    // plugins directory.
    if (!support::is_plain_path_component(name)) return error_response(404, "plugin not found");
    fs::path dir = plugins_dir / fs::path(std::string(name));
    if (!has_manifest_file(dir)) return error_response(404, "plugin not found");
    auto manifest = kq::load_manifest(dir);
    if (!manifest) return error_response(500, "manifest error: " + manifest.error().message());
    fs::path module = dir / manifest->wasm_path;
    if (!support::path_exists(module)) return error_response(404, "WASM file not found: " + path_text(module));
    // A bounded read of a regular file: a FIFO or a device named as the
    // module would otherwise hold the one request thread for good. The bound
    // is the module limit that the scanner, the version cache and the
    // registry read modules with, so every module they take scans here too.
    auto bytes = support::read_file(module, support::kModuleReadLimit);
    if (!bytes) return error_response(500, "failed to read WASM: " + bytes.error().message());
    // The module is judged together with the manifest of its own plugin, which is why the manifest
    // has to load first.
    auto report = kq::scan_wasm(*bytes, *manifest);
    if (!report) return error_response(500, "scan failed: " + report.error().message());

    Json out = Json::object();
    out["exports_count"] = report->exports.size();
    out["imports_count"] = report->imports.size();
    out["missing_required_exports"] = report->missing_required_exports;
    out["plugin_name"] = report->plugin_name;
    out["unknown_host_imports"] = imports_json(report->unknown_host_imports);
    // A "Failed" verdict is still a 200 answer: the scan itself worked, so callers must read the
    // verdict and not the status.
    out["verdict"] = verdict_json(report->verdict);
    out["wasm_path"] = path_text(module);
    return json_response(200, out);
}

Json build_security_audit_response() {
    kq::VogonAuditBureau bureau;
    Json functions = Json::array();
    for (const auto& entry : bureau.entries) {
        Json row = Json::object();
        row["category"] = category_name(entry.category());
        row["min_tier"] = entry.min_tier;
        row["name"] = std::string(entry.name);
        row["notes"] = std::string(entry.notes);
        row["purpose"] = std::string(entry.purpose);
        row["rate_limited"] = entry.rate_limited;
        row["risk"] = risk_name(entry.risk);
        row["wit_exposed"] = entry.wit_exposed();
        functions.push_back(std::move(row));
    }
    // The summary reads the same entries as the rows above, through a span that borrows from the
    // bureau, so the bureau has to stay alive during the call.
    kq::RiskSummary risks = kq::VogonAuditBureau::risk_summary(std::span<const kq::HostFnEntry>(bureau.entries));
    Json summary = Json::object();
    summary["high_risk"] = risks.high_risk;
    summary["low_risk"] = risks.low_risk;
    summary["medium_risk"] = risks.medium_risk;
    summary["none_risk"] = risks.none_risk;
    summary["rate_limited_count"] = risks.rate_limited_count;

    kq::SurfaceAuditSummary surface = bureau.surface_audit_summary();
    Json focus = Json::array();
    // One row per focus category, in the order the audit gives them; the totals further down come
    // from the audit too and are not summed from these rows.
    for (const auto& row : surface.focus_categories) {
        Json category = Json::object();
        category["category"] = category_name(row.category);
        category["existing_count"] = row.existing_count;
        category["wit_exposed_count"] = row.wit_exposed_count;
        category["wit_gap_count"] = row.wit_gap_count;
        focus.push_back(std::move(category));
    }
    Json surface_json = Json::object();
    surface_json["focus_categories"] = std::move(focus);
    surface_json["total_host_functions"] = surface.total_host_functions;
    surface_json["total_wit_exposed"] = surface.total_wit_exposed;
    surface_json["total_wit_gaps"] = surface.total_wit_gaps;

    Json out = Json::object();
    out["functions"] = std::move(functions);
    out["summary"] = std::move(summary);
    out["surface_summary"] = std::move(surface_json);
    // Equals the length of "functions", since the loop above adds one row for each entry and skips
    // none.
    out["total"] = bureau.entries.size();
    return out;
}

}  // namespace kq::editor
