/*
 * Builds the start-up line from one of two prefixes, which end in the same name, followed by the
 * version.
 */
#include "kernel/startup_banner/startup_banner.hpp"

namespace kq {

namespace {
constexpr std::string_view kSlogan = "LET'S BEGIN";
}

std::string startup_banner(bool decorated) {
    std::string out;
    if (decorated) {
        out += kSlogan;
        out += " \u2014 Zandrel v";
    } else {
        out += "[kernel] Zandrel v";
    }
    out += kKernelVersion;
    return out;
}

}  // namespace kq
