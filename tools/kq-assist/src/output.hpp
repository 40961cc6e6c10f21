// Output options of the assistant: `--no-emoji` drops emoji from what the
// commands print, for consoles and logs that cannot show them.
#pragma once

#include <string>
#include <string_view>

namespace kq::assist {

struct OutputConfig {
    bool no_emoji = false;

    // With no_emoji, the text without the characters of U+1F000-U+1FFFF,
    // U+2300-U+23FF, U+2600-U+27BF and the variation selectors U+FE00-U+FE0F;
    // otherwise the text unchanged. Nothing else is touched.
    std::string strip_emoji(std::string_view text) const;
};

}  // namespace kq::assist
