/*
 * Classifies code points, trims and splits on white space, and maps case, with ICU supplying the
 * Unicode data. Trimming and splitting walk the text through next_cp and prev_cp and return views
 * into the caller's storage, which must outlive them. Case mapping goes through append_case, which
 * handles pure ASCII eight bytes at a time and otherwise repairs the UTF-8 and calls ICU with a
 * case map kept per thread.
 */
#include "support/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "support/utf8.hpp"

namespace support {

bool is_white_space(char32_t cp) { return u_isUWhiteSpace(static_cast<UChar32>(cp)); }
bool is_alphabetic(char32_t cp) { return u_isUAlphabetic(static_cast<UChar32>(cp)); }
// Wider than the digits 0 to 9: U+00BD (one half) is an Other_Number and U+2167 (Roman numeral
// eight) a Letter_Number, so both count.
bool is_numeric(char32_t cp) {
    auto cat = u_charType(static_cast<UChar32>(cp));
    return cat == U_DECIMAL_DIGIT_NUMBER || cat == U_LETTER_NUMBER || cat == U_OTHER_NUMBER;
}
bool is_alphanumeric(char32_t cp) { return is_alphabetic(cp) || is_numeric(cp); }
bool is_control(char32_t cp) { return u_charType(static_cast<UChar32>(cp)) == U_CONTROL_CHAR; }

namespace {

// Length of the valid UTF-8 sequence at i, or 0 when it is not one.
size_t next_cp(std::string_view s, size_t i, char32_t& cp) {
    int32_t idx = static_cast<int32_t>(i);
    UChar32 c;
    // U8_NEXT moves idx past what it read and makes c negative for an ill-formed or cut-off
    // sequence. cp then stays unset, so callers must test for 0 before reading it.
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), idx, static_cast<int32_t>(s.size()), c);
    if (c < 0) return 0;
    cp = static_cast<char32_t>(c);
    return static_cast<size_t>(idx) - i;
}

// Start of the last valid sequence ending at `end`, or npos.
size_t prev_cp(std::string_view s, size_t end, char32_t& cp) {
    int32_t idx = static_cast<int32_t>(end);
    UChar32 c;
    // U8_PREV steps idx back to the first byte of the sequence: for a U+3000 that ends at 5 it
    // gives 2, since that space takes three bytes.
    U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), 0, idx, c);
    if (c < 0) return std::string_view::npos;
    cp = static_cast<char32_t>(c);
    return static_cast<size_t>(idx);
}

constexpr uint64_t kHighBits = 0x8080808080808080ull;

uint64_t load8(const char* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

bool is_ascii(std::string_view text) {
    // Gathers the bits of every byte and tests them once. Leftover bytes land in the lowest byte
    // of `any`, which kHighBits covers too; empty text counts as ASCII.
    uint64_t any = 0;
    size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) any |= load8(text.data() + i);
    for (; i < text.size(); ++i) any |= static_cast<unsigned char>(text[i]);
    return (any & kHighBits) == 0;
}

// Eight ASCII bytes at a time: a byte from `first` to `first` + 25 gets its
// 0x20 bit flipped. No byte carries into the next (each is below 0x80).
void ascii_case(const char* from, char* to, size_t n, char first) {
    // For 'A' (0x41) each byte of `below` is 0x3F and of `above` 0x25. 'A' + 0x3F is 0x80, so the
    // high bit comes on; 'Z' (0x5A) + 0x25 is 0x7F, still off, and '[' + 0x25 is 0x80, on.
    const uint64_t below = 0x0101010101010101ull * static_cast<uint8_t>(0x80 - first);       // high bit from `first` on
    const uint64_t above = 0x0101010101010101ull * static_cast<uint8_t>(0x80 - first - 26);  // high bit past the last
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const uint64_t w = load8(from + i);
        const uint64_t in_range = (w + below) & ~(w + above) & kHighBits;
        // in_range holds 0x80 in each matching byte; shifted right by two that is 0x20, the bit in
        // which the two cases of a letter differ.
        const uint64_t out = w ^ (in_range >> 2);
        std::memcpy(to + i, &out, 8);
    }
    for (; i < n; ++i) {
        const auto c = static_cast<unsigned char>(from[i]);
        // A byte below `first` gives a negative difference that wraps to a huge unsigned number,
        // so one comparison checks both ends of the range.
        to[i] = static_cast<char>(static_cast<unsigned>(c - static_cast<unsigned char>(first)) < 26u ? c ^ 0x20 : c);
    }
}

// The root locale's case map, opened once per thread.
UCaseMap* root_case_map() {
    struct Holder {
        UCaseMap* map = nullptr;
        Holder() {
            UErrorCode status = U_ZERO_ERROR;
            map = ucasemap_open("", 0, &status);
            if (U_FAILURE(status)) map = nullptr;
        }
        ~Holder() {
            if (map) ucasemap_close(map);
        }
    };
    // One map per thread needs no lock and is closed when the thread ends. After a failed open the
    // thread keeps null, since the constructor runs just once.
    thread_local Holder holder;
    return holder.map;
}

// Appends the full case mapping of `text` to `out`.
void append_case(std::string& out, std::string_view text, bool lower) {
    // What `out` held before `at` stays untouched. `text` must not point into `out`, because the
    // resize may move that storage before the text is read.
    const size_t at = out.size();
    // ASCII text maps letter by letter, with no context rule and no change
    // of length, the same as the full mapping.
    if (is_ascii(text)) {
        out.resize(at + text.size());
        ascii_case(text.data(), out.data() + at, text.size(), lower ? 'A' : 'a');
        return;
    }
    // Declared outside the block because `text` views it until the function returns.
    std::string fixed;
    if (!is_valid_utf8(text)) {
        fixed = utf8_lossy(text);
        text = fixed;
    }
    UCaseMap* map = root_case_map();
    if (!map) {
        out += text;
        return;
    }
    // Every code point maps to at most three, each no longer in UTF-8.
    size_t room = text.size() * 3 + 16;
    for (int attempt = 0; attempt < 2; ++attempt) {
        out.resize(at + room);
        // Reset for each pass, because ICU functions do nothing when handed a status that already
        // reports a failure.
        UErrorCode status = U_ZERO_ERROR;
        int32_t len = lower ? ucasemap_utf8ToLower(map, out.data() + at, static_cast<int32_t>(room), text.data(),
                                                   static_cast<int32_t>(text.size()), &status)
                            : ucasemap_utf8ToUpper(map, out.data() + at, static_cast<int32_t>(room), text.data(),
                                                   static_cast<int32_t>(text.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            // On overflow ICU returns the full length the result needs, so the second pass has
            // room, with one byte more for a terminating zero.
            room = static_cast<size_t>(len) + 1;
            continue;
        }
        if (U_FAILURE(status)) break;
        out.resize(at + static_cast<size_t>(len));
        return;
    }
    // Drops the scratch room and appends the text unmapped, so a failure in ICU costs the case
    // change but not the text.
    out.resize(at);
    out += text;
}

}  // namespace

std::string_view trim_start(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        char32_t cp;
        size_t n = next_cp(text, i, cp);
        // n is tested first because cp is unset when it is 0. An invalid byte ends the trimming
        // and stays in the result.
        if (n == 0 || !is_white_space(cp)) break;
        i += n;
    }
    return text.substr(i);
}

std::string_view trim_end(std::string_view text) {
    size_t end = text.size();
    while (end > 0) {
        char32_t cp;
        size_t start = prev_cp(text, end, cp);
        if (start == std::string_view::npos || !is_white_space(cp)) break;
        end = start;
    }
    return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> out;
    size_t i = 0, start = std::string_view::npos;
    while (i < text.size()) {
        char32_t cp;
        size_t n = next_cp(text, i, cp);
        bool ws = n != 0 && is_white_space(cp);
        // An invalid byte counts as part of a word and moves the scan by one byte, so the loop
        // cannot stall.
        if (n == 0) n = 1;
        if (ws) {
            // For " ab  c" the space at 3 closes the word begun at 1 and gives "ab"; the space at
            // 4 finds no open word and adds nothing; "c" is added after the loop.
            if (start != std::string_view::npos) out.push_back(text.substr(start, i - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = i;
        }
        i += n;
    }
    if (start != std::string_view::npos) out.push_back(text.substr(start));
    return out;
}

std::string to_lower(std::string_view text) {
    std::string out;
    append_case(out, text, true);
    return out;
}
// The length in characters may change: U+00DF (sharp s) becomes "SS".
std::string to_upper(std::string_view text) {
    std::string out;
    append_case(out, text, false);
    return out;
}
void append_lower(std::string& out, std::string_view text) { append_case(out, text, true); }

bool ascii_iequals(std::string_view a, std::string_view b) {
    // Folding ASCII letters never changes the length, so texts of different sizes cannot match.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}
std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

}  // namespace support
