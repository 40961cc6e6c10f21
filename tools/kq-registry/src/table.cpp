/*
 * Lays out rows of text as a plain table. format goes over the rows twice: first to find the
 * column widths, then to hand the heading, the dashes and the rows to append_row, which pads
 * through append_cell. Rows hold views, so their texts must outlive the call.
 */
#include "table.hpp"

#include <algorithm>

#include "support/utf8.hpp"

namespace kq::registry::table {

namespace {

void append_cell(std::string& out, std::string_view text, std::size_t width) {
    out += text;
    const std::size_t chars = support::utf8_length(text);
    if (chars < width) out.append(width - chars, ' ');
}

void append_row(std::string& out, const Row& cells, const std::array<std::size_t, 4>& widths) {
    for (int i = 0; i < 4; ++i) {
        if (i) out += "  ";
        append_cell(out, cells[i], widths[i]);
    }
    out += '\n';
}

}  // namespace

std::string format(const std::vector<Row>& rows, std::optional<std::size_t> description_cap) {
    if (rows.empty()) return "No plugins found.";
    const Row heading = {"NAME", "VERSION", "DESCRIPTION", "AUTHOR"};
    std::array<std::size_t, 4> widths = {4, 7, 11, 6};
    for (const auto& row : rows)
        for (int i = 0; i < 4; ++i) {
            // A text such as "héllo" counts 6 bytes here but 5 characters in append_cell, which
            // then adds one space to reach the width.
            std::size_t length = row[i].size();
            if (i == 2 && description_cap) length = std::min(length, *description_cap);
            widths[i] = std::max(widths[i], length);
        }
    std::string out;
    append_row(out, heading, widths);
    const std::string rule[4] = {std::string(widths[0], '-'), std::string(widths[1], '-'),
                                 std::string(widths[2], '-'), std::string(widths[3], '-')};
    append_row(out, {rule[0], rule[1], rule[2], rule[3]}, widths);
    for (const auto& row : rows) append_row(out, row, widths);
    return out;
}

}  // namespace kq::registry::table
