/*
 * Turns Markdown and TOML text into HTML fragments. Renderer walks the Markdown once, line by
 * line: handle picks the block a line belongs to, and append_inline formats the text inside it.
 * toml_to_html_table parses a spec and writes its arrays as tables through append_toml_value. Both
 * paths send document text through append_escaped before it reaches the output, and the tags are
 * added around or after that step. The helpers append to a caller's string, and the public
 * functions wrap them to return a new one.
 */
#include "render.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "support/html.hpp"
#include "support/toml.hpp"
#include "support/unicode.hpp"

namespace kq::docs {

namespace {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Trims Unicode white space; lines that begin and end with a visible ASCII
// byte (nearly all of them) need no decoding.
std::string_view trim_ws(std::string_view text) {
    if (text.empty()) return text;
    // The cast matters where char is signed: bytes from 0x80 up would be negative and pass as
    // ASCII. Such a byte may belong to a multi-byte blank like U+00A0, so it takes the decoding
    // path below.
    auto visible = [](char c) { return static_cast<unsigned char>(c) < 0x80 && !is_ascii_space(c); };
    if (visible(text.front()) && visible(text.back())) return text;
    return support::trim(text);
}

void append_escaped(std::string& out, std::string_view text) {
    support::append_escaped_html(out, text, support::HtmlApostrophe::Keep);
}

// apply_pattern, appending to `out`.
void append_pattern(std::string& out, std::string_view text, std::string_view delimiter, std::string_view open,
                    std::string_view close) {
    // `pos` marks the end of what has been copied. With "*" as the delimiter, "a*b*c*d" gives
    // "a<em>b</em>c*d": the third star has no partner, so the loop stops and the tail is copied as
    // it is. The delimiter must not be empty, because find would then match at `pos` forever and
    // the loop would never advance.
    size_t pos = 0;
    for (;;) {
        size_t first = text.find(delimiter, pos);
        if (first == std::string_view::npos) break;
        size_t second = text.find(delimiter, first + delimiter.size());
        if (second == std::string_view::npos) break;
        out.append(text.data() + pos, first - pos);
        out.append(open);
        out.append(text.data() + first + delimiter.size(), second - first - delimiter.size());
        out.append(close);
        pos = second + delimiter.size();
    }
    out.append(text.data() + pos, text.size() - pos);
}

// inline_format, appending to `out`. Scratch buffers are reused between calls.
void append_inline(std::string& out, std::string_view text) {
    // `current` views the newest of these buffers, and each stage writes to a different one from
    // the one it reads. Neither `text` nor `out` may refer to them, since they are cleared and
    // refilled here.
    thread_local std::string escaped, coded, strong;
    escaped.clear();
    // Escaping comes first: run later, it would turn the tags added below into visible text. It
    // leaves back-quotes and stars alone, so the later stages still find them.
    append_escaped(escaped, text);
    std::string_view current = escaped;

    if (current.find('`') != std::string_view::npos) {
        coded.clear();
        coded.reserve(current.size() + 16);
        bool in_code = false;
        size_t start = 0;
        for (size_t i = 0; i < current.size(); ++i) {
            if (current[i] != '`') continue;
            coded.append(current.data() + start, i - start);
            coded += in_code ? "</code>" : "<code>";
            in_code = !in_code;
            start = i + 1;
        }
        coded.append(current.data() + start, current.size() - start);
        // An odd number of back-quotes leaves a span open, and closing it keeps the tags balanced:
        // "a `b" becomes "a <code>b</code>".
        if (in_code) coded += "</code>";
        current = coded;
    }

    const void* star = std::memchr(current.data(), '*', current.size());
    if (!star) {
        out.append(current);
        return;
    }
    // Double stars go before single ones; otherwise the two stars of "**x**" would pair with each
    // other as an empty <em>. In this order "**a *b* c**" gives <strong> around the whole with
    // <em> around b.
    if (current.find("**") != std::string_view::npos) {
        strong.clear();
        strong.reserve(current.size() + 16);
        append_pattern(strong, current, "**", "<strong>", "</strong>");
        current = strong;
    }
    append_pattern(out, current, "*", "<em>", "</em>");
}

// Tests from the first column with ASCII digits: "12. text" passes, while "12 text" and an
// indented " 1. text" do not.
bool starts_with_digit_then_dot(std::string_view line) {
    if (line.empty() || line[0] < '0' || line[0] > '9') return false;
    size_t i = 1;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
    return i < line.size() && line[i] == '.';
}

// A state machine with at most one block open at a time: a pending paragraph, a bulleted list, a
// numbered list, a table or a code block. Each branch of handle must close the others before it
// opens its own, or the tags would nest wrongly. The text is held as a view and must outlive the
// object, and run moves the output away, so it is meant for one call.
class Renderer {
public:
    explicit Renderer(std::string_view text) : text_(text) { out_.reserve(text.size() + text.size() / 3 + 64); }

    std::string run() {
        size_t pos = 0;
        while (pos < text_.size()) {
            size_t end;
            std::string_view line = line_at(pos, end);
            pos = end;
            // `pos` already points at the next line, which lets handle look ahead without
            // consuming it.
            if (handle(line, pos)) {
                // A header row: its separator line is passed over.
                line_at(pos, end);
                pos = end;
            }
        }
        // The text may end inside a block, so whatever is still open is closed here, including a
        // code fence that was never ended.
        flush_paragraph();
        close_list();
        close_table();
        if (in_code_) out_ += "</code></pre>\n";
        return std::move(out_);
    }

private:
    // The line starting at `pos`, without its line end; `end` is where the next one starts.
    std::string_view line_at(size_t pos, size_t& end) const {
        if (pos >= text_.size()) {
            end = text_.size();
            return {};
        }
        const void* nl = std::memchr(text_.data() + pos, '\n', text_.size() - pos);
        size_t stop = nl ? static_cast<size_t>(static_cast<const char*>(nl) - text_.data()) : text_.size();
        end = nl ? stop + 1 : stop;
        size_t len = stop - pos;
        // Drops the carriage return of a CRLF ending. For "ab\r\ncd" from 0, `stop` is 3, the
        // length falls from 3 to 2 and the next line starts at 4. A carriage return without a line
        // feed after it stays in the text.
        if (nl && len > 0 && text_[stop - 1] == '\r') --len;
        return text_.substr(pos, len);
    }

    void flush_paragraph() {
        if (paragraph_.empty()) return;
        out_ += "<p>";
        append_inline(out_, paragraph_);
        out_ += "</p>\n";
        paragraph_.clear();
    }

    void close_list() {
        if (in_ul_) {
            out_ += "</ul>\n";
            in_ul_ = false;
        }
        if (in_ol_) {
            out_ += "</ol>\n";
            in_ol_ = false;
        }
    }

    void close_table() {
        if (in_table_) out_ += "</table>\n";
        in_table_ = false;
    }

    void close_blocks() {
        flush_paragraph();
        close_list();
        close_table();
    }

    void item(std::string_view content) {
        out_ += "<li>";
        append_inline(out_, content);
        out_ += "</li>\n";
    }

    // Renders one line; true when it was a table header row (the next line,
    // its separator, is then skipped). `next` is where the next line starts.
    bool handle(std::string_view line, size_t next) {
        // Must precede the in_code_ test, or a closing fence would be printed as code. Whatever
        // follows the back-quotes on the line, such as a language name, is dropped.
        if (line.starts_with("```")) {
            close_blocks();
            if (in_code_) {
                out_ += "</code></pre>\n";
                in_code_ = false;
            } else {
                out_ += "<pre><code>";
                in_code_ = true;
            }
            return false;
        }
        // Inside a fence a line is only escaped: its indentation stays, and stars, hashes and bars
        // have no meaning.
        if (in_code_) {
            append_escaped(out_, line);
            out_ += '\n';
            return false;
        }
        if (line.starts_with('#')) {
            // The blank in each prefix keeps the levels apart: "## x" does not match "# ". "#tag"
            // and five hashes match none of them, fall through the rules below and end up as
            // paragraph text.
            static constexpr std::string_view kPrefixes[] = {"# ", "## ", "### ", "#### "};
            for (int level = 0; level < 4; ++level) {
                if (!line.starts_with(kPrefixes[level])) continue;
                close_blocks();
                const char digit = static_cast<char>('1' + level);
                out_ += "<h";
                out_ += digit;
                out_ += '>';
                append_inline(out_, line.substr(kPrefixes[level].size()));
                out_ += "</h";
                out_ += digit;
                out_ += ">\n";
                return false;
            }
        }
        std::string_view trimmed = trim_ws(line);
        // Exactly three characters count, with blanks around them allowed; "----" is paragraph
        // text.
        if (trimmed == "---" || trimmed == "***" || trimmed == "___") {
            close_blocks();
            out_ += "<hr>\n";
            return false;
        }
        // Each quoted line becomes a blockquote of its own; neighbouring ones are not joined.
        if (line.starts_with("> ")) {
            close_blocks();
            out_ += "<blockquote>";
            append_inline(out_, line.substr(2));
            out_ += "</blockquote>\n";
            return false;
        }
        if (!trimmed.empty() && trimmed.front() == '|' && trimmed.back() == '|') {
            flush_paragraph();
            close_list();
            bool header = false;
            if (next < text_.size()) {
                size_t after;
                // A row is a header when the line after it is a separator. For "| a | b |"
                // followed by "|---|---|", the cells become <th> and the true result makes run
                // skip the dashes.
                header = is_table_separator(line_at(next, after));
            }
            if (!in_table_) out_ += "<table>\n";
            in_table_ = true;
            const char* open = header ? "<th>" : "<td>";
            const char* close = header ? "</th>" : "</td>";
            out_ += "<tr>";
            for (const auto& cell : parse_table_cells(trimmed)) {
                out_ += open;
                append_inline(out_, cell);
                out_ += close;
            }
            out_ += "</tr>\n";
            return header;
        }
        // From here on the line is no table row, so an open table ends, whether the line is blank,
        // a list item or text.
        close_table();
        // Tested on the untrimmed line, so an indented "  - x" is no item: it closes the list and
        // joins a paragraph.
        if (line.starts_with("- ") || line.starts_with("* ")) {
            flush_paragraph();
            if (in_ol_) {
                out_ += "</ol>\n";
                in_ol_ = false;
            }
            if (!in_ul_) out_ += "<ul>\n";
            in_ul_ = true;
            item(line.substr(2));
            return false;
        }
        if (starts_with_digit_then_dot(line)) {
            flush_paragraph();
            if (in_ul_) {
                out_ += "</ul>\n";
                in_ul_ = false;
            }
            if (!in_ol_) out_ += "<ol>\n";
            in_ol_ = true;
            size_t dot = line.find(". ");
            item(dot == std::string_view::npos ? std::string_view() : line.substr(dot + 2));
            return false;
        }
        // Reached by blank lines and plain text, both of which end a list; items after a blank
        // line start a new one.
        close_list();
        if (trimmed.empty()) {
            flush_paragraph();
        } else {
            // Consecutive text lines form one paragraph, joined by a blank. Formatting waits until
            // the flush, so a "**" pair may span a line break.
            if (!paragraph_.empty()) paragraph_ += ' ';
            paragraph_ += trimmed;
        }
        return false;
    }

    std::string_view text_;
    std::string out_;
    std::string paragraph_;
    bool in_code_ = false;
    bool in_ul_ = false;
    bool in_ol_ = false;
    bool in_table_ = false;
};

void append_float(std::string& out, double v) {
    if (std::isnan(v)) {
        out += "NaN";
        return;
    }
    if (std::isinf(v)) {
        out += v < 0 ? "-inf" : "inf";
        return;
    }
    // The fewest significant digits that read back to the same value, written
    // out in positional notation: 1e23 is "100000000000000000000000", not the
    // exact binary value's 99999999999999991611392. A whole value has no fraction.
    char buf[64];
    // The longest shortest-form double, such as -1.2345678901234567e-308, takes 24 characters, so
    // the buffer can't overflow and the error code needs no test.
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    int exponent = 0;
    // from_chars accepts a minus sign but not a plus, so a '+' is stepped over.
    std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
    // The value is 0.d1d2d3... times ten to the power `point`.
    const long point = static_cast<long>(exponent) + 1;
    // Three layouts follow. 0.05 has digits "5" and point -1, giving "0." + "0" + "5". 1500 has
    // "15" and point 4, so two zeros are added. 3.25 has "325" and point 1, so the dot goes after
    // the first digit.
    const long count = static_cast<long>(digits.size());
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-point), '0');
        out += digits;
    } else if (count <= point) {
        out += digits;
        out.append(static_cast<size_t>(point - count), '0');
    } else {
        out.append(digits, 0, static_cast<size_t>(point));
        out += '.';
        out.append(digits, static_cast<size_t>(point), std::string::npos);
    }
}

void append_toml_value(std::string& out, const toml::node& value) {
    switch (value.type()) {
        case toml::node_type::string: append_escaped(out, value.as_string()->get()); break;
        case toml::node_type::integer: out += std::to_string(value.as_integer()->get()); break;
        case toml::node_type::floating_point: append_float(out, value.as_floating_point()->get()); break;
        case toml::node_type::boolean: out += value.as_boolean()->get() ? "true" : "false"; break;
        case toml::node_type::array: {
            bool first = true;
            for (const auto& element : *value.as_array()) {
                if (!first) out += ", ";
                first = false;
                // Recursion flattens nested arrays, without brackets: [1, [2, 3]] reads "1, 2, 3".
                append_toml_value(out, element);
            }
            break;
        }
        default: out += "..."; break;  // tables, dates, times and date-times
    }
}

// The views point at the table's own keys, so the table must stay alive and unchanged while they
// are used.
std::vector<std::string_view> sorted_keys(const toml::table& table) {
    std::vector<std::string_view> keys;
    keys.reserve(table.size());
    for (const auto& [key, value] : table) keys.push_back(key.str());
    std::sort(keys.begin(), keys.end());
    return keys;
}

}  // namespace

std::string escape_html(std::string_view text) { return support::escape_html(text, support::HtmlApostrophe::Keep); }

std::string apply_pattern(std::string_view text, std::string_view delimiter, std::string_view open,
                          std::string_view close) {
    std::string out;
    // Returned unchanged because append_pattern can't advance over an empty delimiter.
    if (delimiter.empty()) return std::string(text);
    append_pattern(out, text, delimiter, open, close);
    return out;
}

std::string inline_format(std::string_view text) {
    std::string out;
    append_inline(out, text);
    return out;
}

bool is_table_separator(std::string_view line) {
    std::string_view t = trim_ws(line);
    if (t.empty() || t.front() != '|' || t.back() != '|') return false;
    // Colons are accepted, but no column alignment is taken from them.
    return t.find_first_not_of("|-: ") == std::string_view::npos;
}

// The outer bars go first, so they produce no empty cells at the ends, while an inner gap keeps
// its place: "| a | | b |" gives "a", "" and "b". A row of bars alone yields one empty cell, so
// the result is never empty.
std::vector<std::string> parse_table_cells(std::string_view row) {
    std::string_view t = trim_ws(row);
    while (!t.empty() && t.front() == '|') t.remove_prefix(1);
    while (!t.empty() && t.back() == '|') t.remove_suffix(1);
    std::vector<std::string> cells;
    size_t start = 0;
    for (;;) {
        size_t bar = t.find('|', start);
        std::string_view piece = t.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
        cells.emplace_back(trim_ws(piece));
        if (bar == std::string_view::npos) break;
        start = bar + 1;
    }
    return cells;
}

std::string markdown_to_html(std::string_view text) { return Renderer(text).run(); }

std::string format_toml_value(const toml::node& value) {
    std::string out;
    append_toml_value(out, value);
    return out;
}

// Draws a table for a top-level key whose value is an array and passes over other keys. A spec
// that can't be parsed still yields its heading plus the error text, so the caller gets a fragment
// either way.
std::string toml_to_html_table(std::string_view title, std::string_view text) {
    std::string out = "<h3>";
    append_escaped(out, title);
    out += "</h3>\n";
    auto doc = support::parse_toml_document(text);
    if (!doc) {
        out += "<p class=\"error\">Parse error: ";
        append_escaped(out, doc.failure.message());
        out += "</p>\n";
        return out;
    }
    const toml::table& root = *doc.table;
    for (std::string_view key : sorted_keys(root)) {
        // get can't return null here, since the key came from this same table; as_array is null
        // for a value of another type.
        const toml::array* array = root.get(key)->as_array();
        if (!array) continue;
        if (array->empty()) {
            out += "<p>No ";
            append_escaped(out, key);
            out += " entries.</p>\n";
            continue;
        }
        // Gathers the keys of all rows, each once: the first row's in byte order, then new ones as
        // later rows bring them. Rows with keys {hp, name} and {attack, name} give hp, name,
        // attack. The views refer to `doc`, which lives until the function returns.
        std::vector<std::string_view> columns;
        for (const auto& element : *array) {
            const toml::table* row = element.as_table();
            if (!row) continue;
            for (std::string_view column : sorted_keys(*row))
                if (std::find(columns.begin(), columns.end(), column) == columns.end()) columns.push_back(column);
        }
        out += "<table>\n<tr>";
        for (std::string_view column : columns) {
            out += "<th>";
            append_escaped(out, column);
            out += "</th>";
        }
        out += "</tr>\n";
        for (const auto& element : *array) {
            out += "<tr>";
            if (const toml::table* row = element.as_table()) {
                // Walking the shared column list, not the row's own keys, keeps cells under their
                // headings when a row lacks some of them.
                for (std::string_view column : columns) {
                    out += "<td>";
                    if (const toml::node* cell = row->get(column))
                        append_toml_value(out, *cell);
                    else
                        out += "\xE2\x80\x94";  // an em dash for a missing key
                    out += "</td>";
                }
            }
            out += "</tr>\n";
        }
        out += "</table>\n";
    }
    return out;
}

}  // namespace kq::docs
