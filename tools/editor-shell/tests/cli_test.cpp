/*
 * Hands argument lists straight to the command-line parser and checks the value it returns, so no
 * process is started and no real output is captured. The result carries an action, the options, an
 * exit status and the text for each stream. The tests follow that split: a Run result is judged by
 * its options, an Exit result by its status and text. Arguments are read from left to right, and
 * the first one that settles the outcome ends the reading.
 */
#include <gtest/gtest.h>

#include "cli.hpp"

namespace kq::editor {
namespace {

CommandLine parse(std::vector<std::string> args) { return parse_command_line(args); }

// An empty list must still give a complete set of options, as nothing else fills them in here.
TEST(EditorShellCommandLine, Defaults) {
    auto cl = parse({});
    EXPECT_EQ(cl.action, CommandLine::Action::Run);
    EXPECT_EQ(cl.options.port, 4242);
    EXPECT_EQ(cl.options.plugins_dir, "plugins");
}

// A repeated option keeps its last value, and an option at the end of the list with no value
// leaves the default. An option takes the next argument whatever it looks like: "--plugins-dir
// --port" yields a directory called "--port" and leaves the port at 4242.
TEST(EditorShellCommandLine, OptionsTakeTheirValues) {
    struct Case {
        std::vector<std::string> args;
        uint16_t port;
        std::string dir;
    } cases[] = {
        {{"--port", "+8080"}, 8080, "plugins"},
        {{"--port", "0"}, 0, "plugins"},
        {{"--port", "65535"}, 65535, "plugins"},
        {{"--port", "00080"}, 80, "plugins"},
        {{"--port"}, 4242, "plugins"},
        {{"--plugins-dir"}, 4242, "plugins"},
        {{"--port", "1", "--port", "2"}, 2, "plugins"},
        {{"--plugins-dir", "a", "--plugins-dir", "../b/"}, 4242, "../b/"},
        {{"--plugins-dir", "--port"}, 4242, "--port"},
    };
    for (const auto& c : cases) {
        auto cl = parse(c.args);
        ASSERT_EQ(cl.action, CommandLine::Action::Run) << c.args[0];
        EXPECT_EQ(cl.options.port, c.port);
        EXPECT_EQ(cl.options.plugins_dir, c.dir);
    }
}

// 65536 is one past the largest uint16_t. One plus sign is accepted elsewhere, two are not.
TEST(EditorShellCommandLine, InvalidPorts) {
    for (std::string bad : {"65536", "-1", "", "+", "++1", "80a", " 80", "99999999999"}) {
        auto cl = parse({"--port", bad});
        EXPECT_EQ(cl.action, CommandLine::Action::Exit) << bad;
        EXPECT_EQ(cl.exit_status, 1);
        EXPECT_EQ(cl.stderr_text, "Invalid port: " + bad + "\n");
    }
}

// Order decides: "--bogus" first fails with 1, "--help" first succeeds with 0.
TEST(EditorShellCommandLine, UnknownArgumentsAndHelp) {
    auto bogus = parse({"--bogus", "--help"});
    EXPECT_EQ(bogus.exit_status, 1);
    EXPECT_EQ(bogus.stderr_text, "Unknown argument: --bogus\n");

    auto help = parse({"--help", "--bogus"});
    EXPECT_EQ(help.action, CommandLine::Action::Exit);
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_EQ(help.stdout_text, help_text());
    EXPECT_EQ(parse({"-h"}).stdout_text, help_text());

    // An invalid port before the help request still fails first.
    EXPECT_EQ(parse({"--port", "x", "-h"}).exit_status, 1);
}

TEST(EditorShellCommandLine, HelpTextLayout) {
    std::string text(help_text());
    std::vector<std::string> lines;
    size_t start = 0;
    // A line counts only once a newline ends it.
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[0], "kq-editor-shell \xE2\x80\x94 Zandrel Plugin Manager UI");
    EXPECT_EQ(lines[2], "Usage: kq-editor-shell [OPTIONS]");
    // Descriptions begin at the 27th column.
    EXPECT_EQ(lines[5].substr(26), "HTTP port (default: 4242)");
    EXPECT_EQ(lines[6].substr(26), "Plugins directory (default: plugins/)");
    EXPECT_EQ(lines[7].substr(26), "Show this help");
    EXPECT_EQ(lines[7].substr(0, 12), "  -h, --help");
    // Index 25 is the 26th column; a blank there shows that the text starts at the 27th and not
    // earlier.
    EXPECT_EQ(lines[5][25], ' ');
}

}  // namespace
}  // namespace kq::editor
