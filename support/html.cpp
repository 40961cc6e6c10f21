/*
 * Copies text in runs between special bytes and writes an entity for each special byte, with a
 * 256-entry table deciding byte by byte.
 */
#include "support/html.hpp"

#include <array>

namespace support {

namespace {

// Bytes that need an entity: 1 for & < > ", 2 for the apostrophe.
constexpr std::array<unsigned char, 256> kSpecial = [] {
    std::array<unsigned char, 256> t{};
    t['&'] = t['<'] = t['>'] = t['"'] = 1;
    t['\''] = 2;
    return t;
}();

}  // namespace

void append_escaped_html(std::string& out, std::string_view text, HtmlApostrophe apostrophe) {
    // Escape gives 3, which matches the table values 1 and 2; Keep gives 1, and 2 & 1 is 0, so the
    // apostrophe stays in the run.
    const unsigned char mask = apostrophe == HtmlApostrophe::Escape ? 3 : 1;
    const char* data = text.data();
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // The cast keeps bytes above 127 from becoming negative indexes where char is signed.
        if (!(kSpecial[static_cast<unsigned char>(data[i])] & mask)) continue;
        out.append(data + start, i - start);
        switch (data[i]) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += "&#39;"; break;
        }
        start = i + 1;
    }
    out.append(data + start, text.size() - start);
}

std::string escape_html(std::string_view text, HtmlApostrophe apostrophe) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    append_escaped_html(out, text, apostrophe);
    return out;
}

}  // namespace support
