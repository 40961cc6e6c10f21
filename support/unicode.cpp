#include "support/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <memory>

#include "support/utf8.hpp"

namespace support {

bool is_white_space(char32_t cp) { return u_isUWhiteSpace(static_cast<UChar32>(cp)); }
bool is_alphabetic(char32_t cp) { return u_isUAlphabetic(static_cast<UChar32>(cp)); }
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
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), idx, static_cast<int32_t>(s.size()), c);
    if (c < 0) return 0;
    cp = static_cast<char32_t>(c);
    return static_cast<size_t>(idx) - i;
}

// Start of the last valid sequence ending at `end`, or npos.
size_t prev_cp(std::string_view s, size_t end, char32_t& cp) {
    int32_t idx = static_cast<int32_t>(end);
    UChar32 c;
    U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), 0, idx, c);
    if (c < 0) return std::string_view::npos;
    cp = static_cast<char32_t>(c);
    return static_cast<size_t>(idx);
}

std::string map_case(std::string_view text, bool lower) {
    std::string valid = utf8_lossy(text);
    if (valid.empty()) return valid;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), &ucasemap_close);
    if (U_FAILURE(status)) return valid;
    std::string out(valid.size() * 3 + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        status = U_ZERO_ERROR;
        int32_t len = lower ? ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                                   valid.data(), static_cast<int32_t>(valid.size()), &status)
                            : ucasemap_utf8ToUpper(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                                   valid.data(), static_cast<int32_t>(valid.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<size_t>(len) + 1, '\0');
            continue;
        }
        if (U_FAILURE(status)) return valid;
        out.resize(static_cast<size_t>(len));
        return out;
    }
    return valid;
}

}  // namespace

std::string_view trim_start(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        char32_t cp;
        size_t n = next_cp(text, i, cp);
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
        if (n == 0) n = 1;
        if (ws) {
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

std::string to_lower(std::string_view text) { return map_case(text, true); }
std::string to_upper(std::string_view text) { return map_case(text, false); }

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
