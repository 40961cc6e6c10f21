// The inspector's command line: help, usage errors, the one-plugin report,
// the listing of a plugins directory and the dispatch to the live views.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/error.hpp"

namespace kq::inspector {

// Plain HTTP to the editor shell on this machine.
inline constexpr const char* kDefaultBaseUrl = "http://127.0.0.1:4242";

// The help page (without the newline printed after it).
std::string help_text();

// Prints the text report of every plugin directory inside `dir` and a count;
// plugins that fail to load get a failure mark on standard error. Fails only
// when `dir` cannot be read.
support::Status list_plugins(const std::string& dir);

// The program: `args` are the process arguments without the program name.
// Usage errors and the live views end the process themselves; any other
// failure is returned for the entry point to report.
support::Status run(const std::vector<std::string>& args);

}  // namespace kq::inspector
