#pragma once
// What an inspection finds: the findings of one task at four levels
// (TaskReport) and the task reports of one run for one target (CheckReport),
// which becomes the check report map and one report file of the type
// "table", "json", "xml", "yaml" or "html".
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/context.hpp"
#include "common/io/io.hpp"
#include "common/value.hpp"

namespace vxdiag {

class TaskReport {
public:
    TaskReport(const HandlerContext& context, std::string task_name);
    // Takes the console only (the worker's recording console, for example).
    TaskReport(IOPtr stdio, std::string task_name);

    // Records `finding` at `level` ("fail", "critical", "warning", "normal");
    // another level warns "report level is not support: <level>" and records
    // the finding as normal.
    void add(const std::string& finding, const std::string& level = "normal");
    void add_normal(const std::string& finding);
    // The three upper levels warn "report <level>: <finding>" first, also
    // for a finding already recorded (up to the announcement limit).
    void add_warning(const std::string& finding);
    void add_critical(const std::string& finding);
    void add_fail(const std::string& finding);

    // Announces findings on the console up to `lines` announcements and
    // `bytes` of finding text; the rest are recorded all the same and only
    // counted (`unannounced`), so a task with a finding per table does not
    // flood the console and the trace log.
    void limit_announcements(size_t lines, size_t bytes = static_cast<size_t>(-1)) {
        announce_limit_ = lines;
        announce_bytes_limit_ = bytes;
    }
    size_t unannounced() const { return unannounced_; }

    const std::string& name() const { return name_; }
    // Stored entries ("[<level>] " + finding), each once, in first-recording order.
    const std::vector<std::string>& all_fail() const { return fail_.list; }
    const std::vector<std::string>& all_critical() const { return critical_.list; }
    const std::vector<std::string>& all_warning() const { return warning_.list; }
    const std::vector<std::string>& all_normal() const { return normal_.list; }
    // fail + critical + warning + normal.
    std::vector<std::string> all() const;

private:
    // The entries of one level, and where each stands by its hash, so that
    // recording stays linear in the number of findings.
    struct Entries {
        std::vector<std::string> list;
        std::unordered_multimap<size_t, size_t> seen;
    };
    static void record(Entries& entries, std::string entry);
    void announce(const char* level, const std::string& finding);
    std::string name_;
    IOPtr stdio_;
    Entries fail_, critical_, warning_, normal_;
    size_t announce_limit_ = static_cast<size_t>(-1);
    size_t announce_bytes_limit_ = static_cast<size_t>(-1);
    size_t announced_ = 0;
    size_t announced_bytes_ = 0;
    size_t unannounced_ = 0;
};

class CheckReport {
public:
    static constexpr const char* VXDIAG_VERSION = "5.0.0";

    // Creates `export_report_path` (with parents) when missing; fails with
    // "init check_report <reason>" (also printed) when it cannot.
    CheckReport(std::shared_ptr<HandlerContext> context, std::string report_target = "vxserver",
                std::string export_report_path = "./check_report/", std::string export_report_type = "table");

    // Appends; a report named like an earlier one replaces it in its place.
    void add_task_report(TaskReport report);
    const std::vector<TaskReport>& tasks() const { return tasks_; }

    // {"fail", "critical", "warning", "all"}: tasks with entries of the
    // level; under "all" every task, ["all pass"] for one without entries.
    Value report_tobeMap() const;
    // The directory joined with "vxdiag_check_report_<target>_<time>"; the
    // file is this plus "." and the type.
    const std::string& report_path() const { return report_path_; }
    std::string get_report_path() const { return report_path_ + "." + export_report_type_; }
    const std::string& report_time() const { return report_time_; }
    const std::string& export_report_type() const { return export_report_type_; }

    // The target's version as the engine read it (nullopt: not read, so the
    // writers read it themselves). The table and HTML writers leave out what
    // they cannot read, with a warning.
    void set_version(std::optional<std::string> version) { version_ = std::move(version); version_set_ = true; }

    // Writes the file of the configured type (through a temporary file
    // renamed over it), then hands the task names per level to the usage
    // report. Failures are printed as "export_report Exception : <reason>"
    // and thrown again.
    void export_report();
    void export_report_table();
    void export_report_json();
    void export_report_xml();
    void export_report_yaml();
    void export_report_html();

private:
    bool build_before() const;
    // The lines after the report time / the summary cells: nullopt for a
    // value that is left out.
    std::optional<std::string> version();
    std::optional<std::string> commit_id();
    void write(const std::string& content);

    std::shared_ptr<HandlerContext> context_;
    IOPtr stdio_;
    std::vector<TaskReport> tasks_;
    std::unordered_map<std::string, size_t> task_index_;
    std::string export_report_path_;
    std::string export_report_type_;
    std::string report_target_;
    std::string report_time_;
    std::string report_path_;
    std::optional<std::string> version_;
    bool version_set_ = false;
    std::optional<std::optional<std::string>> commit_id_;
};

}  // namespace vxdiag
