// Locale detection from the environment and the right-to-left test.
#pragma once

#include <string>
#include <string_view>

namespace kq::i18n {

// The first of LC_ALL, LC_MESSAGES and LANG that is set, valid UTF-8 and not
// blank after trimming Unicode white space decides: "C" and "POSIX" (exact)
// give "en", anything else parse_locale_string of the trimmed value. The
// result is never empty: "en" when nothing usable is set or the value has no
// language part (".UTF-8").
std::string detect_system_locale();

// True when the language part (the text before the first "_" or "-") is one
// of the two-letter codes ar, he, fa, ur, yi, dv, ku, written in lower case.
bool is_rtl_locale(std::string_view locale);

}  // namespace kq::i18n
