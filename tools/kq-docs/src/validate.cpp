/*
 * Checks that the .toml files directly inside a project's specs/ directory can be read and parsed,
 * and builds a text report on them. A file that fails becomes an [ERROR] line and the loop goes
 * on, so an error Result means that the directory itself could not be opened. The two helpers at
 * the top stand outside the unnamed namespace because other code can share them, as the serve
 * command does with has_extension.
 */
#include "validate.hpp"

#include <iostream>
#include <system_error>

#include "guide.hpp"
#include "support/fs.hpp"
#include "support/toml.hpp"
#include "support/utf8.hpp"

namespace kq::docs {

namespace fs = std::filesystem;

// The extension is given without its dot and compared with its case. "a.b.toml" has the extension
// "toml", while ".toml" has none, because a dot at the start marks a hidden file's name.
bool has_extension(std::string_view name, std::string_view extension) {
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    return name.substr(dot + 1) == extension;
}

// Adds up the lengths of the top-level arrays, and falls back to the number of top-level keys when
// that sum is 0. A title key with two [[item]] tables counts as 2; three plain keys count as 3.
size_t spec_entry_count(const toml::table& spec) {
    size_t sum = 0;
    for (const auto& [key, value] : spec)
        if (const auto* array = value.as_array()) sum += array->size();
    return sum != 0 ? sum : spec.size();
}

namespace {

// The spec's text, or why it could not be read as UTF-8 text.
support::Result<std::string> read_text(const fs::path& path) {
    auto text = support::read_file(path);
    if (!text) return std::move(text).error();
    if (!support::is_valid_utf8(*text)) return support::Error("stream did not contain valid UTF-8");
    return text;
}

}  // namespace

support::Result<std::string> validate_specs(const fs::path& project_dir) {
    const fs::path specs = project_dir / "specs";
    std::error_code ec;
    // A project without specs/ gets a hint as its report, not an error, so the command still
    // returns 0.
    if (!fs::is_directory(specs, ec))
        return std::string(
            "No specs/ directory found. The Guide has nothing to validate.\n"
            "Run `kq-docs new <game-name>` to scaffold your project.");
    fs::directory_iterator it(specs, ec);
    if (ec) return support::Error("Failed to read specs/: " + support::os_error_text(ec.value()));
    std::vector<fs::path> files;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (has_extension(it->path().filename().native(), "toml")) files.push_back(it->path());
    }
    if (files.empty())
        return std::string(
            "No .toml files found in specs/. The Guide is empty.\n"
            "Run `kq-docs new <game-name>` to scaffold spec files.");

    std::string report = "Quennet's Guide \xE2\x80\x94 Spec Validation Report\n" + std::string(42, '=') + "\n\n";
    size_t valid = 0, errors = 0;
    for (const auto& path : files) {
        const std::string name = support::display_path(path.filename());
        auto text = read_text(path);
        if (!text) {
            report += "  [ERROR] " + name + " \xE2\x80\x94 could not read: " + text.error().message() + "\n";
            ++errors;
            continue;
        }
        // Runs only on text that passed the UTF-8 check; doc.table is read further down only after
        // doc has tested true.
        auto doc = support::parse_toml_document(*text);
        if (!doc) {
            report += "  [ERROR] " + name + " \xE2\x80\x94 " + doc.failure.message() + "\n";
            ++errors;
            continue;
        }
        report += "  [OK]    " + name + " \xE2\x80\x94 " + std::to_string(spec_entry_count(*doc.table)) + " entries\n";
        ++valid;
    }
    report += "\nSummary: " + std::to_string(valid) + " valid, " + std::to_string(errors) + " errors, " +
              std::to_string(files.size()) + " total files\n";
    if (errors == 0)
        report += "All specs valid. The Guide approves.\n";
    else
        report += "Some specs have issues. " + std::string(kMotto) + " \xE2\x80\x94 just fix the TOML.\n";
    return report;
}

int run_validate() {
    auto report = validate_specs(".");
    if (!report)
        return error_block("validation failed: " + report.error().message(),
                           "Fix the reported spec errors, then rerun `kq docs validate`.");
    std::cout << *report << "\n" << std::flush;
    return 0;
}

}  // namespace kq::docs
