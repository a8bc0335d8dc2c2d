/*
 * Checks three SQL text helpers against tables of exact expected results: the cleanup done before
 * parsing, the quoting of literals and identifiers, and the extraction of table references. Blanks
 * in the expected strings are part of each expectation.
 */
#include <gtest/gtest.h>

#include "common/tool/sql_table_extractor.hpp"
#include "common/tool/sql_util.hpp"

namespace sql_util_test {

using namespace vxdiag;

// The cases show the rules: text is lowercased, hints and one-line comments are cut, now() becomes
// "?" only in the insert cases, and only one trailing ";" goes ("select 1;;" keeps one). FORCE
// INDEX with one index is removed when its words are separated by single blanks or tabs. Two
// spaces, or two indexes, leave it in place.
TEST(SQLUtil, CleanUpBeforeParsing) {
    SQLUtil u;
    struct Case {
        const char *in, *want;
    };
    for (Case c : {
             Case{"SELECT /*+ hint */ * FROM t FORCE INDEX (i1);", "select  * from t "},
             Case{"insert into t values(now())", "insert into t values(?)"},
             // Trimmed before the final ";" goes, so blanks before it stay.
             Case{"  INSERT into t values(NOW(), now())  ;", "insert into t values(?, ?)  "},
             Case{"select now() from t", "select now() from t"},
             Case{"/* only a comment */", ""},
             Case{"", ""},
             Case{";", ""},
             Case{"select 1;;", "select 1;"},
             // The comment ends at the last "*/" before the next "/*".
             Case{"select /* a */ 1 /* b */ */ 2", "select  1  2"},
             Case{"select /* a */ b */ /* c */ 1", "select   1"},
             // Comments do not span lines.
             Case{"select /* a\n */ 1", "select /* a\n */ 1"},
             Case{"select /* x /* trace_id=1,rpc_id=2 */ 1", "select /* x  1"},
             Case{"select * from t force  index (i1)", "select * from t force  index (i1)"},
             Case{"select * from t force index (i1, i2)", "select * from t force index (i1, i2)"},
             Case{"select * from t force\tindex\t(idx_a)", "select * from t"},
         }) {
        EXPECT_EQ(u.remove_sql_text_affects_parser(c.in), c.want) << c.in;
    }
}

// The source string is built with an explicit length of 12 and an appended NUL, because building
// it from a char pointer would stop at the NUL. Quotes, backslash, newline, CR, the 0x1a byte and
// NUL each become a backslash sequence.
TEST(SQLUtil, Escaping) {
    EXPECT_EQ(SQLUtil::escape_string(std::string("a'b\"c\\d\ne\rf\x1a", 12) + std::string(1, '\0')),
              "a\\'b\\\"c\\\\d\\ne\\rf\\Z\\0");
    EXPECT_EQ(SQLUtil::sql_literal("it's"), "'it\\'s'");
    EXPECT_EQ(SQLUtil::sql_ident("gv$sysstat"), "`gv$sysstat`");
    EXPECT_EQ(SQLUtil::sql_ident("T_1#"), "`T_1#`");
    // Identifiers with "$" and "#" are accepted, as the two checks above show. An empty name, a
    // blank, a backtick, a ";" or a "." throws invalid_argument instead of being quoted.
    for (auto bad : {"", "a b", "a`b", "t;drop", "a.b"}) EXPECT_THROW(SQLUtil::sql_ident(bad), std::invalid_argument) << bad;
}

// parse returns references in a fixed order that the expectations spell out. In the derived-table
// case t3 comes before t2. Backticks stay in the names, a repeated table is listed twice, and
// statements after ";" are scanned too. Names inside strings or comments, a quoted string after
// "from", and the keyword "select" yield nothing.
TEST(SQLTableExtractor, References) {
    using R = TableRef;
    SQLTableExtractor x;
    struct Case {
        const char* sql;
        std::vector<TableRef> want;
    };
    std::vector<Case> cases = {
        {"select * from db1.t1 a join t2 on a.id = t2.id", {R{"db1", "t1"}, R{std::nullopt, "t2"}}},
        {"select * from t1, db2.t2 where x = 1", {R{std::nullopt, "t1"}, R{"db2", "t2"}}},
        {"insert into t (a) values (1) on duplicate key update a = 2", {R{std::nullopt, "t"}}},
        {"select a, b from t", {R{std::nullopt, "t"}}},
        {"UPDATE `Db`.`my table` SET a = 1", {R{"`Db`", "`my table`"}}},
        {"select * from t1 where a in (select b from t2, t3) order by x, y", {R{std::nullopt, "t1"}, R{std::nullopt, "t2"}, R{std::nullopt, "t3"}}},
        {"select * from (select a from t1) x, t2 left join t3 on 1 = 1",
         {R{std::nullopt, "t1"}, R{std::nullopt, "t3"}, R{std::nullopt, "t2"}}},
        {"delete from t where id = 1; select 1 from u, v", {R{std::nullopt, "t"}, R{std::nullopt, "u"}, R{std::nullopt, "v"}}},
        {"select * from t group by a, b having c, d", {R{std::nullopt, "t"}}},
        {"insert into t select a, b from s", {R{std::nullopt, "t"}, R{std::nullopt, "s"}}},
        {"select 'from x', \"join y\" from t -- from z\n /* from w */ join u using (id)",
         {R{std::nullopt, "t"}, R{std::nullopt, "u"}}},
        {"select * from 'oops'", {}},
        {"select * from select", {}},
        {"SELECT * FROM T1 JOIN T1 ON 1", {R{std::nullopt, "T1"}, R{std::nullopt, "T1"}}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(x.parse(c.sql), c.want) << c.sql;
}

}  // namespace sql_util_test
