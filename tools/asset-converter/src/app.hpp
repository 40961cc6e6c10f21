// kq-convert's command line and its three modes.
#pragma once

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "converter.hpp"
#include "support/error.hpp"

namespace kq::convert {

struct HelpMode {};
struct ListFormatsMode {};
struct BatchMode {
    std::filesystem::path directory;
};
using Mode = std::variant<HelpMode, ListFormatsMode, ConvertOpts, BatchMode>;

// Parses the arguments (program name and "--no-color" already removed).
support::Result<Mode> parse_args(const std::vector<std::string>& args);

// The help text, printed unchanged.
const std::string& help_text();

// The whole program: the arguments without the program name. Returns the
// exit status.
int run(const std::vector<std::string>& args);

}  // namespace kq::convert
