/*
 * Checks the output library from inside and from outside. In-process tests compare returned
 * strings, or text caught by pointing a file descriptor at a temporary file. The others start the
 * probe program with chosen pipes, terminals and files, which suits functions that end the process
 * and colour decisions that need a fresh start. The colour flag outlives a test, so an in-process
 * test calls set_color before it checks anything that depends on colour.
 */
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <optional>

#include "tools/kq-output/kq_output.hpp"
#include "tools/kq-output/tests/run_program.hpp"

namespace {

namespace out = kq_output;
using kq_test::RunSpec;
using kq_test::Sink;

// KQ_TESTBIN_DIR has to be a string literal macro, because it is joined to the next literal at
// compile time.
const std::string kProbe = KQ_TESTBIN_DIR "/kq_output_probe";

// This and the three helpers below spell out the escape sequences instead of calling the library,
// so a changed colour code there makes the tests fail.
std::string R(const std::string& t) { return "\x1b[31;1m" + t + "\x1b[0m"; }
std::string G(const std::string& t) { return "\x1b[32;1m" + t + "\x1b[0m"; }
std::string Y(const std::string& t) { return "\x1b[33;1m" + t + "\x1b[0m"; }
std::string C(const std::string& t) { return "\x1b[36;1m" + t + "\x1b[0m"; }

// Makes the process-wide decision as a tool on a console (on) or with
// "--no-color" (off) would.
void set_color(bool on) {
    // The switch alone turns colour off, so this half needs no terminal.
    if (!on) {
        std::vector<std::string> args{"--no-color"};
        out::init_color_from_strings(args);
        // A failed ASSERT returns from this helper, not from the test that called it, which goes
        // on with the old colour setting.
        ASSERT_FALSE(out::color_enabled());
        return;
    }
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // Text still in the buffer must leave before descriptor 1 points at the terminal, or it could
    // end up there.
    std::fflush(stdout);
    // Keeps the real standard output reachable, so that it can be put back after the decision.
    int saved = ::dup(STDOUT_FILENO);
    ::dup2(slave, STDOUT_FILENO);
    // The value is copied because the pointer from getenv may no longer be valid once the variable
    // is removed.
    std::optional<std::string> no_color;
    if (const char* v = std::getenv("NO_COLOR")) no_color = v;
    ::unsetenv("NO_COLOR");
    // Descriptor 1 is now a terminal, NO_COLOR is gone and the arguments lack the switch, so the
    // decision is "on" even when the tests themselves run without a console.
    out::init_color_from_strings(std::vector<std::string>{"tool", "arg"});
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(slave);
    ::close(master);
    // A variable that was not set before stays unset; one that was empty comes back empty.
    if (no_color) ::setenv("NO_COLOR", no_color->c_str(), 1);
    // The flag stays on although the terminal is closed by now, since the terminal is looked at
    // during the decision and not when text is styled.
    ASSERT_TRUE(out::color_enabled());
}

// Runs `f` with the file descriptor `fd` sent to a temporary file; returns what was written.
std::string capture(int fd, const std::function<void()>& f) {
    // Earlier output is flushed first, or it would be written to the temporary file and counted as
    // the output of f.
    std::fflush(stdout);
    std::fflush(stderr);
    std::FILE* tmp = std::tmpfile();
    int saved = ::dup(fd);
    ::dup2(::fileno(tmp), fd);
    // f has to return normally: an exception would skip the lines that put the descriptor back.
    f();
    // What f left in the buffers must be written while the descriptor still points at the file.
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved, fd);
    ::close(saved);
    std::string text;
    // The redirected descriptor shares its file position with tmp, so after the writes the
    // position is at the end and has to go back to the start.
    std::rewind(tmp);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, tmp)) > 0) text.append(buf, n);
    // Closing a file made by tmpfile also deletes it.
    std::fclose(tmp);
    return text;
}

std::string captured_stderr(const std::function<void()>& f) { return capture(STDERR_FILENO, f); }
std::string captured_stdout(const std::function<void()>& f) { return capture(STDOUT_FILENO, f); }

TEST(KqOutputStyles, WrapWithFullResetOrStayPlain) {
    set_color(true);
    EXPECT_EQ(out::error_text("boom"), "\x1b[31;1mboom\x1b[0m");
    EXPECT_EQ(out::success_text("ok"), "\x1b[32;1mok\x1b[0m");
    EXPECT_EQ(out::warning_text("careful"), "\x1b[33;1mcareful\x1b[0m");
    EXPECT_EQ(out::command_name("kq-run"), "\x1b[36;1mkq-run\x1b[0m");
    // Empty text still gets both sequences; the styling makes no exception for it.
    EXPECT_EQ(out::error_text(""), "\x1b[31;1m\x1b[0m");
    set_color(false);
    EXPECT_EQ(out::error_text("boom"), "boom");
    EXPECT_EQ(out::command_name("kq-run"), "kq-run");
}

TEST(KqOutputStyles, StripNoColorRemovesEveryExactSwitch) {
    // The switch stands first, in the middle and last, among look-alikes that differ in spelling,
    // case or an added value and have to survive.
    std::vector<std::string> args{"--no-color", "a", "--no-colour", "--no-color", "--NO-COLOR", "b",
                                  "--no-color=1", "--no-color"};
    EXPECT_EQ(out::strip_no_color(args),
              (std::vector<std::string>{"a", "--no-colour", "--NO-COLOR", "b", "--no-color=1"}));
}

TEST(KqOutputStyles, HighlightInlineTokens) {
    set_color(true);
    struct Case {
        std::string in, want;
    };
    // Pairs are taken from the left: in "`a`b`" the first two quotes enclose "a" and the third is
    // left over and printed. An empty pair still yields an empty styled token, and multi-byte
    // characters inside a token come through whole.
    const Case cases[] = {
        {"", ""},
        {"plain text", "plain text"},
        {"run `kq --help` now", "run " + Y("kq --help") + " now"},
        {"``", Y("")},
        {"one ` only", "one ` only"},
        {"trailing`", "trailing`"},
        {"`a` `b` `c", Y("a") + " " + Y("b") + " `c"},
        {"`a`b`", Y("a") + "b`"},
        {"x `h\xC3\xA9llo \xE2\x86\x92 \xF0\x9F\x94\xB7` y", "x " + Y("h\xC3\xA9llo \xE2\x86\x92 \xF0\x9F\x94\xB7") + " y"},
    };
    for (const auto& c : cases) EXPECT_EQ(out::highlight_inline_tokens(c.in), c.want) << c.in;
    set_color(false);
    EXPECT_EQ(out::highlight_inline_tokens("run `kq --help` now"), "run `kq --help` now");
}

TEST(KqOutputErrors, StyleErrorLineMarkers) {
    set_color(true);
    struct Case {
        std::string in, want;
    };
    // The literal before "Caused by:x" is split in two because a hex escape takes every hex digit
    // that follows, and the C would become part of it. That case also shows that a no-break space
    // (C2 A0) counts as leading white space and is kept in the output.
    const Case cases[] = {
        {"Suggestion: try `kq`", C("Suggestion") + " try " + Y("kq")},
        {"Suggestions:", C("Suggestions")},
        {"Caused by: disk full", Y("Caused by") + " disk full"},
        {"\xE2\x80\xA2 Run `kq --help` for usage.", Y("\xE2\x80\xA2") + " Run " + Y("kq --help") + " for usage."},
        {"  \xE2\x80\xA2 indented", "  " + Y("\xE2\x80\xA2") + " indented"},
        {"\t\xC2\xA0" "Caused by:x", "\t\xC2\xA0" + Y("Caused by") + "x"},
        {"Suggestion without colon", "Suggestion without colon"},
        {"suggestion: lower case", "suggestion: lower case"},
        {"caused by: lower case", "caused by: lower case"},
        {"plain `tok`", "plain " + Y("tok")},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(out::style_error_line(c.in), c.want) << c.in;

    set_color(false);
    // The colon goes even without colour, because the label replaces the marker in both modes.
    EXPECT_EQ(out::style_error_line("Caused by: disk full"), "Caused by disk full");
    EXPECT_EQ(out::style_error_line("Suggestion:"), "Suggestion");
    EXPECT_EQ(out::style_error_line("\xE2\x80\xA2 Run `kq --help`"), "\xE2\x80\xA2 Run `kq --help`");
}

TEST(KqOutputErrors, PrintErrorMessageBlocks) {
    set_color(true);
    struct Case {
        std::string label, message, want;
    };
    // The empty message gives no colon, while a single line feed gives ": " and an empty first
    // line. A blank line in the middle is printed as the bare indentation, and the carriage return
    // after the last "b" stays because no line feed follows it.
    const Case cases[] = {
        {"kq", "", R("kq") + "\n"},
        {"kq", "\n", R("kq") + ": \n"},
        {"kq", "one", R("kq") + ": one\n"},
        {"kq", "a\r\nb\r\n", R("kq") + ": a\n    b\n"},
        {"kq", "a\n\nb\r", R("kq") + ": a\n    \n    b\r\n"},
        {"kq", "Suggestion: x", R("kq") + ": " + C("Suggestion") + " x\n"},
        // The indentation counts the label's bytes, not its characters.
        {"\xC3\xB1\xC3\xA9", "a\nb", R("\xC3\xB1\xC3\xA9") + ": a\n      b\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(captured_stderr([&] { out::print_error_message(c.label, c.message); }), c.want)
            << c.message;
}

TEST(KqOutputErrors, UsageHintBlock) {
    set_color(false);
    std::string msg = out::usage_hint("kq-inspector", "missing required argument '<plugin-dir>'");
    EXPECT_EQ(msg,
              "missing required argument '<plugin-dir>'\n\nSuggestion:\n\xE2\x80\xA2 Run `kq-inspector --help` "
              "for usage.");
    // 12 bytes of "kq-inspector" plus 2 for ": ".
    std::string pad(14, ' ');
    EXPECT_EQ(captured_stderr([&] { out::print_error_message("kq-inspector", msg); }),
              "kq-inspector: missing required argument '<plugin-dir>'\n" + pad + "\n" + pad + "Suggestion\n" +
                  pad + "\xE2\x80\xA2 Run `kq-inspector --help` for usage.\n");
    // msg was built with colour off and is used again as it is: the hint holds no escapes of its
    // own, so colour appears when it is printed.
    set_color(true);
    EXPECT_EQ(captured_stderr([&] { out::print_error_message("kq-inspector", msg); }),
              R("kq-inspector") + ": missing required argument '<plugin-dir>'\n" + pad + "\n" + pad +
                  C("Suggestion") + "\n" + pad + Y("\xE2\x80\xA2") + " Run " + Y("kq-inspector --help") +
                  " for usage.\n");
}

TEST(KqOutputErrors, FormatErrorChain) {
    EXPECT_EQ(out::format_error(support::Error("alone")), "alone");
    // Each context call adds a new outermost message, so the report reads from the last call back
    // to the first.
    EXPECT_EQ(out::format_error(support::Error("inner").context("middle").context("outer")),
              "outer\n\nCaused by: middle\n\nCaused by: inner");
    // A cause equal to the outermost message, a repeated cause and an empty one are left out.
    auto e = support::Error("b").context("").context("b").context("a").context("a");
    // From the outermost inward the chain is a, a, b, empty, b: the second a repeats the headline,
    // the first b is shown, and the rest is empty or already seen.
    EXPECT_EQ(out::format_error(e), "a\n\nCaused by: b");
    auto multi = support::Error("line one\nline two").context("top");
    EXPECT_EQ(out::format_error(multi), "top\n\nCaused by: line one\nline two");

    set_color(false);
    // The blank line before the cause comes out as four spaces, the indentation for "kq".
    EXPECT_EQ(captured_stderr([&] { out::print_error("kq", support::Error("inner").context("outer")); }),
              "kq: outer\n    \n    Caused by inner\n");
}

TEST(KqOutputErrors, HelpAndErrorValues) {
    set_color(true);
    EXPECT_EQ(out::render_help("kq run", "body\n"), C("kq run") + "\n\nbody\n");
    set_color(false);
    EXPECT_EQ(out::render_help("kq run", ""), "kq run\n\n");

    // The tool name given first leaves no trace in the message; the command in the hint comes from
    // the last argument.
    EXPECT_EQ(out::invalid_argument_error("kq-convert", "--bogus", "kq-convert --help").message(),
              "unknown argument '--bogus'\n\nSuggestion:\n\xE2\x80\xA2 Run `kq-convert --help` for usage.");
    // The byte FF never occurs in valid UTF-8, so the message shows the replacement character
    // U+FFFD (EF BF BD) in its place.
    auto io = out::io_context_error("read directory", std::filesystem::path("assets/\xFFsounds"));
    EXPECT_EQ(io.message(), "failed to read directory assets/\xEF\xBF\xBDsounds");
    // Without a cause the chain holds just the error's own message.
    EXPECT_EQ(io.chain().size(), 1u);
    auto io2 = out::io_context_error("read entry", "dir", support::Error("denied"));
    EXPECT_EQ(io2.chain(), (std::vector<std::string>{"failed to read entry dir", "denied"}));
    EXPECT_EQ(out::file_context_error("sfx", "not a directory", "use --batch <directory>").message(),
              "sfx: not a directory\n  \xE2\x86\x92 use --batch <directory>");
    EXPECT_EQ(out::missing_binary_hint("ffmpeg"),
              "  \xE2\x86\x92 Is 'ffmpeg' installed?\n  \xE2\x86\x92 Try: cargo install kq --path tools/kq");
}

TEST(KqOutputBatch, ItemLinesAndSummaries) {
    set_color(true);
    // "root cause" lies behind the outer message and must not show up in the failure line below.
    auto err = support::Error("root cause").context("decode failed");
    EXPECT_EQ(captured_stdout([] { out::batch_item_ok("a.wav", "done"); }), "  " + G("\xE2\x9C\x93") + "  a.wav  done\n");
    EXPECT_EQ(captured_stdout([] { out::batch_item_skip("b.wav", "exists"); }),
              "  " + Y("\xE2\x97\x8B") + "  b.wav  exists\n");
    EXPECT_EQ(captured_stderr([&] { out::batch_item_fail("c.wav", err); }),
              "  " + R("\xE2\x9C\x97") + "  c.wav  decode failed\n");

    struct Case {
        uint64_t done, skipped, failed;
        std::string want;
    };
    // The second case has both failures and skips, and the failure wording wins. The last uses the
    // largest 64-bit unsigned value, which would print wrongly if it passed through a signed or
    // narrower type.
    const Case cases[] = {
        {3, 0, 1, "\n  " + R("\xE2\x9C\x97") + " 1 failed, 3 ok, 0 skipped\n"},
        {0, 5, 2, "\n  " + R("\xE2\x9C\x97") + " 2 failed, 0 ok, 5 skipped\n"},
        {4, 2, 0, "\n  " + G("\xE2\x9C\x93") + " all done \xE2\x80\x94 4 ok, 2 skipped\n"},
        {0, 0, 0, "\n  " + G("\xE2\x9C\x93") + " all done \xE2\x80\x94 0 item(s) processed\n"},
        {18446744073709551615ull, 0, 0,
         "\n  " + G("\xE2\x9C\x93") + " all done \xE2\x80\x94 18446744073709551615 item(s) processed\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(captured_stderr([&] { out::batch_summary(c.done, c.skipped, c.failed); }), c.want);

    set_color(false);
    EXPECT_EQ(captured_stdout([] { out::batch_item_ok("a.wav", "done"); }), "  \xE2\x9C\x93  a.wav  done\n");
    EXPECT_EQ(captured_stderr([] { out::batch_summary(1, 0, 0); }),
              "\n  \xE2\x9C\x93 all done \xE2\x80\x94 1 item(s) processed\n");
}

// ---- the colour decision, seen from outside through terminals ----------------

struct ColorCase {
    const char* what;
    Sink out, err;
    std::vector<std::string> args;
    std::optional<std::string> no_color;  // nullopt: unset
    bool want_color;
};

TEST(KqOutputColor, DecisionFromSwitchEnvironmentAndTerminals) {
    kq_test::TempDir tmp;
    // An empty NO_COLOR switches colour off just as "1" does. One console out of two streams is
    // enough for colour, and with neither a console it is off.
    const ColorCase cases[] = {
        {"both consoles", Sink::Pty, Sink::Pty, {"color"}, std::nullopt, true},
        {"switch after other arguments", Sink::Pty, Sink::Pty, {"color", "pos", "--no-color"}, std::nullopt, false},
        {"switch first", Sink::Pty, Sink::Pty, {"--no-color", "color"}, std::nullopt, false},
        {"look-alike switches", Sink::Pty, Sink::Pty, {"color", "--no-color=1", "--NO-COLOR", "--no-colour"},
         std::nullopt, true},
        {"NO_COLOR empty", Sink::Pty, Sink::Pty, {"color"}, std::string(), false},
        {"NO_COLOR set", Sink::Pty, Sink::Pty, {"color"}, std::string("1"), false},
        {"stdout to a file, stderr console", Sink::File, Sink::Pty, {"color"}, std::nullopt, true},
        {"stdout console, stderr to a pipe", Sink::Pty, Sink::Pipe, {"color"}, std::nullopt, true},
        {"both redirected", Sink::Pipe, Sink::File, {"color"}, std::nullopt, false},
    };
    for (const auto& c : cases) {
        RunSpec spec;
        spec.program = kProbe;
        spec.args = c.args;
        // nullopt removes the variable from the child's environment, so a NO_COLOR set where the
        // tests run cannot change the result.
        spec.env["NO_COLOR"] = c.no_color;
        spec.out = c.out;
        spec.err = c.err;
        // The same two files serve every case, since opening them for a run empties them first.
        spec.out_file = tmp / "out.txt";
        spec.err_file = tmp / "err.txt";
        auto r = kq_test::run(spec);
        // run leaves its text empty for a stream sent to a file, so that text is read from the
        // file.
        std::string got_out = c.out == Sink::File ? kq_test::read_text(spec.out_file) : r.out;
        std::string got_err = c.err == Sink::File ? kq_test::read_text(spec.err_file) : r.err;
        EXPECT_EQ(r.status, 0) << c.what;
        // Both streams are checked for the same answer, even when one of them is redirected. The
        // terminals are in raw mode, so "\n" is not turned into "\r\n" and the texts compare
        // exactly.
        if (c.want_color) {
            EXPECT_EQ(got_out, "out:" + R("x") + "\n") << c.what;
            EXPECT_EQ(got_err, "err:" + Y("y") + "\n") << c.what;
        } else {
            EXPECT_EQ(got_out, "out:x\n") << c.what;
            EXPECT_EQ(got_err, "err:y\n") << c.what;
        }
    }
}

TEST(KqOutputColor, StripNoColorLeavesTheRestInOrder) {
    RunSpec spec;
    spec.program = kProbe;
    // The probe takes its command from what is left after stripping, so a switch in front does not
    // hide "args"; the command word itself is printed as the first line.
    spec.args = {"--no-color", "args", "a", "--no-color", "b", "--no-color"};
    auto r = kq_test::run(spec);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "args\na\nb\n");
}

TEST(KqOutputUsage, ExitWithUsageAndMissingArgument) {
    // These functions end the process, so they run in the probe, not in the test program.
    RunSpec spec;
    spec.program = kProbe;
    // Needed for the terminal run below, where an inherited NO_COLOR would remove the expected
    // colour.
    spec.env["NO_COLOR"] = std::nullopt;

    spec.args = {"usage", "kq-inspector", "missing required argument '<plugin-dir>'"};
    auto r = kq_test::run(spec);
    std::string pad(14, ' ');
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kq-inspector: missing required argument '<plugin-dir>'\n" + pad + "\n" + pad +
                         "Suggestion\n" + pad + "\xE2\x80\xA2 Run `kq-inspector --help` for usage.\n");

    // With the same arguments but terminals instead of pipes, the layout stays and the colours
    // appear.
    spec.out = spec.err = Sink::Pty;
    r = kq_test::run(spec);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, R("kq-inspector") + ": missing required argument '<plugin-dir>'\n" + pad + "\n" + pad +
                         C("Suggestion") + "\n" + pad + Y("\xE2\x80\xA2") + " Run " + Y("kq-inspector --help") +
                         " for usage.\n");

    spec.out = spec.err = Sink::Pipe;
    spec.args = {"missing", "kq-x", "<dir>", "kq-x --list <dir>"};
    r = kq_test::run(spec);
    EXPECT_EQ(r.status, 1);
    // The label "kq-x" gives 4 + 2 = 6 spaces; the hint line has 8 because it brings two of its
    // own.
    EXPECT_EQ(r.err, "kq-x: missing required argument '<dir>'\n        kq-x --list <dir>\n      \n      Suggestion\n"
                     "      \xE2\x80\xA2 Run `kq-x --help` for usage.\n");
}

TEST(KqOutputBatch, StreamsSplitWhenStdoutIsAFile) {
    kq_test::TempDir tmp;
    RunSpec spec;
    spec.program = kProbe;
    // The probe reports one item done, one failed and one skipped, in that order, then prints the
    // summary.
    spec.args = {"batch"};
    spec.env["NO_COLOR"] = std::nullopt;
    spec.out = Sink::File;
    spec.out_file = tmp / "out.txt";
    spec.err = Sink::Pty;
    auto r = kq_test::run(spec);
    EXPECT_EQ(r.status, 0);
    // Colour stays on: standard error is a console, and the file gets escapes too.
    EXPECT_EQ(kq_test::read_text(spec.out_file), "  " + G("\xE2\x9C\x93") + "  a.wav  \xE2\x86\x92 a.ogg\n  " +
                                                     Y("\xE2\x97\x8B") + "  c.wav  up to date\n");
    // The failed item between the two others is absent from the file and opens standard error. The
    // empty line after it is the line feed with which the summary begins.
    EXPECT_EQ(r.err, "  " + R("\xE2\x9C\x97") + "  b.wav  cannot decode\n\n  " + R("\xE2\x9C\x97") +
                         " 1 failed, 1 ok, 1 skipped\n");
}

}  // namespace
