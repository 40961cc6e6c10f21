// HTML escaping for text placed in element content or in a quoted attribute.
#pragma once

#include <string>
#include <string_view>

namespace support {

// Whether the apostrophe becomes an entity. The pages the programs build
// escape it; the document renderers' fixed output forms keep it as it is
// (their attributes are always double-quoted, so it needs no entity there).
enum class HtmlApostrophe { Escape, Keep };

// Replaces & < > " (and ' unless kept) with &amp; &lt; &gt; &quot; &#39;;
// every other byte is kept as it is. The ampersand is replaced in the same
// single pass, so no entity is ever escaped twice.
std::string escape_html(std::string_view text, HtmlApostrophe apostrophe = HtmlApostrophe::Escape);
void append_escaped_html(std::string& out, std::string_view text,
                         HtmlApostrophe apostrophe = HtmlApostrophe::Escape);

}  // namespace support
