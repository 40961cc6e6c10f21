// The plugin manager's command line: dispatch on the command word, the help
// text, usage errors and the list command's options.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/error.hpp"

namespace kq::plugin_manager {

struct ListOptions {
    std::filesystem::path dir = "plugins";
    bool json = false;
};

// "--json" anywhere sets json; any other argument is the directory (the last wins).
ListOptions list_command_options(const std::vector<std::string>& args);

// The help page (printed followed by one newline).
std::string help_text();

// The program: `args` are the process arguments without the program name.
// Output goes to standard output; a failure is returned for the entry point
// to report on standard error with exit status 1.
support::Status run(const std::vector<std::string>& args);

}  // namespace kq::plugin_manager
