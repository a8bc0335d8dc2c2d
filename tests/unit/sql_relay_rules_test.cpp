// The rewriting rules of the test relay (tests/support/sql_relay.hpp) on
// statement texts alone; the relay on the wire is tested in e2e/sql_relay_test.cpp.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql_relay.hpp"

namespace sql_relay_rules_test {

using namespace vxtest;
namespace rr = vxtest::relay_rules;

namespace {

// Applies the rule to its own copy of the text, taken by value, and returns that copy, so each
// check starts from the literal given and a rule that matches nothing returns it unchanged.
std::string run(const RelayRule& rule, std::string sql) {
    rule.apply(sql);
    return sql;
}

}  // namespace

TEST(SqlRelayRules, VersionIsReplacedWhereverItIsCalled) {
    RelayRule r = rr::version(rr::vexora_version_text("4.2.2.1"));
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"select version();", "select '5.7.25-Vexora-v4.2.2.1';"},
        {"SELECT substr(VERSION( ),8), svr_ip", "SELECT substr('5.7.25-Vexora-v4.2.2.1',8), svr_ip"},
        {"select concat('v=', version(), '/', version())",
         "select concat('v=', '5.7.25-Vexora-v4.2.2.1', '/', '5.7.25-Vexora-v4.2.2.1')"},
        // Quoted text, comments, system variables and other names stay.
        {"select 'version()', `version()` from t -- version()", "select 'version()', `version()` from t -- version()"},
        {"select @@version, myversion(), x.version()", "select @@version, myversion(), x.version()"},
    };
    // All cases share one test, so streaming the input names the case that failed.
    for (const auto& c : cases) EXPECT_EQ(run(r, c.in), c.out) << c.in;
}

TEST(SqlRelayRules, NamedArgumentsBecomePositional) {
    RelayRule r = rr::named_arguments();
    // Each name=>value argument of a CALL loses its name, plain or backquoted, and keeps its value
    // in place, so the written order must already be the positional order.
    EXPECT_EQ(run(r, "call dbms_xplan.set_opt_trace_parameter(identifier=>'vxdiag_ab12', `level`=>3);"),
              "call dbms_xplan.set_opt_trace_parameter('vxdiag_ab12', 3);");
    // A "=>" inside a literal is data.
    EXPECT_EQ(run(r, "CALL p(a => 'x=>y', b=>'it''s', c=>\"q\\\"=>\")"), "CALL p('x=>y', 'it''s', \"q\\\"=>\")");
    // Only CALL statements.
    EXPECT_EQ(run(r, "select a=>1"), "select a=>1");
}

TEST(SqlRelayRules, RenameRoutesWholeNamesOnly) {
    // The dotted name is matched without regard to case and only as a whole: not after another
    // qualifier, not inside quotes, not as the start of a longer name.
    RelayRule r = rr::rename("dbms_xplan.display_cursor", "vexora.relay_display_cursor");
    EXPECT_EQ(run(r, "select DBMS_XPLAN.DISPLAY_CURSOR(0, 'all')"), "select vexora.relay_display_cursor(0, 'all')");
    EXPECT_EQ(run(r, "select x.dbms_xplan.display_cursor(0), 'dbms_xplan.display_cursor', dbms_xplan.display_cursor2()"),
              "select x.dbms_xplan.display_cursor(0), 'dbms_xplan.display_cursor', dbms_xplan.display_cursor2()");
}

TEST(SqlRelayRules, AnswersForStatementsMariaDbDoesNotKnow) {
    // SHOW VARIABLES for this one variable becomes a one-row SELECT with the Variable_name and
    // Value columns of the server's own reply.
    EXPECT_EQ(run(rr::version_comment("Vexora 4.2.1.0"), "show variables like 'version_comment';"),
              "SELECT 'version_comment' AS `Variable_name`, 'Vexora 4.2.1.0' AS `Value`");
    // V$VERSION is replaced by a derived table of one BANNER row under the same name, so the rest
    // of the statement runs as written; the quote in the banner is doubled.
    EXPECT_EQ(run(rr::v_version("Vexora 4.2.1.0 O'x"), "select SUBSTR(BANNER, 11, 100) from V$VERSION;"),
              "select SUBSTR(BANNER, 11, 100) from (SELECT 'Vexora 4.2.1.0 O''x' AS BANNER) AS `V$VERSION`;");
    // GV$VERSION is a different whole name and stays.
    EXPECT_EQ(run(rr::v_version("b"), "select * from GV$VERSION"), "select * from GV$VERSION");
    EXPECT_EQ(run(rr::explain_extended("a\\b"), "explain extended select 1"), "SELECT 'a\\\\b' AS `Query Plan`");
    // Surrounding spaces and the semicolon do not stop the match; the first row carries the
    // aliases, a missing value becomes NULL, and each further row is a UNION ALL branch.
    EXPECT_EQ(run(rr::answer("select 42", {"a", "b"}, {{"1", std::nullopt}, {"x", "y"}}), " select 42 ;"),
              "SELECT '1' AS `a`, NULL AS `b` UNION ALL SELECT 'x', 'y'");
    // With no rows the column is still named, and WHERE 1 = 0 leaves the result empty.
    EXPECT_EQ(run(rr::answer("select 42", {"a"}, {}), "select 42"), "SELECT NULL AS `a` FROM DUAL WHERE 1 = 0");
    // The pattern is a regular expression over the statement, and $1 in the reply takes its first
    // group, here 41.
    EXPECT_EQ(run(rr::answer_with(R"(select (\d+))", "select $1 + 1"), "select 41;"), "select 41 + 1");
}

TEST(SqlRelayRules, ShowParametersReadsTheFixtureView) {
    RelayRule r = rr::show_parameters("vexora.GV$VX_PARAMETERS");
    std::string all = run(r, "show parameters");
    EXPECT_EQ(all.find("SELECT * FROM (SELECT ZONE AS zone"), 0u) << all;
    EXPECT_NE(all.find("FROM vexora.GV$VX_PARAMETERS) AS p"), std::string::npos);
    // LIKE becomes a filter on the name column and a WHERE clause passes on as written, both
    // outside the derived table p.
    EXPECT_NE(run(r, "SHOW PARAMETERS LIKE '%cpu%';").find(") AS p WHERE name LIKE '%cpu%'"), std::string::npos);
    EXPECT_NE(run(r, "show parameters where svr_ip = '1'").find(") AS p WHERE svr_ip = '1'"), std::string::npos);
}

TEST(SqlRelayRules, RulesApplyInOrderAndUnmatchedTextStaysByteForByte) {
    // Rules run in list order, each on the output of those before it, so the second sees the "_v2"
    // the first wrote; matching ignores case.
    SqlRelay relay({rr::replace("cdb_tables", "cdb_tables_v2"), rr::replace("_v2", "_v3")});
    std::vector<std::string> applied;
    EXPECT_EQ(relay.rewrite("select * from CDB_TABLES", &applied), "select * from cdb_tables_v3");
    // Only rules that changed the text are recorded.
    EXPECT_EQ(applied, (std::vector<std::string>{"replace cdb_tables", "replace _v2"}));
    applied.clear();
    std::string odd = "select  'x'\t;\n";
    EXPECT_EQ(relay.rewrite(odd, &applied), odd);
    EXPECT_TRUE(applied.empty());
}

}  // namespace sql_relay_rules_test
