/*
 * Turns a failure and its hint into one printable message and pads names for columns; error_block
 * supplies the exit status that commands pass on.
 */
#include "guide.hpp"

#include <iostream>

#include "support/utf8.hpp"
#include "tools/kq-output/kq_output.hpp"

namespace kq::docs {

std::string error_message(std::string_view failure, std::string_view hint) {
    std::string message(failure);
    message += "\n\nSuggestion:\n\xE2\x80\xA2 ";
    message += hint;
    return message;
}

int error_block(std::string_view failure, std::string_view hint) {
    std::cout.flush();
    kq_output::print_error_message(kLabel, error_message(failure, hint));
    return 1;
}

size_t text_width(std::string_view text) { return support::utf8_length(text); }

std::string pad_right(std::string_view text, size_t width) {
    std::string out(text);
    size_t have = text_width(text);
    // Unsigned subtraction: without this test, 30 characters against width 24 would wrap to a huge
    // count.
    if (have < width) out.append(width - have, ' ');
    return out;
}

}  // namespace kq::docs
