/*
 * Turns the argument list into one CommandLine value that tells the caller to run with options or
 * to exit with a status and text. Parsing has no side effects: help and errors are stored as
 * strings for the caller to print. The walk stops at the first help flag, unknown argument or bad
 * port, so later arguments are not looked at.
 */
#include "cli.hpp"

namespace kq::editor {

std::string_view help_text() {
    return "kq-editor-shell \u2014 Zandrel Plugin Manager UI\n"
           "\n"
           "Usage: kq-editor-shell [OPTIONS]\n"
           "\n"
           "Options:\n"
           "  --port <PORT>           HTTP port (default: 4242)\n"
           "  --plugins-dir <DIR>     Plugins directory (default: plugins/)\n"
           "  -h, --help              Show this help\n";
}

std::optional<uint16_t> parse_port(std::string_view text) {
    // One sign is dropped: "+80" gives 80, "++80" fails in the loop on its second '+', and a lone
    // "+" fails the empty check below.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint32_t>(c - '0');
        // Testing after each digit keeps value at 65535 or less before the next step, so it peaks
        // at 65535 * 10 + 9 = 655359 and cannot wrap, however long the text is.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<uint16_t>(value);
}

CommandLine parse_command_line(const std::vector<std::string>& args) {
    CommandLine out;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--port") {
            if (i + 1 < args.size()) {
                auto port = parse_port(args[i + 1]);
                if (!port) {
                    out.action = CommandLine::Action::Exit;
                    out.exit_status = 1;
                    out.stderr_text = "Invalid port: " + args[i + 1] + "\n";
                    return out;
                }
                out.options.port = *port;
            }
            // Steps over the value. When "--port" comes last there is none, the default port stays
            // and the loop ends.
            ++i;
        } else if (arg == "--plugins-dir") {
            if (i + 1 < args.size()) out.options.plugins_dir = args[i + 1];
            ++i;
        } else if (arg == "-h" || arg == "--help") {
            out.action = CommandLine::Action::Exit;
            out.exit_status = 0;
            out.stdout_text = std::string(help_text());
            return out;
        } else {
            out.action = CommandLine::Action::Exit;
            out.exit_status = 1;
            out.stderr_text = "Unknown argument: " + arg + "\n";
            return out;
        }
    }
    return out;
}

}  // namespace kq::editor
