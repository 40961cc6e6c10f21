// The smoke report: one text row per game (with the game's output under
// --verbose) and a footer, or one line of JSON; and whether the run failed.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runner.hpp"

namespace kq::smoke::output {

// A game whose module was not built.
struct Skipped {
    std::string name;          // the game's title
    std::string package_name;  // for the build hint
};

// One report row per selected game, in table order.
using Entry = std::variant<runner::SmokeResult, Skipped>;

// The three header lines, written before the first game runs (text reports only).
void print_header(std::ostream& out);
void print_text(std::ostream& out, const std::vector<Entry>& rows, bool verbose);
void print_json(std::ostream& out, const std::vector<Entry>& rows);

// Backslash, double quote and line feed get their short escapes, every other
// character below U+0020 becomes \u00XX; all else is copied unchanged.
std::string escape_json(std::string_view text);

// Whether a game that ran did not pass (skipped games never count).
bool any_failed(const std::vector<Entry>& rows);

}  // namespace kq::smoke::output
