// The developer-experience audit: how the tool set looks to a new developer
// (help texts, plugin manifests, error messages, documents, unit tests).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "config.hpp"
#include "support/error.hpp"

namespace kq::assist {

struct DxAuditRequest {
    bool json = false;
    bool ai = false;
};

struct CliHelpEntry {
    std::string binary;
    bool has_usage = false;
    bool has_examples = false;
    uint64_t total_lines = 0;
};

struct ManifestEntry {
    std::string path;
    bool has_plugin_section = false;
    bool has_description = false;
    bool has_version = false;
    std::vector<std::string> missing_fields;
};

struct ErrorMessageEntry {
    std::string file;
    uint64_t line = 0;
    std::string snippet;
    std::string verdict;
};

struct DocFreshnessEntry {
    std::string file;
    bool exists = false;
    std::vector<std::string> mentions_key_terms;
};

struct TestCoverageEntry {
    std::string tool;
    uint64_t test_count = 0;
    std::string verdict;
};

struct DxReport {
    std::vector<CliHelpEntry> cli_help;
    std::vector<ManifestEntry> manifests;
    std::vector<ErrorMessageEntry> error_messages;
    std::vector<DocFreshnessEntry> doc_freshness;
    std::vector<TestCoverageEntry> test_coverage;
};

// The tools whose help is probed, in report order.
const std::vector<std::string>& probe_tools();

// How long one probed tool may run (30 s) before it is killed and graded on
// what it printed until then.
std::chrono::milliseconds probe_timeout();

// The nearest directory, from `start` upward, whose Cargo.toml contains
// "[workspace]"; `start` itself when there is none.
std::filesystem::path find_workspace_root(const std::filesystem::path& start);

// The measurements of one audit under `root`, each probed tool bounded by `probe_bound`.
DxReport collect_report(const std::filesystem::path& root, std::chrono::milliseconds probe_bound);

// One help probe's grading of a help text.
CliHelpEntry grade_help(const std::string& binary, const std::string& help_text);

// Calls `visit` with every file below `dir` whose extension is exactly "rs"
// (depth first, links followed, a link back into the walk passed over).
void walk_rs_files(const std::filesystem::path& dir, const std::function<void(const std::filesystem::path&)>& visit);
// The "#[test]" lines of the Rust files below `dir`.
uint64_t count_tests_in_dir(const std::filesystem::path& dir);
// The "eprintln!" messages of one source file, with `relative` as their file.
void audit_error_messages(const std::filesystem::path& file, const std::string& relative,
                          std::vector<ErrorMessageEntry>& out);

std::string format_report(const DxReport& report);
// The report as pretty JSON in member order.
std::string report_json(const DxReport& report);

support::Status run_dx_audit(const OrlixConfig& config, const DxAuditRequest& request);

}  // namespace kq::assist
