// HTML escaping for text placed in element content or in a quoted attribute.
#pragma once

#include <string>
#include <string_view>

namespace support {

// Replaces & < > " ' with &amp; &lt; &gt; &quot; &#39;; every other byte is
// kept as it is.
std::string escape_html(std::string_view text);
void append_escaped_html(std::string& out, std::string_view text);

}  // namespace support
