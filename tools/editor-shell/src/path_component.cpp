/*
 * Decides whether a name can serve as one path component; the unsigned cast lets UTF-8 bytes
 * through.
 */
#include "path_component.hpp"

namespace kq::editor {

bool is_plain_path_component(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char ch : name) {
        auto c = static_cast<unsigned char>(ch);
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

}  // namespace kq::editor
