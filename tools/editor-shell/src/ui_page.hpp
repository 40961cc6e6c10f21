// The editor page served at "/", embedded into the program at build time
// from ui/index.html.
#pragma once

#include <string_view>

namespace kq::editor {

extern const std::string_view kUiPage;

}  // namespace kq::editor
