#pragma once
// The JSON text of a file a person reads (a report they may print with cat).
#include <string>
#include <string_view>

#include "common/value.hpp"

namespace vxdiag {

// json_dumps (members separated by ", ", keys by ": ", order kept, invalid
// UTF-8 as U+FFFD) where, besides what json_dumps escapes, DEL, the C1
// controls and the invisible format characters (bidirectional controls,
// zero-width and tag characters) are written as \u escapes, so the text
// holds none of them raw. Other non-ASCII characters stay as they are.
std::string json_report_dumps(const Value& v, int indent = -1);

// The same, appended to `out` for a report written piece by piece: a value
// standing at nesting level `depth`, and a text.
void json_report_append(std::string& out, const Value& v, int indent, int depth);
void json_report_append_string(std::string& out, std::string_view text);

}  // namespace vxdiag
