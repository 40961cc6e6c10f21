// Judging a plugin module's imports and exports against the plugin contract.
#include "kernel/wasm_scanner/wasm_scanner.hpp"

#include <algorithm>

#include "kernel/wasm_scanner/binary_reader.hpp"
#include "support/fs.hpp"

namespace kq {
namespace {

template <size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// Both halves are compared exactly and with case: env::kernel_log is allowed, while env::other and
// host::kernel_log both count as unknown.
bool is_allowed_import(const WasmImport& import) {
    return import.module == kHostModule && contains(kAllowedHostImports, import.name);
}

bool is_known_export(std::string_view name) {
    return contains(kRequiredExports, name) || contains(kOptionalExports, name);
}

}  // namespace

std::string_view to_string(ScanVerdict::Kind kind) {
    switch (kind) {
        case ScanVerdict::Kind::Passed: return "Passed";
        case ScanVerdict::Kind::Warnings: return "Warnings";
        case ScanVerdict::Kind::Failed: return "Failed";
    }
    // Reached only for a value outside the three enumerators, which then reads as the strictest
    // outcome.
    return "Failed";
}

// The other overloads all end here. A contract breach is still a successful Result carrying a
// Failed verdict; an error value means the bytes could not be read as WebAssembly.
support::Result<ScanReport> scan_wasm(std::span<const uint8_t> bytes, std::string_view plugin_name,
                                      std::string_view wasm_path) {
    auto contents = wasm::read_module_interface(bytes);
    if (!contents) return std::move(contents).error();

    ScanReport report;
    report.plugin_name = std::string(plugin_name);
    report.wasm_path = std::string(wasm_path);
    report.imports = std::move(contents->imports);
    report.exports = std::move(contents->exports);

    // Repeated imports are not merged, so an unknown import listed twice gives two entries and two
    // messages.
    for (const auto& import : report.imports)
        if (!is_allowed_import(import)) report.unknown_host_imports.push_back(import);
    // Walking the required list rather than the exports keeps the contract's order and names each
    // missing export once.
    for (std::string_view required : kRequiredExports)
        if (std::find(report.exports.begin(), report.exports.end(), required) == report.exports.end())
            report.missing_required_exports.emplace_back(required);

    std::vector<std::string> errors;
    for (const auto& import : report.unknown_host_imports)
        errors.push_back("unknown host import: " + import.module + "::" + import.name);
    for (const auto& missing : report.missing_required_exports)
        errors.push_back("missing required export: " + missing);

    // A failed scan returns before the warnings are gathered, so its messages never mention
    // unrecognized exports.
    if (!errors.empty()) {
        report.verdict = ScanVerdict::failed(std::move(errors));
        return report;
    }

    // Exports plugin_init, plugin_update, memory and extra give a single warning, for extra.
    std::vector<std::string> warnings;
    for (const auto& name : report.exports)
        if (!is_known_export(name)) warnings.push_back("unrecognized export: " + name);
    report.verdict = warnings.empty() ? ScanVerdict::passed() : ScanVerdict::warnings(std::move(warnings));
    return report;
}

support::Result<ScanReport> scan_wasm(std::span<const uint8_t> bytes, const PluginManifest& manifest) {
    return scan_wasm(bytes, manifest.name, manifest.wasm_path);
}

support::Result<ScanReport> scan_wasm(std::string_view bytes, const PluginManifest& manifest) {
    return scan_wasm(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
                     manifest.name, manifest.wasm_path);
}

support::Result<ScanReport> scan_wasm_file(const std::string& path, const PluginManifest& manifest) {
    auto data = support::read_file(path, support::kModuleReadLimit);
    if (!data) return std::move(data).error().context("failed to read WASM file: " + path);
    auto report = scan_wasm(std::string_view(*data), manifest);
    // Replaces the manifest's path, set by the inner scan, with the path actually read. An error
    // result has no report to change.
    if (report) report->wasm_path = path;
    return report;
}

}  // namespace kq
