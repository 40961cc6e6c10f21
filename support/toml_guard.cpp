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

}  // namespace

std::optional<TomlNestingExcess> find_toml_nesting_excess(std::string_view text, size_t limit) {
    const size_t n = text.size();
    size_t depth = 0;          // depth of the container whose contents are being read
    size_t dots = 0;           // key parts beyond the first in the current element
    std::vector<size_t> open;  // depth to return to when an inline container closes
    bool line_start = true;
    size_t i = 0;
    while (i < n) {
        const char c = text[i];
        if (c == '#') {
            while (i < n && text[i] != '\n') ++i;
            continue;
        }
        if (c == '"' || c == '\'') {
            i = skip_string(text, i);
            line_start = false;
            continue;
        }
        if (c == '\n') {
            dots = 0;  // keys never span lines
            line_start = true;
            ++i;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
            continue;
        }
        if (line_start && open.empty() && c == '[') {
            // A table header: each dotted part is one level, and an array of
            // tables adds one more.
            size_t parts = 2;
            size_t j = i + 1;
            while (j < n && text[j] != '\n' && text[j] != '#') {
                if (text[j] == '"' || text[j] == '\'') {
                    j = skip_string(text, j);
                    continue;
                }
                if (text[j] == '.' && ++parts > limit) return excess_at(text, j);
                ++j;
            }
            depth = parts;
            dots = 0;
            line_start = false;
            i = j;
            continue;
        }
        line_start = false;
        switch (c) {
            case '.':
                ++dots;
                if (depth + dots + 1 > limit) return excess_at(text, i);
                break;
            case '[':
            case '{':
                open.push_back(depth);
                depth += dots + 1;
                dots = 0;
                if (depth > limit) return excess_at(text, i);
                break;
            case ']':
            case '}':
                if (!open.empty()) {
                    depth = open.back();
                    open.pop_back();
                }
                dots = 0;
                break;
            case ',':
                dots = 0;
                break;
            default:
                break;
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
