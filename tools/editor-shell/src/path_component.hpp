// The one check for names taken from a URL before they become a file or
// directory name.
#pragma once

#include <string_view>

namespace kq::editor {

// A single plain path component: not empty, not "." or "..", and without
// '/', '\\', NUL or other control bytes. Anything else names no file.
bool is_plain_path_component(std::string_view name);

}  // namespace kq::editor
