#pragma once
// The escaping every HTML page and SVG picture of the program uses for the
// text it shows: & < > " ' become entities.
#include <string>
#include <string_view>

namespace vxdiag {

std::string html_escape(std::string_view text);

}  // namespace vxdiag
