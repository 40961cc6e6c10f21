// The plugin report: what the inspector shows of one plugin directory, as
// text or as a JSON object.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/manifest/manifest.hpp"
#include "support/json.hpp"

namespace kq::inspector::report {

struct PluginSummary {
    PluginManifest manifest;
    bool wasm_exists = false;
    std::optional<uint64_t> wasm_size;  // present exactly when wasm_exists
};

// Display label and badge of a trust tier ("KQ Community", U+1F7E2, ...).
std::string_view trust_label(TrustTier tier);
std::string_view trust_badge(TrustTier tier);

// Looks up the plugin's WebAssembly file (the manifest's path joined to the
// plugin directory; an absolute path stands alone) without opening it.
PluginSummary summarize(PluginManifest manifest, const std::filesystem::path& plugin_dir);

// The text report; every line ends in a newline.
std::string format_text(const PluginSummary& summary);

// The report as a JSON object (keys in ascending byte order when written).
support::json::Value format_json(const PluginSummary& summary);

}  // namespace kq::inspector::report
