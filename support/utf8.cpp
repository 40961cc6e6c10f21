/*
 * Validates, decodes and encodes UTF-8. decode_one holds the rules for a single sequence, and the
 * validating, repairing, decoding and counting functions all step through the text with it, so
 * they agree on where an invalid sequence ends. utf8_valid_prefix adds a fast path for ASCII.
 * Utf8StreamCheck uses both for text in pieces, carrying an unfinished character from one call of
 * feed to the next.
 */
#include "support/utf8.hpp"

#include <cstring>

namespace support {
namespace {

// Decodes one sequence at text[i]. Returns the number of bytes consumed and
// sets cp; an invalid sequence consumes its maximal subpart (at least one
// byte) and sets cp to U+FFFD, with valid = false.
size_t decode_one(std::string_view text, size_t i, char32_t& cp, bool& valid) {
    // Needs i < text.size(), as the first byte is read unchecked.
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = text.size();
    unsigned char b0 = s[i];
    valid = false;
    cp = 0xFFFD;
    if (b0 < 0x80) {
        cp = b0;
        valid = true;
        return 1;
    }
    const Utf8Lead lead = utf8_lead(b0);
    const size_t need = lead.follow;
    if (need == 0) return 1;
    // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for one, two or three
    // bytes to follow. E2 82 AC starts with 0x2, grows to 0x82 and ends as 0x20AC.
    char32_t value = b0 & (0x7F >> (need + 1));
    const unsigned char lo = lead.low, hi = lead.high;
    size_t k = 1;
    for (; k <= need; ++k) {
        if (i + k >= n) return k;
        unsigned char b = s[i + k];
        // The byte that does not fit is left for the next call, as it may start a character: E2 82
        // 41 consumes two bytes, and the 'A' is decoded next. Only the first continuation byte has
        // the narrower range.
        if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return k;
        value = (value << 6) | (b & 0x3F);
    }
    cp = value;
    valid = true;
    return need + 1;
}

}  // namespace

size_t utf8_valid_prefix(std::string_view text) {
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        // Fast path for ASCII runs: eight bytes at a time, then byte by byte.
        while (n - i >= 8) {
            uint64_t word;
            std::memcpy(&word, text.data() + i, 8);
            if (word & 0x8080808080808080ull) break;
            i += 8;
        }
        // The fast path can end exactly at the end of the text, where text[i] would read past it.
        if (i == n) break;
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        char32_t cp;
        bool valid;
        size_t used = decode_one(text, i, cp, valid);
        if (!valid) return i;
        i += used;
    }
    return text.size();
}

bool is_valid_utf8(std::string_view text) { return utf8_valid_prefix(text) == text.size(); }

// U+20AC takes the three-byte branch and gives E2 82 AC. The replacement U+FFFD is set before the
// branches, so it is encoded by the same one.
void utf8_append(std::string& out, char32_t cp) {
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string utf8_lossy(std::string_view text) {
    size_t valid = utf8_valid_prefix(text);
    if (valid == text.size()) return std::string(text);
    std::string out(text.substr(0, valid));
    size_t i = valid;
    while (i < text.size()) {
        char32_t cp;
        bool ok;
        // At least one byte is used each time, so the loop ends. "a", E2 82, "b" gives "a", a
        // single U+FFFD for the two bytes, then "b".
        size_t used = decode_one(text, i, cp, ok);
        if (ok)
            out.append(text.substr(i, used));
        else
            out += "\xEF\xBF\xBD";
        i += used;
    }
    return out;
}

std::vector<char32_t> utf8_decode(std::string_view text) {
    std::vector<char32_t> out;
    size_t i = 0;
    while (i < text.size()) {
        char32_t cp;
        bool ok;
        i += decode_one(text, i, cp, ok);
        out.push_back(cp);
    }
    return out;
}

// Equals utf8_decode(text).size() without building the vector.
size_t utf8_length(std::string_view text) {
    size_t count = 0, i = 0;
    while (i < text.size()) {
        char32_t cp;
        bool ok;
        i += decode_one(text, i, cp, ok);
        ++count;
    }
    return count;
}

bool Utf8StreamCheck::feed(std::string_view piece) {
    if (!valid_) return false;
    char32_t cp;
    bool ok;
    // First finish a character that the last piece began.
    while (held_ > 0 && !piece.empty()) {
        held_bytes_[held_++] = piece.front();
        piece.remove_prefix(1);
        // Decodes the held bytes again after each one added. Using all of them without success
        // means the character is still incomplete; using fewer means the newest byte was refused.
        // A character has at most four bytes, so the buffer suffices.
        const size_t used = decode_one(std::string_view(held_bytes_, held_), 0, cp, ok);
        if (ok) {
            held_ = 0;
        } else if (used != held_) {
            valid_ = false;  // a byte that cannot continue it
            return false;
        }
    }
    // The piece ran out inside a character, so valid_at_end stays false until a later piece
    // completes it.
    if (held_ > 0) return true;
    const size_t good = utf8_valid_prefix(piece);
    if (good == piece.size()) return true;
    // Valid when the rest is only the start of a character.
    const size_t used = decode_one(piece, good, cp, ok);
    if (!ok && good + used == piece.size()) {
        for (size_t i = good; i < piece.size(); ++i) held_bytes_[held_++] = piece[i];
        return true;
    }
    valid_ = false;
    return false;
}

}  // namespace support
