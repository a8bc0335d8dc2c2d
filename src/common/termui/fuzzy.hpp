#pragma once
// Fuzzy matching for filter boxes: a query matches a text when its
// characters appear in the text in order, not necessarily side by side. The
// score says how well: runs of adjacent characters and characters at the
// start of a word count more, so "gpt4" ranks "openai:gpt-4" above
// "openai:gpt-3.5-turbo-0401".
#include <string_view>

namespace vxdiag::termui {

// 0 when `query` does not match `text`; otherwise a positive score, higher
// for a better match. An empty query matches everything with the score 1.
// Letters are compared without regard to ASCII case unless `case_sensitive`;
// other bytes (UTF-8 included) are compared as they are.
double fuzzy_score(std::string_view query, std::string_view text, bool case_sensitive = false);

}  // namespace vxdiag::termui
