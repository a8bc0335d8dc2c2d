#pragma once
// Splits a SQL script into its statements: a ";" ends a statement unless it
// stands inside '...', "..." (doubled quotes and backslash escapes) or
// `...` (doubled back quotes), or inside a comment ("-- " or "#" to the end of
// the line, "/* ... */"). Comments between statements are dropped, so every
// statement starts its own chunk. Depends on the standard library only.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vxdiag {

class SQLStatementSplitter {
public:
    struct Split {
        // Each statement trimmed, with its closing ";" when it has one.
        std::vector<std::string> statements;
        // Set when a quote or comment runs to the end of the text
        // ("unterminated string literal starting at line 3, column 9"); the
        // rest of the text then is the last statement.
        std::optional<std::string> problem;
    };

    static Split split(std::string_view text);
};

}  // namespace vxdiag
