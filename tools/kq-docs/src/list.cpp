/*
 * Builds the project listing as one string and prints it once it is complete. run_list calls
 * list_docs, which has append_part add the docs/ and then the specs/ section; append_part takes
 * its lines from list_files_in, sorts them and adds the expected names that are absent. The first
 * read failure drops the text gathered so far and travels up to run_list, which turns it into an
 * error block and exit status 1.
 */
#include "list.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <span>
#include <cstdio>
#include <iostream>
#include <system_error>

#include "guide.hpp"
#include "support/fs.hpp"
#include "validate.hpp"

namespace kq::docs {

namespace fs = std::filesystem;

namespace {

constexpr const char* kExpectedDocs[] = {"DESIGN.md",     "MECHANICS.md",   "CHARACTERS.md", "WORLD.md",
                                         "ART-BIBLE.md",  "AUDIO-BIBLE.md", "CHANGELOG.md"};
constexpr const char* kExpectedSpecs[] = {"enemies.toml", "items.toml", "levels.toml", "dialogue.toml"};

std::string one_decimal(double value, const char* unit) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f %s", value, unit);
    return buf;
}

// Appends the part of the listing for one directory.
support::Status append_part(std::string& out, const fs::path& dir, std::string_view extension,
                            std::span<const char* const> expected) {
    std::error_code ec;
    // A missing directory, or one whose status can't be read, becomes a line of the listing and
    // not a failure, so the other section still appears.
    if (!fs::is_directory(dir, ec)) {
        out += "  (no " + dir.filename().string() + "/ directory \xE2\x80\x94 run `kq-docs new <game-name>`)\n";
        return {};
    }
    auto lines = list_files_in(dir, extension);
    if (!lines) return std::move(lines).error();
    // Directory iteration has no defined order; sorting makes the output repeatable. The name
    // opens each line, so it decides the order.
    std::sort(lines->begin(), lines->end());
    for (const auto& line : *lines) out += "  " + line + "\n";
    for (const char* name : expected)
        if (!support::path_exists(dir / name))
            out += "  [MISSING] " + std::string(name) + " \xE2\x80\x94 run `kq-docs new` to create\n";
    return {};
}

}  // namespace

// Units are binary: 1023 gives "1023 B", 1536 gives "1.5 KB" and 1572864 gives "1.5 MB".
std::string size_text(std::uint64_t bytes) {
    constexpr std::uint64_t kKiB = 1024, kMiB = 1024 * 1024;
    if (bytes < kKiB) return std::to_string(bytes) + " B";
    if (bytes >= kMiB) return one_decimal(static_cast<double>(bytes) / static_cast<double>(kMiB), "MB");
    return one_decimal(static_cast<double>(bytes) / static_cast<double>(kKiB), "KB");
}

support::Result<std::vector<std::string>> list_files_in(const fs::path& dir, std::string_view extension) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec)
        return support::Error("Failed to read " + support::display_path(dir) + ": " +
                              support::os_error_text(ec.value()));
    std::vector<std::string> lines;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& path = it->path();
        if (!has_extension(path.filename().native(), extension)) continue;
        struct stat st{};
        // stat follows symbolic links, so a link shows its target's size. If stat fails, for
        // example on a dangling link, the file is still listed, with "0 B".
        std::uint64_t size = ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
        lines.push_back(pad_right(support::display_path(path.filename()), 24) + " " + size_text(size));
    }
    return lines;
}

support::Result<std::string> list_docs(const fs::path& project_dir) {
    std::string out = "Quennet's Guide \xE2\x80\x94 Project Files\n" + std::string(42, '=') + "\n\ndocs/\n";
    if (auto st = append_part(out, project_dir / "docs", "md", kExpectedDocs); !st) return std::move(st).error();
    out += "\nspecs/\n";
    if (auto st = append_part(out, project_dir / "specs", "toml", kExpectedSpecs); !st) return std::move(st).error();
    out += "\n";
    return out;
}

int run_list() {
    auto listing = list_docs(".");
    if (!listing)
        return error_block("failed to list docs: " + listing.error().message(),
                           "Check that the project directory exists and is readable.");
    std::cout << *listing << std::flush;
    return 0;
}

}  // namespace kq::docs
