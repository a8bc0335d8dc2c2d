// The pure parts of the plan-monitor report and the DBMS_XPLAN gatherer:
// statistic texts, graph array elements and their escaping, the EXPLAIN
// eligibility rules, table de-duplication, the create-table script and the
// trace-file names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "handler/gather/gather_dbms_xplan_handler.hpp"
#include "handler/gather/gather_plan_monitor_handler.hpp"
#include "handler/gather/plan_monitor_page.hpp"
#include "handler/meta/html_meta.hpp"

namespace gather_plan_monitor_test {

using namespace vxdiag;
using PM = GatherPlanMonitorHandler;

// A row of named cells (nullopt for NULL) as the page writers read it.
struct Row {
    // Names and values are filled in the same order, so cell i of the row carries the value given
    // for the i-th name.
    std::vector<std::string> names;
    std::vector<std::optional<std::string>> values;
    // Each cell views a string owned by values, so values must not change once cells are built.
    std::vector<std::optional<std::string_view>> cells;
    PmColumns columns;
    Row(std::initializer_list<std::pair<const char*, std::optional<std::string>>> items) {
        for (const auto& [n, v] : items) {
            names.emplace_back(n);
            values.push_back(v);
        }
        // The views are taken only after every value has been pushed, because a push_back that
        // reallocates values would leave earlier views pointing at freed strings.
        for (const auto& v : values) cells.push_back(v ? std::optional<std::string_view>(*v) : std::nullopt);
        // The column lookup is built from the names in the order they were given, after the loop,
        // once all names are known.
        columns = PmColumns(names);
    }
    // Each call builds a fresh PmRow over the same columns and cells, so one Row can be read any
    // number of times.
    PmRow row() const { return PmRow(columns, cells); }
};

// Maps a statistic id to a pair of a numeric kind and a name. The tests below show kind 2 printed
// as megabytes (1048576 gives 1.000MB) and kind 3 printed as a local time. They also show that
// names are HTML-escaped, as id 5 does.
PlanMonitorStatNames stats() {
    return {{1, {2, "total io bytes"}}, {2, {1, "rows read"}}, {3, {3, "first row time"}},
            {4, {4, "odd kind"}},       {5, {2, "dumped <bytes>"}}};
}

// Six slots that cover each case: id 1 (megabytes), id 3 (a time), id 0 (an empty slot that is
// skipped), id 99 (not in the names, so shown by its number), id 4 (kind 4) and id 5 (a name that
// needs escaping).
Row six_stats() {
    return Row{{"OTHERSTAT_1_ID", "1"}, {"OTHERSTAT_1_VALUE", "1048576"}, {"SUM_STAT_1", "1048576"},
               {"OTHERSTAT_2_ID", "3"}, {"OTHERSTAT_2_VALUE", "1767607300000042"}, {"SUM_STAT_2", "1767607300000042"},
               {"OTHERSTAT_3_ID", "0"}, {"OTHERSTAT_3_VALUE", "5"}, {"SUM_STAT_3", "5"},
               {"OTHERSTAT_4_ID", "99"}, {"OTHERSTAT_4_VALUE", "7"}, {"SUM_STAT_4", "7"},
               {"OTHERSTAT_5_ID", "4"}, {"OTHERSTAT_5_VALUE", "9"}, {"SUM_STAT_5", "9"},
               {"OTHERSTAT_6_ID", "5"}, {"OTHERSTAT_6_VALUE", "2097152"}, {"SUM_STAT_6", "2097152"}};
}

// Sets TZ for one scope and on exit restores the previous value, or unsets TZ if it had none, so
// local-time tests don't leak their zone.
class ScopedTz {
public:
    explicit ScopedTz(const char* tz) {
        const char* old = std::getenv("TZ");
        // The old value is copied into a string because the pointer getenv returns may be
        // overwritten by the setenv that follows.
        if (old) old_ = old;
        setenv("TZ", tz, 1);
        // tzset makes the C library reread TZ; without it, local-time conversions could keep using
        // the zone read earlier.
        tzset();
    }
    ~ScopedTz() {
        if (old_) setenv("TZ", old_->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> old_;
};

TEST(PlanMonitorPage, StatisticTextsPerThreadAndAggregated) {
    Row r = six_stats();
    {
        ScopedTz tz("UTC");
        // The time value is read as microseconds since the epoch: 1767607300000042 splits into
        // 1767607300 seconds and a .000042 fraction, and the fraction is kept to six digits.
        EXPECT_EQ(detail_otherstat_explain(r.row(), stats()),
                  "total io bytes(1.000MB);<br/>first row time(2026-01-05 10:01:40.000042);<br/>99(7);<br/>"
                  "odd kind(9);<br/>dumped &lt;bytes&gt;(2.000MB);<br/>");
    }
    {
        ScopedTz tz("Asia/Shanghai");
        // The same instant in a zone eight hours ahead of UTC shows 18:01 in place of 10:01, which
        // proves the text follows TZ.
        EXPECT_NE(detail_otherstat_explain(r.row(), stats()).find("first row time(2026-01-05 18:01:40.000042)"),
                  std::string::npos);
    }
    // Aggregated: times and other kinds give no entry; an unknown id shows its number.
    EXPECT_EQ(dfo_otherstat_explain(r.row(), stats()),
              "total io bytes(1.000MB);<br/>99(7);<br/>dumped &lt;bytes&gt;(2.000MB);<br/>");
    // All ids 0 (or NULL): nothing.
    Row zeros{{"OTHERSTAT_1_ID", "0"}, {"OTHERSTAT_1_VALUE", "3"}, {"OTHERSTAT_2_ID", std::nullopt}};
    // Slot 1 has id 0 and slot 2 has a NULL id, so neither form writes an entry, not even a
    // separator.
    EXPECT_EQ(detail_otherstat_explain(zeros.row(), stats()), "");
    EXPECT_EQ(dfo_otherstat_explain(zeros.row(), stats()), "");
    // A time that is no number stays as it came.
    Row bad{{"OTHERSTAT_1_ID", "3"}, {"OTHERSTAT_1_VALUE", "soon"}};
    // With id 3 the value would be formatted as a time, but "soon" is not a number and is written
    // unchanged.
    EXPECT_EQ(detail_otherstat_explain(bad.row(), stats()), "first row time(soon);<br/>");
}

TEST(PlanMonitorPage, NumberFormats) {
    // pm_whole truncates toward zero (12.7 gives 12, -3.9 gives -3), and gives 0 for text that is
    // not a number or is empty.
    EXPECT_EQ(pm_whole("12.7"), 12);
    EXPECT_EQ(pm_whole("-3.9"), -3);
    EXPECT_EQ(pm_whole("201"), 201);
    EXPECT_EQ(pm_whole("abc"), 0);
    EXPECT_EQ(pm_whole(""), 0);
    EXPECT_EQ(pm_f(1.5), "1.500000");
    // 0.125 is exactly half-way, and printf-style rounding to two places gives 0.12, not 0.13.
    EXPECT_EQ(pm_2f(0.125), "0.12");
    EXPECT_EQ(pm_number("1767607300.010000"), 1767607300.01);
}

TEST(PlanMonitorPage, ArrayElementsInTheirExactForms) {
    Row dfo{{"MY_CPU_TIME", "0.4000"},     {"MY_IO_TIME", "0.1000"},          {"MIN_FIRST_REFRESH_TS", "100.000000"},
            {"MAX_LAST_REFRESH_TS", "100.250000"}, {"MIN_FIRST_CHANGE_TS", "100.010000"},
            {"MAX_LAST_CHANGE_TS", "100.220000"}, {"PLAN_LINE_ID", "1"}, {"PLAN_OPERATION", "PHY_TABLE_SCAN"},
            {"PARALLEL", "2"}, {"TOTAL_OUTPUT_ROWS", "5"}, {"EST_ROWS", "3.0000"}, {"PLAN_DEPTH", "1"},
            {"SKEWNESS", "0.0476"}, {"OTHERSTAT_1_ID", "2"}, {"SUM_STAT_1", "8"}};
    // With the flags false and true, the element takes the CHANGE timestamps (diff 100.22 - 100.01
    // = 0.21) and adds cpu, io and skewness. Skewness is rounded to two places (0.0476 gives
    // 0.05), est_rows is cut to a whole number, tid comes from PARALLEL, and otherstat is built
    // from SUM_STAT_1, with its <br/> escaped for the script.
    EXPECT_EQ(pm_dfo_element(dfo.row(), false, true, stats()),
              "{cpu:0.400000,io:0.100000,start:100.010000, end:100.220000, diff:0.210000, opid:1, "
              "op:'PHY_TABLE_SCAN',tid:'2',rows:5,est_rows:3, tag:'dfo', depth:1, otherstat:'rows read(8);\\x3cbr/\\x3e', "
              "skewness:0.05},");
    // With the first flag true, the element takes the REFRESH timestamps instead (diff 100.25 -
    // 100.00 = 0.25) and leaves out cpu, io and skewness.
    EXPECT_EQ(pm_dfo_element(dfo.row(), true, false, stats()),
              "{start:100.000000, end:100.250000, diff:0.250000, opid:1, op:'PHY_TABLE_SCAN',tid:'2',rows:5,est_rows:3, "
              "tag:'dfo', depth:1, otherstat:'rows read(8);\\x3cbr/\\x3e'},");

    // Nulls are 0; text values are escaped for a single-quoted script
    // string; a bare id never carries text.
    Row detail{{"FIRST_CHANGE_TS", std::nullopt}, {"LAST_CHANGE_TS", std::nullopt}, {"PLAN_LINE_ID", "1); alert(1"},
               {"PLAN_OPERATION", "OP'</script><script>x\\\n"}, {"PROCESS_NAME", "px_0"}, {"OUTPUT_ROWS", std::nullopt},
               {"PLAN_DEPTH", "2"}, {"RESCAN_TIMES", "1"}, {"SVR_IP", "127.0.0.1"}};
    // NULL timestamps and rows become 0. PLAN_LINE_ID is not wholly a number, so opid is 0 and
    // none of its text reaches the unquoted field. The operation has its quote, angle brackets,
    // backslash and newline escaped, and with no statistic slots otherstat is empty.
    EXPECT_EQ(pm_detail_element(detail.row(), false, stats()),
              "{start:0.000000, end:0.000000, diff:0.000000, opid:0, op:'OP\\'\\x3c/script\\x3e\\x3cscript\\x3ex\\\\\\n',"
              "tid:'px_0',rows:0, tag:'op', depth:2, rescan:1, svr_ip:'127.0.0.1', otherstat:''},");

    Row svr{{"MIN_FIRST_CHANGE_TS", "1"}, {"MAX_LAST_CHANGE_TS", "3"}, {"PLAN_LINE_ID", "0"}, {"PLAN_OPERATION", "C"},
            {"PARALLEL", "4"}, {"SVR_IP", "10.0.0.1"}, {"SVR_PORT", "2882"}, {"TOTAL_OUTPUT_ROWS", "9"},
            {"PLAN_DEPTH", "0"}};
    // The server element tags itself sqc, takes tid from PARALLEL and joins SVR_IP and SVR_PORT
    // with a colon; diff is 3 - 1 = 2.
    EXPECT_EQ(pm_svr_element(svr.row(), false),
              "{start:1.000000, end:3.000000, diff:2.000000, opid:0, op:'C',tid:'4',svr:'10.0.0.1:2882',rows:9, "
              "tag:'sqc', depth:0},");

    Row dbt{{"THREAD_NUM", "2"}, {"PLAN_LINE_ID", "1"}, {"PLAN_DEPTH", "1"}, {"PLAN_OPERATION", "SCAN"},
            {"TOTAL_OUTPUT_ROWS", "7"}, {"MY_DB_TIME", "2.50"}, {"MY_CPU_TIME", "2.00"}, {"MY_IO_TIME", "0.50"}};
    // The db-time element starts at a fixed 0.000010 and ends at start plus MY_DB_TIME (0.00001 +
    // 2.5 = 2.50001). Its tid is the bare THREAD_NUM, and est_rows is always 0.
    EXPECT_EQ(pm_db_time_element(dbt.row()),
              "{cpu:2.000000,io:0.500000,start:0.000010, end:2.500010, diff:2.500000, my_io_time:0.500000, "
              "my_cpu_time:2.000000, opid:1, op:'SCAN', est_rows:0, rows:7, tag:'db_time', tid: 2, depth:1, "
              "otherstat:'my_db_time:2.500000, my_cpu_time:2.000000, my_io_time:0.500000'},");
    // The opening seeds the array with a {start:0} element. The closing ends the script and adds
    // the title paragraph and a bar div whose id matches the variable name.
    EXPECT_EQ(pm_array_open("agg_serial") + pm_array_close("agg_serial", "数据时序图"),
              "<script> var agg_serial = [{start:0}];</script><p>数据时序图</p><div class='bar' id='agg_serial'></div>\n");
}

TEST(PlanMonitorPage, JsStringEscapesEverythingThatEndsAString) {
    // Quotes, backslash and CR, LF and tab get backslash forms. <, > and & become \x escapes so
    // the text cannot close a script tag, and other control bytes become \x followed by two hex
    // digits.
    EXPECT_EQ(GlobalHtmlMeta::js_string("a'b\"c\\d\r\n\t</script>&\x01"),
              "a\\'b\\\"c\\\\d\\r\\n\\t\\x3c/script\\x3e\\x26\\x01");
    EXPECT_EQ(GlobalHtmlMeta::js_string("x\xE2\x80\xA8y"), "x\\u2028y");
    // Other non-ASCII UTF-8 passes through unchanged.
    EXPECT_EQ(GlobalHtmlMeta::js_string("中文"), "中文");
}

TEST(PlanMonitorPage, VerticalRecordIsTheLongestWithTextAndTenant) {
    std::vector<std::string> cols{"query_sql", "Tenant_Name", "ELAPSED_TIME"};
    using R = std::vector<std::optional<std::string>>;
    std::vector<R> rows{R{"select 1", "t1", "5"}, R{"", "t1", "900"}, R{"select 2", "t1", "x"},
                        R{"select 3", "t1", "40"}, R{"select 4", "t1", "40"}, R{"select 5", std::nullopt, "99"}};
    // Row 1 (900) has empty SQL and row 5 (99) has a NULL tenant, so both are skipped, and row 2
    // has a time that is not a number. Rows 3 and 4 tie at 40, and the earlier index, 3, wins.
    EXPECT_EQ(pm_vertical_record(cols, rows), std::optional<size_t>(3));
    // Without an ELAPSED_TIME column no record is chosen.
    EXPECT_EQ(pm_vertical_record({"QUERY_SQL", "TENANT_NAME"}, rows), std::nullopt);
    // A row with empty SQL is never chosen, even when it is the only row.
    EXPECT_EQ(pm_vertical_record(cols, {R{"", "t1", "1"}}), std::nullopt);
}

TEST(GatherPlanMonitor, ExplainEligibility) {
    std::string insert9k = "  INSERT into t values ('" + std::string(9000, 'b') + "')";
    std::string select9k = "select '" + std::string(9000, 'c') + "'";
    std::string controls = "select 1" + std::string(11, '\x01');
    // Only three control bytes, yet the case below expects it to be rejected.
    std::string sparse = std::string(2000, 'a') + std::string(3, '\x02');
    struct Case {
        std::optional<std::string> sql;
        bool ok;
    } cases[] = {{std::nullopt, false},
                 {"", false},
                 {std::string(65537, 'x'), false},
                 {std::string(65536, 'x'), true},
                 {std::string("select \0 1", 10), false},
                 {controls, false},
                 {"select 1" + std::string(10, '\x01'), true},
                 {sparse, false},
                 {insert9k, false},
                 {select9k, true},
                 {"insert into t values (1)", true},
                 {"select 1\n\tfrom dual\r\n", true}};
    for (const auto& c : cases) {
        // The first 40 characters identify a failing case without printing the 65537-character
        // inputs.
        SCOPED_TRACE(c.sql ? c.sql->substr(0, 40) : "<absent>");
        EXPECT_EQ(PM::sql_eligible_for_explain_extended(c.sql), c.ok);
    }
    // The first n characters are kept and the full length is appended; a text no longer than n is
    // returned unchanged.
    EXPECT_EQ(PM::truncate_sql_for_log("abcdef", 3), "abc...<truncated,len=6>");
    EXPECT_EQ(PM::truncate_sql_for_log("abc", 3), "abc");
}

TEST(GatherPlanMonitor, DuplicateTablesKeepTheFirstReference) {
    std::vector<TableRef> refs{{std::nullopt, "t1"}, {std::string("db1"), "t1"}, {std::nullopt, "`t1`"},
                               {std::string("db2"), "t1"}, {std::nullopt, "t2"}};
    // Each table is keyed by its database (the default when none is given) and its name without
    // backticks. t1, db1.t1 and `t1` all key to db1.t1, so only the first one, as written, is
    // kept.
    auto out = PM::deduplicate_parse_tables(refs, std::string("db1"), std::string("env"));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], (TableRef{std::nullopt, "t1"}));
    EXPECT_EQ(out[1], (TableRef{std::string("db2"), "t1"}));
    EXPECT_EQ(out[2], (TableRef{std::nullopt, "t2"}));
    // Without a default the --env database keys the unqualified ones.
    EXPECT_EQ(PM::deduplicate_parse_tables(refs, std::nullopt, std::string("db2")).size(), 3u);
    // With no database at all, t1 and `t1` still share one key, leaving t1, db1.t1, db2.t1 and t2.
    EXPECT_EQ(PM::deduplicate_parse_tables(refs, std::nullopt, std::nullopt).size(), 4u);
}

TEST(GatherPlanMonitor, CreateTablesScriptFromTheDumpText) {
    std::string dump =
        "\n\nvxclient > show create table `db1`.`t1`\nCREATE TABLE `t1` (\n  `id` int\n)\n\n"
        "vxclient > select count(*) ...\n+---+\n| 3 |\n+---+"
        "\n\nvxclient > show create table `db1`.`t2`\nCREATE TABLE `t2` (`k` int);\n";
    // Only the text after each "show create table" prompt, up to the blank line, is taken. A
    // missing semicolon is added, and other prompt blocks are dropped. A backtick in the database
    // name is doubled inside the USE line.
    EXPECT_EQ(PM::create_tables_script(dump, std::string("d`b")),
              "-- Directly executable create table script (from plan-monitor)\nUSE `d``b`;\n\n"
              "CREATE TABLE `t1` (\n  `id` int\n);\n\nCREATE TABLE `t2` (`k` int);\n\n");
    // With no database, the USE line is left out and the first statement follows the header
    // directly.
    EXPECT_EQ(PM::create_tables_script(dump, std::nullopt).rfind("-- Directly executable create table script "
                                                                 "(from plan-monitor)\nCREATE TABLE `t1`",
                                                                 0),
              0u);
    EXPECT_EQ(PM::create_tables_script("vxclient > select 1\n", std::string("db1")), "");
    // A CREATE TABLE text seen before any prompt line is not taken.
    EXPECT_EQ(PM::create_tables_script("CREATE TABLE before any prompt", std::string("db1")), "");
}

TEST(GatherPlanMonitor, VersionsFoundInServerTexts) {
    // The dotted number after the product name is taken, without the build text in parentheses.
    EXPECT_EQ(PM::find_version("Vexora 4.2.1.0 (r100-7c2f) (Built Jan  5 2026)", false), "4.2.1.0");
    EXPECT_EQ(PM::find_version("Vexora 3.2.4 (r1)", false), "3.2.4");
    // With the flag true, the three-part number is not accepted.
    EXPECT_EQ(PM::find_version("Vexora 3.2.4 (r1)", true), std::nullopt);
    EXPECT_EQ(PM::find_version("mariadb.org binary distribution", false), std::nullopt);
}

TEST(GatherDbmsXplan, TraceFileNamesAndCommands) {
    // Every character of the host that is not a letter or digit becomes an underscore. The result
    // is joined to the path's last name, so spaces in the directories don't matter.
    EXPECT_EQ(GatherDBMSXPLANHandler::local_trace_name("127.0.0.2", "/home/a b/log/x_vxdiag_Ab12Cd.trac"),
              "127_0_0_2_x_vxdiag_Ab12Cd.trac");
    // A path whose last name is ".." or that is empty gives no name, so no file can be written
    // outside the target directory.
    EXPECT_EQ(GatherDBMSXPLANHandler::local_trace_name("h", "/log/.."), std::nullopt);
    EXPECT_EQ(GatherDBMSXPLANHandler::local_trace_name("../x", "/log/a.trac"), "___x_a.trac");
    EXPECT_EQ(GatherDBMSXPLANHandler::local_trace_name("h", ""), std::nullopt);
    // The directory is single-quoted for the shell, with its own quote written as '"'"'.
    EXPECT_EQ(GatherDBMSXPLANHandler::build_find_latest_log_cmd("/home/it's/log", "vxdiag_Ab12Cd"),
              "find '/home/it'\"'\"'s/log' -type f -name '*vxdiag_Ab12Cd.trac'");
    // The block sets READ COMMITTED, enables the optimizer trace with the identifier at level 3,
    // runs explain on the SQL and disables the trace again.
    EXPECT_EQ(GatherDBMSXPLANHandler::opt_trace_block("vxdiag_Ab12Cd", "select 1"),
              "vxclient> SET TRANSACTION ISOLATION LEVEL READ COMMITTED;\ncall dbms_xplan.enable_opt_trace();\n"
              "call dbms_xplan.set_opt_trace_parameter(identifier=>'vxdiag_Ab12Cd', `level`=>3);\nexplain select 1\n"
              "call dbms_xplan.disable_opt_trace();\n");
}

}  // namespace gather_plan_monitor_test
