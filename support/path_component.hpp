// The one check for a name taken from outside (a URL, a manifest, a command
// line, a download) before it becomes a file or directory name.
#pragma once

#include <string_view>

namespace support {

// Why `name` cannot be one plain path component, or nullptr when it can:
// "it is empty", "it is \".\" or \"..\"", "it contains \"/\"",
// "it contains \"\\\"", "it contains a NUL character",
// "it contains a control character" (other bytes below 0x20, or 0x7F).
const char* path_component_problem(std::string_view name);

// A single plain path component: not empty, not "." or "..", and without
// '/', '\\', NUL or other control bytes. Anything else names no file.
inline bool is_plain_path_component(std::string_view name) { return path_component_problem(name) == nullptr; }

}  // namespace support
