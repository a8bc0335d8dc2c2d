// The agent's `db_query` against the MariaDB service: the exact answers, each
// kind of column value, connection and statement failures, a statement the
// gate cannot see through refused by the server, and a cancelled query.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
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
#include "handler/agent/tools/builtin_tools.hpp"
#include "handler/agent/tools/db_tools.hpp"
#include "../unit/env_guard.hpp"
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
    // The call as the agent makes it: under the large-result layer, which
    // saves a long answer through `backend`.
    std::string call_saved(const std::string& sql, const BackendPtr& backend, const std::string& id) {
        Runtime rt("t", nullptr, Value::object(), {}, {}, nullptr);
        AgentState st;
        LargeResultMiddleware large(backend);
        ToolCallRequest request{ToolCall{id, "db_query", Value{{"sql", sql}}}, tool, &st, &rt};
        ToolResult r = large.wrap_tool_call(request, [&](const ToolCallRequest& req) {
            ToolContext ctx(*req.runtime, *req.state, req.call.id, "db_query");
            return tool->func(req.call.args, ctx).to_result(req.call.id, "db_query");
        });
        return r.message->text();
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

std::string cli_read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

size_t utf8_length(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A result past the large-result limit goes row by row into the file the
// large-result layer saves results in: the same file and the same head and
// note for the model as when the whole text is saved at once; past the
// bounds of a saved result the list is cut and the answer says where; a call
// that fails midway leaves nothing in the temporary directory.
TEST(AgentDbQuery, LargeResultsStreamIntoTheSavedFile) {
    vxdiag::testing_util::EnvGuard env({"TMPDIR"});
    char tmpl[] = "/tmp/vxdiag_dbq_tmp_XXXXXX";
    const std::string tmp = mkdtemp(tmpl);
    vxdiag::testing_util::EnvGuard::set("TMPDIR", tmp);
    struct Remove {
        std::string dir;
        ~Remove() {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } remove{tmp};

    // Distinct rows, some with non-ASCII text (characters are counted, not bytes).
    const std::string sql =
        "SELECT seq AS id, CONCAT('row-', seq, IF(seq % 7 = 0, ' 数据库', '')) AS name FROM mysql.seq_1_to_";
    struct Case {
        size_t rows, max_rows, max_bytes;
        bool cut;
    };
    const Case cases[] = {
        {6000, 100000, 16u << 20, false},  // a few times the limit
        {60000, 100000, 16u << 20, false},  // ten times more
        {60000, 20000, 16u << 20, true},    // cut at the rows
        {60000, 100000, 1u << 20, true},    // cut at the bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + " rows, at most " + std::to_string(c.max_rows) + " / " +
                     std::to_string(c.max_bytes));
        DbQueryOptions opts;
        opts.max_saved_rows = c.max_rows;
        opts.max_saved_bytes = c.max_bytes;
        DbWorkspace ws(std::nullopt, opts);
        const std::string statement = sql + std::to_string(c.rows);
        std::string saved_dir;
        std::string answer, file;
        {
            auto backend = composite_with_result_routes(std::make_shared<FileBackend>(ws.root, false), ws.root + "/h");
            answer = ws.call_saved(statement, backend, "call:1");
            ASSERT_EQ(entries(tmp).size(), 2u) << answer;  // the results directory and the saved file
            for (const auto& e : fs::directory_iterator(tmp)) saved_dir = e.path().string();
            file = cli_read(saved_dir + "/call_1");
        }
        // The model was told the path: the file outlives the backend.
        EXPECT_TRUE(fs::exists(saved_dir + "/call_1"));
        fs::remove_all(saved_dir);

        EXPECT_EQ(answer, large_result_answer(file, utf8_length(file), "/large_tool_results/call_1"));
        const std::string first_line = file.substr(0, file.find('\n'));
        EXPECT_NE(first_line.find("Returned " + std::to_string(c.rows) + " row(s)"), std::string::npos) << first_line;
        Value rows = Value::parse(file.substr(file.find("\n\n") + 2));
        ASSERT_TRUE(rows.is_array());
        if (!c.cut) {
            // Exactly the text the whole answer would have been.
            EXPECT_EQ(file, ws.call(statement));
            EXPECT_EQ(rows.size(), c.rows);
        } else {
            EXPECT_LT(rows.size(), c.rows);
            EXPECT_LE(rows.size(), c.max_rows);
            EXPECT_NE(first_line.find("; the list below is cut after " + std::to_string(rows.size()) + " rows ("),
                      std::string::npos)
                << first_line;
            EXPECT_NE(answer.find("cut after " + std::to_string(rows.size()) + " rows"), std::string::npos);
        }
        EXPECT_EQ(rows[rows.size() - 1]["id"], rows.size());  // in order, none lost before the cut
    }

    // A statement that fails after many rows: the rows written so far never
    // become a file, and the empty results directory goes with its backend.
    DbWorkspace ws;
    {
        auto backend = composite_with_result_routes(std::make_shared<FileBackend>(ws.root, false), ws.root + "/h");
        std::string answer = ws.call_saved(
            "SELECT s.seq, (SELECT t.seq FROM mysql.seq_1_to_2 t WHERE t.seq = 1 OR s.seq = 50000) AS v "
            "FROM mysql.seq_1_to_60000 s", backend, "c2");
        EXPECT_EQ(answer.rfind("SQL query execution failed on [", 0), 0u) << answer.substr(0, 300);
    }
    EXPECT_EQ(entries(tmp), std::vector<std::string>{});
}

}  // namespace agent_db_query_test
