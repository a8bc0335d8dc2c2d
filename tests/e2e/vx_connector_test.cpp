// VXConnector against the local MariaDB of scripts/services, which stands in
// for a cluster's sys tenant (schema `vexora`, user 'root@sys').
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <cstdlib>
#include <random>
#include <string>

#include "common/context.hpp"
#include "common/tool/string_utils.hpp"
#include "common/vx_connector.hpp"
#include "private_sshd.hpp"
#include "test_db.hpp"

namespace vx_connector_test {

using namespace vxdiag;
using ::testing::HasSubstr;

namespace {

// Same variables and defaults as scripts/services.d/mariadb.sh.
std::string env_or(const char* name, const char* def) {
    const char* v = std::getenv(name);
    return v && *v ? v : def;
}
std::string db_host() { return env_or("VXDIAG_TEST_DB_HOST", "127.0.0.1"); }
int db_port() { return vxtest::TestDb::port(); }
std::string db_user() { return env_or("VXDIAG_TEST_DB_USER", "root@sys"); }
std::string db_password() { return env_or("VXDIAG_TEST_DB_PASSWORD", "Vx_test-2881"); }
std::string db_version() { return env_or("VXDIAG_TEST_DB_VERSION", "5.7.25-Vexora-v4.2.1.0"); }

// A context whose console writes into a temporary file the test reads back.
struct CapturedContext {
    FILE* out = std::tmpfile();
    std::shared_ptr<HandlerContext> ctx = std::make_shared<HandlerContext>("test", "test");
    CapturedContext() { ctx->stdio = IO::create_root(DEBUG, false, 0, out, out); }
    ~CapturedContext() { std::fclose(out); }
    std::string text() {
        std::fflush(out);
        std::rewind(out);
        std::string s;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, out)) > 0) s.append(buf, n);
        return s;
    }
};

size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
}

std::unique_ptr<VXConnector> open(std::shared_ptr<HandlerContext> ctx = nullptr) {
    return std::make_unique<VXConnector>(std::move(ctx), db_host(), db_port(), db_user(), db_password());
}

// A port on loopback with nothing listening.
int refused_port() { return vxdiag::testing_util::free_port("127.0.0.1"); }

// A database of the test's own, dropped at the end, so parallel tests never meet.
struct ScratchDatabase {
    std::string name;
    std::unique_ptr<VXConnector> db = open();
    ScratchDatabase() {
        std::random_device rd;
        name = "vxdiag_t_" + std::to_string(getpid()) + "_" + std::to_string(rd() % 1000000);
        db->execute_sql("CREATE DATABASE " + name);
    }
    ~ScratchDatabase() {
        try {
            db->execute_sql("DROP DATABASE IF EXISTS " + name);
        } catch (...) {
        }
    }
};


// Statements of this process still running on the server whose text holds `marker`.
int64_t running_with(VXConnector& watcher, const std::string& marker) {
    return watcher
        .execute_sql_return_columns_and_data(
            "select count(*) from information_schema.processlist where info like %s and id <> connection_id()",
            {"%" + marker + "%"})
        .second[0][0]
        .get<int64_t>();
}

// Waits (for an event, not a time) until no statement holds `marker`; the
// count left when the wait gave up.
int64_t wait_gone(VXConnector& watcher, const std::string& marker) {
    int64_t n = 0;
    for (int i = 0; i < 600; ++i) {
        if ((n = running_with(watcher, marker)) == 0) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return n;
}

}  // namespace

// A statement still running at the connector's deadline fails with a time-out
// and is stopped on the server, whether it was waiting for its first answer
// or between rows; the connector then works again, and a statement that ends
// in time is untouched by the limit.
TEST(VXConnectorE2E, StatementDeadlineStopsTheStatementOnTheServer) {
    using Run = std::function<void(VXConnector&, const std::string&)>;
    const std::vector<std::pair<std::string, Run>> cases = {
        {"answer", [](VXConnector& db, const std::string& sql) { db.execute_sql(sql); }},
        {"bound", [](VXConnector& db, const std::string& sql) { db.execute_sql_return_columns_and_data(sql + " and %s", {1}); }},
        {"streamed", [](VXConnector& db, const std::string& sql) {
             db.execute_sql_stream(sql, {}, [](const auto&) {}, [](const auto&) {});
         }},
    };
    auto watcher = open();
    for (const auto& [name, run] : cases) {
        SCOPED_TRACE(name);
        std::string marker = "vxdl_" + std::to_string(getpid()) + "_" + name;
        auto db = open();
        ASSERT_TRUE(db->conn);
        // Work that never looks at its connection (a closed socket does not
        // end it on the server, as it ends a sleep): only KILL QUERY does.
        std::string sql = "select /* " + marker + " */ benchmark(4000000000, md5('x')) from dual where 1";
        {
            VXConnector::StatementLimit limit(*db, std::chrono::milliseconds(1500));
            EXPECT_THROW(run(*db, sql), VXDBTimeoutError);
        }
        EXPECT_EQ(wait_gone(*watcher, marker), 0);
        EXPECT_FALSE(db->statement_deadline);
        EXPECT_EQ(db->execute_sql("select 1")[0][0], 1);
        VXConnector::StatementLimit limit(*db, std::chrono::milliseconds(60000));
        EXPECT_EQ(db->execute_sql("select sleep(0.1)")[0][0], 0);
    }
}

TEST(VXConnectorE2E, RunsTheClusterQueriesAsRootAtSys) {
    CapturedContext c;
    auto db = open(c.ctx);
    ASSERT_TRUE(db->conn);
    EXPECT_EQ(db->port, db_port());
    EXPECT_EQ(db->execute_sql("select version();"), VXRows({Value::array({db_version()})}));

    // The fixture server knows no Vexora session variables: one warning for
    // each of the two time-out settings, and the connection stays usable.
    std::string out = c.text();
    EXPECT_EQ(count_of(out, "set vx_trx_timeout failed, error:(1193, "), 1u) << out;
    EXPECT_EQ(count_of(out, "set vx_query_timeout failed, error:(1193, "), 1u) << out;

    for (const char* table : {"vexora.__all_server", "vexora.DBA_VX_SERVERS"}) {
        auto [cols, rows] = db->execute_sql_return_columns_and_data(
            std::string("select SVR_IP, SVR_PORT, ZONE, BUILD_VERSION from ") + table);
        EXPECT_EQ(cols, (std::vector<std::string>{"SVR_IP", "SVR_PORT", "ZONE", "BUILD_VERSION"}));
        ASSERT_EQ(rows.size(), 1u) << table;
        EXPECT_EQ(rows[0][0], "127.0.0.1");
        EXPECT_EQ(rows[0][1], 2882);
    }
    auto commit = db->execute_sql("select build_version from vexora.__all_server;");
    EXPECT_THAT(commit.at(0).at(0).get<std::string>(), ::testing::StartsWith("4.2.1.0_"));
    EXPECT_EQ(db->execute_sql("select cluster_name from vexora.v$vx_cluster")[0][0], "vxtest_cluster");

    // Dictionary rows keep the select order; a label selected twice keeps both values.
    auto cur = db->execute_sql_return_cursor_dictionary("select * from vexora.GV$VX_SERVERS;");
    auto servers = cur.fetchall();
    cur.close();
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0].begin().key(), "SVR_IP");
    EXPECT_EQ(servers[0]["SVR_IP"], "127.0.0.1");
    EXPECT_EQ(servers[0]["CPU_CAPACITY"], 8.0);
    auto v3 = db->execute_sql_return_cursor_dictionary(
                    "select * from vexora.gv$unit u, vexora.__all_virtual_server_stat s "
                    "where s.svr_ip=u.svr_ip and s.svr_port=u.svr_port")
                  .fetchall();
    ASSERT_EQ(v3.size(), 1u);
    EXPECT_EQ(v3[0]["svr_ip"], "127.0.0.1");
    EXPECT_EQ(v3[0]["s.svr_ip"], "127.0.0.1");
}

TEST(VXConnectorE2E, ValuesArriveAsNumbersTextAndNull) {
    auto db = open();
    auto cur = db->execute_sql_return_cursor(
        "select 1, -5, cast(18446744073709551615 as unsigned), sum(2), 1.25, 2.5e0, null, 'x', "
        "timestamp('2026-01-05 10:00:00')");
    EXPECT_EQ(cur.column_names().size(), 9u);
    auto row = cur.fetchone();
    ASSERT_TRUE(row);
    EXPECT_EQ(*row, Value::array({1, -5, 18446744073709551615ull, 2, 1.25, 2.5, nullptr, "x",
                                  "2026-01-05 10:00:00"}));
    EXPECT_FALSE(cur.fetchone());
    cur.close();
    EXPECT_TRUE(cur.closed());

    auto many = db->execute_sql_return_cursor("select 1 union all select 2 union all select 3 union all select 4 union all select 5");
    EXPECT_EQ(many.fetchmany(2).size(), 2u);
    EXPECT_EQ(many.fetchall(), VXRows({Value::array({3}), Value::array({4}), Value::array({5})}));
    EXPECT_TRUE(db->execute_sql("select 1 from dual where 1 = 0").empty());
}

TEST(VXConnectorE2E, WrongPasswordIsReportedOnceAndLeavesNoConnection) {
    CapturedContext c;
    VXConnector db(c.ctx, db_host(), db_port(), db_user(), std::string("wrong-") + db_password());
    EXPECT_FALSE(db.conn);
    std::string line = "connect VX: " + db_host() + ":" + std::to_string(db_port()) + " with user " + db_user() +
                       " failed, error:(1045, \"Access denied for user";
    std::string out = c.text();
    EXPECT_EQ(count_of(out, line), 1u) << out;
    EXPECT_EQ(count_of(out, "\n"), 1u) << out;  // one line, no trace

    // The next statement tries again, reports it again and sends nothing.
    EXPECT_THROW(db.execute_sql("select 1"), VXDIAGDBConnException);
    EXPECT_EQ(count_of(c.text(), line), 2u);
}

TEST(VXConnectorE2E, RefusedPortAndBadPortValues) {
    CapturedContext c;
    int port = refused_port();
    VXConnector db(c.ctx, "127.0.0.1", port, db_user(), db_password());
    EXPECT_FALSE(db.conn);
    EXPECT_THAT(c.text(), HasSubstr("connect VX: 127.0.0.1:" + std::to_string(port) + " with user " + db_user() +
                                    " failed, error:(2002, "));

    // Without a context nothing is reported, and nothing fails.
    VXConnector quiet(nullptr, "127.0.0.1", port, db_user());
    EXPECT_FALSE(quiet.conn);
    EXPECT_EQ(quiet.password, "");

    VXConnector text_port(nullptr, db_host(), std::to_string(db_port()), db_user(), db_password());
    EXPECT_TRUE(text_port.conn);
    EXPECT_EQ(text_port.port, db_port());
    EXPECT_THROW(VXConnector(nullptr, db_host(), "abc", db_user(), db_password()), VXDIAGInvalidArgs);
}

TEST(VXConnectorE2E, StatementErrorsCarryTheServerErrorNumber) {
    auto db = open();
    struct Case {
        const char* sql;
        unsigned errcode;
    } cases[] = {
        {"select * from vexora.no_such_table", 1146},
        {"selec 1", 1064},
        {"select no_such_column from vexora.__all_server", 1054},
        {"select 1; select 2", 1064},  // one statement per call
    };
    for (const auto& k : cases) {
        try {
            db->execute_sql(k.sql);
            ADD_FAILURE() << "no failure for " << k.sql;
        } catch (const VXDBError& e) {
            EXPECT_EQ(e.errcode(), k.errcode) << k.sql;
            EXPECT_THAT(e.what(), ::testing::StartsWith("(" + std::to_string(k.errcode) + ", \"")) << k.sql;
        }
    }
    EXPECT_THROW(db->execute_sql_return_columns_and_data("do 1"), VXDIAGException);
    // The connection is still good after the failures.
    EXPECT_EQ(db->execute_sql("select 7")[0][0], 7);
}

TEST(VXConnectorE2E, KilledSessionIsReopenedWithTheSessionSettings) {
    CapturedContext c;
    auto db = open(c.ctx);
    ASSERT_TRUE(db->conn);
    auto first = db->execute_sql("select connection_id()")[0][0].get<int64_t>();

    auto killer = open();
    killer->execute_sql("KILL " + std::to_string(first));

    auto second = db->execute_sql("select connection_id()")[0][0].get<int64_t>();
    EXPECT_NE(second, first);
    // The new session was sent both time-out settings before the statement
    // (the server's general log records what each session received).
    auto sent = killer->execute_sql_return_columns_and_data(
        "select argument from mysql.general_log where thread_id = %s and command_type = 'Query' "
        "and argument like 'SET SESSION vx\\_%%' order by event_time",
        {second});
    // (the log keeps statements without their closing semicolon).
    EXPECT_EQ(sent.second, VXRows({Value::array({"SET SESSION vx_trx_timeout=3216672000000000"}),
                                   Value::array({"SET SESSION vx_query_timeout=3216672000000000"})}));
    std::string out = c.text();
    EXPECT_EQ(count_of(out, "set vx_trx_timeout failed"), 2u) << out;
}

TEST(VXConnectorE2E, ProcedureCalls) {
    ScratchDatabase s;
    auto& db = *s.db;
    db.execute_sql("CREATE PROCEDURE " + s.name +
                   ".echo_args(a varchar(200), b int) SELECT a, b, concat(a, '|', b) AS joined");
    db.execute_sql("CREATE PROCEDURE " + s.name + ".no_args() SELECT 42 AS answer UNION ALL SELECT 43");

    EXPECT_EQ(db.callproc(s.name + ".echo_args", {"it's", 5}), VXRows({Value::array({"it's", 5, "it's|5"})}));
    EXPECT_EQ(db.callproc(s.name + ".no_args"), VXRows({Value::array({42}), Value::array({43})}));
    // The call's trailing status result was read: the connection takes the next statement.
    EXPECT_EQ(db.execute_sql("select 1")[0][0], 1);

    EXPECT_THROW(db.callproc(s.name + ".no_args(); drop database " + s.name + " -- "), VXDIAGInvalidArgs);
    try {
        db.callproc(s.name + ".missing", {1});
        ADD_FAILURE();
    } catch (const VXDBError& e) {
        EXPECT_EQ(e.errcode(), 1305u);  // procedure does not exist
    }
}

TEST(VXConnectorE2E, BoundValuesWithQuotesAndBackslashesStayValues) {
    ScratchDatabase s;
    auto& db = *s.db;
    const std::string table = s.name + ".t";
    db.execute_sql("CREATE TABLE " + table + " (id int, v varchar(200)) DEFAULT CHARSET utf8mb4");
    const std::vector<std::string> values = {
        "O'Brien", "back\\slash", "\\", "'", "\\'; DROP TABLE " + table + "; -- ", "\"dq\"",
        "%s", "100%", "line\nbreak\r\ttab", std::string("nul\0byte", 8), "数据库", "",
    };
    for (size_t i = 0; i < values.size(); ++i) {
        auto [cols, rows] = db.execute_sql_return_columns_and_data("select %s as v, %s as id",
                                                                   {values[i], static_cast<int>(i)});
        EXPECT_EQ(cols, (std::vector<std::string>{"v", "id"}));
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0][0], values[i]) << i;
    }
    // Parameters reach a WHERE clause as values, never as SQL.
    db.execute_sql("INSERT INTO " + table + " VALUES (1, 'O''Brien')");
    EXPECT_EQ(db.execute_sql_return_columns_and_data("select id from " + table + " where v = %s", {"O'Brien"})
                  .second.size(),
              1u);
    EXPECT_TRUE(db.execute_sql_return_columns_and_data("select id from " + table + " where v = %s", {"x' or '1'='1"})
                    .second.empty());
    EXPECT_EQ(db.execute_sql("select count(*) from " + table)[0][0], 1);

    // Without parameters the text is sent as it is, "%" included; with them "%%" is one "%".
    auto plain = db.execute_sql_return_columns_and_data("select 'a%b', '%s'");
    EXPECT_EQ(plain.second, VXRows({Value::array({"a%b", "%s"})}));
    EXPECT_EQ(db.execute_sql_return_columns_and_data("select 'a%%b', %s", {nullptr}).second,
              VXRows({Value::array({"a%b", nullptr})}));
    EXPECT_THROW(db.execute_sql_return_columns_and_data("select %s, %s", {1}), VXDIAGInvalidArgs);
    EXPECT_THROW(db.execute_sql_return_columns_and_data("select %s", {1, 2}), VXDIAGInvalidArgs);
}

TEST(VXConnectorE2E, PlaceholderValuesStayValuesInEverySqlMode) {
    ScratchDatabase s;
    auto& db = *s.db;
    const std::string table = s.name + ".t";
    db.execute_sql("CREATE TABLE " + table + " (id int, v varchar(200))");
    db.execute_sql("INSERT INTO " + table + " VALUES (1, 'a'), (2, 'b')");
    const std::string tmpl = "select id from " + table + " where v = '#{v}' or v = #{w} order by id";
    const Value env = {{"v", "' OR 1=1 -- "}, {"w", "x' OR 'a'='a"}};
    for (const char* mode : {"", "NO_BACKSLASH_ESCAPES", "ANSI_QUOTES,NO_BACKSLASH_ESCAPES"}) {
        db.execute_sql(std::string("SET SESSION sql_mode='") + mode + "'");
        auto bound = StringUtils::bind_sql_placeholders(tmpl, env);
        EXPECT_TRUE(db.execute_sql_return_columns_and_data(bound.sql, bound.params).second.empty()) << mode;
        Value hit = {{"v", "b"}, {"w", "it's"}};
        auto found = StringUtils::bind_sql_placeholders(tmpl, hit);
        EXPECT_EQ(db.execute_sql_return_columns_and_data(found.sql, found.params).second, VXRows({Value::array({2})}))
            << mode;
    }
}

TEST(VXConnectorE2E, PrintableTablesAndTheOptimizerTraceWrapper) {
    CapturedContext c;
    auto db = open(c.ctx);
    auto table = db->execute_sql_pretty("select SVR_IP, SVR_PORT, ZONE from vexora.DBA_VX_SERVERS");
    ASSERT_TRUE(table);
    EXPECT_EQ(table->header(), (std::vector<std::string>{"SVR_IP", "SVR_PORT", "ZONE"}));
    EXPECT_EQ(table->rows(), (std::vector<std::vector<std::string>>{{"127.0.0.1", "2882", "zone1"}}));
    EXPECT_FALSE(db->execute_sql_pretty("set @x = 1"));

    // A server without the trace package answers the first call with error
    // 1049; a stand-in procedure answers with the errno the session asks for.
    auto admin = open();
    admin->execute_sql("CREATE DATABASE IF NOT EXISTS dbms_xplan");
    admin->execute_sql(
        "CREATE OR REPLACE PROCEDURE dbms_xplan.enable_opt_trace() BEGIN "
        "DECLARE e INT DEFAULT IFNULL(@vxdiag_opt_trace_errno, 1049); "
        "SIGNAL SQLSTATE '42000' SET MYSQL_ERRNO = e, MESSAGE_TEXT = 'Unknown database'; END");
    db->execute_enable_opt_trace("vxdiag_ab12cd", "select * from vexora.__all_server");
    std::string out = c.text();
    EXPECT_THAT(out, HasSubstr("execute dbms_xplan.enable_opt_trace start ...\n"
                               "SET TRANSACTION ISOLATION LEVEL READ COMMITTED\n"
                               "call dbms_xplan.enable_opt_trace();\n"));
    EXPECT_THAT(out, HasSubstr("execution failed: call dbms_xplan.enable_opt_trace() not supported"));
    EXPECT_THAT(out, ::testing::Not(HasSubstr("explain select")));
    EXPECT_THAT(out, ::testing::Not(HasSubstr("error occurred during execution")));

    db->execute_sql("set @vxdiag_opt_trace_errno = 1146");
    db->execute_enable_opt_trace("vxdiag_ab12cd", "select 1");
    EXPECT_THAT(c.text(), HasSubstr("[ERROR] error occurred during execution: (1146, \"Unknown database\")"));
    EXPECT_EQ(db->execute_sql("select 1")[0][0], 1);
}

TEST(VXConnectorE2E, ScopedUseClosesTheConnection) {
    auto db = open();
    db->conn.reset();  // a caller that closed the connection
    {
        auto scope = db->scope();
        ASSERT_TRUE(scope->conn);
        EXPECT_EQ(scope->execute_sql("select 2")[0][0], 2);
    }
    EXPECT_FALSE(db->conn);
    // The next statement opens a new connection.
    EXPECT_EQ(db->execute_sql("select 3")[0][0], 3);
    EXPECT_THROW(db->filter_sql("  delete from t"), VXDIAGException);
    EXPECT_THROW(db->filter_sql("create   view v as select 1"), VXDIAGException);
    EXPECT_NO_THROW(db->filter_sql("select * from deleted_rows"));
}

}  // namespace vx_connector_test
