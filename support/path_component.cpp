/*
 * Tests a name against rules in a fixed order and returns the first one broken as a string
 * literal, which the caller must not free.
 */
#include "support/path_component.hpp"

namespace support {

const char* path_component_problem(std::string_view name) {
    if (name.empty()) return "it is empty";
    if (name == "." || name == "..") return "it is \".\" or \"..\"";
    if (name.find('/') != std::string_view::npos) return "it contains \"/\"";
    if (name.find('\\') != std::string_view::npos) return "it contains \"\\\"";
    if (name.find('\0') != std::string_view::npos) return "it contains a NUL character";
    for (char ch : name) {
        // Where char is signed, UTF-8 bytes from 0x80 up would otherwise compare as below 0x20.
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) return "it contains a control character";
    }
    return nullptr;
}

}  // namespace support
