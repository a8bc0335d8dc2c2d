/*
 * Builds the catalogue of diagnostic SQL templates and fills their ##NAME## placeholders with
 * checked values. The helpers in the first anonymous namespace put together the MySQL-mode and
 * Oracle-mode text, with a v4 form for each. load stores all of it under named keys in one
 * process-wide MetaRegistry, which is created on first use. The GlobalSqlMeta members all forward
 * to that registry. fill and bind cut a template at its placeholders and check each value by its
 * Slot kind. They then pass the result through StringUtils::fill_placeholders: fill escapes quoted
 * text with the caller's escaper, while bind turns it into %s markers with separate params.
 */
#include "handler/meta/sql_meta.hpp"

#include <array>

#include "common/errors.hpp"
#include "common/tool/string_utils.hpp"
#include "handler/meta/meta_registry.hpp"

namespace vxdiag {

namespace {

// ---- pieces shared by the plan-monitor templates -------------------------

// The six groups of other statistics, one fragment per k with "{k}" replaced.
std::string per_stat(std::string_view pattern, std::string_view sep = ", ") {
    // Worked example: per_stat("S{k}") gives "S1, S2, S3, S4, S5, S6". The separator goes only
    // between fragments, never before the first or after the last.
    std::string out;
    for (int k = 1; k <= 6; ++k) {
        if (k > 1) out += sep;
        std::string item(pattern);
        // Each pass searches from the start again and replaces one "{k}". A pattern with several
        // "{k}" gets all of them replaced. The loop ends because the inserted digit never forms a
        // new "{k}".
        for (std::size_t at; (at = item.find("{k}")) != std::string::npos;) item.replace(at, 3, std::to_string(k));
        out += item;
    }
    return out;
}

// Oracle mode: seconds of an interval (a timestamp difference).
std::string ora_seconds(const std::string& interval) {
    // Adds days, hours, minutes and seconds into one number of seconds. For example, 1 day 2 hours
    // 3 minutes 4.5 seconds gives 86400 + 7200 + 180 + 4.5 = 93784.5. The interval text is pasted
    // four times, so it must be an expression that can be evaluated repeatedly, such as a column
    // difference.
    return "(24 * 3600 * EXTRACT(DAY FROM (" + interval + ")) + 3600 * EXTRACT(HOUR FROM (" + interval +
           ")) + 60 * EXTRACT(MINUTE FROM (" + interval + ")) + EXTRACT(SECOND FROM (" + interval + ")))";
}

// Epoch as a DATE for the templates built with v4 false; kOraEpochV4 gives the same instant as a
// TIMESTAMP for the v4 templates.
constexpr std::string_view kOraEpoch = "TO_DATE('1970-01-01', 'YYYY-MM-DD')";
constexpr std::string_view kOraEpochV4 = "TO_TIMESTAMP('1970-01-01 00:00:00', 'YYYY-MM-DD HH24:MI:SS.FF')";

// Oracle mode: per-row epoch seconds and spans computed in an inner select.
std::string ora_row_times(std::string_view epoch, bool v4_order) {
    // Point columns are seconds since the given epoch; span columns are seconds between a row's
    // first and last time.
    const std::string e(epoch);
    std::string first_refresh = ora_seconds("FIRST_REFRESH_TIME - " + e) + " FIRST_REFRESH_TS";
    std::string last_refresh = ora_seconds("LAST_REFRESH_TIME - " + e) + " LAST_REFRESH_TS";
    std::string refresh = ora_seconds("LAST_REFRESH_TIME - FIRST_REFRESH_TIME") + " REFRESH_TS";
    std::string first_change = ora_seconds("FIRST_CHANGE_TIME - " + e) + " FIRST_CHANGE_TS";
    std::string last_change = ora_seconds("LAST_CHANGE_TIME - " + e) + " LAST_CHANGE_TS";
    std::string change = ora_seconds("LAST_CHANGE_TIME - FIRST_CHANGE_TIME") + " CHANGE_TS";
    // v4_order only moves REFRESH_TS after the change point columns. The same six aliases come out
    // either way, but their select positions differ.
    if (v4_order)
        return first_refresh + ",\n  " + last_refresh + ",\n  " + first_change + ",\n  " + last_change + ",\n  " +
               refresh + ",\n  " + change;
    return first_refresh + ",\n  " + last_refresh + ",\n  " + refresh + ",\n  " + first_change + ",\n  " +
           last_change + ",\n  " + change;
}

// Aggregated times and spans of a plan line (MySQL mode, straight from the view).
std::string mysql_agg_times() {
    // Spans come out in microseconds through TIMESTAMPDIFF. The point columns become epoch seconds
    // through UNIX_TIMESTAMP.
    const std::string refresh = "TIMESTAMPDIFF(MICROSECOND, FIRST_REFRESH_TIME, LAST_REFRESH_TIME)";
    const std::string change = "TIMESTAMPDIFF(MICROSECOND, FIRST_CHANGE_TIME, LAST_CHANGE_TIME)";
    // For each group it gives the earliest first times, the latest last times, and the average,
    // largest and smallest span.
    return "MIN(FIRST_REFRESH_TIME) MIN_FIRST_REFRESH_TIME, MAX(LAST_REFRESH_TIME) MAX_LAST_REFRESH_TIME, "
           "MIN(FIRST_CHANGE_TIME) MIN_FIRST_CHANGE_TIME, MAX(LAST_CHANGE_TIME) MAX_LAST_CHANGE_TIME,\n  "
           "UNIX_TIMESTAMP(MIN(FIRST_REFRESH_TIME)) MIN_FIRST_REFRESH_TS, "
           "UNIX_TIMESTAMP(MAX(LAST_REFRESH_TIME)) MAX_LAST_REFRESH_TS, "
           "UNIX_TIMESTAMP(MIN(FIRST_CHANGE_TIME)) MIN_FIRST_CHANGE_TS, "
           "UNIX_TIMESTAMP(MAX(LAST_CHANGE_TIME)) MAX_LAST_CHANGE_TS,\n  "
           "AVG(" + refresh + ") AVG_REFRESH_TIME, MAX(" + refresh + ") MAX_REFRESH_TIME, MIN(" + refresh +
           ") MIN_REFRESH_TIME,\n  AVG(" + change + ") AVG_CHANGE_TIME, MAX(" + change + ") MAX_CHANGE_TIME, MIN(" +
           change + ") MIN_CHANGE_TIME";
}

// The same over the per-row columns of the Oracle inner select.
std::string ora_agg_times() {
    // Reads the per-row aliases that ora_row_times produces, so it only works over an inner select
    // that includes them.
    return "MIN(FIRST_REFRESH_TIME) MIN_FIRST_REFRESH_TIME, MAX(LAST_REFRESH_TIME) MAX_LAST_REFRESH_TIME, "
           "MIN(FIRST_CHANGE_TIME) MIN_FIRST_CHANGE_TIME, MAX(LAST_CHANGE_TIME) MAX_LAST_CHANGE_TIME,\n  "
           "MIN(FIRST_REFRESH_TS) MIN_FIRST_REFRESH_TS, MAX(LAST_REFRESH_TS) MAX_LAST_REFRESH_TS, "
           "MIN(FIRST_CHANGE_TS) MIN_FIRST_CHANGE_TS, MAX(LAST_CHANGE_TS) MAX_LAST_CHANGE_TS,\n  "
           "AVG(REFRESH_TS) AVG_REFRESH_TIME, MAX(REFRESH_TS) MAX_REFRESH_TIME, MIN(REFRESH_TS) MIN_REFRESH_TIME,\n  "
           "AVG(CHANGE_TS) AVG_CHANGE_TIME, MAX(CHANGE_TS) MAX_CHANGE_TIME, MIN(CHANGE_TS) MIN_CHANGE_TIME";
}

// Skew of a plan line: spread of the change spans over the largest span.
std::string mysql_skew(bool addend) {
    // Worked example: change spans of 200 and 1000 microseconds give (1000 - 200) / 1000 = 0.8.
    // When addend is set, 0.00000001 is added to the divisor.
    const std::string change = "TIMESTAMPDIFF(MICROSECOND, FIRST_CHANGE_TIME, LAST_CHANGE_TIME)";
    return "(MAX(" + change + ") - MIN(" + change + ")) / (MAX(" + change + ")" + (addend ? " + 0.00000001" : "") +
           ") SKEWNESS";
}
// Same ratio over the per-row CHANGE_TS seconds of the Oracle inner select. The caller's addend
// text goes into the divisor verbatim.
std::string ora_skew(std::string_view addend) {
    return "(MAX(CHANGE_TS) - MIN(CHANGE_TS)) / (MAX(CHANGE_TS) + " + std::string(addend) + ") SKEWNESS";
}

// Builds MY_DB_TIME, MY_CPU_TIME and MY_IO_TIME. Each is divided by 1000000000.0 and then by 2.5,
// and cut to `decimals` places by trunc: TRUNCATE in MySQL mode, TRUNC in Oracle mode.
std::string my_times(std::string_view trunc, bool averaged, int decimals) {
    auto item = [&](std::string_view expr, std::string_view name) {
        // The non-averaged form still wraps the expression in parentheses, so "DB_TIME -
        // USER_IO_WAIT_TIME" is subtracted before dividing. Example: averaged, TRUNCATE and 4 give
        // TRUNCATE(AVG(DB_TIME)/1000000000.0/2.5, 4) MY_DB_TIME.
        std::string inner = averaged ? "AVG(" + std::string(expr) + ")" : "(" + std::string(expr) + ")";
        return std::string(trunc) + "(" + inner + "/1000000000.0/2.5, " + std::to_string(decimals) + ") " +
               std::string(name);
    };
    return item("DB_TIME", "MY_DB_TIME") + ", " + item("DB_TIME - USER_IO_WAIT_TIME", "MY_CPU_TIME") + ", " +
           item("USER_IO_WAIT_TIME", "MY_IO_TIME");
}

// Five items per statistic group, 30 in all: MAX of the id picks one id per group of rows, then
// sum, max, min and average of the value.
const std::string kAggStats = per_stat(
    "MAX(OTHERSTAT_{k}_ID) OTHERSTAT_{k}_ID, SUM(OTHERSTAT_{k}_VALUE) SUM_STAT_{k}, MAX(OTHERSTAT_{k}_VALUE) "
    "MAX_STAT_{k}, MIN(OTHERSTAT_{k}_VALUE) MIN_STAT_{k}, AVG(OTHERSTAT_{k}_VALUE) AVG_STAT_{k}",
    ",\n  ");
// Per-server form: only max, min and average of each value, 18 items, with no id columns.
const std::string kSvrStats = per_stat(
    "MAX(OTHERSTAT_{k}_VALUE) MAX_STAT_{k}, MIN(OTHERSTAT_{k}_VALUE) MIN_STAT_{k}, AVG(OTHERSTAT_{k}_VALUE) "
    "AVG_STAT_{k}",
    ",\n  ");
// Raw id and value of each group for the detail view, 12 items joined with the default ", ".
const std::string kRowStats = per_stat("OTHERSTAT_{k}_ID, OTHERSTAT_{k}_VALUE");

// ---- plan-monitor operator view (one row per plan line) -------------------

std::string dfo_op_mysql(bool v4) {
    // The v4 explain view names its server columns svr_ip and svr_port, the older one ip and port.
    // Only the join filter uses these names.
    std::string ip = v4 ? "svr_ip" : "ip", port = v4 ? "svr_port" : "port";
    // The LEFT JOIN keeps plan lines that have no explain row; their EST_ROWS comes out NULL. The
    // ##REPLACE_...## markers stay in the text until fill or bind. The v4 form adds SKEWNESS and
    // the averaged MY_* times.
    return "SELECT AVG(plan_explain.`ROWS`) EST_ROWS, plan_monitor.PLAN_DEPTH PLAN_DEPTH, "
           "plan_monitor.PLAN_LINE_ID PLAN_LINE_ID, plan_monitor.PLAN_OPERATION PLAN_OPERATION, COUNT(*) PARALLEL,\n  " +
           mysql_agg_times() + ",\n  SUM(OUTPUT_ROWS) TOTAL_OUTPUT_ROWS, " + (v4 ? mysql_skew(true) + ", " : "") +
           "SUM(STARTS) TOTAL_RESCAN_TIMES,\n  " + kAggStats + (v4 ? ",\n  " + my_times("TRUNCATE", true, 4) : "") +
           "\nFROM vexora.gv$sql_plan_monitor plan_monitor\nLEFT JOIN (SELECT `ROWS`, PLAN_LINE_ID FROM "
           "vexora.##REPLACE_PLAN_EXPLAIN_TABLE_NAME## WHERE plan_id = ##REPLACE_PLAN_ID## AND tenant_id = "
           "##REPLACE_TENANT_ID## AND " + ip + " = '##REPLACE_SVR_IP##' AND " + port +
           " = ##REPLACE_SVR_PORT##) plan_explain ON plan_monitor.PLAN_LINE_ID = plan_explain.PLAN_LINE_ID\n"
           "WHERE plan_monitor.trace_id = '##REPLACE_TRACE_ID##'\n"
           "GROUP BY plan_monitor.PLAN_LINE_ID, plan_monitor.PLAN_OPERATION\n"
           "ORDER BY plan_monitor.PLAN_LINE_ID ASC";
}

// Gives the same result columns as dfo_op_mysql. An inner select joins monitor rows to explain
// rows and adds the per-row seconds; the outer select aggregates them. PLAN_DEPTH is in the GROUP
// BY because it is selected without an aggregate.
std::string dfo_op_oracle(bool v4) {
    std::string ip = v4 ? "svr_ip" : "ip", port = v4 ? "svr_port" : "port";
    return "SELECT AVG(\"ROWS\") EST_ROWS, PLAN_DEPTH, PLAN_LINE_ID, PLAN_OPERATION, COUNT(*) PARALLEL,\n  " +
           ora_agg_times() + ",\n  SUM(OUTPUT_ROWS) TOTAL_OUTPUT_ROWS, " +
           (v4 ? ora_skew("0.000000001") + ", " : "") + "SUM(STARTS) TOTAL_RESCAN_TIMES,\n  " + kAggStats +
           (v4 ? ",\n  " + my_times("TRUNC", true, 4) : "") +
           "\nFROM (SELECT plan_monitor.*, plan_explain.\"ROWS\",\n  " + ora_row_times(v4 ? kOraEpochV4 : kOraEpoch, false) +
           "\n  FROM sys.gv$sql_plan_monitor plan_monitor\n  LEFT JOIN (SELECT \"ROWS\", PLAN_LINE_ID FROM "
           "sys.##REPLACE_PLAN_EXPLAIN_TABLE_NAME## WHERE plan_id = ##REPLACE_PLAN_ID## AND tenant_id = "
           "##REPLACE_TENANT_ID## AND " + ip + " = '##REPLACE_SVR_IP##' AND " + port +
           " = ##REPLACE_SVR_PORT##) plan_explain ON plan_monitor.PLAN_LINE_ID = plan_explain.PLAN_LINE_ID\n"
           "  WHERE plan_monitor.trace_id = '##REPLACE_TRACE_ID##') plan_monitor\n"
           "GROUP BY PLAN_LINE_ID, PLAN_OPERATION, PLAN_DEPTH\n"
           "ORDER BY plan_monitor.PLAN_LINE_ID ASC";
}

// ---- per-server view (one row per plan line and server) -------------------

std::string svr_agg_mysql(bool v4) {
    // One row per plan line and server, grouped also by SVR_IP and SVR_PORT. ORDER BY stays a
    // placeholder that admit only fills from the fixed order lists.
    return "SELECT PLAN_DEPTH, PLAN_LINE_ID, PLAN_OPERATION, COUNT(*) PARALLEL,\n  " + mysql_agg_times() +
           ",\n  SUM(OUTPUT_ROWS) TOTAL_OUTPUT_ROWS, " + (v4 ? mysql_skew(false) + ", " : "") +
           "SUM(STARTS) TOTAL_RESCAN_TIMES, SVR_IP, SVR_PORT,\n  " + kSvrStats +
           (v4 ? ",\n  " + my_times("TRUNCATE", true, 4) : "") +
           "\nFROM vexora.gv$sql_plan_monitor\nWHERE trace_id = '##REPLACE_TRACE_ID##'\n"
           "GROUP BY PLAN_LINE_ID, PLAN_OPERATION, SVR_IP, SVR_PORT\nORDER BY ##REPLACE_ORDER_BY##";
}

std::string svr_agg_oracle(bool v4) {
    // Oracle form of the per-server view. The inner select adds per-row seconds for the trace, and
    // the outer select groups by line, operation, depth and server.
    return "SELECT PLAN_DEPTH, PLAN_LINE_ID, PLAN_OPERATION, COUNT(*) PARALLEL,\n  " + ora_agg_times() +
           ",\n  SUM(OUTPUT_ROWS) TOTAL_OUTPUT_ROWS, " + (v4 ? ora_skew("0.00000001") + ", " : "") +
           "SUM(STARTS) TOTAL_RESCAN_TIMES, SVR_IP, SVR_PORT,\n  " + kSvrStats +
           (v4 ? ",\n  " + my_times("TRUNC", true, 4) : "") + "\nFROM (SELECT plan_monitor.*,\n  " +
           ora_row_times(v4 ? kOraEpochV4 : kOraEpoch, false) +
           "\n  FROM sys.gv$sql_plan_monitor plan_monitor WHERE plan_monitor.trace_id = '##REPLACE_TRACE_ID##') "
           "plan_monitor\nGROUP BY PLAN_LINE_ID, PLAN_OPERATION, PLAN_DEPTH, SVR_IP, SVR_PORT\n"
           "ORDER BY ##REPLACE_ORDER_BY##";
}

// ---- detail view (one row per worker and plan line) -----------------------

constexpr std::string_view kDetailHead =
    "SELECT PLAN_DEPTH, SVR_IP, SVR_PORT, PROCESS_NAME, PLAN_LINE_ID, PLAN_OPERATION, OUTPUT_ROWS, "
    "STARTS RESCAN_TIMES,\n  FIRST_REFRESH_TIME, LAST_REFRESH_TIME, FIRST_CHANGE_TIME, LAST_CHANGE_TIME,\n  ";

// No grouping: each monitor row of the trace is one result row. Points are UNIX_TIMESTAMP seconds
// and spans are differences of those seconds.
std::string detail_mysql(bool v4) {
    return std::string(kDetailHead) +
           "UNIX_TIMESTAMP(FIRST_REFRESH_TIME) FIRST_REFRESH_TS, UNIX_TIMESTAMP(LAST_REFRESH_TIME) LAST_REFRESH_TS, "
           "UNIX_TIMESTAMP(LAST_REFRESH_TIME) - UNIX_TIMESTAMP(FIRST_REFRESH_TIME) REFRESH_TS,\n  "
           "UNIX_TIMESTAMP(FIRST_CHANGE_TIME) FIRST_CHANGE_TS, UNIX_TIMESTAMP(LAST_CHANGE_TIME) LAST_CHANGE_TS, "
           "UNIX_TIMESTAMP(LAST_CHANGE_TIME) - UNIX_TIMESTAMP(FIRST_CHANGE_TIME) CHANGE_TS,\n  " +
           kRowStats + (v4 ? ",\n  " + my_times("TRUNCATE", false, 4) : "") +
           "\nFROM vexora.gv$sql_plan_monitor\nWHERE trace_id = '##REPLACE_TRACE_ID##'\nORDER BY ##REPLACE_ORDER_BY##";
}

std::string detail_oracle(bool v4) {
    // Passes v4 as v4_order, so only the v4 detail form lists the refresh span after the change
    // point columns.
    return std::string(kDetailHead) + ora_row_times(v4 ? kOraEpochV4 : kOraEpoch, v4) + ",\n  " + kRowStats +
           (v4 ? ",\n  " + my_times("TRUNC", false, 4) : "") +
           "\nFROM sys.gv$sql_plan_monitor\nWHERE trace_id = '##REPLACE_TRACE_ID##'\nORDER BY ##REPLACE_ORDER_BY##";
}

// ---- audit ------------------------------------------------------------------

constexpr std::array<std::string_view, 77> kAuditColumns = {
    "SVR_IP", "SVR_PORT", "REQUEST_ID", "SQL_EXEC_ID", "TRACE_ID", "SID", "CLIENT_IP", "CLIENT_PORT", "TENANT_ID",
    "EFFECTIVE_TENANT_ID", "TENANT_NAME", "USER_ID", "USER_NAME", "USER_CLIENT_IP", "DB_ID", "DB_NAME", "SQL_ID",
    "QUERY_SQL", "PLAN_ID", "AFFECTED_ROWS", "RETURN_ROWS", "PARTITION_CNT", "RET_CODE", "QC_ID", "DFO_ID",
    "SQC_ID", "WORKER_ID", "EVENT", "P1TEXT", "P1", "P2TEXT", "P2", "P3TEXT", "P3", "LEVEL", "WAIT_CLASS_ID",
    "WAIT_CLASS", "STATE", "WAIT_TIME_MICRO", "TOTAL_WAIT_TIME_MICRO", "TOTAL_WAITS", "RPC_COUNT", "PLAN_TYPE",
    "IS_INNER_SQL", "IS_EXECUTOR_RPC", "IS_HIT_PLAN", "REQUEST_TIME", "ELAPSED_TIME", "NET_TIME", "NET_WAIT_TIME",
    "QUEUE_TIME", "DECODE_TIME", "GET_PLAN_TIME", "EXECUTE_TIME", "APPLICATION_WAIT_TIME", "CONCURRENCY_WAIT_TIME",
    "USER_IO_WAIT_TIME", "SCHEDULE_TIME", "ROW_CACHE_HIT", "BLOOM_FILTER_CACHE_HIT", "BLOCK_CACHE_HIT",
    "BLOCK_INDEX_CACHE_HIT", "DISK_READS", "RETRY_CNT", "TABLE_SCAN", "CONSISTENCY_LEVEL", "MEMSTORE_READ_ROW_COUNT",
    "SSSTORE_READ_ROW_COUNT", "REQUEST_MEMORY_USED", "EXPECTED_WORKER_COUNT", "USED_WORKER_COUNT", "PS_STMT_ID",
    "TRANSACTION_HASH", "REQUEST_TYPE", "IS_BATCHED_MULTI_STMT", "VX_TRACE_INFO", "PLAN_HASH"};

// Joins the audit column names into one select list, each wrapped in quote. Example with '`' and
// v4 false: it starts "`SVR_IP`, `SVR_PORT`", and QUERY_SQL becomes CONVERT(`QUERY_SQL` USING
// utf8mb4) AS `QUERY_SQL`.
std::string audit_item(char quote, bool v4) {
    std::string out;
    for (std::string_view col : kAuditColumns) {
        // The v4 list drops two columns and renames PS_STMT_ID to TX_ID.
        if (v4 && (col == "BLOCK_INDEX_CACHE_HIT" || col == "TRANSACTION_HASH")) continue;
        if (v4 && col == "PS_STMT_ID") col = "TX_ID";
        // The separator is added only once something is in out, so there is no leading or trailing
        // comma.
        if (!out.empty()) out += ", ";
        std::string q = quote + std::string(col) + quote;
        out += col == "QUERY_SQL" ? "CONVERT(" + q + " USING utf8mb4) AS " + q : q;
    }
    return out;
}

// Finds the newest non-inner audit record of a trace: rows are ordered by REQUEST_TIME descending
// and limit 1 keeps the first. REQUEST_TIME is divided by 1000000 before from_unixtime, which
// takes seconds.
constexpr std::string_view kAuditByTraceMysql =
    "select /*+ sql_audit */ trace_id, CONVERT(query_sql USING utf8mb4) AS query_sql, RETURN_ROWS, "
    "from_unixtime(REQUEST_TIME/1000000) REQUEST_TIME, from_unixtime((REQUEST_TIME + ELAPSED_TIME)/1000000) "
    "REQUEST_END_TIME, ELAPSED_TIME, TENANT_NAME, user_name, db_name, plan_id, tenant_id, version() mysql_version, "
    "svr_ip, svr_port, ##VX_VERSION_PARAMS_VALUE##\n"
    "from vexora.##REPLACE_SQL_AUDIT_TABLE_NAME##\n"
    "where query_sql != '' and is_inner_sql=0 and trace_id='##REPLACE_TRACE_ID##' order by REQUEST_TIME desc limit 1";

// The outer rownum < 2 keeps the first row of the already ordered inner select, which is the
// newest record. length(query_sql) > 4 drops empty and very short statements.
constexpr std::string_view kAuditByTraceOracle =
    "select trace_id, query_sql, RETURN_ROWS, REQUEST_TIME, REQUEST_END_TIME, ELAPSED_TIME, TENANT_NAME, user_name, "
    "db_name, plan_id, tenant_id, oracle_version, svr_ip, svr_port, params_value from (\n"
    "select /*+ sql_audit */ trace_id, query_sql, RETURN_ROWS, REQUEST_TIME, REQUEST_TIME + ELAPSED_TIME "
    "REQUEST_END_TIME, ELAPSED_TIME, TENANT_NAME, user_name, db_name, plan_id, tenant_id, banner oracle_version, "
    "svr_ip, svr_port, ##VX_VERSION_PARAMS_VALUE##\n"
    "from sys.##REPLACE_SQL_AUDIT_TABLE_NAME##, V$VERSION\n"
    "where length(query_sql)>4 and trace_id='##REPLACE_TRACE_ID##' order by REQUEST_TIME desc\n"
    ") where rownum < 2";

// SQL review audit: one row per trace.
std::string sql_review(bool v4) {
    // Rows without a sql_id still count in the unconditional sums, but they only give the fallback
    // value to the identity columns.
    const std::string with_sql = "length(sql_id) > 0";
    // Max over the group, where rows lacking a sql_id contribute only `other`. That fallback is ''
    // for sql_id and trace_id and 0 for the rest.
    auto ident = [&](std::string_view col, std::string_view name, std::string_view other = "0") {
        return "max(case when " + with_sql + " then " + std::string(col) + " else " + std::string(other) +
               " end) as " + std::string(name);
    };
    auto cond_sum = [&](std::string_view col, std::string_view name) {
        return "sum(case when " + with_sql + " then " + std::string(col) + " else 0 end) as " + std::string(name);
    };
    // Wait time of one named event, numbered into the aliases event0WaitTimeUs through
    // event3WaitTimeUs.
    auto event = [](std::string_view ev, int n) {
        return "sum(case when event = '" + std::string(ev) + "' then wait_time_micro else 0 end) as event" +
               std::to_string(n) + "WaitTimeUs";
    };
    // Grouped by trace_id, one row per trace. The v4 form reads gv$vx_sql_audit for one tenant
    // name and takes the max elapsed time instead of the sum. It also takes get_plan_time by max
    // in cpuTime, reports blockIndexCacheHit as 0 and skips two more statement prefixes. HAVING
    // uses the elapsedTime alias, so the threshold applies to whichever form the version picked.
    std::string s = "select /*+ READ_CONSISTENCY(WEAK) */\n  " + ident("svr_ip", "svrIp") + ", " +
                    ident("svr_port", "svrPort") + ", " + ident("request_id", "requestId") + ",\n  " +
                    ident("client_ip", "clientIp") + ", " + ident("tenant_name", "tenantName") + ", " +
                    ident("tenant_id", "tenantId") + ",\n  " + ident("db_name", "dbName") + ", " +
                    ident("db_id", "dbId") + ", " + ident("query_sql", "querySql") + ",\n  " +
                    ident("plan_id", "planId") + ", " + ident("sql_id", "sqlId", "''") + ", " +
                    ident("trace_id", "traceId", "''") + ",\n  min(request_time) as requestTime, " +
                    cond_sum("return_rows", "returnRows") + ", " + cond_sum("affected_rows", "affectedRows") +
                    ",\n  sum(partition_cnt) as partitionCount, " + cond_sum("ret_code", "retCode") + ",\n  " +
                    event("system internal wait", 0) + ",\n  " + event("mysql response wait client", 1) + ",\n  " +
                    event("sync rpc", 2) + ",\n  " + event("db file data read", 3) + ",\n  " +
                    "sum(total_wait_time_micro) as totalWaitTimeMicro, sum(total_waits) as totalWaits, "
                    "sum(rpc_count) as rpcCount,\n  " +
                    cond_sum("plan_type", "planType") + ", " + cond_sum("is_inner_sql", "isInnerSql") + ",\n  " +
                    cond_sum("is_executor_rpc", "isExecutorRpc") + ", " + cond_sum("is_hit_plan", "isHitPlan") +
                    ",\n  " +
                    (v4 ? ident("elapsed_time", "elapsedTime") +
                              ", sum(execute_time) - sum(total_wait_time_micro) + max(get_plan_time) as cpuTime"
                        : "sum(elapsed_time) as elapsedTime, "
                          "sum(execute_time)-sum(total_wait_time_micro)+sum(get_plan_time) as cpuTime") +
                    ",\n  sum(net_time) as netTime, sum(net_wait_time) as netWaitTime, sum(queue_time) as queueTime, "
                    "sum(decode_time) as decodeTime,\n  sum(get_plan_time) as getPlanTime, "
                    "sum(execute_time) as executeTime, sum(application_wait_time) as applicationWaitTime,\n  "
                    "sum(concurrency_wait_time) as concurrencyWaitTime, sum(user_io_wait_time) as userIoWaitTime, "
                    "sum(schedule_time) as scheduleTime,\n  sum(row_cache_hit) as rowCacheHit, "
                    "sum(bloom_filter_cache_hit) as bloomFilterCacheHit, sum(block_cache_hit) as blockCacheHit,\n  " +
                    (v4 ? "0 as blockIndexCacheHit" : "sum(block_index_cache_hit) as blockIndexCacheHit") +
                    ", sum(disk_reads) as diskReads, " + cond_sum("retry_cnt", "retryCount") + ",\n  " +
                    cond_sum("table_scan", "tableScan") + ", " + cond_sum("consistency_level", "consistencyLevel") +
                    ",\n  sum(memstore_read_row_count) as memstoreReadRowCount, "
                    "sum(ssstore_read_row_count) as ssstoreReadRowCount\n" +
                    (v4 ? "from vexora.gv$vx_sql_audit\nwhere tenant_name = '##REPLACE_TENANT_NAME##'\n  and "
                        : "from vexora.gv$sql_audit\nwhere ") +
                    "request_time >= ##REPLACE_REQUEST_FROM_TIME## and request_time <= ##REPLACE_REQUEST_TO_TIME##\n"
                    "  and length(sql_id) > 0 and length(query_sql) > 0 and length(db_name) > 0\n"
                    "  and query_sql not like 'show%' and query_sql not like 'alter%' and query_sql not like 'set%'\n"
                    "  and query_sql not like 'commit%' and query_sql not like 'roll%' and query_sql not like 'begin%'\n"
                    "  and query_sql not like 'end%' and query_sql not like 'drop%'" +
                    (v4 ? "\n  and query_sql not like 'commit%' and query_sql not like 'select 1%'" : "") +
                    "\ngroup by trace_id\nhaving elapsedTime >= ##REPLACE_ELAPSED_TIME## and length(sqlId) > 0\n"
                    "limit ##REPLACE_LIMIT##";
    return s;
}

// ---- metadata ----------------------------------------------------------------

std::string column_list(bool lower) {
    // lower picks the real statistic and column tables; otherwise their virtual forms are used.
    // The rest of the statement is the same.
    std::string stat = lower ? "vexora.__all_column_statistic" : "vexora.__all_virtual_column_statistic";
    std::string col = lower ? "vexora.__all_column" : "vexora.__all_virtual_column";
    // Joins statistics to columns on tenant, table and column id, giving one row per column name
    // with its largest distinct count. In LIKE each underscore matches any one character, so
    // '%__substr%' drops any name with at least two characters before "substr".
    return "select /*+ READ_CONSISTENCY(weak),leading(a,b) use_hash(a,b) */ b.data_type dataType, a.column_id "
           "columnId, b.column_name columnName, max(a.num_distinct) ndvCount\nfrom " + stat + " a, " + col +
           " b\nwhere a.tenant_id = b.tenant_id and a.table_id = b.table_id and a.column_id = b.column_id\n"
           "  and b.column_name not like '%__substr%'\n"
           "  and a.tenant_id = ##REPLACE_TENANT_ID## and a.table_id = ##REPLACE_TABLE_ID##\n"
           "group by b.column_name";
}

// Two fixed stored values are reported as '0'; every other min and max goes through des_hex_str.
std::string column_min_max(bool lower) {
    std::string stat = lower ? "vexora.__all_column_statistic" : "vexora.__all_virtual_column_statistic";
    return "select /*+ READ_CONSISTENCY(weak),leading(a,b) use_hash(a,b) */ column_id columnId,\n"
           "  case when min_value = '19070000FDFFFFFFFFFFFFFFFF01' then '0' else des_hex_str(min_value) end minValue,\n"
           "  case when max_value = '19070000FEFFFFFFFFFFFFFFFF01' then '0' else des_hex_str(max_value) end maxValue\n"
           "from " + stat + "\nwhere tenant_id = ##REPLACE_TENANT_ID## and table_id = ##REPLACE_TABLE_ID##";
}

// part switches to the partition histogram view and adds PARTITION_NAME to both the select list
// and the ordering. Rows then come by partition, then column, then endpoint number.
std::string histogram(std::string_view schema, bool part) {
    return std::string("SELECT OWNER AS TABLE_OWNER, TABLE_NAME, ") + (part ? "PARTITION_NAME, " : "") +
           "COLUMN_NAME, ENDPOINT_NUMBER, ENDPOINT_VALUE, ENDPOINT_ACTUAL_VALUE\nFROM " + std::string(schema) +
           (part ? ".DBA_PART_HISTOGRAMS" : ".DBA_TAB_HISTOGRAMS") +
           "\nWHERE OWNER = '##REPLACE_DATABASE_NAME##' AND TABLE_NAME = '##REPLACE_TABLE_NAME##'\nORDER BY " +
           (part ? "PARTITION_NAME, " : "") + "COLUMN_NAME, ENDPOINT_NUMBER";
}

// Used by two keys: once as is and once with a tenant filter appended.
constexpr std::string_view kDatabaseView =
    "SELECT /*+ READ_CONSISTENCY(WEAK) */ tenant_id, tenant_name, database_id, database_name, comment, in_recyclebin "
    "FROM vexora.gv$database";

// Stores every template under its key; the _vxversion4 keys hold the forms built with v4 set. A
// later set_value under the same key goes to the same registry.
void load(MetaRegistry& r) {
    r.set_value("sql_audit_by_trace_id_limit1_mysql", std::string(kAuditByTraceMysql));
    r.set_value("sql_audit_by_trace_id_limit1_oracle", std::string(kAuditByTraceOracle));
    r.set_value("sql_audit_item_mysql", audit_item('`', false));
    r.set_value("sql_audit_item_oracle", audit_item('"', false));
    r.set_value("sql_audit_item_mysql_vxversion4", audit_item('`', true));
    r.set_value("sql_audit_item_oracle_vxversion4", audit_item('"', true));
    r.set_value("sql_plan_monitor_dfo_op_oracle", dfo_op_oracle(false));
    r.set_value("sql_plan_monitor_dfo_op_mysql", dfo_op_mysql(false));
    r.set_value("sql_plan_monitor_svr_agg_template_oracle", svr_agg_oracle(false));
    r.set_value("sql_plan_monitor_svr_agg_template_mysql", svr_agg_mysql(false));
    r.set_value("sql_plan_monitor_detail_template_oracle", detail_oracle(false));
    r.set_value("sql_plan_monitor_detail_template_mysql", detail_mysql(false));
    r.set_value("sql_plan_monitor_dfo_op_oracle_vxversion4", dfo_op_oracle(true));
    r.set_value("sql_plan_monitor_dfo_op_mysql_vxversion4", dfo_op_mysql(true));
    r.set_value("sql_plan_monitor_svr_agg_template_oracle_vxversion4", svr_agg_oracle(true));
    r.set_value("sql_plan_monitor_svr_agg_template_mysql_vxversion4", svr_agg_mysql(true));
    // The db_time templates use the averaged MY_* times with 2 decimals. Only the MySQL one
    // filters CON_ID by the tenant id placeholder.
    r.set_value("sql_plan_monitor_db_time_mysql_template_vxversion4",
                "SELECT COUNT(1) THREAD_NUM, PLAN_LINE_ID, PLAN_DEPTH, PLAN_OPERATION, SUM(OUTPUT_ROWS) "
                "TOTAL_OUTPUT_ROWS, " + my_times("TRUNCATE", true, 2) +
                    "\nFROM vexora.gv$sql_plan_monitor\nWHERE CON_ID = ##REPLACE_TENANT_ID## AND trace_id = "
                    "'##REPLACE_TRACE_ID##'\nGROUP BY PLAN_LINE_ID, PLAN_OPERATION, PLAN_DEPTH\nORDER BY PLAN_LINE_ID");
    r.set_value("sql_plan_monitor_db_time_oracle_template_vxversion4",
                "SELECT COUNT(1) THREAD_NUM, PLAN_LINE_ID, PLAN_DEPTH, PLAN_OPERATION, SUM(OUTPUT_ROWS) "
                "TOTAL_OUTPUT_ROWS, " + my_times("TRUNC", true, 2) +
                    "\nFROM SYS.gv$sql_plan_monitor\nWHERE trace_id = '##REPLACE_TRACE_ID##'\n"
                    "GROUP BY PLAN_LINE_ID, PLAN_OPERATION, PLAN_DEPTH\nORDER BY PLAN_LINE_ID");
    r.set_value("sql_plan_monitor_detail_template_oracle_vxversion4", detail_oracle(true));
    r.set_value("sql_plan_monitor_detail_template_mysql_vxversion4", detail_mysql(true));
    r.set_value("select_all_gv_database_view", std::string(kDatabaseView));
    // This key takes a con id placeholder, while select_tenant_cdb_database below takes none.
    r.set_value("select_cdb_database",
                "SELECT con_id AS tenant_id, object_id AS database_id, object_name AS database_name "
                "FROM vexora.cdb_objects WHERE OBJECT_TYPE = 'DATABASE' AND con_id = ##REPLACE_CON_ID##");
    r.set_value("select_tenant_cdb_database",
                "SELECT con_id AS tenant_id, object_id AS database_id, object_name AS database_name "
                "FROM vexora.DBA_OBJECTS WHERE OBJECT_TYPE = 'DATABASE'");
    r.set_value("select_tenant_gv_database_view", std::string(kDatabaseView) + " WHERE tenant_id = ##REPLACE_TENANT_ID##");
    r.set_value("get_table_id",
                "select table_id from vexora.gv$table where tenant_id = ##REPLACE_TENANT_ID## and database_id = "
                "##REPLACE_DATABASE_ID## and table_name = '##REPLACE_TABLE_NAME##' limit 1");
    // Finds the table id by joining the table list to the object list twice. The first join finds
    // the database object of the same owner, and the second finds the table object of that name.
    r.set_value("get_table_id_for_vx4",
                "select tbl.object_id as table_id from vexora.CDB_TABLES t\n"
                "join vexora.CDB_OBJECTS db on t.con_id = db.con_id and t.owner = db.owner and db.object_type = "
                "'DATABASE'\n"
                "join vexora.CDB_OBJECTS tbl on t.con_id = tbl.con_id and t.owner = tbl.owner and t.table_name = "
                "tbl.object_name and tbl.object_type = 'TABLE'\n"
                "where t.con_id = ##REPLACE_CON_ID## and db.object_id = ##REPLACE_OBJECT_ID## and t.table_name = "
                "'##REPLACE_TABLE_NAME##' limit 1");
    // One row per index, with its column names joined by commas in seq_in_index order.
    r.set_value("get_table_index",
                "select key_name as index_name, group_concat(column_name order by seq_in_index separator ',') as "
                "column_name from vexora.__tenant_virtual_table_index where table_id = ##REPLACE_TABLE_ID## "
                "group by key_name");
    r.set_value("get_database_name",
                "select database_name from vexora.gv$database where tenant_id = ##REPLACE_TENANT_ID## and "
                "database_id = ##REPLACE_DATABASE_ID## limit 1");
    r.set_value("get_sql_audit_for_sql_review", sql_review(false));
    r.set_value("get_sql_audit_vx4_for_sql_review", sql_review(true));
    r.set_value("get_plan_explains",
                "select /*+ READ_CONSISTENCY(WEAK) */ plan_depth as planDepth, plan_line_id as planLineId, operator, "
                "name as objectName from vexora.gv$plan_cache_plan_explain where tenant_id = ##REPLACE_TENANT_ID## "
                "and ip = '##REPLACE_SVR_IP##' and port = ##REPLACE_SVR_PORT## and plan_id = ##REPLACE_PLAN_ID##");
    r.set_value("get_plan_explains_for_vx4",
                "select /*+ READ_CONSISTENCY(WEAK) */ plan_depth as planDepth, plan_line_id as planLineId, operator, "
                "name as objectName, `rows`, cost from vexora.gv$vx_plan_cache_plan_explain where tenant_id = "
                "##REPLACE_TENANT_ID## and svr_ip = '##REPLACE_SVR_IP##' and svr_port = ##REPLACE_SVR_PORT## and "
                "plan_id = ##REPLACE_PLAN_ID##");
    r.set_value("get_tables",
                "select table_name as tableName, table_id as tableId from vexora.gv$table where database_name = "
                "'##REPLACE_DATABASE_NAME##' limit 1");
    r.set_value("get_tables_for_vx4",
                "select table_schema as databaseName, table_name as tableName from information_schema.tables where "
                "table_schema = '##REPLACE_DATABASE_NAME##' and table_type='BASE TABLE' limit 1");
    r.set_value("get_tenants", "select tenant_name as tenantName, tenant_id as tenantId from vexora.gv$tenant");
    r.set_value("get_colum_list_on_lower_version", column_list(true));
    r.set_value("get_colum_list", column_list(false));
    r.set_value("get_column_min_and_max_value_list_on_lower_version", column_min_max(true));
    r.set_value("get_column_min_and_max_value_list", column_min_max(false));
    r.set_value("get_tenant_name_list", "select tenant_name from vexora.__all_tenant;");
    r.set_value("get_tenant_name_list_for_v4",
                "SELECT tenant_name FROM vexora.DBA_VX_TENANTS where TENANT_TYPE != 'META';");
    // Counts sampled rows per plan line and event, and labels an empty EVENT 'CPU + WAIT FOR CPU'.
    // Percent is each group's share of all rows through SUM(COUNT(1)) OVER (); for example, 30 of
    // 120 gives 25.00. Rows come by line id, then by count descending.
    r.set_value("ash_top_event_mysql",
                "SELECT SQL_PLAN_LINE_ID OP_ID, IF(EVENT = '', 'CPU + WAIT FOR CPU', EVENT) AS EVENT, WAIT_CLASS, "
                "COUNT(1) EVENT_CNT, ROUND(COUNT(1) * 100 / SUM(COUNT(1)) OVER (), 2) AS Percent, MAX(P1TEXT) "
                "P1TEXT, MAX(P1) P1, MAX(P2TEXT) P2TEXT,  MAX(P2) P2, MAX(P3TEXT) P3TEXT, MAX(P3) P3\n"
                "FROM VEXORA.GV$ACTIVE_SESSION_HISTORY A WHERE CON_ID = ##REPLACE_TENANT_ID## AND TRACE_ID = "
                "'##REPLACE_TRACE_ID##' GROUP BY A.SQL_PLAN_LINE_ID, A.EVENT, A.WAIT_CLASS ORDER BY 1 ASC, 4 DESC");
    r.set_value("sql_plan_monitor_histogram_mysql", histogram("vexora", false));
    r.set_value("sql_plan_monitor_histogram_oracle", histogram("SYS", false));
    r.set_value("sql_plan_monitor_part_histogram_mysql", histogram("vexora", true));
    r.set_value("sql_plan_monitor_part_histogram_oracle", histogram("SYS", true));
}

// Accepts only ASCII digits, with no sign or spaces, and refuses the empty view. So "", "-1" and
// "1.5" fail, while "007" passes.
bool is_digits(std::string_view v) {
    if (v.empty()) return false;
    for (char c : v)
        if (c < '0' || c > '9') return false;
    return true;
}

// Accepts letters, digits, '_', '$' and '#', so a passing value holds no quote, space, dot, comma
// or parenthesis.
bool is_identifier(std::string_view v) {
    if (v.empty()) return false;
    for (char c : v) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '$' || c == '#';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

// One registry for the whole process. It is created on the first call, with load handed to its
// constructor, and C++ runs that static initialization once even when threads race.
MetaRegistry& GlobalSqlMeta::registry() {
    static MetaRegistry r(&load);
    return r;
}

// Every member forwards to that single registry, so a value set through any GlobalSqlMeta object
// is what every other object reads.
void GlobalSqlMeta::set_value(std::string_view key, std::string value) { registry().set_value(key, std::move(value)); }
std::optional<std::string> GlobalSqlMeta::get_value(std::string_view key) const { return registry().get_value(key); }
std::optional<std::string> GlobalSqlMeta::rm_value(std::string_view key) { return registry().rm_value(key); }
std::vector<std::string> GlobalSqlMeta::keys() const { return registry().keys(); }

// Tells how a placeholder's value is checked. A name in none of the lists gives nullopt, which
// value_for turns into an error.
std::optional<GlobalSqlMeta::Slot> GlobalSqlMeta::slot_of(std::string_view p) {
    if (p == TRACE_ID || p == SVR_IP || p == TENANT_NAME || p == DATABASE_NAME || p == TABLE_NAME)
        return Slot::QuotedText;
    if (p == PLAN_ID || p == TENANT_ID || p == SVR_PORT || p == REQUEST_FROM_TIME || p == REQUEST_TO_TIME ||
        p == ELAPSED_TIME || p == LIMIT || p == DATABASE_ID || p == TABLE_ID || p == CON_ID || p == OBJECT_ID)
        return Slot::Number;
    if (p == SQL_AUDIT_TABLE_NAME) return Slot::AuditView;
    if (p == VX_VERSION_PARAMS_VALUE) return Slot::ParamsValue;
    if (p == PLAN_EXPLAIN_TABLE_NAME) return Slot::PlanExplainView;
    if (p == ORDER_BY) return Slot::OrderBy;
    return std::nullopt;
}

// Returns each ##NAME## marker in order of appearance, hashes included, and lists a marker again
// each time it repeats. Example: in "###X##" it first tries the name "#X", which holds '#', then
// moves one character on and finds "##X##".
std::vector<std::string> GlobalSqlMeta::placeholders_of(std::string_view text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while ((pos = text.find("##", pos)) != std::string_view::npos) {
        std::size_t end = text.find("##", pos + 2);
        // An opening ## with no closing ## ends the scan; the rest of the text holds no markers.
        if (end == std::string_view::npos) break;
        std::string_view name = text.substr(pos + 2, end - pos - 2);
        // On a valid name the scan resumes after the closing ##. Otherwise it moves one character
        // on, so an overlapping hash pair can still start a marker.
        if (!name.empty() && is_identifier(name) && name.find('#') == std::string_view::npos) {
            out.emplace_back(text.substr(pos, end + 2 - pos));
            pos = end + 2;
        } else {
            pos += 1;
        }
    }
    return out;
}

namespace {

// Checks one value against its slot and returns the text that enters the
// statement: outside text only ever enters as escaped literal content or as a
// checked number; everything else must be one of the fixed texts.
std::string admit(std::string_view placeholder, GlobalSqlMeta::Slot slot, const std::string& value,
                  const GlobalSqlMeta::LiteralEscaper& escape) {
    using S = GlobalSqlMeta::Slot;
    // Always throws. Its std::string return type only lets it stand as the returned value in the
    // branches below.
    auto refuse = [&](std::string_view what) -> std::string {
        throw VXDIAGInvalidArgs(std::string(placeholder) + " takes " + std::string(what) + ", not '" + value + "'");
    };
    // Passes only an exact, case-sensitive match to one of the allowed texts, and returns the
    // value unchanged.
    auto one_of = [&](std::initializer_list<std::string_view> allowed, std::string_view what) {
        for (std::string_view a : allowed)
            if (value == a) return value;
        return refuse(what);
    };
    switch (slot) {
        case S::QuotedText:
            // The escaper's output goes in as is, between the template's own quotes, so the
            // caller's escaper decides what the literal may hold. With no escaper the call throws
            // instead of inserting raw text.
            if (!escape) throw VXDIAGInvalidArgs("no literal escaping given for " + std::string(placeholder));
            return escape(value);
        case S::Number:
            // Example: "42" passes, while "42 OR 1" and "" are refused.
            return is_digits(value) ? value : refuse("a decimal number");
        case S::AuditView:
            // A non-identifier value is refused with this plainer message before the membership
            // test.
            if (!is_identifier(value)) refuse("a view name");
            return one_of({GlobalSqlMeta::AUDIT_VIEW_V4, GlobalSqlMeta::AUDIT_VIEW}, "an audit view name");
        case S::PlanExplainView:
            if (!is_identifier(value)) refuse("a view name");
            return one_of({GlobalSqlMeta::PLAN_EXPLAIN_VIEW_V4, GlobalSqlMeta::PLAN_EXPLAIN_VIEW},
                          "a plan-explain view name");
        // The params item and the order lists skip the identifier test; only the exact fixed texts
        // get through.
        case S::ParamsValue:
            return one_of({GlobalSqlMeta::PARAMS_VALUE_V4, GlobalSqlMeta::PARAMS_VALUE}, "a params select item");
        case S::OrderBy:
            return one_of({GlobalSqlMeta::ORDER_SVR_AGG_FIRST, GlobalSqlMeta::ORDER_SVR_AGG_SECOND,
                           GlobalSqlMeta::ORDER_DETAIL_FIRST, GlobalSqlMeta::ORDER_DETAIL_SECOND},
                          "one of the fixed order lists");
    }
    // Reached only for a Slot value outside the cases above.
    return refuse("a known kind of value");
}

}  // namespace

namespace {

// A template cut at its placeholders: fixed text, then one placeholder, and
// so on; the last piece has no placeholder.
struct Piece {
    // Both views point into the text given to cut, so that text must outlive the pieces.
    std::string_view fixed;
    std::string_view placeholder;  // empty for the last piece
};

// Example: "a = '##X##' b" gives {"a = '", "##X##"} and {"' b", empty}. A text with n markers
// yields n + 1 pieces.
std::vector<Piece> cut(std::string_view text) {
    std::vector<Piece> pieces;
    std::size_t pos = 0;
    for (const std::string& p : GlobalSqlMeta::placeholders_of(text)) {
        // Searching from the end of the previous marker maps each repeat of a marker to its next
        // occurrence, in order.
        std::size_t at = text.find(p, pos);
        pieces.push_back({text.substr(pos, at - pos), text.substr(at, p.size())});
        pos = at + p.size();
    }
    pieces.push_back({text.substr(pos), {}});
    return pieces;
}

// Returns a reference into values, so the map must stay alive while the result is used. Unknown
// placeholders and missing values both throw VXDIAGInvalidArgs.
const std::string& value_for(std::string_view placeholder,
                             const std::map<std::string, std::string, std::less<>>& values) {
    if (!GlobalSqlMeta::slot_of(placeholder))
        throw VXDIAGInvalidArgs("unknown placeholder " + std::string(placeholder));
    auto it = values.find(placeholder);
    if (it == values.end()) throw VXDIAGInvalidArgs("no value given for " + std::string(placeholder));
    return it->second;
}

// The checked values go in through the toolbox's placeholder engine: the
// template is restated in its #{name} form and filled as plain text, the
// values being escaped or checked already.
std::string engine_fill(const std::vector<Piece>& pieces, const std::vector<std::string>& filled) {
    // Example: the pieces {"a = ", "##X##"} and {"", empty} with filled "5" become the template "a
    // = #{p0}", with p0 = "5".
    std::string tmpl;
    Value vals = Value::object();
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        // Fixed text holding "#{" is refused, because it would read like the #{pN} markers added
        // here.
        if (pieces[i].fixed.find("#{") != std::string_view::npos)
            throw VXDIAGInvalidArgs("template text holds \"#{\"");
        tmpl.append(pieces[i].fixed);
        // The last piece has no placeholder, so no marker or value follows it.
        if (i + 1 == pieces.size()) break;
        std::string name = "p" + std::to_string(i);
        tmpl += "#{" + name + "}";
        vals[name] = filled[i];
    }
    return StringUtils::fill_placeholders(tmpl, vals, StringUtils::FillContext::Text);
}

}  // namespace

// Checks and writes in every value: numbers and fixed choices through admit, quoted text through
// escape. filled has one entry per piece, and the entry of the last piece stays unused.
std::string GlobalSqlMeta::fill_text(std::string_view text,
                                     const std::map<std::string, std::string, std::less<>>& values,
                                     const LiteralEscaper& escape) {
    std::vector<Piece> pieces = cut(text);
    std::vector<std::string> filled(pieces.size());
    // i + 1 < size skips the final piece, which has no placeholder.
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        std::string_view p = pieces[i].placeholder;
        filled[i] = admit(p, *slot_of(p), value_for(p, values), escape);
    }
    return engine_fill(pieces, filled);
}

// Builds a statement with separate parameters. Each quoted-text placeholder becomes %s, its quotes
// included, and its raw value goes into bound.params. Every other slot is checked by admit and
// written in. Example: with number N = 7 and text T = abc, "x = N and t = 'T' and q like 'a%'"
// gives "x = 7 and t = %s and q like 'a%%'" and params {"abc"}.
GlobalSqlMeta::Bound GlobalSqlMeta::bind_text(std::string_view text,
                                              const std::map<std::string, std::string, std::less<>>& values) {
    std::vector<Piece> pieces = cut(text);
    Bound bound;
    std::vector<std::string> filled(pieces.size());
    std::vector<char> marker(pieces.size(), 0);
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        std::string_view p = pieces[i].placeholder;
        // value_for has already rejected unknown placeholders, so the slot_of results below are
        // always present.
        const std::string& value = value_for(p, values);
        if (*slot_of(p) == Slot::QuotedText) {
            // The literal's quotes go with the marker: the connector writes its own.
            if (pieces[i].fixed.empty() || pieces[i].fixed.back() != '\'' || pieces[i + 1].fixed.empty() ||
                pieces[i + 1].fixed.front() != '\'')
                throw VXDIAGInvalidArgs(std::string(p) + " does not stand inside single quotes");
            // params keep the order of the markers in the text, which is also the order of the %s
            // markers.
            bound.params.emplace_back(value);
            marker[i] = true;
        } else {
            filled[i] = admit(p, *slot_of(p), value, nullptr);
        }
    }
    // With markers present the connector reads "%%" as one "%". The fixed
    // text is adjusted piece by piece; the values then go in through the engine.
    std::vector<std::string> fixed_texts(pieces.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        std::string_view f = pieces[i].fixed;
        // trim_front drops the closing quote after a marker, and trim_back drops the opening quote
        // before one.
        std::size_t trim_front = i > 0 && marker[i - 1] ? 1 : 0;
        std::size_t trim_back = i + 1 < pieces.size() && marker[i] ? 1 : 0;
        // Example: in '##A##'##B##' the piece between the markers is a single quote that both
        // would trim, so it is refused.
        if (f.size() < trim_front + trim_back) throw VXDIAGInvalidArgs("two quoted placeholders share one quote");
        f = f.substr(trim_front, f.size() - trim_front - trim_back);
        for (char c : f) {
            fixed_texts[i] += c;
            // bound.params is complete by now, so doubling happens only when at least one marker
            // exists. Without markers the text goes out unchanged.
            if (c == '%' && !bound.params.empty()) fixed_texts[i] += '%';
        }
        // The %s goes to the engine as this piece's value, so markers travel the same fill path as
        // checked values.
        if (marker[i]) filled[i] = "%s";
    }
    // adjusted holds views into fixed_texts, which stays alive until engine_fill returns below.
    std::vector<Piece> adjusted(pieces.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) adjusted[i] = {fixed_texts[i], pieces[i].placeholder};
    bound.sql = engine_fill(adjusted, filled);
    return bound;
}

// Gives nullopt only when the key is unknown. A known key with bad or missing values throws
// instead.
std::optional<GlobalSqlMeta::Bound> GlobalSqlMeta::bind(
    std::string_view key, const std::map<std::string, std::string, std::less<>>& values) const {
    auto text = get_value(key);
    if (!text) return std::nullopt;
    return bind_text(*text, values);
}

// Looks up the template by key and fills it through fill_text. An unknown key gives nullopt, and
// bad values throw.
std::optional<std::string> GlobalSqlMeta::fill(std::string_view key,
                                               const std::map<std::string, std::string, std::less<>>& values,
                                               const LiteralEscaper& escape) const {
    auto text = get_value(key);
    if (!text) return std::nullopt;
    return fill_text(*text, values, escape);
}

// Reads the digits before the first dot; with no dot, the whole text counts. Examples: "4.2.1"
// gives 4 and "10" gives 10, while "v4.0", "" and ".5" give 0. The nine-digit cap keeps std::stoi
// within int range.
int GlobalSqlMeta::major_version(std::string_view version) {
    std::string_view first = version.substr(0, version.find('.'));
    if (!is_digits(first) || first.size() > 9) return 0;
    return std::stoi(std::string(first));
}

}  // namespace vxdiag
