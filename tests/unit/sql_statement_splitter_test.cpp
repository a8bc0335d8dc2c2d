// Splitting SQL scripts into statements: ";" inside quotes and comments,
// escaped quotes, comments between statements, unterminated runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/tool/sql_statement_splitter.hpp"

namespace sql_statement_splitter_test {

using vxdiag::SQLStatementSplitter;
using Statements = std::vector<std::string>;

// Each case pairs a script with the exact statements expected. A statement keeps its own ";" and
// loses the blanks around it, and text after the last ";" becomes a final statement without one.
// For example, "select * from t; delete from t" gives "select * from t;" and then "delete from t".
TEST(SQLStatementSplitter, SplitsAtSemicolonsOutsideQuotesAndComments) {
    struct Case {
        const char* text;
        Statements statements;
    };
    // Doubled quotes, backslash escapes and doubled backticks all keep the quoted run open, so the
    // ";" after them stays inside. "a--1" shows that "--" directly followed by a non-blank opens
    // no comment here. Runs of ";" yield no empty statements.
    const Case cases[] = {
        {"select * from t; delete from t", {"select * from t;", "delete from t"}},
        {"select 1;\n\n  select 2;  \n", {"select 1;", "select 2;"}},
        {"select 'a;b' from t; select 2", {"select 'a;b' from t;", "select 2"}},
        {"select \"a;b\"; select 2", {"select \"a;b\";", "select 2"}},
        {"select `a;b` from t; select 2", {"select `a;b` from t;", "select 2"}},
        {"select 'it''s;'; select 2", {"select 'it''s;';", "select 2"}},
        {"select 'it\\'s;'; select 2", {"select 'it\\'s;';", "select 2"}},
        {"select \"say \"\"hi;\"\"\"; select 2", {"select \"say \"\"hi;\"\"\";", "select 2"}},
        {"select `a``;b`; select 2", {"select `a``;b`;", "select 2"}},
        {"select 'back\\\\'; select 2", {"select 'back\\\\';", "select 2"}},
        {"select 1 -- not ; the end\n, 2; select 3", {"select 1 -- not ; the end\n, 2;", "select 3"}},
        {"select 1 # not ; the end\n; select 3", {"select 1 # not ; the end\n;", "select 3"}},
        {"select 1 /* not ; the end */; select 3", {"select 1 /* not ; the end */;", "select 3"}},
        {"select a--1; select 3", {"select a--1;", "select 3"}},
        // Comments between statements are dropped: the next statement starts its own chunk.
        {"-- header\nselect 1; -- after\n# hash\n/* block;\n */ select 2;", {"select 1;", "select 2;"}},
        {";;  ; select 1;;", {"select 1;"}},
        {"-- only comments\n/* and ; more */\n# here", {}},
        {"   \n\t ", {}},
        {"", {}},
    };
    // The cases have no names, so the trace labels any failure with the script itself.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto split = SQLStatementSplitter::split(c.text);
        EXPECT_EQ(split.statements, c.statements);
        // problem is an optional message. The streamed "*split.problem" is only evaluated when the
        // expectation fails, that is, when it holds a value.
        EXPECT_FALSE(split.problem) << *split.problem;
    }
}

// After "DELIMITER $$" only "$$" ends a statement, and it is cut off. The ";" inside the routine
// body and inside the quoted 'a;$$' therefore split nothing. "select 2 $$ $$" gives one statement,
// because the empty one between the two "$$" is dropped. After "delimiter ;" statements end at ";"
// again and keep it.
TEST(SQLStatementSplitter, DelimiterLinesChangeTheEndOfAStatement) {
    // A routine body keeps its ";"; the custom delimiter is not part of the statement.
    auto split = SQLStatementSplitter::split(
        "select 1;\nDELIMITER $$\ncreate procedure p() begin select 'a;$$'; delete from t; end$$\n"
        "select 2 $$ $$\ndelimiter ;\nselect 3; select 4");
    EXPECT_EQ(split.statements,
              (Statements{"select 1;", "create procedure p() begin select 'a;$$'; delete from t; end", "select 2",
                          "select 3;", "select 4"}));
    EXPECT_FALSE(split.problem);
    // Several characters, any case, comments between statements; a DELIMITER line without a
    // delimiter is kept as a statement (it is no statement the server knows).
    EXPECT_EQ(SQLStatementSplitter::split("delimiter //\n-- c //\nselect 1 // /* x // */ select 2//").statements,
              (Statements{"select 1", "select 2"}));
    // A bare "DELIMITER" with no argument changes nothing, so it and the next line form one
    // statement that ends at ";".
    EXPECT_EQ(SQLStatementSplitter::split("DELIMITER\nselect 1;").statements, (Statements{"DELIMITER\nselect 1;"}));
    // "delimiter" in the middle of a statement, or as the start of a longer word, is an ordinary
    // word.
    EXPECT_EQ(SQLStatementSplitter::split("select delimiter from t; delimiter_x;").statements,
              (Statements{"select delimiter from t;", "delimiter_x;"}));
}

TEST(SQLStatementSplitter, UnterminatedQuoteOrCommentTakesTheRestAndSaysWhere) {
    struct Case {
        const char* text;
        Statements statements;
        const char* problem;
    };
    const Case cases[] = {
        {"select 1;\nselect 'abc; select 2;", {"select 1;", "select 'abc; select 2;"},
         "unterminated string literal starting at line 2, column 8"},
        {"select \"abc\\\"; x", {"select \"abc\\\"; x"}, "unterminated string literal starting at line 1, column 8"},
        {"select `a; b", {"select `a; b"}, "unterminated quoted identifier starting at line 1, column 8"},
        // The text after an unterminated comment is kept, never dropped.
        {"select 1; /* open; select 2;", {"select 1;", "/* open; select 2;"},
         "unterminated comment starting at line 1, column 11"},
        {"/* open\nselect 2;", {"/* open\nselect 2;"}, "unterminated comment starting at line 1, column 1"},
        {"select 1 /* open; select 2;", {"select 1 /* open; select 2;"},
         "unterminated comment starting at line 1, column 10"},
        {"select 'x\\", {"select 'x\\"}, "unterminated string literal starting at line 1, column 8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto split = SQLStatementSplitter::split(c.text);
        EXPECT_EQ(split.statements, c.statements);
        // ASSERT ends the whole test here, so an absent problem is never dereferenced on the next
        // line.
        ASSERT_TRUE(split.problem);
        EXPECT_EQ(*split.problem, c.problem);
    }
}

}  // namespace sql_statement_splitter_test
