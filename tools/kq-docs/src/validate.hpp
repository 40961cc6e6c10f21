// `kq-docs validate`: every TOML data spec in specs/ parsed, with an entry
// count per file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "support/error.hpp"

namespace kq::docs {

// Whether a file name has exactly the extension `extension` (the text after
// its last dot; a name whose only dot leads it has none).
bool has_extension(std::string_view name, std::string_view extension);

// The entries of a parsed spec: the lengths of the top-level arrays summed,
// or, when that is 0, the number of top-level keys.
size_t spec_entry_count(const toml::table& spec);

// The report, or an error text when specs/ exists but cannot be listed.
support::Result<std::string> validate_specs(const std::filesystem::path& project_dir);

// The `validate` command over the current directory; returns the exit status.
int run_validate();

}  // namespace kq::docs
