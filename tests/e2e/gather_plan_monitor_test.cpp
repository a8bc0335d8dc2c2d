// `gather plan_monitor` against the fixture traces of tenant t1 in the local
// MariaDB (tests/fixtures/sys_tenant/90_plan_monitor.sql), through a relay
// that makes the service report the version each test chooses and answers
// EXPLAIN EXTENDED with a plan text. The pages are opened in headless
// Chromium from file:// with every network address unreachable.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "../unit/cli_process.hpp"
#include "cli_result.hpp"
#include "common/context.hpp"
#include "common/errors.hpp"
#include "common/io/io.hpp"
#include "common/tool/shell_quote.hpp"
#include "common/tool/time_utils.hpp"
#include "handler/gather/gather_plan_monitor_handler.hpp"
#include "sql_relay.hpp"
#include "test_db.hpp"


namespace gather_plan_monitor_test {

using namespace vxdiag;
using cli_test::CliRun;
using cli_test::CliSandbox;
using vxtest::SqlRelay;
using vxtest::TestDb;
namespace fs = std::filesystem;
namespace rr = vxtest::relay_rules;

namespace {

// An EXPLAIN EXTENDED answer with an Optimization Info section: t1's
// statistics are old, b's were never collected.
const char* kPlanText =
    "=====================================\n"
    "|ID|OPERATOR       |NAME|EST.ROWS|\n"
    "-------------------------------------\n"
    "|0 |HASH JOIN      |    |3       |\n"
    "|1 | TABLE FULL SCAN|t1  |3       |\n"
    "=====================================\n"
    "Optimization Info:\n"
    "-------------------------------------\n"
    "  t1:\n"
    "      table_rows:3\n"
    "      stats version:1767607200000000\n"
    "  b:\n"
    "      stats version:0\n";

// Delegates to cli_test::count; the tests use the number of times `needle` occurs to check that a
// section, dump or array appears exactly once or a fixed number of times.
size_t count(const std::string& text, const std::string& needle) { return cli_test::count(text, needle); }

// Relay rules for one test: rr::vexora makes the service report `version`, the optional rule
// answers EXPLAIN EXTENDED with kPlanText, and the rename is always added so cursor displays go to
// the fixture's vxtest_xplan package. With `explain` false, EXPLAIN EXTENDED gets no canned
// answer, which is how the PM4-BAD-SQL case gets its 1064 syntax error.
std::vector<vxtest::RelayRule> rules_for(const std::string& version, bool explain = true) {
    auto rules = rr::vexora(version);
    if (explain) rules.push_back(rr::explain_extended(kPlanText));
    // The fixture's stand-in of the cursor display.
    rules.push_back(rr::rename("dbms_xplan.display_cursor", "vxtest_xplan.display_cursor"));
    return rules;
}

// One command-line run of `gather plan_monitor` in its own sandbox. The relay, the config file
// naming the relay's port and the store directory all belong to one object, so each test or case
// builds a fresh one and never sees another run's pack or trace log.
class PlanMonitor {
public:
    // The config file is written after the relay is listening, because the YAML needs
    // relay.port(); config and store both lie under the sandbox's home.
    explicit PlanMonitor(const std::string& version, bool explain = true) : relay(rules_for(version, explain)) {
        config = box.home + "/config.yml";
        cli_test::write_file(config, vxtest::cluster_config_yaml(std::to_string(relay.port())));
        store = box.home + "/out";
    }
    // For tests that need a rule set other than rules_for, such as the Oracle banner rules or a
    // DB-time statement rewritten to fail.
    explicit PlanMonitor(std::vector<vxtest::RelayRule> rules) : relay(std::move(rules)) {
        config = box.home + "/config.yml";
        cli_test::write_file(config, vxtest::cluster_config_yaml(std::to_string(relay.port())));
        store = box.home + "/out";
    }

    // The --env options for the application user, aimed at the relay's port so every statement
    // passes through the relay's rules; `database` defaults to db1, the schema the fixture traces
    // use.
    std::vector<std::string> env(const std::string& database = "db1") const {
        return {"--env", "host=127.0.0.1",          "--env", "port=" + std::to_string(relay.port()),
                "--env", "user=" + TestDb::app_user(), "--env", "password=" + TestDb::app_password(),
                "--env", "database=" + database};
    }
    // Every run uses a silent logger, so stdout carries only the JSON result that result_of
    // parses; the test's own arguments come after the --env options.
    CliRun run(std::vector<std::string> args, bool with_env = true) {
        std::vector<std::string> all{"gather", "plan_monitor", "-c", config, "--store_dir", store,
                                     "--inner_config", "vxdiag.logger.silent=true"};
        // Tests of option checking pass with_env false and give their own (or no) --env options.
        if (with_env) {
            auto e = env();
            all.insert(all.end(), e.begin(), e.end());
        }
        all.insert(all.end(), args.begin(), args.end());
        return box.run(all);
    }
    // Shorthand for a run with --trace_id `id`; `extra` is appended after it, for options such as
    // --skip or -v.
    CliRun trace(const std::string& id, std::vector<std::string> extra = {}, bool with_env = true) {
        std::vector<std::string> args{"--trace_id", id};
        args.insert(args.end(), extra.begin(), extra.end());
        return run(args, with_env);
    }

    // Returns "" when the store directory is missing or holds no pack, which the option tests use
    // to prove that no pack directory was made; with several packs it returns whichever the
    // directory iterator yields first.
    std::string pack() const {
        if (!fs::is_directory(store)) return "";
        for (auto& e : fs::directory_iterator(store))
            if (e.path().filename().string().rfind("vxdiag_gather_pack_", 0) == 0) return e.path().string();
        return "";
    }
    // The main page of the pack; a second report in the same pack is written as
    // sql_plan_monitor_report_2.html instead.
    std::string report() const { return cli_test::read_file(pack() + "/sql_plan_monitor_report.html"); }
    // Full paths of the entries of `dir` whose names start with `prefix`, in directory order;
    // empty when `dir` does not exist.
    std::vector<std::string> files(const std::string& dir, const std::string& prefix) const {
        std::vector<std::string> out;
        if (!fs::is_directory(dir)) return out;
        for (auto& e : fs::directory_iterator(dir))
            if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path().string());
        return out;
    }

    // Gives the home directory, the trace log and the process runner; config and store are placed
    // under box.home.
    CliSandbox box;
    SqlRelay relay;
    std::string config;
    std::string store;
};

// A statement the relay received as the program sent it (rules may have
// answered it with another text).
bool received(const SqlRelay& relay, const std::string& fragment) {
    // Matches on the received text, so a statement the relay answered with a rule (such as EXPLAIN
    // EXTENDED) still counts as sent; stops at the first statement that contains `fragment`.
    for (const auto& s : relay.statements())
        if (s.received.find(fragment) != std::string::npos) return true;
    return false;
}

// Parses the silent run's JSON result; when stdout holds none, a non-fatal failure shows both
// streams and the test goes on with a null value, so the checks after it fail as well.
nlohmann::json result_of(const CliRun& r) {
    nlohmann::json j = vxtest::silent_result(r.out);
    if (j.is_null()) ADD_FAILURE() << "no JSON result: " << r.out << r.err;
    return j;
}

// The page's data arrays: "<script> var NAME = [" ... "{start:0}];".
size_t array_count(const std::string& page) {
    // Counts every data array by its opening text. A version-4 page has seven (agg_sched_serial,
    // agg_serial, db_time_serial, svr_agg_serial_v1 and v2, detail_serial_v1 and v2); a version-3
    // page lacks db_time_serial and has six.
    std::regex re(R"(<script> var (\w+) = \[)");
    return std::distance(std::sregex_iterator(page.begin(), page.end(), re), std::sregex_iterator());
}

}  // namespace

// Bad or missing options must end the run with 500 and the reason in error_data before any pack
// directory is created.
TEST(GatherPlanMonitor, OptionsRefusedBeforeAnyPackDirectory) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {"no trace id", {}, "option --trace_id not found, please provide"},
        {"no database", {"--trace_id", "PM4-TRACE-1", "--env", "host=127.0.0.1", "--env", "port=1", "--env", "user=u"},
         "db connection information required: --env host=..."},
        {"bad port", {"--trace_id", "PM4-TRACE-1", "--env", "host=127.0.0.1", "--env", "port=abc", "--env", "user=u",
                      "--env", "database=db1"},
         "Invalid port number: abc"},
    };
    // A fresh PlanMonitor per case, so a pack or log line from an earlier case cannot satisfy the
    // checks.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PlanMonitor p("4.2.5.0");
        // Without the class's --env, only the case's own options decide which check fails.
        CliRun r = p.run(c.args, false);
        auto j = result_of(r);
        EXPECT_EQ(j["code"], 500);
        // The result carries the reason (a silent run shows nothing else).
        EXPECT_EQ(j["error_data"].get<std::string>().rfind(std::string("init option failed: ") + c.message, 0), 0u)
            << j.dump();
        // The message also reaches the trace log, since a silent run prints nothing but the
        // result.
        EXPECT_NE(p.box.trace_log().find(c.message), std::string::npos) << p.box.trace_log();
        EXPECT_EQ(p.pack(), "");
    }
    {
        // Real port and credentials, so the connection succeeds and only the schema check can
        // refuse the run.
        SCOPED_TRACE("unknown schema");
        PlanMonitor p("4.2.5.0");
        CliRun r = p.run({"--trace_id", "PM4-TRACE-1", "--env", "host=127.0.0.1", "--env",
                          "port=" + std::to_string(p.relay.port()), "--env", "user=" + TestDb::app_user(), "--env",
                          "password=" + TestDb::app_password(), "--env", "database=no_such_db"},
                         false);
        auto j = result_of(r);
        EXPECT_EQ(j["code"], 500);
        EXPECT_EQ(j["error_data"].get<std::string>().rfind("init option failed: ", 0), 0u) << j.dump();
        EXPECT_NE(j["error_data"].get<std::string>().find("Database 'no_such_db' does not exist"), std::string::npos);
        EXPECT_NE(p.box.trace_log().find("Database 'no_such_db' does not exist. Please check --env database=."),
                  std::string::npos);
        EXPECT_EQ(p.pack(), "");
    }
}

// A trace the audit view does not hold: the error names the view, the pack
// keeps "resources" and "result_summary.txt" and the run ends with 500.
TEST(GatherPlanMonitor, ExpiredTraceEndsWith500AndItsSummary) {
    // The run still makes a pack with its web assets and summary; only the report page is missing.
    PlanMonitor p("4.2.5.0");
    CliRun r = p.trace("NO-SUCH-TRACE");
    auto j = result_of(r);
    EXPECT_EQ(j["code"], 500);
    std::string expected = "The data queried with the specified trace_id NO-SUCH-TRACE from gv$vx_sql_audit is empty. "
                           "Please verify if this trace_id has expired.";
    // error_data must equal the whole message, naming the trace id and the audit view queried.
    EXPECT_EQ(j["error_data"], expected);
    ASSERT_NE(p.pack(), "");
    EXPECT_TRUE(fs::is_directory(p.pack() + "/resources/web"));
    EXPECT_FALSE(fs::exists(p.pack() + "/sql_plan_monitor_report.html"));
    std::string summary = cli_test::read_file(p.pack() + "/result_summary.txt");
    EXPECT_NE(summary.find("Gather Sql Plan Monitor Summary:"), std::string::npos);
    // The summary row reads Completed even though the command's result code is 500.
    EXPECT_NE(summary.find("| vxtest_cluster | Completed |"), std::string::npos) << summary;
}

// The whole page of a version-4 trace with --env: every section in order,
// the parameters filled before EXPLAIN and the table checks, one dump and
// one histogram entry for "t1 JOIN t1", the stale note, seven arrays.
TEST(GatherPlanMonitor, FullVersion4Report) {
    // A version-4 trace with --env, checked against the whole page.
    PlanMonitor p("4.2.5.0");
    CliRun r = p.trace("PM4-TRACE-1");
    auto j = result_of(r);
    ASSERT_EQ(j["code"], 200) << r.out << r.err;
    EXPECT_EQ(j["data"]["store_dir"], p.pack());
    std::string page = p.report();
    const char* in_order[] = {"<title>SQL Monitor Report</title>",
                              "<td style=\"text-align: center\">PM4-TRACE-1</td>",
                              "<div class='statsWarning'>In explain extended [Optimization Info], the [stats version] "
                              "time for the t1 table is 2026-01-05 10:00:00",
                              "explain extended select t1.name from t1 join t1 b on t1.id = b.id where t1.id = 2 and "
                              "t1.name &lt;&gt; &#39;x&#39;",
                              "gv$vx_plan_cache_plan_explain where tenant_id = 1002 and plan_id = 88 and svr_ip = "
                              "&#39;127.0.0.1&#39;",
                              "vxclient&gt; SELECT CONVERT(DBMS_XPLAN.DISPLAY_CURSOR(88, &#39;all&#39;, "
                              "&#39;127.0.0.1&#39;,  2882, 1002) USING utf8mb4) FROM DUAL",
                              "Plan 88 on 127.0.0.1:2882 of tenant 1002",
                              "<div><h2 id='schema_anchor'>SCHEMA 信息</h2><div id='schema' style='display: none'>",
                              "vxclient &gt; show create table `db1`.`t1`",
                              "✓ Collation Consistency Check",
                              "<h2 id='histogram_anchor'>统计信息直方图 (Histogram)</h2>",
                              "<h2 id='ash_anchor'>ASH 信息</h2>",
                              "CPU + WAIT FOR CPU",
                              "<h2 id='sql_audit_table_anchor'>SQL_AUDIT 信息</h2>",
                              "SQL Audit Information (Vertical View - Record with Maximum ELAPSED_TIME)",
                              "<h2 id='agg_table_anchor'>SQL_PLAN_MONITOR DFO 级调度时序汇总</h2>",
                              "<script> var agg_sched_serial = [",
                              "<script> var agg_serial = [",
                              "<script> var db_time_serial = [{cpu:",
                              "<h2 id='svr_agg_table_anchor'>SQL_PLAN_MONITOR SQC 级汇总</h2>",
                              "<script> var svr_agg_serial_v1 = [",
                              "<script> var svr_agg_serial_v2 = [",
                              "generate_db_time_graph(\"dfo\", db_time_serial, $('#db_time_serial'));",
                              "<h2 id='detail_table_anchor'>SQL_PLAN_MONITOR 详情</h2>",
                              "<script> var detail_serial_v1 = [",
                              "<script> var detail_serial_v2 = [",
                              "<h4>本报告在租户下使用的 SQL</h4>",
                              "Report generation time： ",
                              "vxdiag version: 5.0.0 <br>",
                              "vxserver version: 4.2.5.0 <br>",
                              "vxserver commit id: 4.2.1.0_100000012026010510-",
                              "</html>"};
    // Each piece is searched from where the previous one was found, so the pieces must appear in
    // this order; a missing piece fails and leaves the position where it was, so the pieces after
    // it are still checked.
    size_t at = 0;
    for (const char* piece : in_order) {
        size_t found = page.find(piece, at);
        EXPECT_NE(found, std::string::npos) << "missing or out of order: " << piece;
        if (found != std::string::npos) at = found;
    }
    // Every array ends with the "{start:0}];</script>" terminator, so both counts must agree at
    // seven.
    EXPECT_EQ(array_count(page), 7u);
    EXPECT_EQ(count(page, "{start:0}];</script>"), 7u);
    // One dump, one histogram entry and one partition entry for t1 named twice.
    EXPECT_EQ(count(page, "vxclient &gt; show create table"), 1u);
    EXPECT_EQ(count(page, "<h3>db1.t1</h3>"), 1u);
    EXPECT_EQ(count(page, "<h3>db1.t1 (分区直方图 DBA_PART_HISTOGRAMS)</h3>"), 1u);
    // Statistic texts: a megabyte; ids 0 give nothing; an unknown id shows its number.
    EXPECT_NE(page.find("otherstat:'total io bytes(1.000MB);\\x3cbr/\\x3e"), std::string::npos);
    EXPECT_NE(page.find("99(7);\\x3cbr/\\x3e"), std::string::npos);
    // Outside values went out bound, never pasted.
    EXPECT_TRUE(p.relay.saw("trace_id='PM4-TRACE-1'"));
    // The EXPLAIN text arrives with its raw <> and quotes, while the page shows them HTML-escaped.
    EXPECT_TRUE(received(p.relay, "explain extended select t1.name from t1 join t1 b on t1.id = b.id where t1.id = 2 and "
                            "t1.name <> 'x'"));
    std::string log = p.box.trace_log();
    // The staleness check for db1.t1 is recorded in the trace log.
    EXPECT_NE(log.find("db1.t1 -> vexora.DBA_VX_TABLE_STAT_STALE_INFO IS_STALE=YES"), std::string::npos);
    // The pack: assets, page, summary and the create-table script; the dump
    // text file is gone from the store directory.
    EXPECT_TRUE(fs::exists(p.pack() + "/resources/web/jquery-3.2.1.min.js"));
    EXPECT_EQ(p.files(p.pack(), "create_tables_").size(), 1u);
    EXPECT_TRUE(p.files(p.store, "vxdiag_tabledump_result_").empty());
    std::string summary = cli_test::read_file(p.pack() + "/result_summary.txt");
    EXPECT_NE(summary.find("| Completed |"), std::string::npos);
}

// Version gates: DISPLAY_CURSOR from 4.2.5.0 and not with --skip dbms_xplan;
// version 3: its own head, no ASH, DB time, stale check or histograms.
TEST(GatherPlanMonitor, VersionGatesAndSkip) {
    {
        SCOPED_TRACE("4.2.4.0");
        PlanMonitor p("4.2.4.0");
        ASSERT_EQ(result_of(p.trace("PM4-TRACE-1"))["code"], 200);
        EXPECT_EQ(p.report().find("DISPLAY_CURSOR"), std::string::npos);
        EXPECT_FALSE(received(p.relay, "DBMS_XPLAN.DISPLAY_CURSOR"));
    }
    {
        SCOPED_TRACE("--skip dbms_xplan");
        PlanMonitor p("4.2.5.0");
        ASSERT_EQ(result_of(p.trace("PM4-TRACE-1", {"--skip", "dbms_xplan"}))["code"], 200);
        EXPECT_EQ(p.report().find("DISPLAY_CURSOR"), std::string::npos);
        EXPECT_NE(p.box.trace_log().find("you have set the option --skip to skip gather dbms_xplan"),
                  std::string::npos);
    }
    {
        // A version-3 trace reads its own audit view with a null params_value and gets no ASH,
        // DB-time, histogram or stale-check sections, so the page has six arrays and the plan
        // query filters on ip rather than svr_ip.
        SCOPED_TRACE("3.2.4.0");
        PlanMonitor p("3.2.4.0");
        CliRun r = p.trace("PM3-TRACE-1");
        ASSERT_EQ(result_of(r)["code"], 200) << r.out;
        std::string page = p.report();
        EXPECT_TRUE(p.relay.saw("null as params_value"));
        EXPECT_TRUE(p.relay.saw("from vexora.gv$sql_audit"));
        EXPECT_EQ(page.find("generate_db_time_graph"), std::string::npos);
        EXPECT_EQ(page.find("ash_anchor'>"), std::string::npos);
        EXPECT_EQ(page.find("db_time_serial"), std::string::npos);
        EXPECT_EQ(page.find("histogram_anchor"), std::string::npos);
        EXPECT_EQ(array_count(page), 6u);
        EXPECT_FALSE(p.relay.saw("DBA_VX_TABLE_STAT_STALE_INFO"));
        EXPECT_NE(page.find("gv$plan_cache_plan_explain where tenant_id = 1002 and plan_id = 88 and ip = "),
                  std::string::npos);
    }
}

// Statement texts that are not explained, one explained at 9 000
// characters, and a server that answers EXPLAIN with 1064.
TEST(GatherPlanMonitor, ExplainSkipsAndSyntaxErrors) {
    // The page text shown when a statement is judged unsuitable for a text EXPLAIN.
    const char* skipped = "<pre>EXPLAIN extended skipped: query_sql not suitable for text EXPLAIN";
    // Neither the huge statement nor the 9K INSERT may be sent as EXPLAIN EXTENDED at all.
    for (const char* id : {"PM4-HUGE", "PM4-INSERT-9K"}) {
        SCOPED_TRACE(id);
        PlanMonitor p("4.2.5.0");
        ASSERT_EQ(result_of(p.trace(id))["code"], 200);
        EXPECT_NE(p.report().find(skipped), std::string::npos);
        EXPECT_FALSE(received(p.relay, "explain extended"));
    }
    {
        // A SELECT of similar length is still explained, so the skip depends on more than length
        // alone.
        PlanMonitor p("4.2.5.0");
        ASSERT_EQ(result_of(p.trace("PM4-SELECT-9K"))["code"], 200);
        EXPECT_EQ(p.report().find(skipped), std::string::npos);
        EXPECT_TRUE(received(p.relay, "explain extended select id from t1 where name <> 'cccc"));
    }
    {
        // With the canned EXPLAIN answer left out, the statement reaches the database, which
        // answers 1064; the page and the trace log both name the error.
        PlanMonitor p("4.2.5.0", false);
        ASSERT_EQ(result_of(p.trace("PM4-BAD-SQL"))["code"], 200);
        EXPECT_NE(p.report().find("<pre>EXPLAIN extended skipped: syntax error 1064"), std::string::npos);
        EXPECT_NE(p.box.trace_log().find("skip EXPLAIN extended: server syntax error (1064)"), std::string::npos);
    }
}

// Oracle mode is detected through V$VERSION when version_comment names no
// version; its statements use the sys schema (MariaDB cannot run them, so
// the trace lookup fails and the run ends with 500).
TEST(GatherPlanMonitor, OracleModeDetectedThroughTheBanner) {
    // version_comment carries no version number here, so the mode and version must come from the
    // V$VERSION banner; no EXPLAIN rule is given.
    PlanMonitor p({rr::version(rr::vexora_version_text("4.2.5.0")), rr::version_comment("Vexora Oracle mode"),
                   rr::v_version("Vexora DB 4.2.5.0 Oracle compatible"), rr::session_variables()});
    // No --env, and -v so the detection message reaches the trace log.
    CliRun r = p.trace("PM4-TRACE-1", {"-v"}, false);
    EXPECT_EQ(result_of(r)["code"], 500);
    // The banner query, the sys-schema audit view and the bound trace id all show that Oracle mode
    // was taken up.
    EXPECT_TRUE(p.relay.saw("select SUBSTR(BANNER, 11, 100) from"));
    EXPECT_TRUE(p.relay.saw("from sys.gv$vx_sql_audit"));
    EXPECT_TRUE(p.relay.saw("trace_id='PM4-TRACE-1'"));
    EXPECT_NE(p.box.trace_log().find("Detected Oracle mode successful, Database version: 4.2.5.0"),
              std::string::npos);
}

// Without --env the report is made over the sys connection; each dump
// reports its missing user and the SCHEMA section has the variable tables only.
TEST(GatherPlanMonitor, WithoutEnvTheDumpsReportTheirMissingUser) {
    // Without --env every statement uses the sys connection from the config file.
    PlanMonitor p("4.2.5.0");
    CliRun r = p.trace("PM4-TRACE-1", {}, false);
    ASSERT_EQ(result_of(r)["code"], 200) << r.out;
    std::string log = p.box.trace_log();
    EXPECT_NE(log.find("option --database/--table/--user not found, please provide"), std::string::npos);
    std::string page = p.report();
    // No create-table dump is made, and no script file is written either.
    EXPECT_EQ(page.find("show create table"), std::string::npos);
    EXPECT_EQ(p.files(p.pack(), "create_tables_").size(), 0u);
    // The SCHEMA section opens straight with the variable tables' <pre> blocks.
    EXPECT_NE(page.find("<div id='schema' style='display: none'><pre"), std::string::npos);
}

// Table checks: two collations, none, statement without tables, the trace
// row's database against the --env one, a quoted table name.
TEST(GatherPlanMonitor, TableChecks) {
    {
        // Two tables with differing collations: the page names both, marks the odd column and
        // dumps both tables.
        SCOPED_TRACE("two collations");
        PlanMonitor p("4.2.5.0");
        ASSERT_EQ(result_of(p.trace("PM4-COLL-2"))["code"], 200);
        std::string page = p.report();
        EXPECT_NE(page.find("<strong>Found 2 different collation(s):</strong> utf8mb4_bin, utf8mb4_general_ci"),
                  std::string::npos);
        EXPECT_NE(page.find("<td>db1</td><td>t_bin</td><td>code</td><td>varchar</td><td><strong>utf8mb4_bin</strong>"),
                  std::string::npos);
        EXPECT_NE(page.find("<td>db1</td><td>t1</td><td>name</td>"), std::string::npos);
        EXPECT_NE(p.box.trace_log().find("Collation inconsistency detected: 2 different collation(s) found"),
                  std::string::npos);
        EXPECT_EQ(count(page, "vxclient &gt; show create table"), 2u);
    }
    {
        // A statement naming no table gives no dump, no collation check, no histogram and no
        // script, yet the dump file is still read once.
        SCOPED_TRACE("no table");
        PlanMonitor p("4.2.5.0");
        ASSERT_EQ(result_of(p.trace("PM4-NOTABLE"))["code"], 200);
        std::string page = p.report();
        EXPECT_EQ(page.find("show create table"), std::string::npos);
        EXPECT_EQ(page.find("Collation"), std::string::npos);
        EXPECT_EQ(page.find("histogram_anchor"), std::string::npos);
        EXPECT_EQ(p.files(p.pack(), "create_tables_").size(), 0u);
        EXPECT_EQ(count(p.box.trace_log(), "read table dump file"), 1u);
        // The section holds the three variable tables only.
        size_t from = page.find("<div id='schema'"), to = page.find("</div></div>", from);
        ASSERT_NE(from, std::string::npos);
        EXPECT_EQ(count(page.substr(from, to - from), "<pre"), 3u);
    }
    {
        // The dump follows the --env database (db1) while the column lookup follows the trace
        // row's own database (db2).
        SCOPED_TRACE("trace row database db2, --env database db1");
        PlanMonitor p("4.2.5.0");
        ASSERT_EQ(result_of(p.trace("PM4-DB2"))["code"], 200);
        std::string page = p.report();
        EXPECT_NE(page.find("show create table `db1`.`t_two`"), std::string::npos);
        EXPECT_NE(page.find("All tables and columns use the same collation: <strong>utf8mb4_bin</strong>"),
                  std::string::npos);
        EXPECT_TRUE(p.relay.saw("TABLE_SCHEMA = 'db2' AND TABLE_NAME = 't_two'"));
    }
    {
        // The page escapes the quote in the table name as &#39;, while the trace log keeps it raw.
        SCOPED_TRACE("a quote in the table name");
        PlanMonitor p("4.2.5.0");
        ASSERT_EQ(result_of(p.trace("PM4-QUOTE"))["code"], 200);
        EXPECT_NE(p.report().find("show create table `db1`.`it&#39;s here`"), std::string::npos);
        EXPECT_NE(p.box.trace_log().find("db1.it's here -> vexora.DBA_VX_TABLE_STAT_STALE_INFO IS_STALE=NO"),
                  std::string::npos);
    }
}

// The report's create-table script runs as it is in the mariadb client.
TEST(GatherPlanMonitor, CreateTableScriptLoadsIntoAFreshSchema) {
    // The create-table script from the two-collation trace must run unchanged in the mariadb
    // client once its USE line is pointed at a scratch schema.
    PlanMonitor p("4.2.5.0");
    ASSERT_EQ(result_of(p.trace("PM4-COLL-2"))["code"], 200);
    auto scripts = p.files(p.pack(), "create_tables_");
    ASSERT_EQ(scripts.size(), 1u);
    std::string script = cli_test::read_file(scripts[0]);
    std::string use = "USE `db1`;\n";
    // The script must start with its header line followed by USE `db1`.
    ASSERT_EQ(script.find("-- Directly executable create table script (from plan-monitor)\n" + use), 0u) << script;
    // The process id and relay port give a schema name that parallel runs do not share.
    std::string schema = "vxpm_" + std::to_string(::getpid()) + "_" + std::to_string(p.relay.port());
    script.replace(script.find(use), use.size(), "USE `" + schema + "`;\n");
    std::string file = p.box.home + "/load.sql";
    // Creates the schema, loads the script, lists the tables and drops the schema, all in one
    // client call.
    cli_test::write_file(file, "CREATE DATABASE `" + schema + "`;\n" + script + "SHOW TABLES;\nDROP DATABASE `" +
                                   schema + "`;\n");
    // Loaded directly into the test database's port, not through the relay; -N leaves column
    // headings out of SHOW TABLES.
    auto load = vxtest::run_shell(vxtest::mariadb_command(TestDb::port(), "-N < " + vxdiag::shell_quote(file)));
    ASSERT_EQ(load.status, 0) << load.output;
    EXPECT_NE(load.output.find("t_bin"), std::string::npos) << load.output;
}

// A code scene reports two traces into its one pack: the second report
// shares the assets and gets its own page and create-table script, and the
// first report's files stay as they were. Two command runs in one second
// into one store directory still stop at the assets.
TEST(GatherPlanMonitor, SecondReportIntoOneScenePackSharesTheAssets) {
    // Handlers built directly with a shared context, as a scene would build them, rather than
    // through the command line.
    SqlRelay relay(rules_for("4.2.5.0"));
    CliSandbox box;
    auto context = std::make_shared<HandlerContext>("gather_plan_monitor", "gather");
    context->stdio = IO::fake();
    // The sys tenant connection goes through the relay, so the same rules apply as in the
    // command-line tests.
    context->cluster_config = Value{{"vx_cluster_name", "c1"},
                                    {"db_host", "127.0.0.1"},
                                    {"db_port", relay.port()},
                                    {"tenant_sys", Value{{"user", TestDb::user()}, {"password", TestDb::password()}}}};
    Value env = Value::array();
    for (const std::string& item :
         std::vector<std::string>{"host=127.0.0.1", "port=" + std::to_string(relay.port()), "user=" + TestDb::app_user(),
                                  "password=" + TestDb::app_password(), "database=db1"})
        env.push_back(item);
    context->options = Value{{"env", env}};
    // A fixed gather timestamp makes the script name predictable through
    // timestamp_to_filename_time.
    const int64_t stamp = 1767607205000000;
    context->set_variable("gather_timestamp", stamp);
    const std::string scripts = "create_tables_" + TimeUtils::timestamp_to_filename_time(stamp);
    std::string pack = box.home + "/scene_pack";
    fs::create_directories(pack);
    context->set_variable("gather_plan_monitor_trace_id", "PM4-COLL-2");
    // With the flag set, the handler writes into `pack` itself rather than making a new pack under
    // it.
    ASSERT_EQ(GatherPlanMonitorHandler(context, pack, true).handle().code, 200);
    std::string page = cli_test::read_file(pack + "/sql_plan_monitor_report.html");
    std::string script = cli_test::read_file(pack + "/" + scripts + ".sql");
    ASSERT_NE(page.find("</html>"), std::string::npos);
    ASSERT_NE(script.find("CREATE TABLE `t_bin`"), std::string::npos) << script;

    // The second trace into the same pack must leave the first page and script byte for byte as
    // they were.
    context->set_variable("gather_plan_monitor_trace_id", "PM4-DB2");
    ASSERT_EQ(GatherPlanMonitorHandler(context, pack, true).handle().code, 200);
    EXPECT_EQ(cli_test::read_file(pack + "/sql_plan_monitor_report.html"), page);
    EXPECT_EQ(cli_test::read_file(pack + "/" + scripts + ".sql"), script);
    std::string second = cli_test::read_file(pack + "/sql_plan_monitor_report_2.html");
    EXPECT_NE(second.find("show create table `db1`.`t_two`"), std::string::npos);
    EXPECT_NE(second.find("</html>"), std::string::npos);
    EXPECT_NE(cli_test::read_file(pack + "/" + scripts + "_2.sql").find("CREATE TABLE `t_two`"),
              std::string::npos);
    // Exactly six entries: one shared resources directory, one summary, and a page and a script
    // per report.
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(pack)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{scripts + ".sql", scripts + "_2.sql", "resources", "result_summary.txt",
                                               "sql_plan_monitor_report.html", "sql_plan_monitor_report_2.html"}));
    // The next free suffix after _2 is _3.
    EXPECT_EQ(GatherPlanMonitorHandler::free_report_suffix(pack), "_3");

    // Two command runs in one second into one store directory get a pack
    // each: the second neither shares nor replaces the first one's files.
    std::string store = box.home + "/store";
    // Without the flag, each handle() makes its own pack under `store`, even when both runs fall
    // in one second.
    VxdiagResult one = GatherPlanMonitorHandler(context, store).handle();
    ASSERT_EQ(one.code, 200);
    std::string first_pack = one.data["store_dir"].get<std::string>();
    std::string first_page = cli_test::read_file(first_pack + "/sql_plan_monitor_report.html");
    VxdiagResult two = GatherPlanMonitorHandler(context, store).handle();
    ASSERT_EQ(two.code, 200);
    std::string second_pack = two.data["store_dir"].get<std::string>();
    EXPECT_NE(second_pack, first_pack);
    EXPECT_EQ(fs::path(second_pack).parent_path(), fs::path(first_pack).parent_path());
    EXPECT_EQ(cli_test::read_file(first_pack + "/sql_plan_monitor_report.html"), first_page);
    EXPECT_NE(cli_test::read_file(second_pack + "/sql_plan_monitor_report.html").find("</html>"), std::string::npos);
    // The second command run holds its own first page, not a _2 page.
    EXPECT_FALSE(fs::exists(second_pack + "/sql_plan_monitor_report_2.html"));
}

// ---- in the browser ---------------------------------------------------------------------

namespace {

// What a headless Chromium run left: the dumped DOM, its stderr log, and whether the time limit
// ended it.
struct BrowserRun {
    std::string dom;
    std::string log;
    bool timed_out = false;
};

// Opens `html` (a file beside its "resources") with headless Chromium, no
// network; `extra` is a script appended to a copy of the page first.
BrowserRun open_in_browser(const std::string& html, const std::string& work, const std::string& extra = "") {
    // The probe copy is written beside the report, so its relative resources/ paths still resolve
    // and the report itself stays untouched.
    std::string page = html;
    if (!extra.empty()) {
        page = (fs::path(html).parent_path() / "probe.html").string();
        cli_test::write_file(page, cli_test::read_file(html) + extra);
    }
    std::string log = work + "/chromium.log";
    std::string cmd = "timeout -k 5 120 chromium --headless --no-sandbox --disable-gpu --disable-dev-shm-usage "
                      "--no-first-run --disable-background-networking --disable-component-update --disable-sync "
                      "--disable-quic --proxy-server=127.0.0.1:9 --host-resolver-rules='MAP * ~NOTFOUND' "
                      "--enable-logging=stderr --v=0 --user-data-dir=" + shell_quote(work + "/profile") +
                      " --virtual-time-budget=3000 --dump-dom " + shell_quote("file://" + page) + " 2>" +
                      shell_quote(log);
    BrowserRun r;
    // stdout carries the dumped DOM, read until end of file; stderr goes to the log file.
    FILE* p = popen(cmd.c_str(), "r");
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.dom.append(buf, n);
    int status = pclose(p);
    // timeout exits with 124 when the time limit ended the command.
    r.timed_out = WIFEXITED(status) && WEXITSTATUS(status) == 124;
    r.log = cli_test::read_file(log);
    return r;
}

// True when the shell finds chromium on PATH.
bool has_chromium() { return std::system("command -v chromium >/dev/null 2>&1") == 0; }

}  // namespace

// Hostile texts from the database show as text; every array becomes a
// graph table and the page raises no script error; the SCHEMA anchor
// toggles its section.
TEST(GatherPlanMonitorBrowser, HostileTraceOpensOfflineWithEveryGraph) {
    // A missing browser fails the test rather than skipping it.
    if (!has_chromium()) GTEST_FAIL() << "chromium not installed";
    PlanMonitor p("4.2.5.0");
    ASSERT_EQ(result_of(p.trace("PM4-HOSTILE"))["code"], 200);
    std::string html = p.pack() + "/sql_plan_monitor_report.html";
    // The probe clicks the SCHEMA anchor once the page is ready and copies the section's display
    // value into a body attribute, so the dumped DOM records whether the click showed the hidden
    // section.
    BrowserRun b = open_in_browser(html, p.box.home,
                                   "<script>$(function () { $('#schema_anchor').click(); "
                                   "document.body.setAttribute('data-schema', $('#schema').css('display')); });"
                                   "</script>");
    ASSERT_FALSE(b.timed_out) << "headless chromium did not finish within 120 s";
    ASSERT_NE(b.dom.find("</html>"), std::string::npos) << "no page dumped";
    // One graph table per data array, seven for a version-4 page.
    EXPECT_EQ(count(b.dom, "\"><table class=\"graph-table"), 7u);
    EXPECT_EQ(b.log.find("Uncaught"), std::string::npos) << b.log;
    // The injected title script must not run; it appears as escaped text instead.
    EXPECT_EQ(b.dom.find("pwned</title>"), std::string::npos);
    EXPECT_EQ(b.dom.find("<script>document.title"), std::string::npos);
    EXPECT_NE(b.dom.find("&lt;/script&gt;&lt;script&gt;document.title=\"pwned\"&lt;/script&gt;"), std::string::npos);
    // The section started hidden, so "block" shows that the click toggled it.
    EXPECT_NE(b.dom.find("data-schema=\"block\""), std::string::npos);
    // The hostile operator name is drawn as text in the graphs.
    EXPECT_NE(b.dom.find("OP'&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;\\(0)"), std::string::npos);
}

// A failed DB-time query leaves an empty DB-time graph; the graphs called
// after it are still drawn. The collation table shows a markup-like column as text.
TEST(GatherPlanMonitorBrowser, FailedDbTimeLeavesTheOtherGraphs) {
    if (!has_chromium()) GTEST_FAIL() << "chromium not installed";
    // Only the DB-time statement reads the view with CON_ID first, so this rewrite makes that
    // statement alone fail; $1 keeps the tenant number.
    auto rules = rules_for("4.2.5.0");
    // The DB-time statement alone reads the view with CON_ID first.
    rules.push_back(rr::replace(R"(WHERE CON_ID = (\d+) AND trace_id)", "WHERE no_such_column = $1 AND trace_id", false));
    PlanMonitor p(std::move(rules));
    CliRun r = p.trace("PM4-ODD");
    ASSERT_EQ(result_of(r)["code"], 200);
    // The failure of the DB-time query is logged.
    EXPECT_NE(p.box.trace_log().find("DB Time display> "), std::string::npos);
    std::string page = p.report();
    // The failed query leaves db_time_serial holding only its terminator.
    EXPECT_NE(page.find("<script> var db_time_serial = [{start:0}];"), std::string::npos);
    EXPECT_NE(page.find("<td>&lt;b&gt;x&lt;/b&gt;</td>"), std::string::npos);
    BrowserRun b = open_in_browser(p.pack() + "/sql_plan_monitor_report.html", p.box.home);
    ASSERT_FALSE(b.timed_out) << "headless chromium did not finish within 120 s";
    // All seven graph tables are still drawn, including the empty DB-time one, with no script
    // error.
    EXPECT_EQ(count(b.dom, "\"><table class=\"graph-table"), 7u);
    EXPECT_EQ(b.log.find("Uncaught"), std::string::npos) << b.log;
    // The markup-like column value must not turn into a real <b> element.
    EXPECT_EQ(b.dom.find("<b>x</b>"), std::string::npos);
}

}  // namespace gather_plan_monitor_test
