#pragma once
// The one way a filter runs over a log on a node: its bytes read as text.
// A crashed process leaves blocks of NUL bytes in its log, and lines may hold
// bytes that are no UTF-8; without -a grep calls such a file binary and
// prints "binary file matches" instead of its lines, and in a UTF-8 locale
// it may take the invalid lines for binary too. With LC_ALL=C every byte is a
// character and every line that matches is printed.
#include <string>

namespace vxdiag {

// "LC_ALL=C grep -a" (with -F for a fixed text), to be followed by the
// options and the quoted pattern.
inline std::string node_grep(bool fixed = false) { return fixed ? "LC_ALL=C grep -a -F" : "LC_ALL=C grep -a"; }

}  // namespace vxdiag
