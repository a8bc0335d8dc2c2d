#pragma once
// Splits a command line into words by POSIX shell rules: blanks (space, tab,
// line feed) separate words; single quotes keep everything literally; inside
// double quotes a backslash escapes only $ ` " \ and a line feed; outside
// quotes a backslash escapes any character (a backslash before a line feed
// joins the lines). "#" has no special meaning, and nothing is expanded.
// The counterpart of shell_quote.
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.hpp"

namespace vxdiag {

// A line that cannot be split: "No closing quotation" or "No escaped character".
class ShellWordsError : public VXDIAGException {
public:
    using VXDIAGException::VXDIAGException;
    const char* kind() const override { return "ValueError"; }
};

std::vector<std::string> split_shell_words(std::string_view line);

}  // namespace vxdiag
