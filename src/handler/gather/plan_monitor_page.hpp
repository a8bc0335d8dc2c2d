#pragma once
// The page of the plan-monitor report: one HTML file beside a copy of the
// program's "resources", written fragment by fragment in the report's step
// order. Every value from the database or the audited statement is
// HTML-escaped; inside the graph arrays it is also escaped for a
// single-quoted script string, and numbers are written from their parsed
// value, never as the server's text, so nothing from the database can run as
// script. Large results (plan-monitor details) are written row by row.
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/tool/text_table.hpp"

namespace vxdiag {

// Plan-monitor statistic names by id: type and name.
struct PlanMonitorStat {
    int64_t type = 0;
    std::string name;
};
using PlanMonitorStatNames = std::map<int64_t, PlanMonitorStat>;

// One result row read by column name (any case); values as the server wrote
// them, nullopt for NULL or a column the row lacks.
class PmColumns {
public:
    PmColumns() = default;
    explicit PmColumns(const std::vector<std::string>& names);
    std::optional<size_t> index(std::string_view name) const;
    const std::vector<std::string>& names() const { return names_; }

private:
    std::vector<std::string> names_;
    std::unordered_map<std::string, size_t> by_upper_;
};

class PmRow {
public:
    PmRow(const PmColumns& columns, const std::vector<std::optional<std::string_view>>& cells)
        : columns_(columns), cells_(cells) {}
    std::optional<std::string_view> get(std::string_view column) const;
    // A number column: NULL, a missing column or text that is no number read as 0.
    double number(std::string_view column) const;
    // %d of the report: the whole part, toward zero.
    int64_t whole(std::string_view column) const;
    std::string text(std::string_view column) const;

private:
    const PmColumns& columns_;
    const std::vector<std::optional<std::string_view>>& cells_;
};

// The page's number formats.
std::string pm_f(double v);        // %f: six decimals
std::string pm_2f(double v);       // %.2f
std::string pm_d(int64_t v);       // %d
int64_t pm_whole(std::string_view text);  // %d of a text (a decimal text truncated); 0 when no number
double pm_number(std::string_view text);  // 0 when no number

// Statistic texts of a row: up to six "name(value);<br/>" entries, names and
// values HTML-escaped (the page shows them as markup in a popover).
std::string detail_otherstat_explain(const PmRow& row, const PlanMonitorStatNames& stats);
std::string dfo_otherstat_explain(const PmRow& row, const PlanMonitorStatNames& stats);

// One element of each data array, ending in ",".
std::string pm_dfo_element(const PmRow& row, bool sched, bool v4, const PlanMonitorStatNames& stats);
std::string pm_svr_element(const PmRow& row, bool v4);
std::string pm_detail_element(const PmRow& row, bool v4, const PlanMonitorStatNames& stats);
std::string pm_db_time_element(const PmRow& row);

// Array framing: "<script> var NAME = [" ... "{start:0}];</script><p>TITLE</p><div ...>".
std::string pm_array_open(const std::string& name);
std::string pm_array_close(const std::string& name, const std::string& title);

// The audit record shown vertically: the first row with the greatest
// ELAPSED_TIME (read as an integer) among the rows whose QUERY_SQL and
// TENANT_NAME are not empty; nullopt when there is none or a column is missing.
std::optional<size_t> pm_vertical_record(const std::vector<std::string>& columns,
                                         const std::vector<std::vector<std::optional<std::string>>>& rows);

// A collation record of the table checks.
struct CollationRecord {
    std::string database, table, column, data_type, collation;
    std::optional<std::string> charset;
};

class PlanMonitorPage {
public:
    explicit PlanMonitorPage(std::string path) : path_(std::move(path)) {}
    const std::string& path() const { return path_; }

    // Creates the file (replacing an earlier one) with the page head of the
    // major version. Every writer throws when the file cannot be written.
    void report_header(int major_version);
    void report(std::string_view fragment);
    void report_pre(std::string_view text);
    void report_optimization_info_warn(const std::string& notes);
    void report_footer();

    // A headed section: "<div><h2 id='NAME_anchor'>TITLE</h2><div id='NAME'
    // [class='v'] style='display: none'>"; closed by section_inner_close and
    // section_close.
    void section_open(const std::string& name, const std::string& title, bool striped);
    void section_inner_close() { report("</div>"); }
    void section_close() { report("</div>\n"); }

    void vertical_audit(const std::vector<std::string>& columns,
                        const std::vector<std::vector<std::optional<std::string>>>& rows);
    void collation_inconsistent(const std::vector<CollationRecord>& records, const std::vector<std::string>& collations);
    void collation_consistent(const std::string& collation);
    // The graph calls, in the page's order.
    void report_fast_preview(int major_version);
    void statements_used(const std::string& dfo, const std::string& sqc, const std::string& detail);

    void flush();

private:
    void check();
    std::string path_;
    std::ofstream out_;
};

// Copies the assets directory `source` whole to `target`, which must not exist.
void copy_cs_resource(const std::string& source, const std::string& target);

}  // namespace vxdiag
