/*
 * Cuts de_AT.UTF-8 at the dot, then swaps underscores, giving de-AT; dotless text stays whole.
 */
#include "kernel/i18n/formatter.hpp"

#include <algorithm>

namespace kq::i18n {

std::string parse_locale_string(std::string_view text) {
    std::string out(text.substr(0, text.find('.')));
    std::replace(out.begin(), out.end(), '_', '-');
    return out;
}

}  // namespace kq::i18n
