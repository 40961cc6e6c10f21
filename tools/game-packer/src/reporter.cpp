/*
 * Turns a dry-run plan or the result of a pack into the text of a report. Both formatters collect
 * whole lines in a vector, frame the details with the same rule and leave the line feeds to join.
 * They read nothing but the struct they are given, so sizes and paths must be filled in
 * beforehand.
 */
#include "reporter.hpp"

#include <cstdio>

namespace kq::pack {
namespace {

std::string rule() {
    std::string line;
    for (int i = 0; i < 44; ++i) line += "\u2501";
    return line;
}

std::string join(const std::vector<std::string>& lines) {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

}  // namespace

// Integer division drops the remainder, so 1536 gives "1 KB" and 1048575 still gives "1023 KB"; a
// decimal appears from 1048576 on.
std::string size_text(uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " B";
    if (bytes < 1048576) return std::to_string(bytes / 1024) + " KB";
    // printf rounds an exact tie to the even digit (1.25 gives 1.2).
    char buf[64];
    // The largest uint64_t prints as "17592186044416.0 MB", 19 characters, so the buffer has room
    // to spare.
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / 1048576.0);
    return buf;
}

std::string format_dry_run(const DryRunResult& plan) {
    std::vector<std::string> lines;
    lines.push_back("Oberquill would pack: " + plan.game_name + " v" + plan.version + " (dry run)");
    lines.push_back(rule());
    lines.push_back("  kernel:  " + plan.kernel_path.string());
    for (const auto& [name, path] : plan.plugins) lines.push_back("  plugin:  " + name + " (" + path.string() + ")");
    lines.push_back("  assets:  " + (plan.assets_path ? plan.assets_path->string() : std::string("(none)")));
    lines.push_back("  output:  " + plan.output_dir.string());
    lines.push_back(rule());
    lines.push_back("Dry run complete. No files were copied.");
    return join(lines);
}

std::string format_summary(const PackResult& result) {
    std::vector<std::string> lines;
    lines.push_back("Oberquill is packing: " + result.game_name + " v" + result.version);
    lines.push_back(rule());
    if (result.kernel)
        lines.push_back("  kernel:  " + result.kernel->first + " (" + size_text(result.kernel->second) + ")");
    else
        lines.push_back("  kernel:  (not found)");
    for (const auto& [name, size] : result.plugins) lines.push_back("  plugin:  " + name + " (" + size_text(size) + ")");
    // Skipped plugins follow the copied ones, so the report leaves manifest order when a missing
    // plugin stands before a copied one.
    for (const auto& name : result.missing_plugins) lines.push_back("  plugin:  " + name + " (skipped \u2014 not found)");
    // The flag decides, not the count: an assets directory without files still reports "0 files".
    if (result.assets_copied)
        lines.push_back("  assets:  " + std::to_string(result.asset_files) + " files");
    else
        lines.push_back("  assets:  (no assets directory)");
    lines.push_back("  output:  " + result.zip_path.string() + " (" + size_text(result.zip_size) + ")");
    lines.push_back(rule());
    lines.push_back("Packed. \"Travel light: everything the journey needs is in the pack.\"");
    return join(lines);
}

}  // namespace kq::pack
