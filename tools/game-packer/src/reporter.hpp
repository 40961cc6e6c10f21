// The packer's two reports: the dry-run plan and the summary of a pack.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "packer.hpp"

namespace kq::pack {

struct DryRunResult {
    std::string game_name;
    std::string version;
    fs::path kernel_path;
    std::vector<std::pair<std::string, fs::path>> plugins;
    std::optional<fs::path> assets_path;
    fs::path output_dir;
};

// "500 B", "2 KB" (rounded down), "1.5 MB" (one decimal, ties to even).
std::string size_text(uint64_t bytes);

// Both reports: lines joined by "\n", no line feed after the last one.
std::string format_dry_run(const DryRunResult& plan);
std::string format_summary(const PackResult& result);

}  // namespace kq::pack
