// Crash diagnosis: a crash log (the last lines of it) and optionally one
// plugin's sources go to the model, which names the likely cause and fix.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "output.hpp"
#include "support/error.hpp"

namespace kq::assist {

struct DiagnoseRequest {
    std::optional<std::string> log_file;
    std::optional<std::string> plugin;
    std::optional<std::string> plugin_path;
    uint64_t max_lines = 200;
};

struct PluginSource {
    std::string label;
    std::string content;
};

// The log as sent: whole when it has at most `max_lines` lines, else
// "... (truncated)" and its last `max_lines` lines joined by line feeds.
std::string select_log_lines(std::string_view log, uint64_t max_lines);

// The sources of --plugin (searched in plugins/, games/, tools/) and
// --plugin-path (which replaces them), relative to the current directory.
std::vector<PluginSource> gather_plugin_sources(const DiagnoseRequest& request);

// The user message: the crash log block and, with sources, the plugin source blocks.
std::string diagnose_user_message(std::string_view log_text, const std::vector<PluginSource>& sources);

// The system message for a configured personality.
std::string diagnose_system_message(const std::string& personality);

support::Status run_diagnose(const OrlixConfig& config, DiagnoseRequest request, const OutputConfig& output);

}  // namespace kq::assist
