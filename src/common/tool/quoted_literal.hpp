#pragma once
// The quoted literal form of a text, as the program's messages show a value
// the user or a file gave: single quotes, or double quotes when the text
// holds a single quote and no double quote; backslash, the chosen quote and
// every non-printable character escaped ('a', "it's", 'a\'b"c', 'a\nb').
#include <string>
#include <string_view>

namespace vxdiag {

// Escapes: \\, the quote, \n \r \t, \xhh for other control characters and for
// bytes that are no UTF-8, \uhhhh or \Uhhhhhhhh for other non-printable code
// points (format characters such as U+202E, separators other than the space,
// private-use and unassigned code points), so no message built from it can
// carry a terminal control sequence or hide its text.
std::string quoted_literal(std::string_view text);

}  // namespace vxdiag
