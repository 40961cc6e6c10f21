// `kq-docs tutorial`: the two step-by-step tutorials built into the program.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace kq::docs {

struct Tutorial {
    std::string_view name;
    std::string_view title;
    std::string_view text;  // Markdown, line-feed line ends, one final line end
};

// The tutorials in their listed order.
const std::vector<Tutorial>& tutorials();

// "Available Tutorials", a rule, one aligned row per tutorial and the hint.
std::string list_tutorials();

// Writes the named tutorial as README.md in `dir` (created with its
// parents), replacing an existing file. Returns the written path.
support::Result<std::vector<std::filesystem::path>> generate_tutorial(std::string_view name,
                                                                      const std::filesystem::path& dir);

// The `tutorial` command with its arguments; returns the exit status.
int run_tutorial(const std::vector<std::string>& args);

}  // namespace kq::docs
