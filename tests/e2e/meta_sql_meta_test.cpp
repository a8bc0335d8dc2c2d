// The MySQL-mode SQL templates that the reports and the SQL analysis read,
// run against the local MariaDB of scripts/services (schema `vexora`).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/context.hpp"
#include "common/vx_connector.hpp"
#include "handler/meta/sql_meta.hpp"
#include "test_db.hpp"

namespace meta_sql_meta_test {

using namespace vxdiag;
using S = GlobalSqlMeta;
using Values = std::map<std::string, std::string, std::less<>>;

namespace {

// Falls back to `def` when the variable is unset and also when it is set to the empty string, so
// an exported but blank variable still gets the default.
std::string env_or(const char* name, const char* def) {
    const char* v = std::getenv(name);
    return v && *v ? v : def;
}

// Each test opens its own connection through a throwaway context whose IO is fake, so nothing
// reaches the terminal. The host, user and password come from the same variables and defaults as
// the other end-to-end tests, and the port comes from vxtest::TestDb. A failed login is checked
// through `conn` by the caller.
std::unique_ptr<VXConnector> open_db() {
    auto ctx = std::make_shared<HandlerContext>("test", "test");
    ctx->stdio = IO::fake();
    return std::make_unique<VXConnector>(ctx, env_or("VXDIAG_TEST_DB_HOST", "127.0.0.1"),
                                         vxtest::TestDb::port(),
                                         env_or("VXDIAG_TEST_DB_USER", "root@sys"),
                                         env_or("VXDIAG_TEST_DB_PASSWORD", "Vx_test-2881"));
}

// The trace id of the fixture's traced statement: a quote and a backslash in it.
const std::string kTrace = "YB42-7F00-q't\\x";

Values values(bool v4) {
    return {{std::string(S::TRACE_ID), kTrace},
            {std::string(S::SQL_AUDIT_TABLE_NAME), std::string(v4 ? S::AUDIT_VIEW_V4 : S::AUDIT_VIEW)},
            {std::string(S::VX_VERSION_PARAMS_VALUE), std::string(v4 ? S::PARAMS_VALUE_V4 : S::PARAMS_VALUE)},
            {std::string(S::PLAN_EXPLAIN_TABLE_NAME),
             std::string(v4 ? S::PLAN_EXPLAIN_VIEW_V4 : S::PLAN_EXPLAIN_VIEW)},
            {std::string(S::PLAN_ID), "77"},
            {std::string(S::TENANT_ID), "1"},
            {std::string(S::SVR_IP), "127.0.0.1"},
            {std::string(S::SVR_PORT), "2882"},
            {std::string(S::TENANT_NAME), "sys"},
            {std::string(S::REQUEST_FROM_TIME), "1767607200000000"},
            {std::string(S::REQUEST_TO_TIME), "1767607400000000"},
            {std::string(S::ELAPSED_TIME), "100000"},
            {std::string(S::LIMIT), "2000"},
            {std::string(S::DATABASE_NAME), "vexora"},
            {std::string(S::TABLE_NAME), "t1"},
            {std::string(S::DATABASE_ID), "201001"}};
}

// One template run: the dictionary key, which placeholder family to bind, and the column and row
// counts that the fixture schema should give back.
struct Case {
    const char* key;
    bool v4;
    std::size_t columns;
    std::size_t rows;
};

}  // namespace

TEST(MetaSqlMetaE2E, ReadTemplatesRunWithTheirColumnCounts) {
    auto db = open_db();
    ASSERT_TRUE(db->conn) << "start the services: scripts/services start";
    const Case cases[] = {
        {"sql_audit_by_trace_id_limit1_mysql", false, 15, 1},
        {"sql_audit_by_trace_id_limit1_mysql", true, 15, 1},
        {"sql_plan_monitor_dfo_op_mysql", false, 51, 2},
        {"sql_plan_monitor_dfo_op_mysql_vxversion4", true, 55, 2},
        {"sql_plan_monitor_svr_agg_template_mysql", false, 40, 2},
        {"sql_plan_monitor_svr_agg_template_mysql_vxversion4", true, 44, 2},
        {"sql_plan_monitor_detail_template_mysql", false, 30, 4},
        {"sql_plan_monitor_detail_template_mysql_vxversion4", true, 33, 4},
        {"sql_plan_monitor_db_time_mysql_template_vxversion4", true, 8, 2},
        {"get_database_name", false, 1, 1},
        {"get_sql_audit_for_sql_review", false, 50, 1},
        {"get_sql_audit_vx4_for_sql_review", true, 50, 1},
        {"get_plan_explains", false, 4, 2},
        {"get_plan_explains_for_vx4", true, 6, 2},
        {"get_tables", false, 2, 1},
        {"get_tables_for_vx4", true, 2, 1},
        {"get_tenant_name_list", false, 1, 2},
        {"get_tenant_name_list_for_v4", true, 1, 2},
        {"ash_top_event_mysql", true, 11, 2},
        {"sql_plan_monitor_histogram_mysql", true, 6, 2},
        {"sql_plan_monitor_part_histogram_mysql", true, 7, 1},
    };
    // These are key prefixes, not keys. Any template whose key starts with one of them takes an
    // ORDER_BY value, and each of its two orderings is run.
    const char* orders[] = {"sql_plan_monitor_svr_agg", "sql_plan_monitor_detail"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        Values v = values(c.v4);
        std::string key = c.key;
        // The single empty ordering makes every other template bind and run exactly once, with
        // ORDER_BY set to "".
        std::vector<std::string_view> order_lists = {""};
        // rfind(prefix, 0) == 0 is a starts-with test. For example,
        // "sql_plan_monitor_svr_agg_template_mysql_vxversion4" matches orders[0] and runs twice,
        // checking 44 columns both times.
        if (key.rfind(orders[0], 0) == 0) order_lists = {S::ORDER_SVR_AGG_FIRST, S::ORDER_SVR_AGG_SECOND};
        if (key.rfind(orders[1], 0) == 0) order_lists = {S::ORDER_DETAIL_FIRST, S::ORDER_DETAIL_SECOND};
        for (std::string_view order : order_lists) {
            v[std::string(S::ORDER_BY)] = std::string(order);
            // An unknown key makes `bound` empty, and the ASSERT then ends the whole test.
            auto bound = sql_dict.bind(c.key, v);
            ASSERT_TRUE(bound);
            try {
                auto [cols, rows] = db->execute_sql_return_columns_and_data(bound->sql, bound->params);
                EXPECT_EQ(cols.size(), c.columns);
                EXPECT_EQ(rows.size(), c.rows);
            } catch (const std::exception& e) {
                // A statement that throws is recorded as a failure together with its SQL, and the
                // loop goes on, so one broken template does not hide the others.
                ADD_FAILURE() << e.what() << "\n" << bound->sql;
            }
        }
    }
}

TEST(MetaSqlMetaE2E, AuditRowOfATraceArrivesLiterally) {
    auto db = open_db();
    ASSERT_TRUE(db->conn);
    auto bound = sql_dict.bind("sql_audit_by_trace_id_limit1_mysql", values(true));
    ASSERT_TRUE(bound);
    // Bound with the v4 names, so the row comes from the 4.x audit view.
    auto [cols, rows] = db->execute_sql_return_columns_and_data(bound->sql, bound->params);
    ASSERT_EQ(rows.size(), 1u);
    // Positions the readers rely on.
    EXPECT_EQ(rows[0][0], kTrace);
    EXPECT_EQ(rows[0][1], "select * from t1 where c1 = 1");
    EXPECT_EQ(rows[0][8], "vexora");
    EXPECT_EQ(rows[0][9], 77);
    EXPECT_EQ(rows[0][10], 1);
    EXPECT_EQ(rows[0][12], "127.0.0.1");
    EXPECT_EQ(rows[0][13], 2882);

    // A value that tries to close the literal finds nothing instead of everything.
    Values hostile = values(true);
    // This value would close the quoted literal if it were pasted into the text. Passed as a
    // parameter, it matches no trace id, so the expected result is empty rather than every row.
    hostile[std::string(S::TRACE_ID)] = "x' or '1'='1";
    auto h = sql_dict.bind("sql_audit_by_trace_id_limit1_mysql", hostile);
    EXPECT_TRUE(db->execute_sql_return_columns_and_data(h->sql, h->params).second.empty());
    // A backslash before the quote followed by a comment marker, aimed at servers that treat a
    // backslash as an escape; this too must find no row.
    hostile[std::string(S::TRACE_ID)] = "x\\' or 1=1 -- ";
    h = sql_dict.bind("sql_audit_by_trace_id_limit1_mysql", hostile);
    EXPECT_TRUE(db->execute_sql_return_columns_and_data(h->sql, h->params).second.empty());
}

TEST(MetaSqlMetaE2E, AuditSelectListsWrappedByTheReader) {
    auto db = open_db();
    ASSERT_TRUE(db->conn);
    for (bool v4 : {false, true}) {
        // The select list is stored alone, without a statement around it, so the test builds the
        // statement the reader would wrap it in.
        auto list = sql_dict.get_value(v4 ? "sql_audit_item_mysql_vxversion4" : "sql_audit_item_mysql");
        ASSERT_TRUE(list);
        std::string text = "select /*+ sql_audit */ " + *list +
                           " from vexora.##REPLACE_SQL_AUDIT_TABLE_NAME## where trace_id = '##REPLACE_TRACE_ID##' "
                           "AND client_ip IS NOT NULL ORDER BY REQUEST_ID limit 1000";
        // bind_text fills the ##REPLACE_…## markers from the same map that sql_dict.bind uses, so
        // the table name and the trace id come from values(v4).
        auto bound = S::bind_text(text, values(v4));
        auto [cols, rows] = db->execute_sql_return_columns_and_data(bound.sql, bound.params);
        // The two lists differ in length: 75 columns for the v4 view and 77 for the older one. The
        // fixture's trace has 2 rows with a non-null client_ip, well under the limit of 1000.
        EXPECT_EQ(cols.size(), v4 ? 75u : 77u);
        EXPECT_EQ(rows.size(), 2u);
    }
}

}  // namespace meta_sql_meta_test
