// `analyze sql` with the built binary against the MariaDB service: each test
// fills a schema of its own with audit rows, tenant lists and cached plans,
// and its relay names that schema in place of the sys tenant's views and
// reports the server version under test.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>

#include "../unit/cli_process.hpp"
#include "cli_result.hpp"
#include "common/tool/shell_quote.hpp"
#include "common/tool/time_utils.hpp"
#include "raw_text_scan.hpp"
#include "sql_relay.hpp"
#include "test_db.hpp"

namespace analyze_sql_test {

using namespace vxdiag;
using cli_test::CliRun;
using cli_test::CliSandbox;
namespace fs = std::filesystem;
namespace rr = vxtest::relay_rules;
using json = nlohmann::ordered_json;

namespace {

// The window every run gets unless it passes window=false: rows stamped 10:00 fall inside, F1 at
// 11:00:01 falls after kTo, and F2 stamped exactly kFrom is expected in the report, so the lower
// bound is inclusive.
constexpr const char* kFrom = "2026-01-05 09:00:00";
constexpr const char* kTo = "2026-01-05 11:00:00";
// No test here passes this password on a command line; the business-user test only searches every
// file and output of its run for it, next to kAppPassword.
constexpr const char* kSysPassword = "Vx_test-2881";
// Holds a single quote, so the CREATE USER statement depends on lit escaping it.
constexpr const char* kAppPassword = "Sq1-audit_pw'7";

// request_time values and the expected requestTime both go through this conversion, so the two
// sides agree in any local timezone.
int64_t at(const char* local_time) { return TimeUtils::datetime_to_timestamp(local_time); }

// Every string a Row carries into SQL (tenant, query, sql_id, trace, event) and every tenant name
// goes through this quoting.
std::string lit(const std::string& s) { return rr::sql_literal(s); }

// The summed columns of the audit view with the keys the report gives their sums.
const std::vector<std::pair<std::string, std::string>> kSums = {
    {"return_rows", "returnRows"}, {"affected_rows", "affectedRows"}, {"partition_cnt", "partitionCount"},
    {"ret_code", "retCode"}, {"total_wait_time_micro", "totalWaitTimeMicro"}, {"total_waits", "totalWaits"},
    {"rpc_count", "rpcCount"}, {"plan_type", "planType"}, {"is_executor_rpc", "isExecutorRpc"},
    {"is_hit_plan", "isHitPlan"}, {"net_time", "netTime"}, {"net_wait_time", "netWaitTime"},
    {"queue_time", "queueTime"}, {"decode_time", "decodeTime"}, {"get_plan_time", "getPlanTime"},
    {"execute_time", "executeTime"}, {"application_wait_time", "applicationWaitTime"},
    {"concurrency_wait_time", "concurrencyWaitTime"}, {"user_io_wait_time", "userIoWaitTime"},
    {"schedule_time", "scheduleTime"}, {"row_cache_hit", "rowCacheHit"},
    {"bloom_filter_cache_hit", "bloomFilterCacheHit"}, {"block_cache_hit", "blockCacheHit"},
    {"disk_reads", "diskReads"}, {"retry_cnt", "retryCount"}, {"table_scan", "tableScan"},
    {"consistency_level", "consistencyLevel"}, {"memstore_read_row_count", "memstoreReadRowCount"},
    {"ssstore_read_row_count", "ssstoreReadRowCount"}, {"wait_time_micro", ""}};

// One audit row: every summed column holds seed * 100 + its position.
struct Row {
    // Written to trace_id, sql_id and tenant_name; an empty sql_id is what row E1 tests.
    std::string trace, sql_id, tenant;
    // 1004 is the tenant_id of the cached plan rows AuditDb inserts, so a row keeps a plan only
    // while it stays at 1004 with plan_id 88.
    int64_t tenant_id = 1004;
    std::string query;
    // Microseconds, as the --elapsed_time checks state; row C1 lowers this to 50 and reaches the
    // report only with --elapsed_time 0.
    int64_t elapsed = 200000;
    std::string event = "sync rpc";
    int64_t seed = 1;
    // Plan 88 has rows in both plan explain tables; D1 uses 999 to have none.
    int64_t plan_id = 88;
    // Inside [kFrom, kTo]; rows that test the window override it.
    int64_t request_time = at("2026-01-05 10:00:00");
    // Each column gets a distinct value, so a sum taken from the wrong column shows up, e.g. seed
    // 2 gives return_rows (column 0) 200 and wait_time_micro (column 29, the last) 229.
    int64_t value(size_t column) const { return seed * 100 + static_cast<int64_t>(column); }
};

// Only the four identifying fields are set; all others keep Row's defaults.
Row row(std::string trace, std::string sql_id, std::string tenant, std::string query) {
    Row r;
    r.trace = std::move(trace);
    r.sql_id = std::move(sql_id);
    r.tenant = std::move(tenant);
    r.query = std::move(query);
    return r;
}

// Builds one multi-row INSERT; the fixed columns come first, then the kSums columns in vector
// order, so the values appended per row line up with them.
std::string insert_of(const std::string& schema, const std::vector<Row>& rows) {
    std::string cols = "svr_ip, svr_port, request_id, client_ip, tenant_name, tenant_id, db_name, db_id, query_sql, "
                       "plan_id, sql_id, trace_id, request_time, elapsed_time, event, is_inner_sql";
    for (const auto& [c, k] : kSums) cols += ", " + c;
    std::string sql = "INSERT INTO " + schema + ".`gv$vx_sql_audit` (" + cols + ") VALUES\n";
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        // Every row but the first is preceded by a comma; request_id is the row's 1-based
        // position, and is_inner_sql is always 0.
        sql += std::string(i ? ",\n" : "") + "('127.0.0.1', 2882, " + std::to_string(i + 1) + ", '10.0.0.5', " +
               lit(r.tenant) + ", " + std::to_string(r.tenant_id) + ", 'db1', 500, " + lit(r.query) + ", " +
               std::to_string(r.plan_id) + ", " + lit(r.sql_id) + ", " + lit(r.trace) + ", " +
               std::to_string(r.request_time) + ", " + std::to_string(r.elapsed) + ", " + lit(r.event) + ", 0";
        // Same kSums order as the column list, so value(c) lands in column c.
        for (size_t c = 0; c < kSums.size(); ++c) sql += ", " + std::to_string(r.value(c));
        sql += ")";
    }
    return sql + ";\n";
}

// Together with the pid this keeps schema names apart across concurrent test processes and across
// the runs within one process.
std::atomic<int> schema_counter{0};

// A schema of the test's own with the views `analyze sql` reads.
struct AuditDb {
    std::string schema;

    // Drops any leftover schema of the same name first; the audit and plan tables copy the vexora
    // definitions with LIKE, so their columns match what the tool queries. The two plan tables get
    // different operators for plan 88 (TABLE FULL SCAN on t1 and TABLE RANGE SCAN on t1_old), so
    // the report shows which view was read. Both tenant tables start empty.
    AuditDb() {
        schema = "vxtest_sqlaudit_" + std::to_string(getpid()) + "_" + std::to_string(schema_counter++);
        run("DROP DATABASE IF EXISTS " + schema + ";\nCREATE DATABASE " + schema + ";\n" +
            "CREATE TABLE " + schema + ".`gv$vx_sql_audit` LIKE vexora.`gv$vx_sql_audit`;\n" +
            "CREATE TABLE " + schema + ".`gv$vx_plan_cache_plan_explain` LIKE vexora.`gv$vx_plan_cache_plan_explain`;\n" +
            "CREATE TABLE " + schema + ".`gv$plan_cache_plan_explain` LIKE vexora.`gv$plan_cache_plan_explain`;\n" +
            "CREATE TABLE " + schema + ".DBA_VX_TENANTS (TENANT_ID bigint, TENANT_NAME varchar(128), TENANT_TYPE varchar(16));\n" +
            "CREATE TABLE " + schema + ".`__all_tenant` (tenant_id bigint, tenant_name varchar(128));\n" +
            "INSERT INTO " + schema + ".`gv$vx_plan_cache_plan_explain` VALUES\n"
            "  (1004, '127.0.0.1', 2882, 88, 0, 0, 'PX COORDINATOR', '', 3, 10, ''),\n"
            "  (1004, '127.0.0.1', 2882, 88, 1, 1, 'TABLE FULL SCAN', 't1', 3, 5, '');\n"
            "INSERT INTO " + schema + ".`gv$plan_cache_plan_explain` VALUES\n"
            "  (1004, '127.0.0.1', 2882, 88, 0, 0, 'TABLE RANGE SCAN', 't1_old', 3, 5, '');\n");
    }
    // check=false: a failed drop during teardown adds no test failure.
    ~AuditDb() { run("DROP DATABASE IF EXISTS " + schema + ";\n", false); }

    // The SQL goes to the mariadb client as a file on stdin, so multi-statement text and quotes
    // never become shell arguments. mkstemp creates the file and its descriptor is closed at once
    // because write_file opens it by path. A failure is recorded with ADD_FAILURE (output and up
    // to 2000 characters of the SQL) and does not throw, so the test goes on; the file is removed
    // either way.
    void run(const std::string& sql, bool check = true) const {
        char path[] = "/tmp/vxtest_sqlaudit_XXXXXX";
        int fd = mkstemp(path);
        if (fd < 0) throw std::runtime_error("mkstemp failed");
        close(fd);
        cli_test::write_file(path, sql);
        auto r = vxtest::run_shell(vxtest::mariadb_command(vxtest::TestDb::port(), "< " + shell_quote(path)));
        fs::remove(path);
        if (check && r.status != 0) ADD_FAILURE() << r.output << "\n" << sql.substr(0, 2000);
    }

    // Every name gets TENANT_ID 1, so tenants here differ only by name and type; an empty list
    // sends no SQL.
    void tenants_v4(const std::vector<std::pair<std::string, std::string>>& names_and_types) const {
        std::string sql;
        for (const auto& [name, type] : names_and_types)
            sql += "INSERT INTO " + schema + ".DBA_VX_TENANTS VALUES (1, " + lit(name) + ", " + lit(type) + ");\n";
        if (!sql.empty()) run(sql);
    }
    // Same as tenants_v4 for the table read on 3.x versions, again with id 1 for every name.
    void tenants_v3(const std::vector<std::string>& names) const {
        std::string sql;
        for (const auto& name : names) sql += "INSERT INTO " + schema + ".`__all_tenant` VALUES (1, " + lit(name) + ");\n";
        if (!sql.empty()) run(sql);
    }
    void rows(const std::vector<Row>& rows) const { run(insert_of(schema, rows)); }

    // Starts from the relay rules for the given version, then adds one rename per view from the
    // vexora schema to this test's schema, covering both the 4.x and 3.x tenant and plan tables.
    std::vector<vxtest::RelayRule> rules(const std::string& version) const {
        auto r = rr::vexora(version);
        for (const char* view : {"gv$vx_sql_audit", "gv$vx_plan_cache_plan_explain", "gv$plan_cache_plan_explain",
                                 "DBA_VX_TENANTS", "__all_tenant"})
            r.push_back(rr::rename(std::string("vexora.") + view, schema + "." + view));
        return r;
    }
};

// Member order matters: db must exist before the constructor asks it for relay rules, and
// destruction runs in reverse, so the relay stops before the schema is dropped.
struct AuditRun {
    AuditDb db;
    CliSandbox box;
    std::unique_ptr<vxtest::SqlRelay> relay;

    // The written cluster config points at the relay's port, so the CLI's sys-tenant queries pass
    // through the relay and its renames.
    explicit AuditRun(const std::string& version = "4.2.1.0") {
        relay = std::make_unique<vxtest::SqlRelay>(db.rules(version));
        fs::create_directories(box.home + "/.vxdiag");
        cli_test::write_file(box.home + "/.vxdiag/config.yml", vxtest::cluster_config_yaml(std::to_string(relay->port())));
        // The gather scene every analysis runs beside its report.
        fs::create_directories(box.home + "/.vxdiag/gather/tasks/vxserver");
        // A gather scene with one global SQL step; the aggregation test removes this file to drive
        // the gather failure path.
        cli_test::write_file(base_scene(), "info_en: cluster facts\ninfo_cn: 集群信息\ncommand: vxdiag gather scene run\n"
                                           "task:\n  - steps:\n      - {type: sql, global: true, sql: \"select 1 as one\"}\n");
    }
    std::string base_scene() const { return box.home + "/.vxdiag/gather/tasks/vxserver/base.yaml"; }
    // Every run is silent, stores under home/out, and gets the fixed window unless window is false
    // (the option tests pass their own); extra arguments come last.
    CliRun run(std::vector<std::string> extra, bool window = true) const {
        std::vector<std::string> a = {"analyze", "sql", "--inner_config", "vxdiag.logger.silent=true",
                                      "--store_dir", box.home + "/out"};
        if (window) a.insert(a.end(), {"--from", kFrom, "--to", kTo});
        a.insert(a.end(), extra.begin(), extra.end());
        return box.run(a);
    }
    // With an error_code, a missing out directory yields an empty list instead of throwing, which
    // the option checks rely on when no run directory was made.
    std::vector<std::string> run_dirs() const {
        std::vector<std::string> dirs;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(box.home + "/out", ec))
            if (e.path().filename().string().rfind("vxdiag_analyze_sql_", 0) == 0) dirs.push_back(e.path().string());
        return dirs;
    }
};

json result_of(const CliRun& r) { return vxtest::silent_result(r.out); }

// What a silent run said: its output and its trace log so far.
std::string said(const CliRun& r, const AuditRun& t) { return r.out + r.err + t.box.trace_log(); }

// Only valid for --output json runs: it parses the file named by data.result_file.
json report_of(const json& result) {
    return json::parse(cli_test::read_file(result["data"]["result_file"].get<std::string>()));
}

// Returns the first entry with this tenant and trace ID, or nullptr; callers that dereference it
// assume the entry exists.
const json* entry_of(const json& report, const std::string& tenant, const std::string& trace) {
    for (const auto& t : report["tenants"])
        if (t["tenant"] == tenant)
            for (const auto& e : t["diagnosticEntries"])
                if (e["traceId"] == trace) return &e;
    return nullptr;
}

// The statements of tenant mytenant (id 1004): trace A1 of three rows, a
// faster execution of the same statement, and rows each filter drops.
std::vector<Row> mytenant_rows() {
    // The first three rows must stay trace A1 in this order, since the aggregation test sums
    // rows[0..2] by index.
    std::vector<Row> rows;
    // One event per A1 row; the aggregation test expects row 0's wait_time_micro under
    // event0WaitTimeUs, row 1's under event1 and row 2's under event3.
    const char* events[] = {"system internal wait", "mysql response wait client", "db file data read"};
    for (int i = 0; i < 3; ++i) {
        Row r = row("A1", "S1", "mytenant", "select * from t1 where c1 = 1");
        // Elapsed times 300000, 200000, 100000: row 0 is the slowest, and the report's elapsedTime
        // and requestTime are expected to be row 0's, not sums.
        r.elapsed = 300000 - i * 100000;
        r.event = events[i];
        r.seed = i + 1;
        // Request times one second apart, all inside the window.
        r.request_time = at("2026-01-05 10:00:00") + i;
        rows.push_back(r);
    }
    // Same sql_id S1 as A1 at 150000; the expected mytenant trace list is A1, D1, F2, so A2 must
    // not appear.
    Row faster = row("A2", "S1", "mytenant", "select * from t1 where c1 = 1");
    faster.elapsed = 150000;
    rows.push_back(faster);
    // plan_id 999 has no cached plan rows, so D1's plan text must start with the unavailable
    // message, and D1 must carry a critical violation.
    Row uncached = row("D1", "S5", "mytenant", "delete from t2");
    uncached.plan_id = 999;
    rows.push_back(uncached);
    // None of these statements may appear among the expected traces; trace and sql IDs embed the
    // query, so each is distinct.
    for (const char* q : {"show tables", "SELECT 1 from dual", "alter table t1 add c9 int", "set autocommit = 1",
                          "commit", "rollback", "begin", "end", "drop table t9"}) {
        Row r = row(std::string("X-") + q, std::string("SX-") + q, "mytenant", q);
        rows.push_back(r);
    }
    // 50 microseconds: dropped by the default threshold and kept with --elapsed_time 0.
    Row quick = row("C1", "S4", "mytenant", "select c from t1 where id = 5");
    quick.elapsed = 50;
    rows.push_back(quick);
    // No sql_id; E1 is absent from the expected traces.
    Row no_sql_id = row("E1", "", "mytenant", "select c from t1 where id = 6");
    rows.push_back(no_sql_id);
    Row outside = row("F1", "S6", "mytenant", "select c from t1 where id = 7");
    outside.request_time = at("2026-01-05 11:00:01");
    rows.push_back(outside);
    Row edge = row("F2", "S7", "mytenant", "select c from t1 where id = 8");
    edge.request_time = at(kFrom);
    rows.push_back(edge);
    // The tenant name holds a quote, one backslash and angle brackets; the aggregation test
    // expects G1 as the only entry of that tenant.
    Row quoted = row("G1", "S8", "o'k\\x<t>", "select c from t3 where id = 2");
    quoted.tenant_id = 1006;
    rows.push_back(quoted);
    // Same text with the backslash doubled, under another tenant id: if the first name were sent
    // with its backslash doubled, G2 would match and the single-G1 check would fail.
    Row lookalike = row("G2", "S9", "o'k\\\\x<t>", "select c from t3 where id = 3");
    lookalike.tenant_id = 1007;
    rows.push_back(lookalike);
    return rows;
}

// Reads every regular file under dir, recursively, into one string for the secret searches.
std::string all_files_of(const std::string& dir) {
    std::string text;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) text += cli_test::read_file(e.path().string());
    return text;
}

}  // namespace

TEST(AnalyzeSqlCli, AggregatesTracesAndKeepsTheSlowestExecution) {
    AuditRun t;
    // The META-type tenant is expected to be left out of the report's tenant list, while sys stays
    // with no entries.
    t.db.tenants_v4({{"sys", "SYS"}, {"mytenant", "USER"}, {"META$1004", "META"}, {"o'k\\x<t>", "USER"}});
    t.db.rows(mytenant_rows());
    // Without its gather scene the report is written all the same, and the
    // run's result says the cluster gather failed.
    fs::remove(t.base_scene());
    CliRun r = t.run({"--output", "json"});
    json res = result_of(r);
    ASSERT_EQ(res["code"], 500) << r.out << r.err;
    EXPECT_EQ(res["error_data"],
              "cluster gather failed: Invalid Task :vxserver.base. Please check the task is exist.");
    EXPECT_EQ(r.status, 1);
    json report = report_of(res);

    std::vector<std::string> tenants;
    for (const auto& e : report["tenants"]) tenants.push_back(e["tenant"]);
    // Report order follows the tenant table's insertion order, minus the META tenant.
    EXPECT_EQ(tenants, (std::vector<std::string>{"sys", "mytenant", "o'k\\x<t>"}));
    EXPECT_EQ(report["tenants"][0]["diagnosticEntries"], json::array());

    std::vector<std::string> traces;
    for (const auto& e : report["tenants"][1]["diagnosticEntries"]) traces.push_back(e["traceId"]);
    EXPECT_EQ(traces, (std::vector<std::string>{"A1", "D1", "F2"}));
    // The tenant name with a quote and a backslash reached the server as a literal.
    ASSERT_EQ(report["tenants"][2]["diagnosticEntries"].size(), 1u);
    EXPECT_EQ(report["tenants"][2]["diagnosticEntries"][0]["traceId"], "G1");

    // Trace A1 against sums by hand.
    const json& a1 = *entry_of(report, "mytenant", "A1");
    // Sums are rebuilt from the same rows the database holds, because mytenant_rows is
    // deterministic.
    std::vector<Row> rows = mytenant_rows();
    std::map<std::string, int64_t> sum;
    int64_t events[4] = {0, 0, 0, 0};
    int64_t max_plan_time = 0;
    for (int i = 0; i < 3; ++i) {
        for (size_t c = 0; c < kSums.size(); ++c) sum[kSums[c].first] += rows[i].value(c);
        // The last kSums column is wait_time_micro, whose per-event split is checked below instead
        // of a sum.
        events[i == 2 ? 3 : i] += rows[i].value(kSums.size() - 1);
        // Max get_plan_time over A1 is row 2's: 3*100+14 = 314.
        for (size_t c = 0; c < kSums.size(); ++c)
            if (kSums[c].first == "get_plan_time") max_plan_time = std::max(max_plan_time, rows[i].value(c));
    }
    for (const auto& [column, key] : kSums) {
        // wait_time_micro has an empty key: it has no summed field of its own.
        if (key.empty()) continue;
        ASSERT_TRUE(a1[key].is_number_float()) << key << " " << a1[key];
        EXPECT_EQ(a1[key].get<double>(), double(sum[column])) << key;
    }
    for (int e = 0; e < 4; ++e)
        EXPECT_EQ(a1["event" + std::to_string(e) + "WaitTimeUs"].get<double>(), double(events[e])) << e;
    // Worked: execute_time 115+215+315 = 645, total_wait_time_micro 104+204+304 = 612, plus max
    // get_plan_time 314, gives cpuTime 347.
    EXPECT_EQ(a1["cpuTime"].get<double>(),
              double(sum["execute_time"] - sum["total_wait_time_micro"] + max_plan_time));
    EXPECT_EQ(a1["elapsedTime"], 300000);
    EXPECT_EQ(a1["requestTime"], at("2026-01-05 10:00:00"));
    // No block-index column is inserted, so this field is expected to be 0.
    EXPECT_EQ(a1["blockIndexCacheHit"], 0);
    EXPECT_EQ(a1["isInnerSql"].get<double>(), 0.0);
    EXPECT_EQ(a1["tenantName"], "mytenant");
    EXPECT_EQ(a1["svrPort"], 2882);
    // Sums are written as floating numbers.
    std::string text = cli_test::read_file(res["data"]["result_file"].get<std::string>());
    // return_rows sums to 100+200+300 = 600 and must be written as 600.0, with no integer form.
    EXPECT_NE(text.find("\"returnRows\": " + std::to_string(sum["return_rows"]) + ".0,"), std::string::npos);

    // The cached plan as a table; a plan not in the cache says why.
    EXPECT_NE(a1["planCachePlanExplain"].get<std::string>().find("| TABLE FULL SCAN"), std::string::npos);
    EXPECT_NE(a1["planCachePlanExplain"].get<std::string>().find("planDepth"), std::string::npos);
    const json& d1 = *entry_of(report, "mytenant", "D1");
    // rfind with position 0 tests that the text starts with the prefix.
    EXPECT_EQ(d1["planCachePlanExplain"].get<std::string>().rfind("plan explain unavailable: ", 0), 0u);
    bool critical = false;
    for (const auto& v : d1["violations"]) critical = critical || v["severity"] == "critical";
    EXPECT_TRUE(critical) << d1["violations"];
    // The relay log shows the 4.x tenant table and plan view were the ones queried, under their
    // renamed names.
    EXPECT_TRUE(t.relay->saw("from " + t.db.schema + ".DBA_VX_TENANTS"));
    EXPECT_TRUE(t.relay->saw(t.db.schema + ".gv$vx_plan_cache_plan_explain"));

    // Without --user the sys tenant from the cluster config is used, and the run says so.
    EXPECT_NE(said(r, t).find("sql_audit: no --user; defaulting to sys tenant from vxcluster (host=127.0.0.1"),
              std::string::npos);
    EXPECT_NE(said(r, t).find("Analyze SQL Summary:"), std::string::npos) << r.err;

    // No "vxserver.base" task file: the gather runs nothing, leaves an empty pack and says so.
    EXPECT_NE(said(r, t).find("Cluster gather failed"), std::string::npos);
    std::string run_dir = res["data"]["store_dir"];
    EXPECT_EQ(report["clusterInfo"]["code"], 500);
    EXPECT_EQ(report["clusterInfo"]["error_data"], "Invalid Task :vxserver.base. Please check the task is exist.");
    EXPECT_EQ(report["clusterInfo"]["report_directory"], run_dir);
    std::string pack = report["clusterInfo"]["cluster_gather_directory"];
    // The gather pack sits directly in the run directory and stays empty when the scene is
    // missing.
    EXPECT_EQ(fs::path(pack).parent_path(), fs::path(run_dir));
    EXPECT_TRUE(fs::is_directory(pack) && fs::is_empty(pack));
    EXPECT_EQ(res["data"]["cluster_gather_store_dir"], pack);
}

// The gather scene "vxserver.base" of the work directory runs in inner mode
// into a pack under the run directory, whatever --store_dir names.
TEST(AnalyzeSqlCli, ClusterGatherPackBesideTheReport) {
    AuditRun t;
    t.db.rows(mytenant_rows());
    fs::create_directories(t.box.home + "/.vxdiag/gather/tasks/vxserver");
    // Replaces the constructor's scene with a non-global step, so the pack's sql_result.txt must
    // show the value 7.
    cli_test::write_file(t.box.home + "/.vxdiag/gather/tasks/vxserver/base.yaml",
                         "info_en: cluster facts\ninfo_cn: 集群信息\ncommand: vxdiag gather scene run\n"
                         "task:\n  - steps:\n      - {type: sql, sql: \"select 7 as seven\"}\n");
    // No --output: the result file read below is the HTML page.
    CliRun r = t.run({"--tenant_name", "mytenant"});
    json res = result_of(r);
    ASSERT_EQ(res["code"], 200) << r.err;
    std::string run_dir = res["data"]["store_dir"];
    std::string pack = res["data"]["cluster_gather_store_dir"];
    EXPECT_EQ(fs::path(pack).parent_path(), fs::path(run_dir));
    EXPECT_EQ(fs::path(pack).filename().string().rfind("vxdiag_gather_pack_", 0), 0u);
    EXPECT_NE(cli_test::read_file(pack + "/sql_result.txt").find("|       7 |"), std::string::npos);
    EXPECT_NE(said(r, t).find("cluster gather pack directory: " + pack), std::string::npos);
    // The page shows the cluster-information map as indented JSON.
    std::string html = cli_test::read_file(res["data"]["result_file"].get<std::string>());
    // In the page, quotes in the cluster-information JSON are HTML-escaped.
    EXPECT_NE(html.find("&quot;cluster_gather_directory&quot;: &quot;" + pack + "&quot;"), std::string::npos);
    EXPECT_NE(html.find("{\n  &quot;code&quot;: 200,"), std::string::npos);
}

TEST(AnalyzeSqlCli, LimitAndThresholdBoundTheAuditRows) {
    AuditRun t;
    t.db.rows(mytenant_rows());
    // --limit 1 keeps one entry for mytenant.
    json res = result_of(t.run({"--output", "json", "--tenant_name", "mytenant", "--limit", "1"}));
    ASSERT_EQ(res["code"], 200);
    EXPECT_EQ(report_of(res)["tenants"][0]["diagnosticEntries"].size(), 1u);

    CliRun r = t.run({"--output", "json", "--tenant_name", "mytenant", "--elapsed_time", "0"});
    res = result_of(r);
    ASSERT_EQ(res["code"], 200) << r.err;
    json report = report_of(res);
    EXPECT_NE(entry_of(report, "mytenant", "C1"), nullptr);
    // The logged counts before and after filtering are pinned to mytenant_rows; changing those
    // rows changes them.
    EXPECT_NE(said(r, t).find("the length of raw result is 5"), std::string::npos) << r.err;
    EXPECT_NE(said(r, t).find("raw data length:5, filter data length:4"), std::string::npos) << r.err;
}

// Audit rows without a key the per-statement choice needs: that tenant's list
// is empty and the run goes on.
TEST(AnalyzeSqlCli, RowsLackingAKeyEmptyTheTenant) {
    AuditRun t;
    // Any query mentioning gv$vx_sql_audit ([\s\S]* spans newlines) gets these two rows with only
    // three columns, so dbId is missing from each.
    t.relay->add_rule(rr::answer(R"([\s\S]*gv\$vx_sql_audit[\s\S]*)", {"tenantId", "sqlId", "elapsedTime"},
                                 {{"1004", "S1", "5"}, {"1004", "S2", "7"}}));
    CliRun r = t.run({"--output", "json", "--tenant_name", "mytenant"});
    json res = result_of(r);
    ASSERT_EQ(res["code"], 200) << r.err;
    EXPECT_EQ(report_of(res)["tenants"][0]["diagnosticEntries"], json::array());
    EXPECT_NE(said(r, t).find("sql_audit row missing expected field (need tenantId, dbId, sqlId, elapsedTime): dbId"),
              std::string::npos);
    EXPECT_NE(said(r, t).find("the length of raw result is 2"), std::string::npos);
}

TEST(AnalyzeSqlCli, VersionChoosesTenantListAndPlanViews) {
    AuditRun t("4.0.0.0");
    t.db.tenants_v3({"mytenant"});
    // Filled only to prove the 4.x tenant table is not queried at this version.
    t.db.tenants_v4({{"not-read", "USER"}});
    t.db.rows(mytenant_rows());
    CliRun r = t.run({"--output", "json"});
    json res = result_of(r);
    ASSERT_EQ(res["code"], 200) << r.err;
    json report = report_of(res);
    ASSERT_EQ(report["tenants"].size(), 1u);
    EXPECT_EQ(report["tenants"][0]["tenant"], "mytenant");
    EXPECT_NE((*entry_of(report, "mytenant", "A1"))["planCachePlanExplain"].get<std::string>().find("t1_old"),
              std::string::npos);
    EXPECT_TRUE(t.relay->saw("from " + t.db.schema + ".__all_tenant"));
    EXPECT_TRUE(t.relay->saw(t.db.schema + ".gv$plan_cache_plan_explain where"));
    EXPECT_FALSE(t.relay->saw("DBA_VX_TENANTS"));
    // The audit view takes the 4.x form on every version.
    EXPECT_TRUE(t.relay->saw(t.db.schema + ".gv$vx_sql_audit"));
}

// No tenant table rows and no --tenant_name: code 400, yet one run directory is created and left
// empty.
TEST(AnalyzeSqlCli, NoTenantEndsWithAnEmptyRunDirectory) {
    AuditRun t;
    CliRun r = t.run({});
    json res = result_of(r);
    EXPECT_EQ(res["code"], 400);
    EXPECT_EQ(res["error_data"], "no tenant available for sql audit");
    EXPECT_NE(said(r, t).find("No tenant available for sql audit. Use --tenant_name or check cluster / sys tenant access."),
              std::string::npos) << r.err;
    auto dirs = t.run_dirs();
    ASSERT_EQ(dirs.size(), 1u);
    EXPECT_TRUE(fs::is_empty(dirs[0]));
}

TEST(AnalyzeSqlCli, OptionChecks) {
    AuditRun t;
    const std::string user_text =
        "Invalid --user: cannot derive tenant from username. Expected formats: user@tenant (e.g. app@mytenant), "
        "user@tenant#cluster, or cluster:tenant:user. Omit --user to use sys tenant from vxcluster for sql_audit.";
    struct Case {
        std::vector<std::string> args;
        std::string error_data;
        std::string message;
    };
    std::vector<Case> cases = {
        {{"--user", "app"}, user_text, user_text},
        {{"--user", "a@b@c"}, user_text, user_text},
        {{"--user", "app@"}, user_text, user_text},
        {{"--user", "c1:app"}, user_text, user_text},
        {{"--port", "28x"}, "init option failed: Invalid --port: must be an integer from 1 to 65535",
         "Invalid --port: must be an integer"},
        {{"--level", "fatal"}, "init option failed: Invalid --level: use one of critical, warn, notice, ok",
         "Invalid --level: use one of critical, warn, notice, ok"},
        {{"--output", "xml"}, "init option failed: Invalid --output: use html or json", "Invalid --output: use html or json"},
        {{"--limit", "0"}, "init option failed: Invalid --limit: must be a positive integer",
         "Invalid --limit: must be a positive integer"},
        {{"--elapsed_time", "-1"}, "init option failed: Invalid --elapsed_time: must be a non-negative integer (microseconds)",
         "Invalid --elapsed_time: must be a non-negative integer (microseconds)"},
    };
    // args[1] labels each failure by its bad value.
    for (const auto& c : cases) {
        CliRun r = t.run(c.args);
        json res = result_of(r);
        EXPECT_EQ(res["code"], 400) << c.args[1] << r.out;
        EXPECT_EQ(res["error_data"], c.error_data) << c.args[1];
        EXPECT_NE(said(r, t).find(c.message), std::string::npos) << c.args[1] << r.err;
    }
    // window=false so these --from/--to replace the fixed window.
    CliRun bad = t.run({"--from", "2026-01-05 9h", "--to", kTo}, false);
    EXPECT_EQ(result_of(bad)["error_data"],
              "init option failed: Error: Datetime is invalid. Must be in format yyyy-mm-dd hh:mm:ss. "
              "from_datetime=2026-01-05 9h, to_datetime=2026-01-05 11:00:00");
    EXPECT_NE(said(bad, t).find("Error: Datetime is invalid. Must be in format yyyy-mm-dd hh:mm:ss. "
                           "from_datetime=2026-01-05 9h, to_datetime=2026-01-05 11:00:00"),
              std::string::npos) << bad.err;
    CliRun reversed = t.run({"--from", kTo, "--to", kFrom}, false);
    EXPECT_NE(said(reversed, t).find("Error: from datetime is larger than to datetime, please check."), std::string::npos);
    // None of the failed runs so far created a run directory.
    EXPECT_EQ(t.run_dirs().size(), 0u);

    // Accepted: three --user forms (their connection then fails), --elapsed_time 0,
    // --from alone (the default 30 minutes), --host without --user.
    CliRun alone = t.run({"--from", kFrom, "--tenant_name", "nobody", "--elapsed_time", "0", "--host", " 127.0.0.1 "},
                         false);
    EXPECT_EQ(result_of(alone)["code"], 200) << alone.err;
    EXPECT_NE(said(alone, t).find("analyze sql from_time: "), std::string::npos);
    EXPECT_NE(said(alone, t).find("--host/--port only take effect with --user (business tenant sql_audit connection)."),
              std::string::npos);
    // A --since that is no time length is an input error naming the option.
    CliRun since = t.run({"--since", "2x"}, false);
    EXPECT_EQ(result_of(since)["code"], 400);
    EXPECT_EQ(result_of(since)["error_data"],
              "init option failed: Error: --since 2x: the format must be 'n'<m|h|d>, such as 30m, 2h or 1d");
    EXPECT_NE(said(since, t).find("--since 2x: the format must be 'n'<m|h|d>, such as 30m, 2h or 1d"),
              std::string::npos) << since.err;
}

// The business tenant's account reads the audit view; only --tenant_name
// chooses the tenant. No password reaches a file, an output or the trace log.
TEST(AnalyzeSqlCli, BusinessUserHtmlReportAndSecrets) {
    AuditRun t;
    t.db.rows(mytenant_rows());
    // A MariaDB account whose name carries the tenant form, with read access to the test schema
    // only; --port then points the --user connection at the relay.
    t.db.run("CREATE USER IF NOT EXISTS 'app@mytenant'@'%' IDENTIFIED BY " + lit(kAppPassword) + ";\n" +
             "GRANT SELECT ON " + t.db.schema + ".* TO 'app@mytenant'@'%';\n");
    CliRun r = t.run({"--user", "app@mytenant", "--password", kAppPassword, "--host", "127.0.0.1", "--port",
                      std::to_string(t.relay->port()), "--tenant_name", "o'k\\x<t>", "-v"});
    // Dropped right after the run, before any ASSERT can end the test and leave the account
    // behind.
    t.db.run("DROP USER IF EXISTS 'app@mytenant'@'%';\n", false);
    json res = result_of(r);
    ASSERT_EQ(res["code"], 200) << r.out << r.err;
    EXPECT_NE(said(r, t).find("sql_audit: using --user (business tenant) at 127.0.0.1:" + std::to_string(t.relay->port()) +
                         ", user=app@mytenant. (password not logged)"),
              std::string::npos) << r.err;
    EXPECT_FALSE(t.relay->saw("tenant_name = 'mytenant'"));
    // Either escaping of the quote is accepted, backslash or doubled quote, as long as the
    // backslash is doubled.
    EXPECT_TRUE(t.relay->saw("tenant_name = 'o\\'k\\\\x<t>'") || t.relay->saw("tenant_name = 'o''k\\\\x<t>'"));

    std::string run_dir = res["data"]["store_dir"];
    std::string html = cli_test::read_file(res["data"]["result_file"].get<std::string>());
    // The tenant name appears HTML-escaped in the section title.
    EXPECT_NE(html.find("Tenant[o&#39;k\\x&lt;t&gt;] SQL Diagnostic Result"), std::string::npos);
    EXPECT_NE(html.find("G1"), std::string::npos);
    for (const char* secret : {kAppPassword, kSysPassword}) {
        EXPECT_EQ(all_files_of(run_dir).find(secret), std::string::npos) << secret;
        EXPECT_EQ(r.out.find(secret), std::string::npos) << secret;
        EXPECT_EQ(said(r, t).find(secret), std::string::npos) << secret;
        EXPECT_EQ(t.box.trace_log().find(secret), std::string::npos) << secret;
    }
    // The configuration shown in the page masks the password with asterisks.
    EXPECT_NE(html.find("&quot;password&quot;: &quot;*"), std::string::npos);
}

// Generated hostile text (escape sequences, BEL, CR, C1, bidirectional,
// zero-width and tag characters) in statements, trace IDs and a tenant name
// from the audit view: no file of the run directory holds one raw, in
// either output.
TEST(AnalyzeSqlCli, HostileAuditTextReachesNoFileRaw) {
    AuditRun t;
    std::vector<std::string> texts;
    // The view's columns hold three-byte UTF-8: the pieces that are no UTF-8,
    // and the tag character, are left out.
    for (const auto& p : vxtest::hostile_pieces())
        if (p.find('\xff') == std::string::npos && p.find("\x9b" "2J") != 0 && p.find('\xf3') == std::string::npos)
            texts.push_back(p);
    // The tenant name carries a bidirectional override and an escape sequence; the report must
    // show the override in escaped form, searched for as 202e.
    const std::string tenant = "t\xe2\x80\xae" "nevil\x1b[2J";
    t.db.tenants_v4({{"mytenant", "USER"}, {tenant, "USER"}});
    std::vector<Row> rows;
    for (size_t i = 0; i < texts.size(); ++i) {
        // Rows alternate between the two tenants by index parity, and both the trace ID and the
        // statement embed the hostile text.
        Row r = row("T" + std::to_string(i) + texts[i], "S" + std::to_string(i), i % 2 ? tenant : "mytenant",
                    "select c from t1 where v = '" + texts[i] + "' /* " + texts[i] + " */");
        r.tenant_id = i % 2 ? 1005 : 1004;
        rows.push_back(r);
    }
    t.db.rows(rows);
    for (const char* output : {"json", "html"}) {
        SCOPED_TRACE(output);
        json res = result_of(t.run({"--output", output}));
        ASSERT_TRUE(res["data"]["store_dir"].is_string()) << res.dump();
        std::string run_dir = res["data"]["store_dir"];
        size_t scanned = 0;
        // An empty string means no raw control was found; scanned counts the files checked.
        EXPECT_EQ(vxtest::raw_controls_in_tree(run_dir, &scanned), "");
        EXPECT_GE(scanned, 2u) << "the report and the gather pack's files";
        std::string report = cli_test::read_file(res["data"]["result_file"].get<std::string>());
        EXPECT_NE(report.find("202e"), std::string::npos);
        // Escaped, not dropped: each statement (but those whose backslash
        // starts an escape of the SQL string).
        std::vector<std::string> statements;
        // Texts with a backslash are skipped because the SQL string literal may turn it into an
        // escape, so their stored form differs.
        for (const auto& t : texts)
            if (t.find('\\') == std::string::npos) statements.push_back("from t1 where v = '" + t + "'");
        EXPECT_EQ(vxtest::not_arrived(report, statements), "");
    }
}

// Offline, a click on a section header opens the section.
TEST(AnalyzeSqlCli, SectionsExpandInTheBrowserOffline) {
    // A missing chromium fails the test rather than skipping it.
    if (std::system("command -v chromium >/dev/null 2>&1") != 0) GTEST_FAIL() << "chromium not installed";
    AuditRun t;
    t.db.rows(mytenant_rows());
    json res = result_of(t.run({"--tenant_name", "mytenant"}));
    ASSERT_EQ(res["code"], 200);
    std::string html = res["data"]["result_file"];
    std::string probe = (fs::path(html).parent_path() / "probe.html").string();
    std::string page = cli_test::read_file(html);
    // The injected script clicks the first section header once the page has loaded.
    page.insert(page.rfind("</body>"),
                "<script>window.addEventListener('load', function () { "
                "document.querySelector('h3.header').click(); });</script>\n");
    cli_test::write_file(probe, page);
    std::string log = t.box.home + "/chromium.log";
    // timeout sends KILL 5 s after the 120 s limit; the dead proxy on port 9 and the NOTFOUND
    // resolver rule keep the page offline; the DOM goes to stdout and chromium's stderr to the
    // log.
    std::string cmd = "timeout -k 5 120 chromium --headless --no-sandbox --disable-gpu --disable-dev-shm-usage "
                      "--no-first-run --disable-background-networking --disable-component-update --disable-sync "
                      "--proxy-server=127.0.0.1:9 --host-resolver-rules='MAP * ~NOTFOUND' --user-data-dir=" +
                      shell_quote(t.box.home + "/profile") + " --virtual-time-budget=3000 --dump-dom " +
                      shell_quote("file://" + probe) + " 2>" + shell_quote(log);
    std::string dom;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) dom.append(buf, n);
    int status = pclose(p);
    // Exit status 124 is what timeout returns when the limit was hit.
    ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 124) << "headless chromium did not finish within 120 s";
    ASSERT_NE(dom.find("</html>"), std::string::npos) << "no page dumped: " << cli_test::read_file(log);
    // Exactly one section is expanded, the one the script clicked.
    EXPECT_EQ(cli_test::count(dom, "id=\"collapsibleSection\" class=\"expanded\""), 1u) << dom.substr(0, 3000);
    EXPECT_NE(dom.find("<h3 class=\"header active\">Command Information</h3>"), std::string::npos);
}

}  // namespace analyze_sql_test
