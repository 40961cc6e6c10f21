// Locale strings: the environment's form of a locale (en_US.UTF-8) turned
// into the language tag this system uses (en-US).
#pragma once

#include <string>
#include <string_view>

namespace kq::i18n {

// Cuts at the first "." (the code set and anything after it are dropped) and
// writes every "_" as "-". Case and any modifier stay as they are; ".UTF-8"
// gives the empty text.
std::string parse_locale_string(std::string_view text);

}  // namespace kq::i18n
