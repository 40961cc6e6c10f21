// The editor shell's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kq::editor {

struct Options {
    uint16_t port = 4242;
    std::string plugins_dir = "plugins";
};

// What the command line asks for: run with options, or stop at once with an
// exit status after printing `output` (help on standard output, an error on
// standard error).
struct CommandLine {
    enum class Action { Run, Exit };
    Action action = Action::Run;
    Options options;
    int exit_status = 0;
    std::string stdout_text;
    std::string stderr_text;
};

// The help text, eight lines.
std::string_view help_text();

// A decimal port 0..65535 with an optional leading '+'.
std::optional<uint16_t> parse_port(std::string_view text);

// Walks the arguments after the program name, left to right.
CommandLine parse_command_line(const std::vector<std::string>& args);

}  // namespace kq::editor
