// Crash diagnosis: a crash log (the last lines of it) and optionally one
// plugin's sources go to the model, which names the likely cause and fix.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "output.hpp"
#include "support/error.hpp"
#include "support/fs.hpp"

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

// The same selection over a log that arrives in pieces of any size, keeping
// only what may still be sent (the last `max_lines` lines and the line being
// read), so a log of any length takes memory for those lines alone. Of those
// lines at most the last `byte_limit` bytes are kept, cut at the front before a
// whole UTF-8 character (then "... (truncated)" heads the text), so a log
// without line feeds or with huge lines takes bounded memory too.
class LogTail {
public:
    explicit LogTail(uint64_t max_lines, uint64_t byte_limit = support::kReadLimit)
        : max_lines_(max_lines), byte_limit_(byte_limit) {}
    void feed(std::string_view piece);
    // The log text as select_log_lines gives it for everything fed.
    std::string finish() &&;

private:
    void forget_front();
    void keep_last(size_t bytes);

    uint64_t max_lines_;
    uint64_t byte_limit_;
    std::string kept_;           // from the first kept line to the end of what was fed
    std::deque<size_t> starts_;  // where each kept whole line begins in kept_
    size_t line_start_ = 0;      // where the line being read begins in kept_
    bool dropped_ = false;       // a whole line was left out
    bool any_ = false;           // anything was fed
};

// The sources of --plugin (searched in plugins/, games/, tools/) and
// --plugin-path (which replaces them), relative to the current directory.
std::vector<PluginSource> gather_plugin_sources(const DiagnoseRequest& request);

// The user message: the crash log block and, with sources, the plugin source blocks.
std::string diagnose_user_message(std::string_view log_text, const std::vector<PluginSource>& sources);

// The system message for a configured personality.
std::string diagnose_system_message(const std::string& personality);

support::Status run_diagnose(const OrlixConfig& config, DiagnoseRequest request, const OutputConfig& output);

}  // namespace kq::assist
