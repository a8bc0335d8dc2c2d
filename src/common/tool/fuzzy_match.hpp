#pragma once
// Fuzzy matching for search boxes: a query matches a text when its characters
// appear in the text in the same order, not necessarily side by side. The
// score ranks matches: 0 means no match; a match scores above 0, more when
// its characters lie closer together, when they sit at the start of words
// and when the match begins earlier in the text.
#include <string_view>

namespace vxdiag {

// Characters are code points compared in their simple lower-case form;
// bytes that are no UTF-8 are compared as they are. An empty query matches
// every text with the score 1. The cost is bounded by the lengths' product.
double fuzzy_match_score(std::string_view query, std::string_view text);

}  // namespace vxdiag
