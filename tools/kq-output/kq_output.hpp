// Console output shared by the command-line tools: one colour decision per
// process, styled error/warning/success text with back-quote highlighting,
// error blocks with continuation and suggestion lines, help pages, usage
// exits and batch result lines.
//
// Colour is decided once by init_color_from_strings (the "--no-color" switch,
// the NO_COLOR variable, and whether standard output or standard error is a
// terminal) and covers both streams alike: when only one stream is
// redirected it still receives escape sequences.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace kq_output {

// ---- colour control and styled text ---------------------------------------

// Decides colour for the whole process from the full argument list, NO_COLOR
// and the terminal test. Call once at the top of the entry function, before
// any output. A second call decides again from scratch.
void init_color_from_strings(std::span<const std::string> args);

// The current decision (true until init_color_from_strings runs).
bool color_enabled();

// The arguments without every element that is exactly "--no-color".
std::vector<std::string> strip_no_color(std::span<const std::string> args);

// ESC "[<sgr>m" text ESC "[0m" when colour is on, else the text unchanged.
std::string error_text(std::string_view text);    // bold red, "31;1"
std::string success_text(std::string_view text);  // bold green, "32;1"
std::string warning_text(std::string_view text);  // bold yellow, "33;1"
std::string command_name(std::string_view text);  // bold cyan, "36;1"

// Each back-quoted span shown in the warning style without its back-quotes
// (colour on); an unpaired back-quote stays. Colour off: unchanged.
std::string highlight_inline_tokens(std::string_view text);

// ---- error reports, help and usage exits ----------------------------------

// One message line (no terminator) with its marker ("Suggestion:",
// "Suggestions:", "Caused by:", "•") styled and back-quoted spans highlighted.
std::string style_error_line(std::string_view line);

// Writes the error block to standard error: "<label>: <first line>", then
// each further line indented by the label's byte length plus two.
void print_error_message(std::string_view label, std::string_view message);

// The outermost message followed by "\n\nCaused by: <cause>" for each
// non-empty cause not already shown.
std::string format_error(const support::Error& error);

// print_error_message of format_error.
void print_error(std::string_view label, const support::Error& error);

// The title in the command-name style, a blank line, then the body unchanged.
std::string render_help(std::string_view title, std::string_view body);

// The message with the standard "Run `<command> --help` for usage." suggestion.
std::string usage_hint(std::string_view command, std::string_view message);

// Prints the usage error block under the command name and exits with status 1.
[[noreturn]] void exit_with_usage(std::string_view command, std::string_view message);

// "missing required argument '<arg>'" with the hint on an indented line, as a
// usage exit.
[[noreturn]] void exit_missing_arg(std::string_view command, std::string_view arg,
                                   std::string_view hint);

// "unknown argument '<arg>'" with a suggestion to run the help command
// (given whole, such as "kq-convert --help"). The tool name is not used.
support::Error invalid_argument_error(std::string_view tool, std::string_view arg,
                                      std::string_view help_command);

// "failed to <action> <path>" (the path in display form, invalid UTF-8 replaced).
support::Error io_context_error(std::string_view action, const std::filesystem::path& path);
// The same message over an existing error, which becomes its cause.
support::Error io_context_error(std::string_view action, const std::filesystem::path& path,
                                support::Error cause);

// "<path>: <message>\n  → <hint>".
support::Error file_context_error(std::string_view path, std::string_view message,
                                  std::string_view hint);

// Two "  → " hint lines for an outside program that could not be found.
std::string missing_binary_hint(std::string_view name);

// ---- batch result lines ---------------------------------------------------

// "  ✓  <name>  <detail>" on standard output.
void batch_item_ok(std::string_view name, std::string_view detail);
// "  ○  <name>  <reason>" on standard output.
void batch_item_skip(std::string_view name, std::string_view reason);
// "  ✗  <name>  <outermost message>" on standard error.
void batch_item_fail(std::string_view name, const support::Error& error);
// The summary line on standard error, preceded by a blank line.
void batch_summary(std::uint64_t done, std::uint64_t skipped, std::uint64_t failed);

}  // namespace kq_output
