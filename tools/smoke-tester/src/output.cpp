/*
 * Renders the finished rows as a text report or as one JSON object. Both forms tell a game that
 * ran from a skipped one by the variant's alternative and take their totals from the same count(),
 * so they agree on the numbers. The text form goes to the stream piece by piece, while the JSON is
 * assembled in a string and written at the end. any_failed() looks at the same rows for the exit
 * status.
 */
#include "output.hpp"

#include <cstdio>

#include "support/utf8.hpp"

namespace kq::smoke::output {
namespace {

std::string rule() {
    std::string out;
    // The character takes several bytes in UTF-8, so it is appended as a string; the fill
    // constructor of std::string repeats a single char.
    for (int i = 0; i < 38; ++i) out += "\u2550";
    return out;
}

struct Counts {
    size_t ran = 0, passed = 0, skipped = 0;
    // count() raises passed only together with ran, so this unsigned subtraction cannot wrap. With
    // eight rows, one skipped and six passed, ran is 7 and failed is 1.
    size_t failed() const { return ran - passed; }
};

Counts count(const std::vector<Entry>& rows) {
    Counts c;
    for (const auto& row : rows) {
        if (const auto* r = std::get_if<runner::SmokeResult>(&row)) {
            ++c.ran;
            if (r->passed) ++c.passed;
        } else {
            ++c.skipped;
        }
    }
    return c;
}

// ["a", "b"]: the words as found, each in double quotes.
std::string matched_list(const std::vector<std::string>& words) {
    std::string out = "[";
    for (size_t i = 0; i < words.size(); ++i) {
        if (i) out += ", ";
        out += "\"" + words[i] + "\"";
    }
    return out + "]";
}

// The name padded with blanks to 22 characters (a longer one is written whole).
std::string padded(const std::string& name) {
    // Measured with utf8_length because size() would count bytes and misalign names beyond ASCII.
    // "Deep Space" has 10 characters and gets 12 blanks.
    size_t length = support::utf8_length(name);
    return length >= 22 ? name : name + std::string(22 - length, ' ');
}

void print_row(std::ostream& out, const char* mark, const std::string& name, const std::string& suffix) {
    out << "  " << mark << " " << padded(name) << suffix << "\n";
}

// The pieces between line feeds; a carriage return before a line feed is
// dropped, and a final line feed starts no further line.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into the caller's text, which must outlive them. "a\r\n\nb" gives "a", an
    // empty line and "b".
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

void print_output_block(std::ostream& out, const std::string& text) {
    auto lines = lines_of(text);
    out << "      --- stdout ---\n";
    // At most 50 lines are shown; the truncation note appears from the 51st line on.
    for (size_t i = 0; i < lines.size() && i < 50; ++i) out << "      " << lines[i] << "\n";
    if (lines.size() > 50) out << "      ... (truncated)\n";
    out << "      --- end ---\n";
}

}  // namespace

void print_header(std::ostream& out) { out << "kq-smoke \u2014 Zandrel Smoke Tests\n" << rule() << "\n\n"; }

void print_text(std::ostream& out, const std::vector<Entry>& rows, bool verbose) {
    for (const auto& row : rows) {
        if (const auto* skipped = std::get_if<Skipped>(&row)) {
            print_row(out, "\u23ED", skipped->name,
                      "(skipped \u2014 WASM not built: run `cargo build -p " + skipped->package_name +
                          " --target wasm32-unknown-unknown`)");
            continue;
        }
        const auto& r = std::get<runner::SmokeResult>(row);
        // The order of these tests matters: passed is looked at before crashed, so a game that
        // matched a word gets a passing row whatever its crash flag says. The crash text is shown
        // just for games without a match.
        if (r.passed && !r.timed_out)
            print_row(out, "\u2705", r.name, "(matched: " + matched_list(r.matched) + ")");
        else if (r.passed)
            print_row(out, "\u23F1", r.name, "(timeout \u2014 still passed: matched " + matched_list(r.matched) + ")");
        else if (r.crashed)
            print_row(out, "\u274C", r.name, "(crashed \u2014 " + r.crash.value_or("") + ")");
        else
            print_row(out, "\u274C", r.name, "(no match in output)");
        if (verbose && !r.stdout_text.empty()) print_output_block(out, r.stdout_text);
    }
    Counts c = count(rows);
    out << "\n" << rule() << "\n";
    out << "Results: " << c.passed << "/" << c.ran << " passed";
    if (c.failed() > 0) out << " | " << c.failed() << " failed";
    if (c.skipped > 0) out << " | " << c.skipped << " skipped";
    out << "\n";
}

void print_json(std::ostream& out, const std::vector<Entry>& rows) {
    Counts c = count(rows);
    // The total counts games that ran, while the games array also lists skipped ones: eight rows
    // with two skipped give a total of 6 and eight array elements.
    std::string json = "{\"total\":" + std::to_string(c.ran) + ",\"passed\":" + std::to_string(c.passed) +
                       ",\"failed\":" + std::to_string(c.failed()) + ",\"games\":[";
    for (size_t i = 0; i < rows.size(); ++i) {
        if (i) json += ",";
        if (const auto* skipped = std::get_if<Skipped>(&rows[i])) {
            json += "{\"name\":\"" + escape_json(skipped->name) + "\",\"skipped\":true}";
            continue;
        }
        const auto& r = std::get<runner::SmokeResult>(rows[i]);
        json += "{\"name\":\"" + escape_json(r.name) + "\",\"passed\":" + (r.passed ? "true" : "false") +
                ",\"matched\":[";
        for (size_t k = 0; k < r.matched.size(); ++k) {
            if (k) json += ",";
            json += "\"" + escape_json(r.matched[k]) + "\"";
        }
        // The first literal is wrapped in std::string because two character pointers cannot be
        // added. The crash field is a plain true or false; the reason text is not part of the
        // JSON.
        json += std::string("],\"timed_out\":") + (r.timed_out ? "true" : "false") +
                ",\"crash\":" + (r.crashed ? "true" : "false") + "}";
    }
    json += "]}\n";
    out << json;
}

std::string escape_json(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the test for
        // control characters below. As unsigned values they are copied, which keeps multi-byte
        // UTF-8 characters whole.
        auto c = static_cast<unsigned char>(ch);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20) {
            char code[8];
            std::snprintf(code, sizeof code, "\\u%04x", c);
            out += code;
        } else {
            out += ch;
        }
    }
    return out;
}

// An empty list, or one made up of skipped games, gives false.
bool any_failed(const std::vector<Entry>& rows) {
    for (const auto& row : rows)
        if (const auto* r = std::get_if<runner::SmokeResult>(&row); r && !r->passed) return true;
    return false;
}

}  // namespace kq::smoke::output
