#pragma once
// The escaping every HTML page and SVG picture of the program uses for the
// text it shows: the text passes the output filter first (control,
// bidirectional, zero-width and tag characters become visible escapes such
// as "\x1b" and "\u202e", which neither the browser nor a terminal showing
// the file obeys), then & < > " ' become entities.
#include <string>
#include <string_view>

namespace vxdiag {

std::string html_escape(std::string_view text);

}  // namespace vxdiag
