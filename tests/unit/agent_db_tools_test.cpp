// The read-only gate of the agent's SQL tool and the JSON form of column
// values; the tool's answers without a usable cluster.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.hpp"
#include "common/vx_connector.hpp"
#include "handler/agent/agent_dependencies.hpp"
#include "handler/agent/runtime/agent_state.hpp"
#include "handler/agent/runtime/runtime.hpp"
#include "handler/agent/runtime/tools.hpp"
#include "handler/agent/tools/db_tools.hpp"

namespace agent_db_tools_test {

using namespace vxdiag;
using namespace vxdiag::agent;

const std::string kMultiple = "Error: Only one SQL statement is allowed per query. Multiple statements detected.";
const std::string kDangerous =
    "Error: Dangerous SQL operations are not allowed (INSERT, UPDATE, DELETE, DROP, CREATE, ALTER, TRUNCATE, etc.). "
    "Only read-only queries are permitted.";
const std::string kUnion = "Error: UNION queries must only contain SELECT statements";
const std::string kWith = "Error: WITH statements must be followed by a SELECT statement";
std::string not_read_only(const std::string& start) {
    return "Error: Only read-only SQL statements are allowed (SELECT, SHOW, DESCRIBE, DESC, EXPLAIN, WITH). Your query "
           "starts with: " + start;
}

TEST(AgentSqlGate, Table) {
    struct Case {
        std::string sql;
        std::string error;  // empty: valid
    };
    std::vector<Case> cases = {
        {"", "Error: SQL query cannot be empty"},
        {" \n\t ", "Error: SQL query cannot be empty"},
        {"SELECT 1", ""},
        {"SELECT 1;", ""},
        {"  SELECT 1 ;  \n", ""},
        {"SELECT 1;;", kMultiple},
        {"SELECT 1; SELECT 2", kMultiple},
        {"SELECT 1;x", kMultiple},
        {"SELECT 'a;b'", ""},
        {"SELECT \"a;b\", `c;d` FROM t", ""},
        {"SELECT * FROM t WHERE name = 'drop'", kDangerous},
        {"SELECT update_time, created_at FROM t", ""},
        {"SELECT * FROM t /* delete */", kDangerous},
        {"select 1 into outfile '/tmp/x'", kDangerous},
        {"SELECT 1 INTO DUMPFILE '/tmp/x'", kDangerous},
        {"SELECT * FROM t FOR UPDATE", kDangerous},
        {"SELECT * FROM t LOCK IN SHARE MODE", kDangerous},
        {"WITH x AS (VALUES (1)) TABLE x", kWith},
        {"WITH x AS (SELECT 1) SELECT * FROM x", ""},
        {"SELECT 1 UNION ALL SELECT 2", ""},
        {"SELECT 1 UNION SELECT 2 UNION  ALL  SHOW TABLES", ""},
        {"SELECT 1 UNION (SELECT 2)", kUnion},
        {"SELECT 1 UNION ALL VALUES (2)", kUnion},
        {"desc t", ""},
        {"describe t", ""},
        {"show processlist", ""},
        {"explain select 1", ""},
        {"SHOWX", ""},  // a plain prefix test, as documented
        {"SET @a = 1", not_read_only("SET @a = 1")},
        {"KILL 1", not_read_only("KILL 1")},
        {"CALL p()", not_read_only("CALL p()")},
        {std::string(60, 'x'), not_read_only(std::string(50, 'x'))},
        {"配置" + std::string(60, 'y'), not_read_only("配置" + std::string(48, 'y'))},
        // No escape handling: the gate sees one statement, the server refuses it.
        {"SELECT '\\''; SET @agent_gate = 1", ""},
        // Executable comments are statement text; their version digits do not
        // hide the word behind them.
        {"SELECT 1 INTO /*!50000OUTFILE*/ '/tmp/x'", kDangerous},
        {"SELECT 1 INTO /*M!100000DUMPFILE*/ '/tmp/x'", kDangerous},
        {"SELECT 1 INTO /*m!DUMPFILE*/ '/tmp/x'", kDangerous},
        {"SELECT * FROM t FOR /*!50000UPDATE*/", kDangerous},
        {"SELECT * FROM t /*!LOCK IN SHARE MODE*/", kDangerous},
        {"/*!50000DELETE FROM t*/", not_read_only("DELETE FROM t*/")},
        {"SELECT /*!40001 SQL_NO_CACHE */ 1", ""},
    };
    for (const auto& c : cases) {
        auto [ok, msg] = validate_sql(c.sql);
        EXPECT_EQ(ok, c.error.empty()) << c.sql;
        EXPECT_EQ(msg, c.error) << c.sql;
    }
}

TEST(AgentSqlGate, ValuesAsTheModelSeesThem) {
    using K = VXColumn::Kind;
    struct Case {
        K kind;
        std::optional<std::string> text;
        Value want;
    };
    std::vector<Case> cases = {
        {K::integer, "42", 42},
        {K::integer, "-7", -7},
        {K::integer, "18446744073709551615", 18446744073709551615ull},
        {K::decimal, "12.50", "12.50"},
        {K::floating, "1.5", 1.5},
        {K::date, "2025-01-31", "2025-01-31"},
        {K::datetime, "2025-01-31 10:20:30", "2025-01-31 10:20:30"},
        {K::datetime, "2025-01-31 10:20:30.120", "2025-01-31 10:20:30.120000"},
        {K::datetime, "2025-01-31 10:20:30.000", "2025-01-31 10:20:30"},
        {K::time, "10:20:30.5", "10:20:30.500000"},
        {K::binary, "plain", "plain"},
        {K::binary, std::string("\xff\x00\x01", 3), "0xff0001"},
        {K::text, "中文", "中文"},
        {K::text, std::nullopt, nullptr},
        {K::binary, std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
        VXColumn col{"c", c.kind};
        std::optional<std::string_view> v;
        if (c.text) v = std::string_view(*c.text);
        EXPECT_EQ(sql_value_to_json(col, v), c.want) << (c.text ? *c.text : "NULL");
    }
}

std::string call(const ToolPtr& tool, const Value& args) {
    Runtime rt("t", nullptr, Value::object(), {}, {}, nullptr);
    AgentState st;
    ToolContext ctx(rt, st, "c1", tool->name);
    return tool->func(args, ctx).to_result("c1", tool->name).message->text();
}

TEST(AgentDbQuery, RefusalsAndMissingClusters) {
    AgentDependencies deps(Value::object(), nullptr, "");
    auto tools = create_db_tools([&] { return &deps; });
    ASSERT_EQ(tools.size(), 1u);
    EXPECT_EQ(tools[0]->name, "db_query");
    EXPECT_NE(tools[0]->description.find("SELECT, SHOW, DESCRIBE, DESC, EXPLAIN and WITH"), std::string::npos);
    EXPECT_EQ(call(tools[0], Value{{"sql", "DROP TABLE t"}}), not_read_only("DROP TABLE t"));
    EXPECT_EQ(call(tools[0], Value{{"sql", "SELECT 1"}, {"cluster_config_path", "nowhere"}}),
              "Error: Cannot connect to cluster from config 'nowhere'. Please verify the file exists and contains "
              "valid 'vxcluster' settings (db_host, db_port, tenant_sys.user; tenant_sys.password may be empty).");
    // No active path and no config.yml where VXDIAG_HOME points.
    ::setenv("VXDIAG_HOME", "/nonexistent/vxdiag-agent-db-tools", 1);
    EXPECT_EQ(call(tools[0], Value{{"sql", "SELECT 1"}}),
              "Error: No database connection available (config: (not set)). Check that db_host, db_port, and "
              "tenant_sys.user are correct in the config. You can pass cluster_config_path to specify a different "
              "cluster. Check agent logs for connection error details.");
}

}  // namespace agent_db_tools_test
