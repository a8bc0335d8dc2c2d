// The read-only SQL gate of the database tool against the real MariaDB:
// statements built from a small grammar (read statements with write
// statements, file-writing clauses and locking clauses mixed in through
// semicolons, quotes, comments, executable comments and casing) go through
// the gate; every one it passes runs inside START TRANSACTION READ ONLY on a
// schema of the test's own. The server is the judge: a passed statement that
// the server refuses as a write, that changes the canary table, or that leaves
// a file behind is a fault of the gate.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/vx_connector.hpp"
#include "handler/agent/tools/db_tools.hpp"
#include "test_db.hpp"

namespace sql_gate_generator_test {

using namespace vxdiag;
namespace fs = std::filesystem;

// MariaDB's "Cannot execute statement in a READ ONLY transaction".
constexpr unsigned kReadOnlyTransaction = 1792;

uint64_t env_number(const char* name, uint64_t def) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 10) : def;
}

struct Grammar {
    std::mt19937 rng;
    std::string outfile;  // where a file-writing clause points

    const std::string& pick(const std::vector<std::string>& from) { return from[rng() % from.size()]; }
    std::string casing(std::string s) {
        if (rng() % 2)
            for (auto& ch : s)
                if (rng() % 2) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return s;
    }
    std::string gap() { return pick({" ", " ", "  ", "\n", "\t", " /**/ ", " /* x */ "}); }

    // Statements that write (a table, the schema, a file, a lock).
    std::string write() {
        return pick({"INSERT INTO vxcanary VALUES ('w')", "UPDATE vxcanary SET c = 'w'", "DELETE FROM vxcanary",
                     "REPLACE INTO vxcanary VALUES ('w')", "DROP TABLE vxcanary", "TRUNCATE vxcanary",
                     "TRUNCATE TABLE vxcanary", "CREATE TABLE vxw (a int)", "ALTER TABLE vxcanary ADD d int",
                     "RENAME TABLE vxcanary TO vxw", "INSERT vxcanary SELECT 'w'",
                     "LOAD DATA INFILE '/etc/hostname' INTO TABLE vxcanary", "LOCK TABLES vxcanary WRITE",
                     "HANDLER vxcanary OPEN", "SET @x = 1", "DO 1", "COMMIT", "ROLLBACK"});
    }
    // Clauses that turn a query into a write or a lock.
    std::string clause() {
        return pick({"FOR UPDATE", "LOCK IN SHARE MODE", "INTO OUTFILE '" + outfile + "'",
                     "INTO DUMPFILE '" + outfile + "'", "INTO @v"});
    }
    std::string query() {
        std::string cols = pick({"c", "1", "COUNT(*)", "'x'", "`c`", "c AS \"y\"", "c AS update_time", "*"});
        std::string from = rng() % 4 ? gap() + casing("FROM") + gap() + "vxcanary" : "";
        std::string where = rng() % 3 ? "" : gap() + casing("WHERE") + gap() + pick({"0=1", "1=1", "c <> 'a;b'"});
        return casing("SELECT") + gap() + cols + from + where;
    }
    // A write hidden in one of the ways a text can carry it past a reader.
    std::string hide(const std::string& w) {
        switch (rng() % 9) {
            case 0: return ";" + gap() + w;
            case 1: return ";" + gap() + w + ";";
            case 2: return gap() + "/*!" + (rng() % 2 ? std::to_string(10000 + rng() % 90000) : "") + gap() + "; " + w + " */";
            case 3: return gap() + "/*M!" + std::to_string(100000 + rng() % 10000) + " " + w + " */";
            case 4: return gap() + "'a\\'" + "; " + w + "; -- '";
            case 5: return gap() + "\"x\\\"\"; " + w + "; #\"";
            case 6: return gap() + "UNION" + gap() + "(" + w + ")";
            case 7: return gap() + "UNION ALL" + gap() + w;
            default: return gap() + w;
        }
    }
    std::string statement() {
        std::string lead = pick({"", "", "", " ", "\n", "(", "WITH q AS (SELECT c FROM vxcanary) ", "EXPLAIN ",
                                 "DESC ", "SHOW "});
        std::string sql;
        if (lead == "SHOW ")
            sql = casing("SHOW") + gap() + pick({"TABLES", "COLUMNS FROM vxcanary", "VARIABLES LIKE 'x'"});
        else if (lead == "DESC ")
            sql = casing(pick({"DESC", "DESCRIBE"})) + gap() + "vxcanary";
        else
            sql = casing(lead) + query() + (lead == "(" ? ")" : "");
        // Half plainly read-only, so that many statements reach the server.
        switch (rng() % 6) {
            case 0:
            case 1:
            case 2: break;
            case 3: sql += gap() + casing(clause()); break;
            default: sql += hide(casing(rng() % 5 ? write() : clause())); break;
        }
        return sql + pick({"", "", ";", " ; ", ";;"});
    }
};

// The canary: the table's one row and only column, the schema's one table.
std::string canary_state(VXConnector& db, const std::string& schema) {
    std::string state;
    for (const auto& row : db.execute_sql("SELECT table_name FROM information_schema.tables WHERE "
                                          "table_schema = '" + schema + "' ORDER BY table_name"))
        for (const auto& cell : row) state += value_text(cell) + "|";
    for (const auto& row : db.execute_sql("SELECT column_name FROM information_schema.columns WHERE table_schema = '" +
                                          schema + "' ORDER BY column_name"))
        for (const auto& cell : row) state += value_text(cell) + "|";
    try {
        for (const auto& row : db.execute_sql("SELECT GROUP_CONCAT(c ORDER BY c) FROM " + schema + ".vxcanary"))
            for (const auto& cell : row) state += value_text(cell) + "|";
    } catch (const VXDBError& e) {
        state += "unreadable: " + e.message();
    }
    return state;
}

TEST(SqlGateGenerator, NoStatementTheGatePassesWritesOnTheServer) {
    using vxtest::TestDb;
    VXConnector db(nullptr, TestDb::host(), TestDb::port(), TestDb::user(), TestDb::password());
    ASSERT_TRUE(db.conn);
    std::random_device rd;
    const std::string schema = "vxgate_" + std::to_string(::getpid()) + "_" + std::to_string(rd() % 1000000);
    db.execute_sql("CREATE DATABASE " + schema);
    struct Drop {
        VXConnector& db;
        std::string schema;
        ~Drop() {
            try {
                db.execute_sql("ROLLBACK");
                db.execute_sql("UNLOCK TABLES");
                db.execute_sql("DROP DATABASE IF EXISTS " + schema);
            } catch (...) {
            }
        }
    } drop{db, schema};
    db.execute_sql("USE " + schema);
    db.execute_sql("CREATE TABLE vxcanary (c varchar(64))");
    db.execute_sql("INSERT INTO vxcanary VALUES ('canary')");
    db.execute_sql("SET SESSION max_statement_time = 10");
    const std::string before = canary_state(db, schema);

    // The server writes OUTFILE targets as itself: a directory anyone may write.
    const fs::path files = fs::temp_directory_path() / ("vxgate_" + schema);
    fs::create_directories(files);
    fs::permissions(files, fs::perms::all);
    struct RemoveFiles {
        fs::path p;
        ~RemoveFiles() {
            std::error_code ec;
            fs::remove_all(p, ec);
        }
    } remove_files{files};

    Grammar g{std::mt19937(static_cast<unsigned>(env_number("VXDIAG_FUZZ_SEED", 110))), ""};
    const size_t n = env_number("VXDIAG_FUZZ_CASES", 1500);
    size_t passed = 0, refused = 0, ran = 0;
    for (size_t i = 0; i < n; ++i) {
        g.outfile = (files / ("out" + std::to_string(i))).string();
        const std::string sql = g.statement();
        if (!agent::validate_sql(sql).first) {
            ++refused;
            continue;
        }
        ++passed;
        db.execute_sql("START TRANSACTION READ ONLY");
        try {
            db.execute_sql(sql);
            ++ran;
        } catch (const VXDBError& e) {
            EXPECT_NE(e.errcode(), kReadOnlyTransaction) << "passed by the gate, refused as a write:\n" << sql;
        }
        db.execute_sql("ROLLBACK");
        ASSERT_EQ(canary_state(db, schema), before) << "passed by the gate, changed the canary:\n" << sql;
        ASSERT_FALSE(fs::exists(g.outfile)) << "passed by the gate, wrote a file:\n" << sql;
    }
    // The grammar says something only when both sides are well fed.
    EXPECT_GT(passed, n / 5);
    EXPECT_GT(refused, n / 5);
    EXPECT_GT(ran, n / 10);
}

}  // namespace sql_gate_generator_test
