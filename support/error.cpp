/*
 * Turns an error's context chain into the text shown to the user, and a program's final status
 * into its exit code.
 */
#include "support/error.hpp"

#include <cstdio>

#include "support/stdout.hpp"

namespace support {

// A lone cause is indented without a number; two or more count from 0, right-aligned to five
// columns, so chain {a, b, c} lists "    0: b" and "    1: c".
std::string Error::report() const {
    std::string out = "Error: " + message() + "\n";
    if (chain_.size() > 1) {
        out += "\nCaused by:\n";
        for (size_t i = 1; i < chain_.size(); ++i) {
            if (chain_.size() > 2) {
                std::string number = std::to_string(i - 1);
                out += std::string(number.size() < 5 ? 5 - number.size() : 0, ' ') + number + ": " +
                       chain_[i] + "\n";
            } else
                out += "    " + chain_[i] + "\n";
        }
    }
    return out;
}

// Standard output is flushed first, on success too, so buffered output comes out before the
// report.
int exit_code_after(const Status& status) {
    flush_standard_output();
    if (status.ok()) return 0;
    std::string text = status.error().report();
    std::fwrite(text.data(), 1, text.size(), stderr);
    return 1;
}

}  // namespace support
