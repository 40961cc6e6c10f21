// A WebAssembly binary reader that walks a whole core module or component
// from a complete byte buffer and collects the core imports and exports of
// every core module it meets (nested core modules and components included).
//
// Import entries are decoded in the single form and in both grouped forms
// that share one module name ("module" 0x00 0x7F then names each with a type;
// "module" 0x00 0x7E then one type shared by a list of names); every import
// type is decoded in full. Other sections are only stepped over, with their
// headers checked.
//
// The bytes are untrusted: every read is bounds-checked, counts in the file
// never size an allocation, nesting is capped at kMaxWasmNesting levels, and
// every malformed input ends in an error value.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kernel/wasm_scanner/wasm_scanner.hpp"
#include "support/error.hpp"

namespace kq::wasm {

// The core imports and exports found in a binary, in the order met.
struct ModuleInterface {
    std::vector<WasmImport> imports;
    std::vector<std::string> exports;
};

// The error texts, one per stage of reading.
inline constexpr std::string_view kPayloadError = "failed to parse WASM payload";
inline constexpr std::string_view kImportGroupError = "failed to parse import group";
inline constexpr std::string_view kCompactImportError = "failed to parse compact import";
inline constexpr std::string_view kCompact2ImportError = "failed to parse compact2 import";
inline constexpr std::string_view kExportEntryError = "failed to parse export entry";

// Reads the binary. A failure is one of the stage texts above over the
// reader's description of the fault, which ends in "(at offset 0x…)".
support::Result<ModuleInterface> read_module_interface(std::span<const uint8_t> bytes);

}  // namespace kq::wasm
