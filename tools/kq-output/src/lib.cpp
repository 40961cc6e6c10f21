/*
 * Builds and writes the console output of command-line tools: coloured words, error blocks, usage
 * hints, error values and batch result lines. The styling functions share one process-wide flag,
 * so init_color_from_strings has to run before the first text whose colour matters. Error reports
 * are put together as plain text with line-leading markers such as "Caused by:";
 * print_error_message later splits them into lines, and style_error_line then turns the markers
 * and back-quoted tokens into colour. Printing goes through write_to, which keeps the two output
 * streams in call order.
 */
#include "tools/kq-output/kq_output.hpp"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "support/stdout.hpp"
#include "support/unicode.hpp"
#include "support/utf8.hpp"

namespace kq_output {

namespace {

// The process-wide colour decision; on until the tool decides.
bool g_color_enabled = true;

constexpr std::string_view kNoColor = "--no-color";

// Wraps text in one escape sequence and a full reset. The reset would also end an outer style, so
// styled pieces are joined side by side, not nested.
std::string styled(std::string_view sgr, std::string_view text) {
    if (!g_color_enabled) return std::string(text);
    std::string out;
    // The 7 extra bytes are two for the opening, one for the 'm' and four for the reset: "31;1"
    // around "boom" takes 4 + 4 + 7 = 15.
    out.reserve(text.size() + sgr.size() + 7);
    out += "\x1b[";
    out += sgr;
    out += 'm';
    out += text;
    out += "\x1b[0m";
    return out;
}

// Writes the whole piece. A failure of standard output is kept for the check
// at the program's end (support/stdout.hpp); one of standard error is ignored
// (nothing sensible can be reported about it).
void write_to(std::FILE* stream, std::string_view piece) {
    if (stream == stdout) {
        support::write_standard_output(piece);
        support::flush_standard_output();
        return;
    }
    // Whatever the tool already wrote to standard output goes first, so a
    // shared console shows the lines in the order of the calls.
    if (stream == stderr) support::flush_standard_output();
    // An empty view may hold a null pointer, which must not reach fwrite.
    if (!piece.empty()) std::fwrite(piece.data(), 1, piece.size(), stream);
    std::fflush(stream);
}

// A line that begins with marker is printed with label in its place, so the colon is dropped. The
// style is a function pointer, so the colour flag is read when a line is printed, not when the
// table is set up.
struct Marker {
    std::string_view marker;
    std::string_view label;
    std::string (*style)(std::string_view);
};

// Tested in this order; the first that the line begins with wins.
const Marker kMarkers[] = {
    {"Suggestion:", "Suggestion", command_name},
    {"Suggestions:", "Suggestions", command_name},
    {"Caused by:", "Caused by", warning_text},
    {"\xE2\x80\xA2", "\xE2\x80\xA2", warning_text},  // U+2022 bullet
};

// Splits at line feeds; a carriage return just before a line feed goes with
// it; a final line feed adds no empty line; the empty text has no lines.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        // The last line has no line feed, so a carriage return at its end stays part of it.
        if (nl == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        size_t end = nl;
        // The test against start keeps an empty line from looking at the byte before it, which for
        // the first line would lie outside the text.
        if (end > start && text[end - 1] == '\r') --end;
        lines.push_back(text.substr(start, end - start));
        start = nl + 1;
    }
    return lines;
}

}  // namespace

// Colour needs three things at once: no exact "--no-color" argument, no NO_COLOR variable (an
// empty one counts as present) and a terminal on at least one output stream. One decision serves
// both streams, so a redirected one gets escapes while the other is a console. Pass the arguments
// as they were before strip_no_color, which removes the switch looked for here.
void init_color_from_strings(std::span<const std::string> args) {
    bool no_switch = true;
    for (const auto& arg : args)
        if (arg == kNoColor) no_switch = false;
    bool no_env = std::getenv("NO_COLOR") == nullptr;
    bool terminal = ::isatty(STDOUT_FILENO) == 1 || ::isatty(STDERR_FILENO) == 1;
    g_color_enabled = no_switch && no_env && terminal;
}

bool color_enabled() { return g_color_enabled; }

std::vector<std::string> strip_no_color(std::span<const std::string> args) {
    std::vector<std::string> out;
    out.reserve(args.size());
    for (const auto& arg : args)
        if (arg != kNoColor) out.push_back(arg);
    return out;
}

std::string error_text(std::string_view text) { return styled("31;1", text); }
std::string success_text(std::string_view text) { return styled("32;1", text); }
std::string warning_text(std::string_view text) { return styled("33;1", text); }
std::string command_name(std::string_view text) { return styled("36;1", text); }

// Replaces each closed pair of back-quotes and its content with the content in the warning style.
// With colour off the quotes stay, as they then are what sets the token apart.
std::string highlight_inline_tokens(std::string_view text) {
    if (!g_color_enabled) return std::string(text);
    // The back-quote is ASCII, so in UTF-8 it never occurs inside a
    // multi-byte character: scanning bytes never splits a character.
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '`') {
            size_t close = text.find('`', i + 1);
            // Without a closing partner the back-quote falls through and is copied as an ordinary
            // byte.
            if (close != std::string_view::npos) {
                out += warning_text(text.substr(i + 1, close - i - 1));
                i = close + 1;
                continue;
            }
        }
        out += text[i];
        ++i;
    }
    return out;
}

// Keeps the leading white space, swaps a marker for its styled label and highlights the remainder.
// The swap does not depend on colour: "Caused by: x" becomes "Caused by x" even in plain output.
std::string style_error_line(std::string_view line) {
    std::string_view rest = support::trim_start(line);
    std::string out(line.substr(0, line.size() - rest.size()));
    for (const auto& m : kMarkers) {
        // substr stops at the end of a short line, which then simply compares unequal.
        // "Suggestion:" cannot match "Suggestions:", because their eleventh bytes differ.
        if (rest.substr(0, m.marker.size()) == m.marker) {
            out += m.style(m.label);
            out += highlight_inline_tokens(rest.substr(m.marker.size()));
            return out;
        }
    }
    out += highlight_inline_tokens(rest);
    return out;
}

void print_error_message(std::string_view label, std::string_view message) {
    auto lines = split_lines(message);
    std::string head = error_text(label);
    // An empty message prints the bare label without a colon, whereas a lone line feed counts as
    // one empty line and gives "label: ".
    if (lines.empty()) {
        write_to(stderr, head + "\n");
        return;
    }
    write_to(stderr, head + ": " + style_error_line(lines[0]) + "\n");
    // Two more than the label, for the ": " after it: "kq" indents later lines by 4. The size is
    // taken from the unstyled label, so escape bytes do not widen the indentation.
    std::string indent(label.size() + 2, ' ');
    for (size_t i = 1; i < lines.size(); ++i) write_to(stderr, indent + style_error_line(lines[i]) + "\n");
}

// Joins the outermost message and its causes into one plain text. A cause is compared with every
// message already shown, not just the one before, so a chain of a, b, a gives "a" and one "Caused
// by: b".
std::string format_error(const support::Error& error) {
    std::string report = error.message();
    std::vector<std::string_view> shown{error.message()};
    const auto& chain = error.chain();
    // Entry 0 is passed over because the outermost message already opens the report.
    for (size_t i = 1; i < chain.size(); ++i) {
        const std::string& cause = chain[i];
        if (cause.empty()) continue;
        bool seen = false;
        for (auto s : shown)
            if (s == cause) seen = true;
        if (seen) continue;
        // The marker has to begin a line, or style_error_line will not recognise it.
        report += "\n\nCaused by: ";
        report += cause;
        shown.push_back(cause);
    }
    return report;
}

void print_error(std::string_view label, const support::Error& error) {
    print_error_message(label, format_error(error));
}

std::string render_help(std::string_view title, std::string_view body) {
    std::string out = command_name(title);
    out += "\n\n";
    out += body;
    return out;
}

// Returns plain text without a final line feed; the bullet and the back-quotes are coloured when
// print_error_message prints it.
std::string usage_hint(std::string_view command, std::string_view message) {
    std::string out(message);
    out += "\n\nSuggestion:\n\xE2\x80\xA2 Run `";
    out += command;
    out += " --help` for usage.";
    return out;
}

void exit_with_usage(std::string_view command, std::string_view message) {
    print_error_message(command, usage_hint(command, message));
    // std::exit does not unwind the stack, so destructors of the callers' local objects do not
    // run.
    std::exit(1);
}

// The hint's own two spaces add to the printed indentation: under the label "kq-x" it starts after
// 6 + 2 = 8 spaces.
void exit_missing_arg(std::string_view command, std::string_view arg, std::string_view hint) {
    std::string message = "missing required argument '";
    message += arg;
    message += "'\n  ";
    message += hint;
    exit_with_usage(command, message);
}

// Here help_command is inserted whole, so the caller includes "--help" itself; usage_hint appends
// it.
support::Error invalid_argument_error(std::string_view /*tool*/, std::string_view arg,
                                      std::string_view help_command) {
    std::string message = "unknown argument '";
    message += arg;
    message += "'\n\nSuggestion:\n\xE2\x80\xA2 Run `";
    message += help_command;
    message += "` for usage.";
    return support::Error(std::move(message));
}

support::Error io_context_error(std::string_view action, const std::filesystem::path& path) {
    std::string message = "failed to ";
    message += action;
    message += ' ';
    // A native path may hold bytes that are not UTF-8, so it is converted before it joins the
    // message.
    message += support::utf8_lossy(path.native());
    return support::Error(std::move(message));
}

support::Error io_context_error(std::string_view action, const std::filesystem::path& path,
                                support::Error cause) {
    // The other overload supplies the text that becomes the new outermost message; the cause is
    // moved from and stays behind it in the chain.
    return std::move(cause).context(io_context_error(action, path).message());
}

support::Error file_context_error(std::string_view path, std::string_view message,
                                  std::string_view hint) {
    std::string text(path);
    text += ": ";
    text += message;
    text += "\n  \xE2\x86\x92 ";  // U+2192
    text += hint;
    return support::Error(std::move(text));
}

std::string missing_binary_hint(std::string_view name) {
    std::string out = "  \xE2\x86\x92 Is '";
    out += name;
    out += "' installed?\n  \xE2\x86\x92 Try: cargo install kq --path tools/kq";
    return out;
}

namespace {

constexpr std::string_view kMarkDone = "\xE2\x9C\x93";     // ✓ U+2713
constexpr std::string_view kMarkSkipped = "\xE2\x97\x8B";  // ○ U+25CB
constexpr std::string_view kMarkFailed = "\xE2\x9C\x97";   // ✗ U+2717

// The mark arrives already styled, so the caller picks its colour.
std::string item_line(const std::string& mark, std::string_view name, std::string_view field) {
    std::string line = "  ";
    line += mark;
    line += "  ";
    line += name;
    line += "  ";
    line += field;
    line += '\n';
    return line;
}

}  // namespace

void batch_item_ok(std::string_view name, std::string_view detail) {
    write_to(stdout, item_line(success_text(kMarkDone), name, detail));
}

void batch_item_skip(std::string_view name, std::string_view reason) {
    write_to(stdout, item_line(warning_text(kMarkSkipped), name, reason));
}

void batch_item_fail(std::string_view name, const support::Error& error) {
    // Prints the outermost message without its causes, to keep an item's entry short.
    write_to(stderr, item_line(error_text(kMarkFailed), name, error.message()));
}

// Failures decide the wording first, then skips: 0 done, 5 skipped, 2 failed gives "2 failed, 0
// ok, 5 skipped". It goes to standard error, so redirected item lines do not include it.
void batch_summary(std::uint64_t done, std::uint64_t skipped, std::uint64_t failed) {
    std::string line = "\n  ";
    if (failed > 0) {
        line += error_text(kMarkFailed);
        line += ' ' + std::to_string(failed) + " failed, " + std::to_string(done) + " ok, " +
                std::to_string(skipped) + " skipped";
    } else if (skipped > 0) {
        line += success_text(kMarkDone);
        line += " all done \xE2\x80\x94 " + std::to_string(done) + " ok, " + std::to_string(skipped) +
                " skipped";
    } else {
        line += success_text(kMarkDone);
        line += " all done \xE2\x80\x94 " + std::to_string(done) + " item(s) processed";
    }
    line += '\n';
    write_to(stderr, line);
}

}  // namespace kq_output
