// Plugin code generation: a one-line description becomes a plugin project
// (src/lib.rs, plugin.toml, Cargo.toml) written by the language model.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "output.hpp"
#include "support/error.hpp"

namespace kq::assist {

struct GenerateRequest {
    std::string description;
    std::optional<std::filesystem::path> output;
    std::optional<std::string> name;
    bool dry_run = false;
};

struct GeneratedFile {
    std::filesystem::path path;
    std::string content;
};

struct GenerateResult {
    std::string name;
    std::vector<GeneratedFile> files;  // src/lib.rs, plugin.toml, Cargo.toml
};

// The fixed system prompt of code generation.
const std::string& codegen_system_prompt();

// Whether a name can be the plugin's directory: one plain path component
// (not empty, not "." or "..", no "/", "\", ":", NUL or control characters).
bool is_valid_plugin_name(std::string_view name);

// The value of the last valid "# PLUGIN_NAME:" line of an answer, if any.
std::optional<std::string> name_from_marker(std::string_view answer);
// A kebab-case name from the description's first three words that are not
// stop words, at most 30 bytes; "plugin" when none is left.
std::string name_from_description(std::string_view description);
// The plugin source from an answer: the final marker line dropped, a code fence removed.
std::string extract_code(std::string_view answer);

std::string plugin_manifest(const std::string& name, const std::string& description);
std::string cargo_manifest(const std::string& name);

// Name, files and their paths from the model's answer.
GenerateResult assemble_plugin(const GenerateRequest& request, std::string_view answer);

support::Status run_generate(const OrlixConfig& config, const GenerateRequest& request, const OutputConfig& output);

}  // namespace kq::assist
