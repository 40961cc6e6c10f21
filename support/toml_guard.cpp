#include "support/toml_guard.hpp"

#include <vector>

namespace support {

namespace {

// Skips a basic, literal or multi-line string starting at `i`; returns the
// offset after it (or the end of the line / text when it is unterminated).
size_t skip_string(std::string_view text, size_t i) {
    const char quote = text[i];
    const size_t n = text.size();
    const bool triple = i + 2 < n && text[i + 1] == quote && text[i + 2] == quote;
    const bool escapes = quote == '"';
    i += triple ? 3 : 1;
    while (i < n) {
        const char c = text[i];
        if (escapes && c == '\\') {
            i += 2;
            continue;
        }
        if (c == quote) {
            if (!triple) return i + 1;
            if (i + 2 < n && text[i + 1] == quote && text[i + 2] == quote) {
                // Up to two more quotes right before the delimiter belong to the string.
                size_t end = i + 3;
                while (end < n && end < i + 5 && text[end] == quote) ++end;
                return end;
            }
        } else if (c == '\n' && !triple) {
            return i;
        }
        ++i;
    }
    return n;
}

TomlNestingExcess excess_at(std::string_view text, size_t offset) {
    uint32_t line = 1, column = 1;
    for (size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return {offset, line, column};
}

// One open inline array or inline table.
struct Open {
    bool array;
    size_t depth;  // its own level
};

}  // namespace

std::optional<TomlNestingExcess> find_toml_nesting_excess(std::string_view text, size_t limit) {
    const size_t n = text.size();
    size_t section = 0;      // level of the table the current header opened (root: 0)
    std::vector<Open> open;  // inline arrays and tables, innermost last
    bool in_key = true;      // reading a key (else a value)
    size_t key_dots = 0;     // dots of the key being read
    size_t value_level = 0;  // level of the table or array that holds the value being read
    bool line_start = true;
    // The level of the table that holds the keys being read.
    auto key_table = [&] { return open.empty() ? section : open.back().depth; };
    size_t i = 0;
    while (i < n) {
        const char c = text[i];
        if (c == '#') {
            while (i < n && text[i] != '\n') ++i;
            continue;
        }
        if (c == '\n') {
            if (open.empty()) {
                // A new line outside inline values starts a key or a header.
                in_key = true;
                key_dots = 0;
                line_start = true;
            }
            ++i;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
            continue;
        }
        if (c == '"' || c == '\'') {
            i = skip_string(text, i);
            line_start = false;
            continue;
        }
        if (line_start && c == '[') {
            // A table header: one level per dotted part; an array of tables
            // adds one for the array that holds the table.
            const bool array_of_tables = i + 1 < n && text[i + 1] == '[';
            size_t parts = array_of_tables ? 2 : 1;
            size_t j = i + (array_of_tables ? 2 : 1);
            while (j < n && text[j] != '\n' && text[j] != '#' && text[j] != ']') {
                if (text[j] == '"' || text[j] == '\'') {
                    j = skip_string(text, j);
                    continue;
                }
                if (text[j] == '.' && ++parts > limit) return excess_at(text, j);
                ++j;
            }
            if (parts > limit) return excess_at(text, i);
            section = parts;
            line_start = false;
            // Nothing but a comment may follow a header on its line.
            while (j < n && text[j] != '\n') ++j;
            i = j;
            continue;
        }
        line_start = false;
        if (in_key) {
            switch (c) {
                case '.':
                    // Every part but the last names a table.
                    if (key_table() + ++key_dots > limit) return excess_at(text, i);
                    break;
                case '=':
                    value_level = key_table() + key_dots;
                    in_key = false;
                    key_dots = 0;
                    break;
                case '}':  // an empty inline table, or one ending after a comma
                    if (!open.empty()) open.pop_back();
                    if (!open.empty() && open.back().array) value_level = open.back().depth;
                    in_key = false;
                    break;
                default:
                    break;
            }
            ++i;
            continue;
        }
        switch (c) {
            case '[':
            case '{': {
                const size_t depth = value_level + 1;
                if (depth > limit) return excess_at(text, i);
                open.push_back({c == '[', depth});
                if (c == '[') {
                    value_level = depth;
                } else {
                    in_key = true;
                    key_dots = 0;
                }
                break;
            }
            case ']':
            case '}':
                if (!open.empty()) open.pop_back();
                // Back in the enclosing array the next value sits at its level;
                // in an enclosing inline table the next key follows a comma.
                if (!open.empty() && open.back().array) value_level = open.back().depth;
                break;
            case ',':
                if (!open.empty() && !open.back().array) {
                    in_key = true;
                    key_dots = 0;
                }
                break;
            default:
                break;  // numbers, dates and words: their dots are no levels
        }
        ++i;
    }
    return std::nullopt;
}

std::string toml_nesting_message(const TomlNestingExcess& excess, size_t limit) {
    return "nesting deeper than " + std::to_string(limit) + " levels at line " + std::to_string(excess.line) +
           ", column " + std::to_string(excess.column);
}

}  // namespace support
