#pragma once
// Splits a SQL script into its statements: a ";" ends a statement unless it
// stands inside '...', "..." (doubled quotes and backslash escapes) or
// `...` (doubled back quotes), or inside a comment ("-- " or "#" to the end of
// the line, "/* ... */"). Comments between statements are dropped, so every
// statement starts its own chunk. A "DELIMITER <text>" line between
// statements (the command-line client's convention for scripts with stored
// routines) makes <text> the end of a statement until the next such line;
// the line itself is no statement. Depends on the standard library only.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vxdiag {

class SQLStatementSplitter {
public:
    struct Split {
        // Each statement trimmed, with its closing ";" when it has one (a
        // delimiter set by DELIMITER is left out: the server never sees it).
        std::vector<std::string> statements;
        // Set when a quote or comment runs to the end of the text
        // ("unterminated string literal starting at line 3, column 9"); the
        // rest of the text from the start of that statement (or of that
        // comment, between statements) then is the last statement.
        std::optional<std::string> problem;
    };

    static Split split(std::string_view text);
    // The same statements handed over one at a time, each a view into
    // `text` (so a script of any size costs no copy of its statements);
    // returns the problem that `split` would set.
    static std::optional<std::string> each(std::string_view text,
                                           const std::function<void(std::string_view)>& statement);
};

}  // namespace vxdiag
