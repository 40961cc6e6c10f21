/*
 * Chooses a locale tag from environment variables in a fixed priority and tests a tag's language
 * against a short list. Neither function keeps state, so a later call sees a changed environment.
 */
#include "kernel/i18n/plurals.hpp"

#include <cstdlib>

#include "kernel/i18n/formatter.hpp"
#include "support/unicode.hpp"
#include "support/utf8.hpp"

namespace kq::i18n {

std::string detect_system_locale() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* raw = std::getenv(name);
        if (!raw) continue;
        std::string_view value(raw);
        // An unusable value skips only this variable: a blank LC_ALL still lets LANG decide.
        if (!support::is_valid_utf8(value)) continue;
        value = support::trim(value);
        if (value.empty()) continue;
        if (value == "C" || value == "POSIX") return "en";
        std::string tag = parse_locale_string(value);
        return tag.empty() ? std::string("en") : tag;
    }
    return "en";
}

bool is_rtl_locale(std::string_view locale) {
    // "ar_EG" gives "ar"; without a separator the whole text is kept.
    std::string_view language = locale.substr(0, locale.find_first_of("_-"));
    if (language.size() != 2) return false;
    for (std::string_view code : {"ar", "he", "fa", "ur", "yi", "dv", "ku"})
        if (language == code) return true;
    return false;
}

}  // namespace kq::i18n
