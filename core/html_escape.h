// Escaping text for HTML (and XML) output.
#pragma once

#include <string>
#include <string_view>

namespace qor {

// text with each of the five characters & ' < > " written as "&amp;",
// "&#39;", "&lt;", "&gt;" and "&#34;"; nothing else changes. Safe for HTML
// element content and quoted attribute values, and for XML.
std::string EscapeHTML(std::string_view text);

}  // namespace qor
