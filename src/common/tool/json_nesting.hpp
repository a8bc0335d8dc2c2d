#pragma once
// How deeply a JSON text nests, told before it is parsed: a parser pays
// memory for every level of maps and lists, so a text from outside (a
// client, a server, a peer) that nests deeper than any message needs is
// refused by its size in levels, not by what it costs to read.
#include <cstddef>
#include <string_view>

namespace vxdiag {

// The deepest nesting of maps and lists a JSON text read from outside may have.
inline constexpr size_t MAX_OUTSIDE_JSON_DEPTH = 256;

// Whether `text` nests maps and lists deeper than `max_depth` (brackets
// inside strings do not count). Linear, and it stops at the first level too
// deep; the text need not be valid JSON.
bool json_nesting_exceeds(std::string_view text, size_t max_depth = MAX_OUTSIDE_JSON_DEPTH);

}  // namespace vxdiag
