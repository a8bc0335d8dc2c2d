// The test relay on the wire: between VXConnector (and the mariadb client)
// and the local MariaDB service of scripts/services.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "common/vx_connector.hpp"
#include "sql_relay.hpp"
#include "test_db.hpp"

namespace sql_relay_test {

using namespace vxdiag;
using vxtest::SqlRelay;
using vxtest::TestDb;
namespace rr = vxtest::relay_rules;

namespace {

std::unique_ptr<VXConnector> through(const SqlRelay& relay) {
    return std::make_unique<VXConnector>(nullptr, relay.host(), relay.port(), TestDb::user(), TestDb::password());
}

std::string random_tag() {
    std::random_device rd;
    return "relay-probe-" + std::to_string(rd()) + "-" + std::to_string(rd());
}

}  // namespace

TEST(SqlRelay, VersionIsRewrittenInsideLargerExpressions) {
    SqlRelay relay(rr::vexora("3.2.4.0"));
    auto db = through(relay);
    ASSERT_TRUE(db->conn);
    auto rows = db->execute_sql("select concat('<', version(), '>'), substr(version(), 8), version() = @@version");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "<5.7.25-Vexora-v3.2.4.0>");
    EXPECT_EQ(rows[0][1], "Vexora-v3.2.4.0");
    EXPECT_EQ(rows[0][2], 0);  // @@version is the service's own text
    auto comment = db->execute_sql("show variables like 'version_comment'");
    ASSERT_EQ(comment.size(), 1u);
    EXPECT_NE(value_text(comment[0][1]).find("3.2.4.0"), std::string::npos);
    EXPECT_GE(relay.connections(), 1u);
}

// The ready-made answers run on the server as the later database-side
// commands send their statements.
TEST(SqlRelay, ReadyRulesAnswerOnTheServer) {
    auto rules = rr::vexora("4.2.1.0");
    rules.push_back(rr::v_version("Vexora db 4.2.1.0 (r1)"));
    rules.push_back(rr::explain_extended("=====\n|ID|OPERATOR|\n=====\nOptimization Info:\n"));
    rules.push_back(rr::rename("dbms_xplan.display_cursor", "vexora.no_such_routine"));
    SqlRelay relay(rules);
    auto db = through(relay);
    ASSERT_TRUE(db->conn);
    auto [cols, rows] = db->execute_sql_return_columns_and_data("show parameters like 'memory_limit'");
    EXPECT_EQ(cols.size(), 12u);
    EXPECT_EQ(rows.size(), 2u);
    EXPECT_EQ(db->execute_sql("SHOW PARAMETERS WHERE scope = 'TENANT'").size(), 2u);
    EXPECT_EQ(db->execute_sql("select SUBSTR(BANNER, 11, 100) from V$VERSION;")[0][0], "4.2.1.0 (r1)");
    auto plan = db->execute_sql_return_columns_and_data("explain extended select * from t1 where c1 = 'x=>y'");
    EXPECT_EQ(plan.first, std::vector<std::string>{"Query Plan"});
    EXPECT_NE(value_text(plan.second[0][0]).find("Optimization Info:"), std::string::npos);
    // The session time-outs of every new connection pass without a warning.
    EXPECT_TRUE(relay.saw("set @vx_trx_timeout = 3216672000000000"));
    try {
        db->execute_sql("select dbms_xplan.display_cursor(0, 'all')");
        ADD_FAILURE() << "the renamed routine does not exist";
    } catch (const VXDBError& e) {
        EXPECT_NE(std::string(e.what()).find("no_such_routine"), std::string::npos) << e.what();
    }
}

TEST(SqlRelay, UnmatchedStatementReachesTheServerUnchanged) {
    SqlRelay relay(rr::vexora("4.2.1.0"));
    auto db = through(relay);
    ASSERT_TRUE(db->conn);
    // Odd spacing, a comment and a literal that looks like a rule's target.
    std::string tag = random_tag();
    // (No trailing ";": the server drops one from what it logs.)
    std::string sql = "select  /* keep */ 'version_comment " + tag + "'\t as x";
    auto rows = db->execute_sql(sql);
    ASSERT_EQ(rows.size(), 1u);
    auto seen = relay.statements();
    bool found = false;
    for (const auto& s : seen) {
        if (s.received != sql) continue;
        found = true;
        EXPECT_EQ(s.sent, sql);
        EXPECT_TRUE(s.rules.empty());
    }
    EXPECT_TRUE(found);
    // The server's own record of what it ran (general log into a table).
    auto direct = std::make_unique<VXConnector>(nullptr, TestDb::host(), TestDb::port(), TestDb::user(),
                                                TestDb::password());
    auto logged = direct->execute_sql_return_columns_and_data(
        "select argument from mysql.general_log where command_type = 'Query' and argument like %s",
        {Value("%" + tag + "%")});
    bool exact = false;
    for (const auto& r : logged.second)
        if (value_text(r[0]) == sql) exact = true;
    EXPECT_TRUE(exact) << "the server did not log the statement byte for byte";
}

TEST(SqlRelay, LargeResultIsRelayedIntact) {
    SqlRelay relay;
    auto db = through(relay);
    ASSERT_TRUE(db->conn);
    // About 60 MB over many protocol packets, with a row larger than one
    // packet (the service allows values of 16 MiB).
    const std::string sql =
        "select seq, md5(seq), repeat(char(65 + seq % 26), 200 + seq % 300) from vexora.seq_1_to_100000 "
        "union all select 0, 'big', repeat('z', 16777216)";
    auto relayed = db->execute_sql(sql);
    auto direct = std::make_unique<VXConnector>(nullptr, TestDb::host(), TestDb::port(), TestDb::user(),
                                                TestDb::password());
    auto original = direct->execute_sql(sql);
    ASSERT_EQ(relayed.size(), 100001u);
    ASSERT_EQ(relayed.size(), original.size());
    for (size_t i = 0; i < relayed.size(); ++i) ASSERT_EQ(relayed[i], original[i]) << "row " << i;
    EXPECT_EQ(value_text(relayed.back()[2]).size(), 16777216u);
}

TEST(SqlRelay, RewrittenStatementNeedingMorePacketsKeepsTheSequence) {
    // A short statement that the rule makes fill one protocol packet
    // exactly (so an empty packet follows): the answer's sequence numbers
    // must still match what the client counted.
    const size_t n = 0xffffff - 1 - 22;  // payload: command byte + "select length('x...') as n"
    SqlRelay relay({rr::replace(R"(BIG_LITERAL)", "length('" + std::string(n, 'x') + "')")});
    auto db = through(relay);
    ASSERT_TRUE(db->conn);
    auto rows = db->execute_sql("select BIG_LITERAL as n");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], static_cast<int64_t>(n));
    ASSERT_EQ(relay.statements().back().sent.size() + 1, 0xffffffu);
    EXPECT_EQ(db->execute_sql("select 2")[0][0], 2);  // the connection is still in step
}

TEST(SqlRelay, MariadbClientWorksThroughTheRelay) {
    SqlRelay relay(rr::vexora("4.0.0.0"));
    auto r = vxtest::run_shell(vxtest::mariadb_command(relay.port(), "-N -e 'select version()'"));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "5.7.25-Vexora-v4.0.0.0\n");
}

}  // namespace sql_relay_test
