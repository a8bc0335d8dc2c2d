#pragma once
// The one quoting function for words placed into a POSIX shell command line.
#include <string>
#include <string_view>

namespace vxdiag {

// Returns `word` as exactly one POSIX shell word that the shell reads back
// literally. Words made only of characters the shell never interprets
// (letters, digits and _ @ % + = : , . / -) are returned unchanged; every
// other word, the empty one included, is wrapped in single quotes with each
// single quote written as '"'"' (close, a quoted quote, reopen).
std::string shell_quote(std::string_view word);

}  // namespace vxdiag
