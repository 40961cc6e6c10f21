// The kernel's one-line start-up text, naming the engine and the library's
// version.
#pragma once

#include <string>
#include <string_view>

namespace kq {

inline constexpr std::string_view kKernelVersion = "0.2.0";

// Plain: "[kernel] Zandrel v0.2.0". Decorated: a two-word slogan, " — ",
// then "Zandrel v0.2.0". No line break at the end.
std::string startup_banner(bool decorated);

}  // namespace kq
