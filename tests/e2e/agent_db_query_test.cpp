// The agent's `db_query` against the MariaDB service: the exact answers, each
// kind of column value, connection and statement failures, a statement the
// gate cannot see through refused by the server, and a cancelled query.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "common/value.hpp"
#include "handler/agent/agent_dependencies.hpp"
#include "handler/agent/runtime/agent_state.hpp"
#include "handler/agent/runtime/runtime.hpp"
#include "handler/agent/runtime/tools.hpp"
#include "handler/agent/tools/db_tools.hpp"
#include "test_db.hpp"

namespace agent_db_query_test {

using namespace vxdiag;
using namespace vxdiag::agent;
using vxtest::TestDb;
namespace fs = std::filesystem;

std::string quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("''") : std::string(1, c);
    return q + "'";
}

vxtest::ShellRun admin(const std::string& sql) {
    return vxtest::run_shell(vxtest::mariadb_command(TestDb::port(), "-e " + vxdiag::shell_quote(sql)));
}

// A work directory with config.yml for the service (or `port`), and a
// scratch database of this process for the value kinds.
class DbWorkspace {
public:
    explicit DbWorkspace(std::optional<int> port = std::nullopt, DbQueryOptions options = {}) {
        char tmpl[] = "/tmp/vxdiag_agent_dbq_XXXXXX";
        root = mkdtemp(tmpl);
        config = root + "/config.yml";
        std::ofstream(config) << "vxcluster:\n  vx_cluster_name: t\n  db_host: " << TestDb::host()
                              << "\n  db_port: " << port.value_or(TestDb::port()) << "\n  tenant_sys:\n    user: "
                              << quoted(TestDb::user()) << "\n    password: " << quoted(TestDb::password()) << "\n";
        deps = std::make_unique<AgentDependencies>(read_vxcluster_config(config), nullptr, config);
        tool = create_db_tools([this] { return deps.get(); }, options).at(0);
    }
    ~DbWorkspace() {
        deps->close();
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    std::string call(const std::string& sql, std::stop_token stop = {}) {
        Runtime rt("t", nullptr, Value::object(), stop, {}, nullptr);
        AgentState st;
        ToolContext ctx(rt, st, "c1", "db_query");
        return tool->func(Value{{"sql", sql}}, ctx).to_result("c1", "db_query").message->text();
    }
    std::string root, config;
    std::unique_ptr<AgentDependencies> deps;
    ToolPtr tool;
};

TEST(AgentDbQuery, AnswersAndValueKinds) {
    DbWorkspace ws;
    EXPECT_EQ(ws.call("SELECT 1;"), "Query executed successfully on [" + ws.config +
                                        "]. Returned 1 row(s):\n\n[\n  {\n    \"1\": 1\n  }\n]");
    EXPECT_EQ(ws.call("SELECT 1 FROM DUAL WHERE 1 = 0"), "Query executed successfully. No rows returned.");
    // Rows written as they arrive read as the whole result would: a name
    // given twice keeps its first place and its last value; text is escaped.
    EXPECT_EQ(ws.call("SELECT 1 AS a, 'x\"y\\n' AS b, 3 AS a UNION ALL SELECT 4, NULL, 6"),
              "Query executed successfully on [" + ws.config +
                  "]. Returned 2 row(s):\n\n[\n  {\n    \"a\": 3,\n    \"b\": \"x\\\"y\\n\"\n  },\n"
                  "  {\n    \"a\": 6,\n    \"b\": null\n  }\n]");

    const std::string db = "agent_dbq_" + std::to_string(::getpid());
    ASSERT_EQ(admin("CREATE DATABASE " + db + " DEFAULT CHARSET utf8mb4; CREATE TABLE " + db +
                    ".kinds (id INT, d DATE, dt DATETIME(6), amount DECIMAL(10,2), nothing INT NULL, raw BLOB, "
                    "txt BLOB, name VARCHAR(20), f DOUBLE); INSERT INTO " + db +
                    ".kinds VALUES (7, '2025-01-31', '2025-01-31 10:20:30.123400', 12.50, NULL, X'FF0001', "
                    "'abc', '数据库', 1.5)")
                  .status,
              0);
    std::string text = ws.call("SELECT id, d, dt, amount, nothing, raw, txt, name, f FROM " + db + ".kinds");
    admin("DROP DATABASE " + db);
    const std::string head = "Query executed successfully on [" + ws.config + "]. Returned 1 row(s):\n\n";
    ASSERT_EQ(text.rfind(head, 0), 0u) << text;
    EXPECT_NE(text.find("\"name\": \"数据库\""), std::string::npos) << "non-ASCII kept";
    Value rows = Value::parse(text.substr(head.size()));
    ASSERT_EQ(rows.size(), 1u);
    std::vector<std::string> keys;
    for (auto it = rows[0].begin(); it != rows[0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "d", "dt", "amount", "nothing", "raw", "txt", "name", "f"}));
    EXPECT_EQ(rows[0], (Value{{"id", 7},
                              {"d", "2025-01-31"},
                              {"dt", "2025-01-31 10:20:30.123400"},
                              {"amount", "12.50"},
                              {"nothing", nullptr},
                              {"raw", "0xff0001"},
                              {"txt", "abc"},
                              {"name", "数据库"},
                              {"f", 1.5}}));
}

TEST(AgentDbQuery, ConnectionAndStatementFailures) {
    {
        DbWorkspace ws;
        std::string failed = ws.call("SELECT * FROM vexora.no_such_table_here");
        EXPECT_EQ(failed.rfind("SQL query execution failed on [" + ws.config + "]: (1146, ", 0), 0u) << failed;

        // The gate sees one statement; the connection runs no second one.
        std::string hidden = ws.call("SELECT '\\''; SET @agent_gate = 1");
        EXPECT_EQ(hidden.rfind("SQL query execution failed on [", 0), 0u) << hidden;
        EXPECT_NE(hidden.find("1064"), std::string::npos) << hidden;
        EXPECT_EQ(ws.call("SELECT @agent_gate AS v"),
                  "Query executed successfully on [" + ws.config + "]. Returned 1 row(s):\n\n[\n  {\n    \"v\": null\n  }\n]");
    }
    DbWorkspace closed(1);
    std::string refused = closed.call("SELECT 1");
    EXPECT_EQ(refused.rfind("SQL query execution failed on [" + closed.config + "]: no connection to 127.0.0.1:1 with user root@sys: (", 0), 0u)
        << refused;
    EXPECT_NE(refused.find("Can't connect"), std::string::npos) << refused;
    // The next call tries again (and fails the same way).
    EXPECT_EQ(closed.call("SELECT 1").rfind("SQL query execution failed on [", 0), 0u);
}

// The barriers behind the gate, on the server: a statement that hides a
// file write in an executable comment never reaches it (the file stays
// absent); one the gate cannot see into (a function that writes, a
// sequence) fails inside the read-only transaction and changes nothing; one
// that runs too long is stopped by the server's statement time limit.
TEST(AgentDbQuery, ReadOnlyBarriersOnTheServer) {
    DbWorkspace ws(std::nullopt, DbQueryOptions{1});
    const std::string db = "i68a_dbq_" + std::to_string(::getpid());
    // Dropped however the test ends.
    struct DropDb {
        std::string db;
        ~DropDb() { admin("DROP DATABASE IF EXISTS " + db); }
    } drop{db};
    ASSERT_EQ(admin("DROP DATABASE IF EXISTS " + db + "; CREATE DATABASE " + db + "; CREATE TABLE " + db +
                    ".hits (a INT); CREATE SEQUENCE " + db + ".seq")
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

    const std::string out = ws.root + "/written_by_server";
    for (const std::string& sql : {"SELECT 1 INTO /*!50000OUTFILE*/ " + quoted(out),
                                   "SELECT 1 INTO /*M!100000DUMPFILE*/ " + quoted(out),
                                   "SELECT * FROM " + db + ".hits FOR /*!50000UPDATE*/"}) {
        std::string answer = ws.call(sql);
        EXPECT_EQ(answer.rfind("Error: Dangerous SQL operations are not allowed", 0), 0u) << sql << "\n" << answer;
    }
    EXPECT_FALSE(fs::exists(out));

    for (const std::string& sql : {"SELECT " + db + ".touch() AS t", "SELECT NEXTVAL(" + db + ".seq) AS n"}) {
        std::string answer = ws.call(sql);
        EXPECT_EQ(answer.rfind("SQL query execution failed on [", 0), 0u) << sql << "\n" << answer;
        EXPECT_NE(answer.find("1792"), std::string::npos) << answer;
    }
    auto count = [&](const std::string& sql) {
        return vxtest::run_shell(vxtest::mariadb_command(TestDb::port(), "-N -e " + vxdiag::shell_quote(sql))).output;
    };
    EXPECT_EQ(count("SELECT COUNT(*) FROM " + db + ".hits"), "0\n");
    EXPECT_EQ(count("SELECT next_not_cached_value FROM " + db + ".seq"), "1\n");

    std::string slow = ws.call("SELECT SLEEP(600) AS s");
    EXPECT_EQ(slow.rfind("SQL query execution failed on [", 0), 0u) << slow;
    EXPECT_NE(slow.find("max_statement_time"), std::string::npos) << slow;
    // The statement itself runs inside the transaction; the session serves on.
    EXPECT_EQ(ws.call("SELECT @@in_transaction AS t"),
              "Query executed successfully on [" + ws.config + "]. Returned 1 row(s):\n\n[\n  {\n    \"t\": 1\n  }\n]");
}

std::string sleeping_queries(const std::string& tag) {
    return vxtest::run_shell(vxtest::mariadb_command(TestDb::port(),
                                                     "-N -e " + vxdiag::shell_quote(
                                                                    "SELECT COUNT(*) FROM information_schema.PROCESSLIST "
                                                                    "WHERE INFO LIKE '%" + tag + "%' AND INFO NOT LIKE "
                                                                    "'%PROCESSLIST%'")))
        .output;
}

TEST(AgentDbQuery, CancelStopsTheRunningQuery) {
    DbWorkspace ws;
    const std::string tag = "agent_cancel_" + std::to_string(::getpid());
    std::stop_source stop;
    std::string answer;
    auto started = std::chrono::steady_clock::now();
    std::thread worker([&] { answer = ws.call("SELECT SLEEP(60) AS " + tag, stop.get_token()); });
    bool seen = false;
    for (int i = 0; i < 300 && !seen; ++i) {
        seen = sleeping_queries(tag) == "1\n";
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(seen) << "the query never showed in the process list";
    stop.request_stop();
    worker.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(45));
    EXPECT_EQ(sleeping_queries(tag), "0\n");
    // SLEEP interrupted by KILL QUERY returns 1 (or the statement fails): either way it ended.
    EXPECT_TRUE(answer.find("\"" + tag + "\": 1") != std::string::npos ||
                answer.rfind("SQL query execution failed on [", 0) == 0)
        << answer;
}

// A lost connection is opened again at the next call, whether it was cut
// while idle or under a running statement; the statement that lost its
// session is reported as failed, never run again on a new one.
TEST(AgentDbQuery, ConnectsAgainAfterTheSessionIsKilled) {
    DbWorkspace ws;
    auto session_of = [&](const std::string& answer) {
        const std::string key = "\"id\": ";
        size_t p = answer.find(key);
        return p == std::string::npos ? std::string() : answer.substr(p + key.size(), answer.find('\n', p) - p - key.size());
    };
    auto gone = [](const std::string& id) {
        for (int i = 0; i < 600; ++i) {
            auto r = vxtest::run_shell(vxtest::mariadb_command(
                TestDb::port(), "-N -e " + vxdiag::shell_quote("SELECT COUNT(*) FROM information_schema.PROCESSLIST "
                                                               "WHERE ID = " + id)));
            if (r.output == "0\n") return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    };
    std::string first = session_of(ws.call("SELECT CONNECTION_ID() AS id"));
    ASSERT_FALSE(first.empty());

    // Cut while idle.
    ASSERT_EQ(admin("KILL CONNECTION " + first).status, 0);
    ASSERT_TRUE(gone(first));
    std::string answer = ws.call("SELECT CONNECTION_ID() AS id");
    std::string second = session_of(answer);
    ASSERT_FALSE(second.empty()) << answer;
    EXPECT_NE(second, first);
    EXPECT_EQ(session_of(ws.call("SELECT CONNECTION_ID() AS id")), second);

    // Cut under a running statement: reported, and the next call works.
    const std::string tag = "agent_killed_" + std::to_string(::getpid());
    std::string during;
    std::thread worker([&] { during = ws.call("SELECT SLEEP(60) AS " + tag); });
    bool seen = false;
    for (int i = 0; i < 600 && !seen; ++i) {
        seen = sleeping_queries(tag) == "1\n";
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(seen) << "the query never showed in the process list";
    admin("KILL CONNECTION " + second);
    worker.join();
    EXPECT_EQ(during.rfind("SQL query execution failed on [" + ws.config + "]: ", 0), 0u) << during;
    EXPECT_EQ(sleeping_queries(tag), "0\n");
    std::string third = session_of(ws.call("SELECT CONNECTION_ID() AS id"));
    EXPECT_FALSE(third.empty());
    EXPECT_NE(third, second);
}

}  // namespace agent_db_query_test
