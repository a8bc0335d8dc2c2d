/*
 * Builds the plan-monitor HTML report: it reads result rows by column name, turns each row into
 * one element of a script array for the page's graphs, and writes the page to one file in order.
 * PmColumns maps column names to cell positions without regard to case, and PmRow reads cells
 * through it as text, a number or a whole number, with 0 for anything absent or unparsable. The
 * element builders and statistic texts escape each text for markup or for a single-quoted script
 * string. PlanMonitorPage owns the output stream: report_header truncates and starts the file,
 * every later writer appends and throws on any stream failure, and report_footer closes it.
 */
#include "handler/gather/plan_monitor_page.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <set>
#include <stdexcept>

#include "common/errors.hpp"
#include "handler/meta/html_meta.hpp"

namespace vxdiag {

namespace fs = std::filesystem;

namespace {

using H = GlobalHtmlMeta;

// ASCII-only upper-casing through unsigned char, so bytes above 127 pass to toupper without a
// negative value; used to make column lookups case-blind.
std::string upper(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Parses the whole text as a base-10 int64 or gives nullopt: blanks around it are dropped and one
// leading '+' is allowed, since from_chars takes only '-'. "+" alone, "12.5", "7x" or a value past
// the int64 range all give nullopt.
std::optional<int64_t> exact_int(std::string_view text) {
    text = trimmed(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    int64_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return std::nullopt;
    return v;
}

// "name(value);<br/>" with both parts escaped for markup.
std::string stat_entry(std::string_view name, std::string_view value) {
    return H::escape(name) + "(" + H::escape(value) + ");<br/>";
}

// An id missing from the table is shown as its decimal number.
std::string stat_name(const PlanMonitorStatNames& stats, int64_t id) {
    auto it = stats.find(id);
    return it == stats.end() ? std::to_string(id) : it->second.name;
}

// The value is a byte count shown in mebibytes to three places: "1048576" gives "1.000MB", and
// unparsable text gives "0.000MB".
std::string megabytes(std::string_view value) {
    return fmt::format("{:.3f}MB", pm_number(value) / 1024.0 / 1024.0);
}

// Microseconds since the epoch as local "%Y-%m-%d %H:%M:%S.uuuuuu".
std::optional<std::string> local_time_us(std::string_view value) {
    // A non-integer value gives nullopt, and callers then show the raw text.
    auto us = exact_int(value);
    if (!us) return std::nullopt;
    int64_t secs = *us / 1000000, rem = *us % 1000000;
    // C++ division truncates toward zero, so a negative count leaves a negative remainder;
    // borrowing one second keeps the fraction in 0..999999. For -1 the split 0 s and -1 us becomes
    // -1 s and 999999 us.
    if (rem < 0) {
        rem += 1000000;
        secs -= 1;
    }
    std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    // localtime_r is the thread-safe POSIX form and fails for seconds the platform's time_t or
    // calendar cannot hold.
    if (!localtime_r(&t, &tm)) return std::nullopt;
    char buf[64];
    if (std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm) == 0) return std::nullopt;
    return fmt::format("{}.{:06d}", buf, rem);
}

std::string js(std::string_view text) { return H::js_string(text); }

}  // namespace

// ---- rows ----------------------------------------------------------------------------

PmColumns::PmColumns(const std::vector<std::string>& names) : names_(names) {
    // emplace keeps the first index when two names differ only in case, so a later duplicate
    // column is never found by name.
    for (size_t i = 0; i < names.size(); ++i) by_upper_.emplace(upper(names[i]), i);
}

std::optional<size_t> PmColumns::index(std::string_view name) const {
    auto it = by_upper_.find(upper(name));
    if (it == by_upper_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string_view> PmRow::get(std::string_view column) const {
    auto i = columns_.index(column);
    // A known column whose index lies past this row's cells reads as absent rather than out of
    // bounds.
    if (!i || *i >= cells_.size()) return std::nullopt;
    return cells_[*i];
}

double PmRow::number(std::string_view column) const {
    auto v = get(column);
    return v ? pm_number(*v) : 0.0;
}

int64_t PmRow::whole(std::string_view column) const {
    auto v = get(column);
    return v ? pm_whole(*v) : 0;
}

std::string PmRow::text(std::string_view column) const {
    auto v = get(column);
    return v ? std::string(*v) : std::string();
}

std::string pm_f(double v) { return fmt::format("{:.6f}", v); }
std::string pm_2f(double v) { return fmt::format("{:.2f}", v); }
std::string pm_d(int64_t v) { return std::to_string(v); }

// Strict number read: the trimmed text must be consumed entirely by strtod, so "12abc" and "" give
// 0, and an infinite or NaN result (such as "inf") also gives 0.
double pm_number(std::string_view text) {
    std::string s(trimmed(text));
    if (s.empty()) return 0.0;
    char* end = nullptr;
    errno = 0;
    double d = std::strtod(s.c_str(), &end);
    if (!end || *end != '\0' || !std::isfinite(d)) return 0.0;
    return d;
}

int64_t pm_whole(std::string_view text) {
    // The exact integer path comes first so values above 2^53 keep every digit; only other texts
    // go through a double.
    if (auto i = exact_int(text)) return *i;
    // Decimal texts truncate toward zero: "12.9" gives 12 and "-3.7" gives -3. Results outside
    // int64 clamp to its bounds, so "1e30" gives the maximum.
    double d = std::trunc(pm_number(text));
    if (d >= static_cast<double>(std::numeric_limits<int64_t>::max())) return std::numeric_limits<int64_t>::max();
    if (d <= static_cast<double>(std::numeric_limits<int64_t>::min())) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
}

// ---- statistic texts -------------------------------------------------------------------

std::string detail_otherstat_explain(const PmRow& row, const PlanMonitorStatNames& stats) {
    std::string out;
    // A row carries up to six statistic slots, OTHERSTAT_1 to OTHERSTAT_6; a slot whose id column
    // is absent or whose id is 0 adds nothing.
    for (int i = 1; i <= 6; ++i) {
        auto id_text = row.get(fmt::format("OTHERSTAT_{}_ID", i));
        if (!id_text) continue;
        int64_t id = pm_whole(*id_text);
        if (id == 0) continue;
        std::string value = row.text(fmt::format("OTHERSTAT_{}_VALUE", i));
        auto it = stats.find(id);
        std::string name = stat_name(stats, id);
        int64_t type = it == stats.end() ? 0 : it->second.type;
        // Type 2 values are byte counts shown in MB, type 3 values are microsecond timestamps
        // shown as local time, and every other type, including an id the table lacks (type 0),
        // shows the value as written.
        if (type == 2) {
            out += stat_entry(name, megabytes(value));
        } else if (type == 3) {
            auto when = local_time_us(value);
            out += stat_entry(name, when ? *when : value);
        } else {
            out += stat_entry(name, value);
        }
    }
    return out;
}

std::string dfo_otherstat_explain(const PmRow& row, const PlanMonitorStatNames& stats) {
    std::string out;
    for (int i = 1; i <= 6; ++i) {
        auto id_text = row.get(fmt::format("OTHERSTAT_{}_ID", i));
        if (!id_text) continue;
        int64_t id = pm_whole(*id_text);
        if (id == 0) continue;
        // DFO rows take the value from SUM_STAT_i while the id still comes from OTHERSTAT_i_ID.
        std::string value = row.text(fmt::format("SUM_STAT_{}", i));
        auto it = stats.find(id);
        if (it == stats.end()) {
            // An id the name table lacks shows its number; nothing to convert.
            out += stat_entry(std::to_string(id), value);
        } else if (it->second.type <= 1) {
            out += stat_entry(it->second.name, value);
        } else if (it->second.type == 2) {
            out += stat_entry(it->second.name, megabytes(value));
        }
    }
    return out;
}

// ---- array elements ----------------------------------------------------------------------

std::string pm_dfo_element(const PmRow& row, bool sched, bool v4, const PlanMonitorStatNames& stats) {
    // sched picks the refresh timestamps instead of the change timestamps; diff is end minus start
    // of whichever pair was read.
    double start = row.number(sched ? "MIN_FIRST_REFRESH_TS" : "MIN_FIRST_CHANGE_TS");
    double end = row.number(sched ? "MAX_LAST_REFRESH_TS" : "MAX_LAST_CHANGE_TS");
    std::string out = "{";
    // The v4 flag adds cpu and io fields at the front and a skewness field at the end.
    if (v4) out += "cpu:" + pm_f(row.number("MY_CPU_TIME")) + ",io:" + pm_f(row.number("MY_IO_TIME")) + ",";
    out += "start:" + pm_f(start) + ", end:" + pm_f(end) + ", diff:" + pm_f(end - start) +
           ", opid:" + pm_d(row.whole("PLAN_LINE_ID")) + ", op:'" + js(row.text("PLAN_OPERATION")) + "',tid:'" +
           js(row.text("PARALLEL")) + "',rows:" + pm_d(row.whole("TOTAL_OUTPUT_ROWS")) +
           ",est_rows:" + pm_d(row.whole("EST_ROWS")) + ", tag:'dfo', depth:" + pm_d(row.whole("PLAN_DEPTH")) +
           ", otherstat:'" + js(dfo_otherstat_explain(row, stats)) + "'";
    if (v4) out += ", skewness:" + pm_2f(row.number("SKEWNESS"));
    return out + "},";
}

std::string pm_svr_element(const PmRow& row, bool v4) {
    double start = row.number("MIN_FIRST_CHANGE_TS");
    double end = row.number("MAX_LAST_CHANGE_TS");
    std::string out = "{";
    if (v4) out += "cpu:" + pm_f(row.number("MY_CPU_TIME")) + ",io:" + pm_f(row.number("MY_IO_TIME")) + ",";
    out += "start:" + pm_f(start) + ", end:" + pm_f(end) + ", diff:" + pm_f(end - start) +
           ", opid:" + pm_d(row.whole("PLAN_LINE_ID")) + ", op:'" + js(row.text("PLAN_OPERATION")) + "',tid:'" +
           js(row.text("PARALLEL")) + "',svr:'" + js(row.text("SVR_IP") + ":" + row.text("SVR_PORT")) +
           "',rows:" + pm_d(row.whole("TOTAL_OUTPUT_ROWS")) + ", tag:'sqc', depth:" + pm_d(row.whole("PLAN_DEPTH"));
    if (v4) out += ", skewness:" + pm_2f(row.number("SKEWNESS"));
    return out + "},";
}

std::string pm_detail_element(const PmRow& row, bool v4, const PlanMonitorStatNames& stats) {
    double start = row.number("FIRST_CHANGE_TS");
    double end = row.number("LAST_CHANGE_TS");
    std::string out = "{";
    if (v4) out += "cpu:" + pm_f(row.number("MY_CPU_TIME")) + ",io:" + pm_f(row.number("MY_IO_TIME")) + ",";
    out += "start:" + pm_f(start) + ", end:" + pm_f(end) + ", diff:" + pm_f(end - start) +
           ", opid:" + pm_d(row.whole("PLAN_LINE_ID")) + ", op:'" + js(row.text("PLAN_OPERATION")) + "',tid:'" +
           js(row.text("PROCESS_NAME")) + "',rows:" + pm_d(row.whole("OUTPUT_ROWS")) +
           ", tag:'op', depth:" + pm_d(row.whole("PLAN_DEPTH")) + ", rescan:" + pm_d(row.whole("RESCAN_TIMES")) +
           ", svr_ip:'" + js(row.text("SVR_IP")) + "', otherstat:'" + js(detail_otherstat_explain(row, stats)) + "'";
    return out + "},";
}

std::string pm_db_time_element(const PmRow& row) {
    double cpu = row.number("MY_CPU_TIME"), io = row.number("MY_IO_TIME"), db = row.number("MY_DB_TIME");
    // The bar starts just above zero and spans the DB time: for db 2.5 it runs 0.000010 to
    // 2.500010 with diff 2.500000.
    double start = 0.00001, end = db + 0.00001;
    std::string otherstat = "my_db_time:" + pm_f(db) + ", my_cpu_time:" + pm_f(cpu) + ", my_io_time:" + pm_f(io);
    return "{cpu:" + pm_f(cpu) + ",io:" + pm_f(io) + ",start:" + pm_f(start) + ", end:" + pm_f(end) +
           ", diff:" + pm_f(end - start) + ", my_io_time:" + pm_f(io) + ", my_cpu_time:" + pm_f(cpu) +
           ", opid:" + pm_d(row.whole("PLAN_LINE_ID")) + ", op:'" + js(row.text("PLAN_OPERATION")) +
           "', est_rows:0, rows:" + pm_d(row.whole("TOTAL_OUTPUT_ROWS")) +
           ", tag:'db_time', tid: " + pm_d(row.whole("THREAD_NUM")) + ", depth:" + pm_d(row.whole("PLAN_DEPTH")) +
           ", otherstat:'" + js(otherstat) + "'},";
}

std::string pm_array_open(const std::string& name) { return "<script> var " + name + " = ["; }

std::string pm_array_close(const std::string& name, const std::string& title) {
    // Each element ends in a comma, so the closing {start:0} element completes the array literal;
    // the div id repeats the array name.
    return "{start:0}];</script><p>" + H::escape(title) + "</p><div class='bar' id='" + name + "'></div>\n";
}

std::optional<size_t> pm_vertical_record(const std::vector<std::string>& columns,
                                         const std::vector<std::vector<std::optional<std::string>>>& rows) {
    PmColumns cols(columns);
    auto q = cols.index("QUERY_SQL"), t = cols.index("TENANT_NAME"), e = cols.index("ELAPSED_TIME");
    if (!q || !t || !e) return std::nullopt;
    std::optional<size_t> best;
    int64_t best_elapsed = 0;
    for (size_t r = 0; r < rows.size(); ++r) {
        const auto& row = rows[r];
        // Rows shorter than the column list read their missing cells as NULL.
        auto cell = [&](size_t i) { return i < row.size() ? row[i] : std::nullopt; };
        // Rows with NULL or empty QUERY_SQL or TENANT_NAME, NULL ELAPSED_TIME, or an elapsed text
        // that is not an exact integer are skipped.
        if (!cell(*q) || cell(*q)->empty() || !cell(*t) || cell(*t)->empty() || !cell(*e)) continue;
        auto elapsed = exact_int(*cell(*e));
        if (!elapsed) continue;
        // Only a strictly larger elapsed time replaces the pick, so the first of equal rows wins;
        // the !best test lets the first qualifying row win even when its value is negative.
        if (!best || *elapsed > best_elapsed) {
            best = r;
            best_elapsed = *elapsed;
        }
    }
    return best;
}

// ---- the page ----------------------------------------------------------------------------

void PlanMonitorPage::check() {
    // Any failed stream state turns into an exception naming the path and the current errno text.
    if (!out_) throw VXDIAGException(fmt::format("write report file {} failed: {}", path_, std::strerror(errno)));
}

void PlanMonitorPage::report_header(int major_version) {
    // Closing and clearing first lets a second header call start a fresh file even after an
    // earlier failure left the stream in a bad state.
    if (out_.is_open()) out_.close();
    out_.clear();
    out_.open(path_, std::ios::out | std::ios::trunc | std::ios::binary);
    check();
    // A missing header entry writes nothing and the report continues.
    auto head = html_dict.get_value(major_version >= 4 ? "sql_plan_monitor_report_header_vxversion4"
                                                       : "sql_plan_monitor_report_header");
    report(head.value_or(""));
}

void PlanMonitorPage::report(std::string_view fragment) {
    // A closed stream, as after report_footer, is reopened in append mode, so later fragments
    // extend the file instead of replacing it.
    if (!out_.is_open()) {
        out_.clear();
        out_.open(path_, std::ios::out | std::ios::app | std::ios::binary);
        check();
    }
    // Binary mode and write with an explicit length keep fragment bytes unchanged, embedded NULs
    // included.
    out_.write(fragment.data(), static_cast<std::streamsize>(fragment.size()));
    check();
}

void PlanMonitorPage::flush() {
    if (!out_.is_open()) return;
    out_.flush();
    check();
}

void PlanMonitorPage::report_pre(std::string_view text) {
    report("<pre style='margin:20px;border:1px solid gray;'>" + H::escape(text) + "</pre>\n");
}

void PlanMonitorPage::report_optimization_info_warn(const std::string& notes) {
    // Empty notes write nothing at all, not even an empty box.
    if (notes.empty()) return;
    std::string body;
    // Newlines are swapped for <br/> after escaping so the inserted tags stay markup.
    for (char c : H::escape(notes)) body += c == '\n' ? std::string("<br/>") : std::string(1, c);
    report("<div class='statsWarning'>" + body + "</div>\n");
}

void PlanMonitorPage::report_footer() {
    report(html_dict.get_value("sql_plan_monitor_report_footer").value_or(""));
    // close sets failbit if the final flush fails, so check reports a write error surfacing only
    // at close.
    out_.close();
    check();
}

void PlanMonitorPage::section_open(const std::string& name, const std::string& title, bool striped) {
    // name is used for both ids; the inner div starts hidden, and callers must close it with
    // section_inner_close and then section_close.
    report("<div><h2 id='" + name + "_anchor'>" + title + "</h2><div id='" + name + "'" +
           (striped ? " class='v'" : "") + " style='display: none'>");
}

void PlanMonitorPage::vertical_audit(const std::vector<std::string>& columns,
                                     const std::vector<std::vector<std::optional<std::string>>>& rows) {
    // Defines the toggle and copy handlers the card's buttons call by record number; the outer
    // wrapper div is written even when no record qualifies.
    report(R"HTML(<script>
function toggleRecord(id) {
  var content = document.getElementById('record-content-' + id);
  var btn = document.getElementById('toggle-btn-' + id);
  var copy = document.getElementById('copy-btn-' + id);
  var shown = content.style.display !== 'none';
  content.style.display = shown ? 'none' : 'block';
  btn.textContent = shown ? '► 展开' : '▼ 收起';
  if (copy) copy.style.display = shown ? 'none' : 'inline-block';
}
function copyRecord(id) {
  var content = document.getElementById('record-content-' + id);
  var copy = document.getElementById('copy-btn-' + id);
  var text = content.innerText;
  var done = function () {
    var old = copy.textContent;
    copy.textContent = '✓ 已复制';
    setTimeout(function () { copy.textContent = old; }, 2000);
  };
  if (navigator.clipboard && navigator.clipboard.writeText) navigator.clipboard.writeText(text).then(done, function () {});
}
</script>
<div class='vertical-display mt-4'><h4 class='mb-3'>SQL Audit Information (Vertical View - Record with Maximum ELAPSED_TIME)</h4>
)HTML");
    // Only one card is written, so the element ids use the fixed number 0.
    if (auto r = pm_vertical_record(columns, rows)) {
        const auto& row = rows[*r];
        std::string card =
            "<div class='card'><div class='card-header'><strong>sql_audit (\\G)</strong> "
            "<button type='button' class='btn btn-sm btn-outline-secondary' id='toggle-btn-0' "
            "onclick='toggleRecord(0)'>► 展开</button> "
            "<button type='button' class='btn btn-sm btn-outline-secondary' id='copy-btn-0' style='display: none' "
            "onclick='copyRecord(0)'>复制</button></div>"
            "<div class='card-body' id='record-content-0' style='display: none'>"
            "<table class='table table-sm table-borderless'>\n";
        for (size_t i = 0; i < columns.size(); ++i) {
            // A NULL cell, or one past the end of a short row, is shown as the text NULL.
            std::string value = i < row.size() && row[i] ? *row[i] : std::string("NULL");
            card += "<tr><th style='text-align: right; width: 30%'>" + H::escape(columns[i]) + ":</th><td>" +
                    H::escape(value) + "</td></tr>\n";
        }
        card += "</table></div></div>\n";
        report(card);
    }
    report("</div>\n");
}

void PlanMonitorPage::collation_inconsistent(const std::vector<CollationRecord>& records,
                                             const std::vector<std::string>& collations) {
    std::string names;
    // Names are joined with ", ", and the count shown is the size of the list passed in, not a
    // count of distinct values in records.
    for (const auto& c : collations) names += (names.empty() ? "" : ", ") + c;
    std::string out =
        "<div class='statsWarning'><h4>⚠️ Collation Inconsistency Warning</h4>"
        "<p><strong>Issue:</strong> The SQL uses tables/columns with different collations. "
        "When executing SQL, all tables and columns should have the same collation for better performance. "
        "If collation can't keep consistent, columns will be casted, which may impact performance.</p>"
        "<p><strong>Found " + std::to_string(collations.size()) + " different collation(s):</strong> " +
        H::escape(names) +
        "</p>\n<table border='1' cellpadding='5' style='border-collapse: collapse;'>"
        "<tr style='background-color: #f0f0f0;'><th>Database</th><th>Table</th><th>Column</th><th>Data Type</th>"
        "<th>Collation</th><th>Charset</th></tr>\n";
    for (const auto& r : records) {
        out += "<tr><td>" + H::escape(r.database) + "</td><td>" + H::escape(r.table) + "</td><td>" +
               H::escape(r.column) + "</td><td>" + H::escape(r.data_type) + "</td><td><strong>" +
               H::escape(r.collation) + "</strong></td><td>" + H::escape(r.charset ? *r.charset : "N/A") +
               "</td></tr>\n";
    }
    out += "</table><p><strong>Recommendation:</strong> Consider modifying table/column collations to be consistent "
           "for better SQL execution performance.</p></div>\n";
    report(out);
}

void PlanMonitorPage::collation_consistent(const std::string& collation) {
    report("<div style='background-color: #e8f5e9; border-left: 4px solid #4caf50; padding: 10px;'>"
           "<h4>✓ Collation Consistency Check</h4><p>All tables and columns use the same collation: <strong>" +
           H::escape(collation) + "</strong></p><p>This is good for SQL execution performance.</p></div>\n");
}

void PlanMonitorPage::report_fast_preview(int major_version) {
    std::string s = "<script>\n";
    // The calls refer to script arrays and div ids by name, so the arrays written by pm_array_open
    // and pm_array_close under these names must come before this script; the db_time graph exists
    // only from major version 4.
    if (major_version >= 4) s += "generate_db_time_graph(\"dfo\", db_time_serial, $('#db_time_serial'));\n";
    s += "generate_graph(\"dfo\", agg_serial, $('#agg_serial'));\n"
         "generate_graph(\"dfo\", agg_sched_serial, $('#agg_sched_serial'));\n"
         "generate_graph(\"sqc\", svr_agg_serial_v1, $('#svr_agg_serial_v1'));\n"
         "generate_graph(\"sqc\", svr_agg_serial_v2, $('#svr_agg_serial_v2'));\n"
         "</script>\n";
    report(s);
}

void PlanMonitorPage::statements_used(const std::string& dfo, const std::string& sqc, const std::string& detail) {
    auto note = [](const char* label, const std::string& sql) {
        return std::string("<div class='help' style='font-size:11px'>") + label + "<hr /><pre>" + H::escape(sql) +
               "</pre></div><br/>\n";
    };
    // Each of the three statement texts is escaped and shown inside its own labelled box.
    report("<h4>本报告在租户下使用的 SQL</h4>\n" + note("DFO 级", dfo) + note("机器级", sqc) + note("线程级", detail));
}

void copy_cs_resource(const std::string& source, const std::string& target) {
    // The source must be an existing directory and the target must not exist, so an earlier copy
    // is never merged into; fs::copy throws filesystem_error on its own failures.
    if (!fs::is_directory(source))
        throw VXDIAGException(fmt::format("the report assets directory {} is missing beside the program", source));
    if (fs::exists(target)) throw VXDIAGException(fmt::format("the report assets directory {} exists already", target));
    fs::copy(source, target, fs::copy_options::recursive);
}

}  // namespace vxdiag
