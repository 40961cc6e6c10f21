// Fuzz target for the plugin WebAssembly scanner: any bytes must give either
// a report that agrees with itself or one of the scanner's errors, never a
// crash, a hang or an unbounded allocation.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kernel/wasm_scanner/wasm_scanner.hpp"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const kq::PluginManifest manifest = [] {
        kq::PluginManifest m;
        m.name = "fuzz";
        m.wasm_path = "fuzz.wasm";
        return m;
    }();
    auto result = kq::scan_wasm(std::span<const uint8_t>(data, size), manifest);
    if (!result.ok()) {
        const auto& chain = result.error().chain();
        check(chain.size() == 2);
        check(chain[0] == "failed to parse WASM payload" || chain[0] == "failed to parse import group" ||
              chain[0] == "failed to parse compact import" || chain[0] == "failed to parse compact2 import" ||
              chain[0] == "failed to parse export entry");
        return 0;
    }
    const kq::ScanReport& report = *result;
    check(report.unknown_host_imports.size() <= report.imports.size());
    check(report.missing_required_exports.size() <= 2);
    const size_t errors = report.unknown_host_imports.size() + report.missing_required_exports.size();
    switch (report.verdict.kind) {
        case kq::ScanVerdict::Kind::Passed: check(errors == 0 && report.verdict.messages.empty()); break;
        case kq::ScanVerdict::Kind::Warnings: check(errors == 0 && !report.verdict.messages.empty()); break;
        case kq::ScanVerdict::Kind::Failed: check(report.verdict.messages.size() == errors); break;
    }
    return 0;
}
