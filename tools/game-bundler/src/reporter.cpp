/*
 * Formats the dry-run plan and the final report as plain text between ruled lines. Both printers
 * write to the stream they are given and flush at the end. The plan only repeats the settings,
 * with placeholders for what is absent, while the report also asks the file system for the
 * archive's size.
 */
#include "reporter.hpp"

#include <cstdio>

namespace kq::bundler {
namespace {

std::string rule() {
    std::string line;
    // U+2501 takes three bytes in UTF-8, so the rule is 44 characters but 132 bytes long.
    for (int i = 0; i < 44; ++i) line += "\u2501";
    return line;
}

}  // namespace

std::string size_text(std::optional<uint64_t> bytes) {
    if (!bytes) return "unknown";
    if (*bytes < 1024) return std::to_string(*bytes) + " B";
    // 1048575 bytes give 1023 KB, the largest value of this branch. MB is the last unit, so 5 GiB
    // prints as 5120.0 MB.
    if (*bytes < 1048576) return std::to_string(*bytes / 1024) + " KB";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(*bytes) / 1048576.0);
    return buf;
}

void print_plan(const OberquillBundler& settings, std::ostream& out) {
    out << "Bundle plan (dry run):\n" << rule() << "\n";
    out << "  kernel:  " << (settings.kernel ? settings.kernel->string() : std::string("(not found)")) << "\n";
    if (settings.plugins.empty()) out << "  plugins: (none)\n";
    for (const auto& [name, wasm] : settings.plugins) out << "  plugin:  " << name << " (" << wasm.string() << ")\n";
    out << "  assets:  " << (settings.assets ? settings.assets->string() : std::string("(none)")) << "\n";
    out << "  output:  " << settings.output.string() << "/\n";
    out << rule() << "\n";
    out << "Dry run complete. No files were built or copied.\n" << std::flush;
}

void print_result(const BundleResult& result, std::ostream& out) {
    out << "Bundle complete:\n" << rule() << "\n";
    out << "  files copied: " << result.files_copied << "\n";
    out << "  output dir:   " << result.output_dir.string() << "\n";
    if (result.zip_path) {
        std::error_code ec;
        // On failure file_size returns the largest value of its type, so ec decides and the text
        // becomes "unknown".
        uint64_t size = fs::file_size(*result.zip_path, ec);
        out << "  zip archive:  " << result.zip_path->string() << " ("
            << size_text(ec ? std::nullopt : std::optional<uint64_t>(size)) << ")\n";
    }
    out << rule() << "\n" << std::flush;
}

}  // namespace kq::bundler
