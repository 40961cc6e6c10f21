// The version cache commands: versions, add, activate, rollback, mark and
// last-good, over the workspace's plugin version store.
#pragma once

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "kernel/version_store/version_store.hpp"
#include "support/error.hpp"

namespace kq::plugin_manager {

// Each command gives its output (complete lines) or an error whose message is
// the text to report.
using CommandOutput = support::Result<std::string>;

// UTC time as "YYYY-MM-DDTHH:MM:SSZ" (a time before 1970 shows as the epoch).
std::string utc_timestamp(std::time_t seconds);

CommandOutput cmd_add(const VersionStore& store, const std::string& plugin, const std::string& version,
                      const std::string& wasm_path);
CommandOutput cmd_activate(const VersionStore& store, const std::string& plugin, const std::string& version);
CommandOutput cmd_rollback(const VersionStore& store, const std::string& plugin);
CommandOutput cmd_mark(const VersionStore& store, const std::string& plugin, const std::string& version,
                       const std::string& status_word, const std::string& notes);
std::string cmd_last_good(const VersionStore& store, const std::string& plugin);
std::string format_versions(const VersionStore& store, const std::string& plugin);

// Takes the workspace option and the positional arguments after the command
// word, runs the command and prints its output on standard output.
support::Status run_cache_command(const std::string& word, const std::vector<std::string>& args);

}  // namespace kq::plugin_manager
