#pragma once
// `gather plan_monitor`: one HTML report about one SQL execution named by its
// trace id. Two connections: the sys tenant's (audit, plan monitor, plan
// cache, statistic names, variables and parameters) and the business
// tenant's from `--env` (EXPLAIN, DISPLAY_CURSOR, ASH, DB time, table
// checks), which is the sys connection itself without `--env`. The tenant's
// SQL mode and the server version choose the statements and the page head.
// The table checks dump every table the statement names through inner
// `GatherTableDumpHandler` runs. The page itself is plan_monitor_page.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/io/io.hpp"
#include "common/result.hpp"
#include "common/tool/sql_table_extractor.hpp"
#include "common/value.hpp"
#include "handler/gather/plan_monitor_page.hpp"

namespace vxdiag {

class VXConnector;
class TextTable;

class GatherPlanMonitorHandler : public SafeStdio {
public:
    // `is_scene`: a code scene's pack directory is `gather_pack_dir` itself.
    explicit GatherPlanMonitorHandler(std::shared_ptr<HandlerContext> context, std::string gather_pack_dir = "./",
                                      bool is_scene = false);
    ~GatherPlanMonitorHandler();

    // 200 {"store_dir": pack directory}; 500 "init option failed" when the
    // options, the business connection or the mode detection fail; 500 with
    // the error text when the audit view does not hold the trace (the pack
    // directory then holds "resources" and "result_summary.txt"). In scene
    // mode several reports may go into one pack: they share its "resources",
    // and a report after the first is named "sql_plan_monitor_report_<n>.html"
    // (its create-table script "create_tables_<time>_<n>.sql").
    VxdiagResult handle();

    // The suffix of the first report name not taken in `pack_dir`: "" for
    // "sql_plan_monitor_report.html", else "_2", "_3", ...
    static std::string free_report_suffix(const std::string& pack_dir);

    // ---- pure rules, exposed for the tests --------------------------------------
    // Whether EXPLAIN EXTENDED is tried on an audited text.
    static bool sql_eligible_for_explain_extended(const std::optional<std::string>& sql);
    // The first `limit` characters and "...<truncated,len=N>" for a longer text.
    static std::string truncate_sql_for_log(const std::string& sql, size_t limit = 1024);
    // First reference of each (database, table) key; the key's database is the
    // reference's, else `default_db`, else `env_db`.
    static std::vector<TableRef> deduplicate_parse_tables(const std::vector<TableRef>& refs,
                                                          const std::optional<std::string>& default_db,
                                                          const std::optional<std::string>& env_db);
    // The create-table script made of the definitions in a table-dump text;
    // empty when it holds none.
    static std::string create_tables_script(const std::string& dump_text, const std::optional<std::string>& database);
    // The first version of three or four dot-separated numbers in a text
    // (`four_parts`: only four).
    static std::optional<std::string> find_version(const std::string& text, bool four_parts);

    const std::string& pack_dir() const { return pack_dir_; }

private:
    struct Stmt {
        std::string sql;          // as sent: "%s" markers for the bound values
        std::vector<Value> params;
        std::string shown;        // with the values written out, for the page and the console
    };
    enum class RunOutcome { completed, trace_not_found, stopped };

    bool init_option();
    bool init_db_conn();
    bool validate_database(const Value& info);
    bool tenant_mode_detected();

    RunOutcome handle_plan_monitor_from_vx();
    Stmt stmt(std::string_view text) const;  // the run's values filled in
    bool report_sql_audit(const Stmt& lookup);
    void report_plan_explain();
    void report_plan_cache();
    void report_display_cursor();
    void report_schema();
    void report_table_collation_check();
    void report_table_histograms();
    void report_ash();
    void init_monitor_stat();
    void report_sql_audit_details();
    void report_sql_plan_monitor_dfo_op();
    void report_db_time_display_op();
    void report_sql_plan_monitor_svr_agg();
    void report_sql_plan_monitor_detail();
    void report_closing_lines();
    void write_summary();

    std::vector<std::string> get_stat_stale_yes_tables();
    void write_create_tables_sql(const std::string& dump_text);
    std::vector<TableRef> parse_tables();

    // Statement helpers over a connection.
    TextTable query_table(VXConnector& conn, const Stmt& s);
    // Streams an HTML table into the page; returns the number of rows.
    size_t stream_html_table(VXConnector& conn, const Stmt& s);
    // Streams one data array into the page, one element per row.
    template <class Element>
    void stream_array(VXConnector& conn, const Stmt& s, const std::string& name, const std::string& title,
                      Element element);

    std::shared_ptr<HandlerContext> context_;
    std::string local_stored_path_;
    bool is_scene_;
    int64_t gather_timestamp_;
    std::optional<std::string> trace_id_;
    std::optional<std::string> skip_;
    std::string tenant_mode_;
    int vx_major_version_ = 0;
    std::string vx_version_;
    std::string sql_audit_name_ = "gv$sql_audit";
    std::string plan_explain_name_ = "gv$plan_cache_plan_explain";
    std::optional<Value> db_conn_;
    std::unique_ptr<VXConnector> sys_connector_;
    std::unique_ptr<VXConnector> business_connector_;
    VXConnector* db_connector_ = nullptr;  // the business connection, or the sys one
    PlanMonitorStatNames stat_name_;
    std::string pack_dir_;
    std::string report_suffix_;  // "" or "_<n>" for a later report in a scene pack
    std::string cluster_name_;
    std::unique_ptr<PlanMonitorPage> page_;
    std::vector<std::vector<std::string>> summary_rows_;
    std::chrono::steady_clock::time_point run_started_;

    // From the trace row.
    std::string query_sql_;
    std::string tenant_name_;
    std::optional<std::string> trace_db_;
    std::string plan_id_, tenant_id_, svr_ip_, svr_port_;
    std::string not_found_text_;
    // Statements shown at the end of the page.
    std::string dfo_shown_, sqc_shown_, detail_shown_;
};

}  // namespace vxdiag
