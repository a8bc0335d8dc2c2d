// `tool sql_syntax` with the built binary against the MariaDB service
// through a relay (which counts connections): valid, syntax and semantic
// answers, statements refused before any connection, the connection
// settings from --env or the cluster view, a refused login, silent JSON
// and a trace log without the password.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "common/tool/shell_quote.hpp"

#include "../unit/cli_process.hpp"
#include "cli_result.hpp"
#include "sql_relay.hpp"
#include "test_db.hpp"

namespace tools_sql_syntax_test {

using cli_test::CliRun;
using cli_test::CliSandbox;
using vxtest::SqlRelay;
using vxtest::TestDb;
namespace rr = vxtest::relay_rules;

class SqlSyntax {
public:
    SqlSyntax() : relay(rr::vexora("4.2.1.0")) {
        config = box.home + "/config.yml";
        cli_test::write_file(config, vxtest::cluster_config_yaml(std::to_string(relay.port())));
    }
    CliRun run(const std::string& sql, std::vector<std::string> extra = {}, bool silent = true) {
        std::vector<std::string> args{"tool", "sql_syntax", "--sql", sql, "-c", config};
        args.insert(args.end(), extra.begin(), extra.end());
        if (silent) args.insert(args.end(), {"--inner_config", "vxdiag.logger.silent=true"});
        return box.run(args);
    }
    std::vector<std::string> env(std::vector<std::string> items) {
        std::vector<std::string> out;
        for (auto& i : items) out.insert(out.end(), {"--env", i});
        return out;
    }
    CliSandbox box;
    SqlRelay relay;
    std::string config;
};

nlohmann::json result_of(const CliRun& r) {
    nlohmann::json j = vxtest::silent_result(r.out);
    if (j.is_null()) ADD_FAILURE() << "no JSON result: " << r.out << r.err;
    return j;
}

TEST(ToolSqlSyntaxE2E, AnswersOfTheServer) {
    SqlSyntax t;
    struct Case {
        std::string sql;
        const char* data;  // the result's data, with the server's message left out
    };
    const Case cases[] = {
        {"select 1;;;", "{\"result\": \"VALID\", \"sql\": \"select 1\"}"},
        {"select * from vexora.no_such_table", "SEMANTIC_ERROR 1146"},
        {"select * fro t", "SYNTAX_ERROR 1064"},
    };
    for (const auto& c : cases) {
        auto doc = result_of(t.run(c.sql));
        ASSERT_EQ(doc["code"], 200) << c.sql << doc.dump();
        const auto& data = doc["data"];
        if (data["result"] == "VALID") {
            EXPECT_EQ(data.dump(), nlohmann::json::parse(c.data).dump());
        } else {
            EXPECT_EQ(data["result"].get<std::string>() + " " + std::to_string(data["error_code"].get<int>()), c.data);
            EXPECT_FALSE(data["detail"].get<std::string>().empty());
        }
    }
    // The statement reached the server only to be prepared, inside a
    // read-only transaction.
    EXPECT_TRUE(t.relay.saw("START TRANSACTION READ ONLY"));
    EXPECT_TRUE(t.relay.saw("PREPARE vxdiag_syntax_check FROM 'select 1'"));
    EXPECT_TRUE(t.relay.saw("PREPARE vxdiag_syntax_check FROM 'select * fro t'"));

    // The console form.
    CliRun plain = t.run("select * from vexora.no_such_table", {}, false);
    EXPECT_EQ(plain.status, 0);
    EXPECT_NE(plain.out.find("SQL syntax check on 127.0.0.1:" + std::to_string(t.relay.port()) +
                             " (user: root@sys, no database selected)\nSQL: select * from vexora.no_such_table\n"
                             "Result: VALID (syntax OK, but semantic error [1146]: "),
              std::string::npos)
        << plain.out;
    plain = t.run("select * fro t", {}, false);
    EXPECT_NE(plain.out.find("Result: SYNTAX ERROR\nDetail: You have an error in your SQL syntax"), std::string::npos)
        << plain.out;
    // Neither form nor the trace log shows the password.
    EXPECT_EQ((plain.out + plain.err + t.box.trace_log()).find(TestDb::password()), std::string::npos);
}

TEST(ToolSqlSyntaxE2E, RefusedBeforeAnyConnection) {
    SqlSyntax t;
    struct Case {
        std::string sql;
        const char* error;
    };
    const std::string multi = "multiple statements are not allowed; pass a single statement only";
    const std::string kind = "only SELECT, INSERT, REPLACE, UPDATE, DELETE and WITH statements can be checked";
    const std::string versioned =
        "the statement's first word stands in a versioned comment (/*!NNNNN ...*/ or /*M! ...*/), which the server "
        "may skip; only SELECT, INSERT, REPLACE, UPDATE, DELETE and WITH statements can be checked, written outside "
        "such comments";
    const Case cases[] = {
        {"select 1; select 2", multi.c_str()},
        {"select ';x'", multi.c_str()},
        {"  ", "--sql is required"},
        // Not a statement of the kinds checked: a bare table name (which the
        // server would describe), ANALYZE (which would run it), and others.
        {"t", kind.c_str()},
        {"ANALYZE SELECT 1", kind.c_str()},
        {"/*! ANALYZE */ SELECT 1", kind.c_str()},
        {"explain select 1", kind.c_str()},
        {"set @a = (select 1)", kind.c_str()},
        {"call p()", kind.c_str()},
        // A server that skips the comment reads an empty statement, or another one.
        {"/*!99999 select 1 */", versioned.c_str()},
        {"/*M!999999 select 1 */", versioned.c_str()},
        {"/*!50000 select */ 1", versioned.c_str()},
        {"/*!99999 drop table t */ select 1", versioned.c_str()},
    };
    for (const auto& c : cases) {
        auto doc = result_of(t.run(c.sql));
        EXPECT_EQ(doc["code"], 400) << c.sql;
        EXPECT_EQ(doc["error_data"], c.error) << c.sql;
    }
    // No --sql at all.
    auto doc = result_of(t.box.run({"tool", "sql_syntax", "-c", t.config, "--inner_config", "vxdiag.logger.silent=true"}));
    EXPECT_EQ(doc["error_data"], "--sql is required");
    EXPECT_EQ(t.relay.connections(), 0u);
}

// Statements whose evaluation would advance a sequence, insert a row or
// sleep: prepared only, so nothing of them runs. Objects of the test's own,
// dropped at the end (the database service is shared).
TEST(ToolSqlSyntaxE2E, NothingIsEvaluated) {
    SqlSyntax t;
    const std::string db = "i68a_syntax_" + std::to_string(::getpid());
    auto sql = [&](const std::string& text) {
        return vxtest::run_shell(vxtest::mariadb_command(TestDb::port(), "-N -e " + vxdiag::shell_quote(text)));
    };
    // Dropped however the test ends.
    struct DropDb {
        std::function<void()> f;
        ~DropDb() { f(); }
    } drop{[&] { sql("DROP DATABASE IF EXISTS " + db); }};
    ASSERT_EQ(sql("DROP DATABASE IF EXISTS " + db + "; CREATE DATABASE " + db + "; USE " + db +
                  "; CREATE TABLE hits (a INT); CREATE SEQUENCE seq")
                  .status,
              0);
    ASSERT_EQ(vxtest::run_shell(vxtest::mariadb_command(
                                    TestDb::port(), "--delimiter=// -e " +
                                                        vxdiag::shell_quote("CREATE FUNCTION " + db +
                                                                            ".touch() RETURNS INT MODIFIES SQL DATA "
                                                                            "BEGIN INSERT INTO " + db +
                                                                            ".hits VALUES (1); RETURN 1; END//")))
                  .status,
              0);
    const std::vector<std::string> env = t.env({"host=127.0.0.1", "port=" + std::to_string(TestDb::port()),
                                                "user=" + TestDb::user(), "password=" + TestDb::password(),
                                                "database=" + db});
    const char* statements[] = {
        "select * from (select nextval(seq)) x",
        "select (select nextval(seq)) + 1",
        "select * from (select touch()) x",
        "select a from hits where a = (select touch())",
        "with c as (select nextval(seq) v) select * from c",
        "insert into hits select touch()",
        "select * from (select sleep(600)) x",
    };
    for (const char* s : statements) {
        auto doc = result_of(t.run(s, env));
        EXPECT_EQ(doc["code"], 200) << s << doc.dump();
        EXPECT_EQ(doc["data"]["result"], "VALID") << s << doc.dump();
    }
    EXPECT_EQ(sql("SELECT COUNT(*) FROM " + db + ".hits").output, "0\n");
    EXPECT_EQ(sql("SELECT next_not_cached_value FROM " + db + ".seq").output, "1\n") << "the sequence never moved";
    // Resolved where nothing is written: an unknown column is still found.
    auto doc = result_of(t.run("select nothing_here from hits", env));
    EXPECT_EQ(doc["data"]["result"], "SEMANTIC_ERROR");
    EXPECT_EQ(doc["data"]["error_code"], 1054);
}

TEST(ToolSqlSyntaxE2E, ConnectionSettings) {
    SqlSyntax t;
    std::string port = std::to_string(t.relay.port());
    // From --env alone (password as pwd, database as db): the cluster view's
    // database port is wrong, so only the --env settings can succeed.
    SqlSyntax other;
    cli_test::write_file(other.config, vxtest::cluster_config_yaml("1"));
    CliRun r = other.run("select * from t1_table_that_is_missing",
                         other.env({"host=127.0.0.1", "port=" + port, "user=" + TestDb::user(),
                                    "pwd='" + TestDb::password() + "'", "db=vexora"}),
                         false);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("(user: root@sys, database: vexora)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("semantic error [1146]"), std::string::npos) << r.out;

    // Without user: the warning, the cluster view, the --env database kept.
    r = t.run("select 1", t.env({"host=10.0.0.1", "port=1", "database=vexora"}), false);
    EXPECT_NE(r.out.find("Incomplete connection info in --env (need host, port, user), falling back to config.yml "
                         "vxcluster"),
              std::string::npos)
        << r.out << r.err;
    EXPECT_NE(r.out.find("SQL syntax check on 127.0.0.1:" + port + " (user: root@sys, database: vexora)"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Result: VALID"), std::string::npos);

    // A port that is not a number.
    auto doc = result_of(t.run("select 1", t.env({"host=127.0.0.1", "port=abc", "user=u"})));
    EXPECT_EQ(doc["code"], 400);
    EXPECT_EQ(doc["error_data"], "missing connection info");
    r = t.run("select 1", t.env({"host=127.0.0.1", "port=abc", "user=u"}), false);
    EXPECT_NE((r.out + r.err).find("Invalid port number: abc"), std::string::npos) << r.out << r.err;

    // A refused login.
    doc = result_of(t.run("select 1", t.env({"host=127.0.0.1", "port=" + port, "user=root@sys", "password=wrong-pw"})));
    EXPECT_EQ(doc["code"], 500);
    EXPECT_EQ(doc["error_data"], "connection failed");
    EXPECT_EQ(t.box.trace_log().find("wrong-pw"), std::string::npos);
    EXPECT_EQ(t.box.trace_log().find(TestDb::password()), std::string::npos);

    // No settings anywhere.
    cli_test::write_file(t.config, "vxcluster:\n  db_host: 127.0.0.1\n");
    doc = result_of(t.run("select 1"));
    EXPECT_EQ(doc["code"], 400);
    EXPECT_EQ(doc["error_data"], "missing connection info");
}

}  // namespace tools_sql_syntax_test
