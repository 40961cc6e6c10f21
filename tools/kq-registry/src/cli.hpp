// The command line of kq-registry: argument helpers, help text, command
// choice, and the one-line error report.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace kq::registry {

using Args = std::vector<std::string>;

// The marketplace endpoint used when --base-url is not given.
extern const char* const kDefaultBaseUrl;

// The command's arguments without options: value options take the next
// argument with them, other "--" arguments are dropped.
Args positional_args(const Args& args);
// The argument after the first occurrence of `option`; absent when that
// occurrence is the last argument.
std::optional<std::string> option_value(const Args& args, std::string_view option);
// True when any argument equals `flag`.
bool has_flag(const Args& args, std::string_view flag);
// The "--id" value as an unsigned 64-bit number.
support::Result<std::uint64_t> parse_plugin_id(const Args& args);

std::string help_text();  // 53 lines, no final line feed

// Commands: each returns the text for standard output.
support::Result<std::string> cmd_remove(const Args& args);
support::Result<std::string> cmd_info(const Args& args);
support::Result<std::string> cmd_keygen(const Args& args);
support::Result<std::string> cmd_verify_wasm(const Args& args);

// Runs one command line (without the program name); the exit status.
int main(const Args& args, std::ostream& out, std::ostream& err);

}  // namespace kq::registry
