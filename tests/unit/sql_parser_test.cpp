// The MySQL-mode statement parser: printed trees over every construct the
// review rules read, refusals with their place, bounded nesting, the
// traversal order of the visitor and structural equality.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "handler/analyzer/sql/parser/default_traversal_visitor.hpp"
#include "handler/analyzer/sql/parser/sql_parser.hpp"

namespace sql_parser_test {

using namespace vxdiag::sql;

namespace {

// Pairs a statement with its expected text: the printed tree in the construct test, a fragment of
// the error message in the refusal test, and a second statement in the equality test.
struct Printed {
    const char* sql;
    const char* tree;
};

// Printing a parsed tree and parsing the print again must give an equal tree.
void expect_round_trip(const std::string& sql) {
    // Parses, prints, parses the print and compares the two trees with equals, so the printed form
    // must be valid input that rebuilds the same structure; for example "select a--1 from t"
    // prints "SELECT (a - (-1)) FROM t", which must read back as the same subtraction.
    auto tree = parse(sql);
    std::string printed = tree->to_string();
    std::unique_ptr<Statement> again;
    // A failed ASSERT returns from this helper only, so a null again is never dereferenced and the
    // calling loop goes on to the next case.
    ASSERT_NO_THROW(again = parse(printed)) << sql << "\nprinted: " << printed;
    EXPECT_TRUE(again->equals(*tree)) << sql << "\nprinted: " << printed << "\nreprinted: " << again->to_string();
}

// Returns the SqlParseError message, or "(parsed)" when the statement is accepted; any other
// exception escapes and fails the calling test, and the parsed tree is discarded.
std::string parse_error(const std::string& sql) {
    try {
        parse(sql);
    } catch (const SqlParseError& e) {
        return e.what();
    }
    return "(parsed)";
}

}  // namespace

// Each case is checked against its printed tree and then round-tripped. The print upper-cases
// keywords, adds AS to aliases, drops OUTER and INNER, writes synonyms one way (RLIKE as REGEXP,
// MOD as %, ! as NOT) and wraps every operation in parentheses. Operators of one level fold to the
// left: "d / e % f div g mod h" becomes "((((d / e) % f) DIV g) % h)", while "b * c" is grouped
// before the addition around it.
TEST(SqlParser, PrintsTheTreeOfEveryConstruct) {
    // Plain calls of keyword-named functions such as left, values, trim(a) and substring(a, 2)
    // print backquoted, while the keyword forms TRIM(LEADING ...), CAST and POSITION(... IN ...)
    // keep their syntax. Where a clause keyword has nothing after it, it is read as a name:
    // "count(*) over from t window" gives the alias `over` and the table alias `window`, and "a =
    // any" compares with a column.
    const Printed cases[] = {
        // select items, stars, aliases
        {"select * from t", "SELECT * FROM t"},
        {"select t.*, db.t.* from db.t", "SELECT t.*, db.t.* FROM db.t"},
        {"select count(*), count(distinct a) c, b as `x y`, d 'z' from t",
         "SELECT count(*), count(DISTINCT a) AS c, b AS `x y`, d AS z FROM t"},
        {"select distinct sql_calc_found_rows a from t", "SELECT DISTINCT SQL_CALC_FOUND_ROWS a FROM t"},
        {"select 1", "SELECT 1"},
        {"select 1 from dual", "SELECT 1 FROM DUAL"},
        // FROM lists, joins, derived tables
        {"select * from a, b, c", "SELECT * FROM a, b, c"},
        {"select * from a, b join c on b.id = c.id", "SELECT * FROM a, b JOIN c ON (b.id = c.id)"},
        {"select * from a left outer join b using (id, k) right join c on a.x = c.x",
         "SELECT * FROM a LEFT JOIN b USING (id, k) RIGHT JOIN c ON (a.x = c.x)"},
        {"select * from a inner join b cross join c straight_join d natural left join e natural join f",
         "SELECT * FROM a JOIN b CROSS JOIN c STRAIGHT_JOIN d NATURAL LEFT JOIN e NATURAL JOIN f"},
        {"select * from a join (b join c on b.id = c.id) on a.id = b.id",
         "SELECT * FROM a JOIN (b JOIN c ON (b.id = c.id)) ON (a.id = b.id)"},
        {"select * from (select a from t) x (c1) join (select b from u) as y on x.c1 = y.b",
         "SELECT * FROM (SELECT a FROM t) AS x(c1) JOIN (SELECT b FROM u) AS y ON (x.c1 = y.b)"},
        {"select * from t partition (p0, p1) as x force index for order by (i1) ignore key (i2)",
         "SELECT * FROM t PARTITION (p0, p1) AS x FORCE INDEX FOR ORDER BY (i1) IGNORE KEY (i2)"},
        // clauses
        {"select a, count(*) from t where a > 1 group by a with rollup having count(*) > 1 order by a desc, 2 "
         "limit 10 offset 5",
         "SELECT a, count(*) FROM t WHERE (a > 1) GROUP BY a WITH ROLLUP HAVING (count(*) > 1) ORDER BY a DESC, 2 "
         "LIMIT 10 OFFSET 5"},
        {"select a from t limit ?, ? for update nowait", "SELECT a FROM t LIMIT ?, ? FOR UPDATE NOWAIT"},
        {"select a from t lock in share mode", "SELECT a FROM t LOCK IN SHARE MODE"},
        // UNION
        {"select a from t union select b from u union all select c from v",
         "SELECT a FROM t UNION SELECT b FROM u UNION ALL SELECT c FROM v"},
        {"(select a from t order by a limit 1) union distinct (select b from u) order by 1 limit 3",
         "(SELECT a FROM t ORDER BY a LIMIT 1) UNION (SELECT b FROM u) ORDER BY 1 LIMIT 3"},
        // expressions: arithmetic and precedence
        {"select a + b * c - d / e % f div g mod h from t",
         "SELECT ((a + (b * c)) - ((((d / e) % f) DIV g) % h)) FROM t"},
        {"select -a, +b, ~c, !d, a ^ b, a << 1 | b & 3, a >> 2 from t",
         "SELECT (-a), (+b), (~c), (NOT d), (a ^ b), ((a << 1) | (b & 3)), (a >> 2) FROM t"},
        {"select a--1 from t", "SELECT (a - (-1)) FROM t"},
        // comparisons and logic
        {"select * from t where a = 1 and b <> 2 or c != 3 xor d <=> e && f || g",
         "SELECT * FROM t WHERE (((a = 1) AND (b <> 2)) OR ((c != 3) XOR ((d <=> e) AND f)) OR g)"},
        {"select * from t where a < 1 and b <= 2 and c > 3 and d >= 4 and e regexp 'x' and f not rlike 'y'",
         "SELECT * FROM t WHERE ((a < 1) AND (b <= 2) AND (c > 3) AND (d >= 4) AND (e REGEXP 'x') AND "
         "(f NOT REGEXP 'y'))"},
        {"select * from t where not a = 1 and not (b = 2)",
         "SELECT * FROM t WHERE ((NOT (a = 1)) AND (NOT (b = 2)))"},
        // predicates
        {"select * from t where a in (1, 2) and b not in (select x from u) and (c, d) in ((1, 2), (3, 4))",
         "SELECT * FROM t WHERE ((a IN (1, 2)) AND (b NOT IN (SELECT x FROM u)) AND ((c, d) IN ((1, 2), (3, 4))))"},
        {"select * from t where a like 'x%' escape '!' and b not like '%y'",
         "SELECT * FROM t WHERE ((a LIKE 'x%' ESCAPE '!') AND (b NOT LIKE '%y'))"},
        {"select * from t where a between 1 and 5 and b not between c + 1 and 10",
         "SELECT * FROM t WHERE ((a BETWEEN 1 AND 5) AND (b NOT BETWEEN (c + 1) AND 10))"},
        {"select * from t where exists (select 1 from u) and not exists (select 2 from v)",
         "SELECT * FROM t WHERE ((EXISTS (SELECT 1 FROM u)) AND (NOT EXISTS (SELECT 2 FROM v)))"},
        {"select * from t where a is null and b is not null and c is true and d is not unknown",
         "SELECT * FROM t WHERE ((a IS NULL) AND (b IS NOT NULL) AND (c IS TRUE) AND (d IS NOT UNKNOWN))"},
        // subqueries anywhere
        {"select (select max(b) from u where u.c = t.c) m from t where a = (select 1) and b > any_col",
         "SELECT (SELECT max(b) FROM u WHERE (u.c = t.c)) AS m FROM t WHERE ((a = (SELECT 1)) AND (b > any_col))"},
        // functions, CASE, CAST, literals, quoted names
        {"select case when a = 1 then 'x' else 'y' end, case b when 1 then 2 when 3 then 4 end from t",
         "SELECT CASE WHEN (a = 1) THEN 'x' ELSE 'y' END, CASE b WHEN 1 THEN 2 WHEN 3 THEN 4 END FROM t"},
        {"select cast(a as unsigned), convert(b, decimal(10,2)), convert(c using utf8mb4), extract(year from d) "
         "from t",
         "SELECT CAST(a AS UNSIGNED), CONVERT(b, DECIMAL(10, 2)), CONVERT(c USING utf8mb4), EXTRACT(YEAR FROM d) "
         "FROM t"},
        {"select now() - interval 1 day, group_concat(a order by b separator ';'), left(a, 2), db.f(1) from t",
         "SELECT (now() - (INTERVAL 1 DAY)), group_concat(a ORDER BY b SEPARATOR ';'), `left`(a, 2), db.f(1) "
         "FROM t"},
        {"select 'it''s', \"dq\", 'a\\'b\\\\c', 'x' 'y', _utf8mb4'u', N'n', date '2024-01-02', 1.5e3, .5, 0x1F, "
         "x'41', b'01', null, true, false, ?, @v, @@session.sql_mode",
         "SELECT 'it\\'s', 'dq', 'a\\'b\\\\c', 'xy', _utf8mb4 'u', N'n', date '2024-01-02', 1.5e3, .5, 0x1F, "
         "x'41', b'01', NULL, TRUE, FALSE, ?, @v, @@session.sql_mode"},
        // a number written from its point after a reserved word (no name can stand there)
        {"select 1 from t where a <! .5 or b in (.25) and c = case when d then .5 else -.5 end",
         "SELECT 1 FROM t WHERE ((a < (NOT .5)) OR ((b IN (.25)) AND (c = CASE WHEN d THEN .5 ELSE (-.5) END)))"},
        {"select `select`.`from`, `a``b` from `select` where `where` = 1",
         "SELECT `select`.`from`, `a``b` FROM `select` WHERE (`where` = 1)"},
        {"select a /* inner */ from t -- trailing\n where b = 1 # hash\n",
         "SELECT a FROM t WHERE (b = 1)"},
        // INSERT / REPLACE
        {"insert into t (a, b) values (1, ?), (default, null)", "INSERT INTO t (a, b) VALUES (1, ?), (DEFAULT, NULL)"},
        {"insert ignore into db.t value ()", "INSERT IGNORE INTO db.t VALUES ()"},
        {"insert into t set a = 1, b = b + 1 on duplicate key update b = values(b)",
         "INSERT INTO t SET a = 1, b = (b + 1) ON DUPLICATE KEY UPDATE b = `values`(b)"},
        {"replace low_priority into t select * from u where u.a in (1, 2)",
         "REPLACE LOW_PRIORITY INTO t SELECT * FROM u WHERE (u.a IN (1, 2))"},
        {"insert into t (select 1)", "INSERT INTO t (SELECT 1)"},
        // UPDATE
        {"update low_priority ignore t set a = 1, t.b = default where id = 2 order by id limit 5",
         "UPDATE LOW_PRIORITY IGNORE t SET a = 1, t.b = DEFAULT WHERE (id = 2) ORDER BY id LIMIT 5"},
        {"update a join b on a.id = b.id set a.x = b.y", "UPDATE a JOIN b ON (a.id = b.id) SET a.x = b.y"},
        {"update a, b set a.x = b.y where a.id = b.id", "UPDATE a, b SET a.x = b.y WHERE (a.id = b.id)"},
        // DELETE
        {"delete from t", "DELETE FROM t"},
        {"delete quick from t as x where x.id = 1 order by id limit 10",
         "DELETE QUICK FROM t AS x WHERE (x.id = 1) ORDER BY id LIMIT 10"},
        {"delete t1, t2.* from t1 join t2 on t1.id = t2.id where t1.x = 1",
         "DELETE t1, t2.* FROM t1 JOIN t2 ON (t1.id = t2.id) WHERE (t1.x = 1)"},
        {"delete from t1, t2 using t1, t2 where t1.id = t2.id",
         "DELETE FROM t1, t2 USING t1, t2 WHERE (t1.id = t2.id)"},
        {"SELECT A FROM T WHERE B = 'MiXeD';", "SELECT A FROM T WHERE (B = 'MiXeD')"},
        // MySQL 8: WITH before a query, UPDATE, DELETE and INSERT, and inside subqueries
        {"with recursive c (n) as (select 1 union all select n + 1 from c where n < 5), d as (select 2) "
         "select * from c",
         "WITH RECURSIVE c (n) AS (SELECT 1 UNION ALL SELECT (n + 1) FROM c WHERE (n < 5)), d AS (SELECT 2) "
         "SELECT * FROM c"},
        {"with x as (select id from u) delete from t where id in (select id from x)",
         "WITH x AS (SELECT id FROM u) DELETE FROM t WHERE (id IN (SELECT id FROM x))"},
        {"with x as (select id from u) update t join x on t.id = x.id set t.a = 1",
         "WITH x AS (SELECT id FROM u) UPDATE t JOIN x ON (t.id = x.id) SET t.a = 1"},
        {"with x as (select 1) insert into t select * from x", "WITH x AS (SELECT 1) INSERT INTO t SELECT * FROM x"},
        {"insert into t with x as (select 1) select * from x", "INSERT INTO t WITH x AS (SELECT 1) SELECT * FROM x"},
        {"select * from (with x as (select 1 a) select a from x) d where exists (with y as (select 2) select * from y)",
         "SELECT * FROM (WITH x AS (SELECT 1 AS a) SELECT a FROM x) AS d WHERE (EXISTS (WITH y AS (SELECT 2) "
         "SELECT * FROM y))"},
        {"with recursive as (select 1) select * from recursive", "WITH `recursive` AS (SELECT 1) SELECT * FROM `recursive`"},
        // MySQL 8: quantified comparisons with a subquery
        {"select * from t where a = any (select b from u) and c > all ((select d from v)) and e <> some (select f "
         "from w)",
         "SELECT * FROM t WHERE ((a = ANY (SELECT b FROM u)) AND (c > ALL ((SELECT d FROM v))) AND (e <> SOME "
         "(SELECT f FROM w)))"},
        {"select * from t where a = any", "SELECT * FROM t WHERE (a = `any`)"},
        // MySQL 8: window functions, named windows and frames
        {"select row_number() over (partition by a, b order by c desc) rn, count(*) over () from t",
         "SELECT row_number() OVER (PARTITION BY a, b ORDER BY c DESC) AS rn, count(*) OVER () FROM t"},
        {"select sum(x) over w, avg(x) over (w rows between 2 preceding and current row), "
         "first_value(x) over (order by d range between interval 1 day preceding and unbounded following), "
         "lag(x) over (rows unbounded preceding) from t window w as (partition by k), v as (w order by d)",
         "SELECT sum(x) OVER w, avg(x) OVER (w ROWS BETWEEN 2 PRECEDING AND CURRENT ROW), first_value(x) OVER "
         "(ORDER BY d RANGE BETWEEN (INTERVAL 1 DAY) PRECEDING AND UNBOUNDED FOLLOWING), lag(x) OVER (ROWS "
         "UNBOUNDED PRECEDING) FROM t WINDOW w AS (PARTITION BY k), v AS (w ORDER BY d)"},
        {"select count(*) over from t window", "SELECT count(*) AS `over` FROM t AS `window`"},
        // MySQL 8: JSON arrows, COLLATE, TRIM / SUBSTRING / POSITION with keywords, TRUNCATE
        {"select doc->'$.a', t.doc->>'$.b' from t where doc->>'$.c' = 'x' and a-b > 0",
         "SELECT (doc -> '$.a'), (t.doc ->> '$.b') FROM t WHERE (((doc ->> '$.c') = 'x') AND ((a - b) > 0))"},
        {"select name collate utf8mb4_bin from t where a = 'x' collate 'utf8mb4_general_ci' order by name collate "
         "binary",
         "SELECT (name COLLATE utf8mb4_bin) FROM t WHERE (a = ('x' COLLATE utf8mb4_general_ci)) ORDER BY (name "
         "COLLATE `binary`)"},
        {"select trim(leading 'x' from a), trim(both from a), trim('y' from a), trim(a), trim(leading) from t",
         "SELECT TRIM(LEADING 'x' FROM a), TRIM(BOTH FROM a), TRIM('y' FROM a), `trim`(a), `trim`(`leading`) FROM t"},
        {"select substring(a from 2 for 3), substr(a from 2), substring(a, 2) from t",
         "SELECT substring(a FROM 2 FOR 3), substr(a FROM 2), `substring`(a, 2) FROM t"},
        {"select position('@' in email) from t", "SELECT POSITION('@' IN email) FROM t"},
        {"truncate table db.t", "TRUNCATE TABLE db.t"},
        {"truncate t", "TRUNCATE TABLE t"},
        {"truncate table", "TRUNCATE TABLE `table`"},
        // A column alias written as a string, an empty one too.
        {"select a 'x', b '' from t", "SELECT a AS x, b AS '' FROM t"},
        // "!" before EXISTS is NOT EXISTS, as NOT is.
        {"select ! exists (select 1 from c)", "SELECT (NOT EXISTS (SELECT 1 FROM c))"},
    };
    // SCOPED_TRACE adds the SQL to every failure in this iteration, including those raised inside
    // expect_round_trip.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        std::unique_ptr<Statement> tree;
        // An unparsable case ends the whole test here, so the cases after it are not checked until
        // it parses.
        ASSERT_NO_THROW(tree = parse(c.sql));
        EXPECT_EQ(tree->to_string(), c.tree);
        // The helper parses the source again instead of reusing tree, so a round-trip failure is
        // reported separately from a print mismatch.
        expect_round_trip(c.sql);
    }
}

TEST(SqlParser, RefusesOtherStatementsAndBrokenTextNamingThePlace) {
    // The second field is matched as a substring, so most cases give only the start of the message
    // and leave out the place.
    const Printed cases[] = {
        {"set names utf8", "unsupported statement 'SET': only SELECT, INSERT, REPLACE, UPDATE, DELETE and TRUNCATE "
                           "statements can be read at line 1, column 1"},
        {"show tables", "unsupported statement 'SHOW'"},
        {"create table t (a int)", "unsupported statement 'CREATE'"},
        {"drop table t", "unsupported statement 'DROP'"},
        {"alter table t add c int", "unsupported statement 'ALTER'"},
        {"with x as (select 1) show tables",
         "expected SELECT, UPDATE, DELETE or INSERT after the WITH clause but found 'show' at line 1, column 22"},
        {"with x as select 1 select 1", "expected '(' but found 'select'"},
        {"select sum(a) over (rows between 1 preceding) from t", "expected AND but found ')'"},
        {"select sum(a) over (rows 1) from t", "expected PRECEDING or FOLLOWING but found ')'"},
        {"select a->b from t", "expected a JSON path string but found 'b'"},
        {"select trim(leading 'x' name) from t", "expected FROM but found 'name'"},
        {"select position(a, b) from t", "expected IN but found ','"},
        {"select a collate from t", "expected a collation name but found 'from'"},
        {"select a collate '' from t", "empty collation name at line 1, column 18"},
        {"select a collate '' '' n", "empty collation name at line 1, column 18"},
        {"hello world", "unsupported statement 'HELLO'"},
        {"", "empty statement at line 1, column 1"},
        {"  -- only a comment", "empty statement"},
        {"select", "expected an expression but found end of statement at line 1, column 7"},
        {"select * from t where", "expected an expression but found end of statement"},
        {"select * from t;\nselect 1", "unexpected 'select' after the end of the statement at line 2, column 1"},
        {"select a from t order by a union select b from u", "unexpected 'union' after the end of the statement"},
        {"select * from a left join b", "expected ON or USING but found end of statement"},
        {"select * from t where a in ()", "expected an expression but found ')'"},
        {"select\n  'abc", "unterminated string literal starting at line 2, column 3"},
        {"select \"abc", "unterminated string literal starting at line 1, column 8"},
        {"select 'ends in backslash\\", "unterminated string literal starting at line 1, column 8"},
        {"select `abc", "unterminated quoted identifier starting at line 1, column 8"},
        {"select 1 /* open", "unterminated comment starting at line 1, column 10"},
        {"select x'41", "unterminated string literal starting at line 1, column 8"},
        {"select a from t where b = {1}", "unexpected character '{' at line 1, column 27"},
        {"select @ from t", "a variable name must follow '@' at line 1, column 8"},
        {"select ``", "empty quoted identifier starting at line 1, column 8"},
        {"update t set a = 1 where", "expected an expression but found end of statement"},
        {"insert into t", "expected VALUES, SELECT or SET but found end of statement"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        // A statement that parses yields "(parsed)", which contains none of the fragments, so
        // acceptance fails the case too; the message is fetched again only for the failure output.
        EXPECT_NE(parse_error(c.sql).find(c.tree), std::string::npos) << parse_error(c.sql);
    }
}

namespace {

// Records every node the default traversal reaches.
class Recorder : public DefaultTraversalVisitor {
public:
    // Class names in the order the hooks ran, one entry per visited node.
    std::vector<std::string> seen;
// Each generated override records the node's class name and then calls the base hook, which
// carries on into the children; leaving out that call would stop the descent at the node, as the
// replaced-hook test shows.
#define VX_RECORD(Class, hook)                                    \
    void hook(const Class& node, void* context) override {        \
        seen.push_back(#Class);                                   \
        DefaultTraversalVisitor::hook(node, context);             \
    }
    // Expanding the kind list with VX_RECORD gives one recording override for each node kind in
    // that list.
    VX_SQL_NODE_KINDS(VX_RECORD)
#undef VX_RECORD
};

// Joins with single spaces and no leading or trailing space; an empty list gives an empty string.
std::string joined(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += (out.empty() ? "" : " ") + s;
    return out;
}

}  // namespace

// Each statement nests one construct 100000 deep and must be refused with "statement nested too
// deeply" through SqlParseError rather than by exhausting the stack. Left-leaning chains count as
// nesting as well: "a + a + a" builds ((a + a) + a), so 100000 additions are as deep as 100000
// parentheses.
TEST(SqlParser, DeepNestingFailsCleanly) {
    const size_t n = 100000;
    // Builds k copies of s; reserve sizes the buffer once, since some pieces repeat 100000 times.
    auto rep = [](const std::string& s, size_t k) {
        std::string out;
        out.reserve(s.size() * k);
        for (size_t i = 0; i < k; ++i) out += s;
        return out;
    };
    // Covers parentheses, scalar subqueries, derived tables, calls, unary minus and NOT, CASE,
    // arithmetic and comparison chains, joins, comma-separated tables, repeated IS NULL, nested IN
    // and nested EXISTS.
    const std::vector<std::string> hostile = {
        "select " + rep("(", n) + "1" + rep(")", n),
        "select " + rep("(select ", n) + "1" + rep(")", n),
        "select * from " + rep("(", n) + "t" + rep(")", n),
        "select " + rep("f(", n) + "1" + rep(")", n),
        "select " + rep("-", n) + "1",
        "select " + rep("not ", n) + "1",
        "select " + rep("case when 1 then ", n) + "1" + rep(" end", n),
        "select a" + rep(" + a", n),
        "select 1" + rep(" = 1", n),
        "select * from t" + rep(" join t", n),
        "select * from t" + rep(", t", n),
        "select a" + rep(" is null", n),
        "select " + rep("a in (", n) + "1" + rep(")", n),
        "select * from t where " + rep("exists (select * from t where ", n) + "1" + rep(")", n),
    };
    for (const auto& sql : hostile) {
        std::string err = parse_error(sql);
        // Only the first 60 characters of the statement go into the failure output, since the full
        // text runs to hundreds of kilobytes.
        EXPECT_NE(err.find("statement nested too deeply"), std::string::npos) << sql.substr(0, 60) << ": " << err;
    }
    // Wide but shallow input is fine: long condition lists, IN lists and UNIONs.
    std::string wide_and = "select * from t where a = 0" + rep(" and a = 1", n);
    // These widths are accepted, so the bound is on depth and not on the number of terms: AND
    // chains print flat, as "(a < 1) AND (b <= 2) AND ..." in the construct test shows, and long
    // IN lists and UNION chains stay shallow too.
    std::string wide_in = "select * from t where a in (0" + rep(", 1", n) + ")";
    std::string wide_union = "select 1" + rep(" union select 1", 10000);
    for (const auto* sql : {&wide_and, &wide_in, &wide_union}) EXPECT_EQ(parse_error(*sql), "(parsed)");
    // Nesting just inside the bounds parses and every walk over it works.
    std::string ok = "select " + rep("(", 190) + "1" + rep(")", 190) + ", a" + rep(" + a", 900);
    auto tree = parse(ok);
    EXPECT_LE(tree->depth(), kMaxDepth);
    // equals walks both trees in step over the same depth, so this also checks that comparison
    // completes at the bound.
    EXPECT_TRUE(tree->equals(*parse(ok)));
    Recorder all;
    all.process(*tree);
    // Query, QuerySpecification and Select make 3, then 2 SingleColumn items, 1 NumericLiteral for
    // the parenthesized 1 (the parentheses add no nodes), 900 ArithmeticBinaryExpression and 901
    // references to a: 1807 in all.
    EXPECT_EQ(all.seen.size(), 3u + 2 + 1 + 900 + 901);  // query, select, items, operations, columns
    // The printed form puts each operation in parentheses, so it can be
    // deeper than the statement it came from.
    EXPECT_EQ(tree->to_string().substr(0, 12), "SELECT 1, ((");
}


// Each node is recorded before its children and the children follow the text: the select items,
// then the FROM Join with its two tables and ON condition, then WHERE, ORDER BY and LIMIT. A
// subquery records SubqueryExpression and then restarts the Query sequence inside it.
TEST(SqlParser, DefaultTraversalIsDepthFirstInTextOrder) {
    Recorder r;
    r.process(*parse("select a + 1 from t join u on t.id = u.id where b in (select c from v) order by a limit 2"));
    EXPECT_EQ(joined(r.seen),
              "Query QuerySpecification Select SingleColumn ArithmeticBinaryExpression QualifiedNameReference "
              "NumericLiteral Join Table Table JoinOn ComparisonExpression QualifiedNameReference "
              "QualifiedNameReference InPredicate QualifiedNameReference SubqueryExpression Query QuerySpecification "
              "Select SingleColumn QualifiedNameReference Table OrderBy SortItem QualifiedNameReference Limit "
              "NumericLiteral");

    Recorder d;
    // LIMIT 3, 4 holds two numbers, and the ESCAPE string follows the pattern string as a second
    // StringLiteral.
    d.process(*parse("delete from t where a like 'x' escape '!' limit 3, 4"));
    EXPECT_EQ(joined(d.seen),
              "Delete Table LikePredicate QualifiedNameReference StringLiteral StringLiteral Limit NumericLiteral "
              "NumericLiteral");

    // The bodies of a WITH clause come first, as in the text; a window's parts follow the call's arguments.
    Recorder w;
    w.process(*parse("with x as (select a from u) delete from t where b = (select sum(a) over (partition by c "
                     "rows 1 preceding) from x)"));
    // The WITH body is recorded under Delete before the target table t; in the subquery the window
    // records its PARTITION BY column and then its frame with the literal 1, and the final Table
    // is x from the subquery's FROM, after its select items.
    EXPECT_EQ(joined(w.seen),
              "Delete With WithQuery Query QuerySpecification Select SingleColumn QualifiedNameReference Table "
              "Table ComparisonExpression QualifiedNameReference SubqueryExpression Query QuerySpecification Select "
              "SingleColumn FunctionCall QualifiedNameReference Window QualifiedNameReference WindowFrame "
              "NumericLiteral Table");
}

// A replaced hook that does not call the base version ends the descent below its node; when a
// context pointer is given, process hands the same value to the hooks it calls.
TEST(SqlParser, ReplacedHookStopsTheDescentUnlessItProcessesChildren) {
    struct CountColumns : DefaultTraversalVisitor {
        int columns = 0;
        void visit_qualified_name_reference(const QualifiedNameReference&, void*) override { ++columns; }
        // Subqueries are skipped.
        void visit_subquery_expression(const SubqueryExpression&, void*) override {}
    } v;
    // Counter reached only through the context argument of process.
    int context_seen = 0;
    struct PassesContext : DefaultTraversalVisitor {
        // The base subquery hook is kept here, so literals inside subqueries are counted too.
        void visit_numeric_literal(const NumericLiteral&, void* context) override { ++*static_cast<int*>(context); }
    } p;
    auto tree = parse("select a, b from t where c = (select d from u where e = 1) and f = 2");
    v.process(*tree);
    // d and e sit in the skipped subquery, so only the four outer references count.
    EXPECT_EQ(v.columns, 4);  // a, b, c, f
    p.process(*tree, &context_seen);
    // The 1 inside the subquery and the outer 2 make two; without the descent into the subquery
    // only the 2 would count.
    EXPECT_EQ(context_seen, 2);
}

// equals compares structure: keyword case and redundant parentheses make no difference, while
// names, qualifiers, literal kinds and texts, operators, ESCAPE and NOT do.
TEST(SqlParser, ExpressionsCompareByStructure) {
    // as<Delete>() views the statement as a Delete, whose where field holds the condition.
    auto where_of = [](const Statement& st) -> const Expression& { return *st.as<Delete>()->where; };
    auto a = parse("delete from t where 1 = 1");
    auto b = parse("DELETE FROM t WHERE (1) = 1");
    auto cmp = [&](const Statement& st) -> const ComparisonExpression& {
        return *where_of(st).as<ComparisonExpression>();
    };
    // The two 1 literals on either side are separate nodes yet compare equal, so equals looks at
    // values, not at node identity.
    EXPECT_TRUE(cmp(*a).left->equals(*cmp(*a).right));
    // (1) and 1 are equal because parentheses leave no node, and upper-case keywords match
    // lower-case ones.
    EXPECT_TRUE(where_of(*a).equals(where_of(*b)));
    const Printed unequal[] = {
        {"delete from t where a = a", "delete from t where a = b"},
        {"delete from t where t.a = 1", "delete from t where a = 1"},
        {"delete from t where 1 = 1", "delete from t where 1 = 1.0"},
        {"delete from t where 1 = 1", "delete from t where '1' = 1"},
        {"delete from t where a = 1", "delete from t where a <> 1"},
        {"delete from t where a like 'x'", "delete from t where a like 'x' escape '!'"},
        {"delete from t where a in (1, 2)", "delete from t where a not in (1, 2)"},
    };
    // Each pair differs in one spot: a name, a qualifier, 1 against 1.0, a string against a
    // number, the operator, an ESCAPE clause, or NOT.
    for (const auto& u : unequal) {
        SCOPED_TRACE(std::string(u.sql) + " / " + u.tree);
        EXPECT_FALSE(where_of(*parse(u.sql)).equals(where_of(*parse(u.tree))));
    }
    // Clauses of the same shape in different places are not equal.
    EXPECT_FALSE(parse("select a from t where x = 1")->equals(*parse("select a from t having x = 1")));
    // Backquotes around a name and parentheses around the condition are not part of the structure;
    // the table T is written the same way on both sides.
    EXPECT_TRUE(parse("select `a` from T where x = 1")->equals(*parse("SELECT a FROM T WHERE (x = 1)")));
}

}  // namespace sql_parser_test
