// The docs page renderers: a line-based renderer for the small Markdown
// dialect of the project's documents (it is not CommonMark: whatever its
// rules do not name is plain paragraph text) and a TOML data spec shown as one
// HTML table per top-level array. Pure functions from text to text.
#pragma once

#include <toml++/toml.h>

#include <string>
#include <string_view>
#include <vector>

namespace kq::docs {

// & < > " as entities; the apostrophe and everything else unchanged.
std::string escape_html(std::string_view text);

// Every pair of `delimiter` occurrences, scanning left to right, becomes
// `open`, the text between them and `close`; an unpaired delimiter stays.
std::string apply_pattern(std::string_view text, std::string_view delimiter, std::string_view open,
                          std::string_view close);

// One line or paragraph: escaped, back-quotes toggling <code>, then "**" as
// <strong> and "*" as <em> (also inside code spans).
std::string inline_format(std::string_view text);

// A trimmed line that starts and ends with "|" and holds only | - : and blanks.
bool is_table_separator(std::string_view line);

// The cells of a table row, each trimmed.
std::vector<std::string> parse_table_cells(std::string_view row);

// An HTML fragment for a document of the dialect.
std::string markdown_to_html(std::string_view text);

// The text of one TOML value in a table cell.
std::string format_toml_value(const toml::node& value);

// A heading with the spec's name, then a table per top-level array (keys in
// byte order), or a parse-error paragraph.
std::string toml_to_html_table(std::string_view title, std::string_view text);

}  // namespace kq::docs
