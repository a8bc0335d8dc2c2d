/*
 * Collects findings per task and writes them as one report file. A TaskReport keeps four levels of
 * findings (fail, critical, warning, normal), drops repeats within a level, and prints a bounded
 * number of the non-normal ones as they arrive. CheckReport holds one TaskReport per name in the
 * order the names were first added. export_report writes the file at a timestamped path under the
 * export directory in the chosen format, then sends the names of the failing, critical and warning
 * tasks to telemetry. The cluster's version and commit id are read lazily, at most once, and are
 * left out in `build_before` mode.
 */
#include "handler/check/check_report.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "common/io/terminal_text.hpp"
#include "common/command_helpers.hpp"
#include "common/errors.hpp"
#include "common/json_report.hpp"
#include "common/tool/file_util.hpp"
#include "common/tool/text_table.hpp"
#include "common/tool/time_utils.hpp"
#include "common/tool/util.hpp"
#include "common/tool/xml_writer.hpp"
#include "common/tool/yaml_utils.hpp"
#include "handler/meta/report_page.hpp"
#include "telemetry/telemetry.hpp"

namespace vxdiag {

namespace fs = std::filesystem;

namespace {

// Zero-pads to two digits, for example 7 becomes "07", so the timestamp parts of the report name
// have a fixed width.
std::string two(int n) { return fmt::format("{:02d}", n); }

// `level` selects one of the TaskReport accessors. The result lists, in task order, the names of
// the tasks that have at least one entry at that level.
Value names_with(const std::vector<TaskReport>& tasks, const std::vector<std::string>& (TaskReport::*level)() const) {
    Value out = Value::array();
    for (const auto& t : tasks)
        if (!(t.*level)().empty()) out.push_back(t.name());
    return out;
}

Value to_list(const std::vector<std::string>& v) {
    Value out = Value::array();
    for (const auto& s : v) out.push_back(s);
    return out;
}

std::string join(const std::vector<std::string>& items, const std::string& sep) {
    std::string out;
    // The separator goes only between items, so {"a","b"} gives "a<sep>b" and an empty list gives
    // "".
    for (size_t i = 0; i < items.size(); ++i) out += (i ? sep : "") + items[i];
    return out;
}

}  // namespace

// ---- TaskReport ---------------------------------------------------------------------

TaskReport::TaskReport(const HandlerContext& context, std::string task_name)
    : TaskReport(context.stdio, std::move(task_name)) {}

TaskReport::TaskReport(IOPtr stdio, std::string task_name) : name_(std::move(task_name)), stdio_(get_stdio(stdio)) {}

// `seen` maps each entry's hash to its index in `list`. The strings themselves are compared, so a
// hash collision never drops a different entry. A repeat keeps the first one's position. Because
// entries carry their level prefix, the same text at two levels is stored in both.
void TaskReport::record(Entries& entries, std::string entry) {
    size_t hash = std::hash<std::string>{}(entry);
    auto [first, last] = entries.seen.equal_range(hash);
    for (auto it = first; it != last; ++it)
        if (entries.list[it->second] == entry) return;
    entries.seen.emplace(hash, entries.list.size());
    entries.list.push_back(std::move(entry));
}

void TaskReport::announce(const char* level, const std::string& finding) {
    // announced_bytes_ only grows by a finding that fits the remaining byte budget, so it never
    // passes the limit. For example, with a 100-byte budget and 90 bytes announced, a 20-byte
    // finding is only counted in unannounced_. This runs before record, so a repeated finding is
    // announced or counted again.
    if (announced_ >= announce_limit_ || finding.size() > announce_bytes_limit_ - announced_bytes_) {
        ++unannounced_;
        return;
    }
    ++announced_;
    announced_bytes_ += finding.size();
    stdio_->warn(fmt::format("report {0}: {1}", level, finding));
}

// An unknown level is warned about and then stored as normal. Normal findings are never announced.
void TaskReport::add(const std::string& finding, const std::string& level) {
    stdio_->verbose(fmt::format("add task_report {0} ,{1}", finding, level));
    if (level == "fail") return add_fail(finding);
    if (level == "critical") return add_critical(finding);
    if (level == "warning") return add_warning(finding);
    if (level != "normal") stdio_->warn("report level is not support: " + level);
    add_normal(finding);
}

void TaskReport::add_normal(const std::string& finding) { record(normal_, "[normal] " + finding); }

void TaskReport::add_warning(const std::string& finding) {
    announce("warning", finding);
    record(warning_, "[warning] " + finding);
}

void TaskReport::add_critical(const std::string& finding) {
    announce("critical", finding);
    record(critical_, "[critical] " + finding);
}

void TaskReport::add_fail(const std::string& finding) {
    announce("fail", finding);
    record(fail_, "[fail] " + finding);
}

std::vector<std::string> TaskReport::all() const {
    std::vector<std::string> out;
    out.reserve(fail_.list.size() + critical_.list.size() + warning_.list.size() + normal_.list.size());
    // The order is fail, critical, warning, normal, so the most severe entries lead each "all"
    // listing.
    for (const Entries* e : {&fail_, &critical_, &warning_, &normal_})
        out.insert(out.end(), e->list.begin(), e->list.end());
    return out;
}

// ---- CheckReport --------------------------------------------------------------------

CheckReport::CheckReport(std::shared_ptr<HandlerContext> context, std::string report_target,
                         std::string export_report_path, std::string export_report_type)
    : context_(std::move(context)),
      stdio_(get_stdio(context_ ? context_->stdio : nullptr)),
      export_report_path_(std::move(export_report_path)),
      export_report_type_(std::move(export_report_type)),
      report_target_(std::move(report_target)) {
    // The export directory is created when it is missing. A failure, or a path that exists but is
    // not a directory, is logged and thrown, so no report object exists without a place to write.
    std::error_code ec;
    if (!fs::is_directory(export_report_path_, ec)) {
        fs::create_directories(export_report_path_, ec);
        if (ec || !fs::is_directory(export_report_path_)) {
            std::string msg = fmt::format("init check_report {0}",
                                          ec ? export_report_path_ + ": " + ec.message()
                                             : export_report_path_ + " is not a directory");
            stdio_->error(msg);
            throw VXDIAGException(msg);
        }
    }
    // The name is vxdiag_check_report_<target>_<year>-<MM>-<DD>-<hh>-<mm>-<ss>, with each part
    // after the year zero-padded.
    DateTime now = TimeUtils::timestamp_to_datetime(TimeUtils::get_current_us_timestamp());
    report_time_ = TimeUtils::format_datetime(now);
    std::string stamp = fmt::format("{}-{}-{}-{}-{}-{}", now.year, two(now.month), two(now.day), two(now.hour),
                                    two(now.minute), two(now.second));
    report_path_ = (fs::path(export_report_path_) / ("vxdiag_check_report_" + report_target_ + "_" + stamp)).string();
}

void CheckReport::add_task_report(TaskReport report) {
    // A second report with the same name replaces the first in place. The task keeps its first
    // position, and task_index_ stays valid.
    auto [it, fresh] = task_index_.emplace(report.name(), tasks_.size());
    if (fresh)
        tasks_.push_back(std::move(report));
    else
        tasks_[it->second] = std::move(report);
}

Value CheckReport::report_tobeMap() const {
    // Task names are unique (add_task_report), so members are appended.
    Value fail = Value::object(), critical = Value::object(), warning = Value::object(), all = Value::object();
    for (const auto& t : tasks_) {
        if (!t.all_fail().empty()) append_member(fail, t.name(), to_list(t.all_fail()));
        if (!t.all_critical().empty()) append_member(critical, t.name(), to_list(t.all_critical()));
        if (!t.all_warning().empty()) append_member(warning, t.name(), to_list(t.all_warning()));
        std::vector<std::string> entries = t.all();
        // A task with no entries still appears under "all", as "all pass".
        append_member(all, t.name(), entries.empty() ? Value::array({"all pass"}) : to_list(entries));
    }
    Value map = Value::object();
    map["fail"] = std::move(fail);
    map["critical"] = std::move(critical);
    map["warning"] = std::move(warning);
    map["all"] = std::move(all);
    return map;
}

// True only when the `cases` option is exactly "build_before". Without a context it is false.
bool CheckReport::build_before() const {
    return context_ && value_text(Util::get_option(context_->options, "cases", "")) == "build_before";
}

std::optional<std::string> CheckReport::version() {
    if (build_before()) return std::nullopt;
    // version_set_ is set before reading, so a failed read is warned about once and not retried.
    // An interrupt still propagates.
    if (!version_set_) {
        version_set_ = true;
        try {
            if (!context_) throw VXDIAGException("no context");
            version_ = report_target_ == "vxproxy" ? command::get_vxproxy_version(*context_)
                                                   : std::optional(command::get_vxserver_version(*context_));
        } catch (const InterruptedError&) {
            throw;
        } catch (const std::exception& e) {
            stdio_->warn(fmt::format("the report leaves out the {0} version, which could not be read: {1}",
                                     report_target_, e.what()));
        }
    }
    // An empty version string is treated the same as one that could not be read.
    if (!version_ || version_->empty()) return std::nullopt;
    return version_;
}

std::optional<std::string> CheckReport::commit_id() {
    // Only vxserver reports have a commit id.
    if (build_before() || report_target_ != "vxserver") return std::nullopt;
    if (!commit_id_) {
        // Filled before the read, so a failed read is not retried on a later call.
        commit_id_.emplace();
        try {
            if (!context_) throw VXDIAGException("no context");
            std::string id = command::get_vxserver_commit_id(*context_);
            if (!id.empty()) *commit_id_ = id;
        } catch (const InterruptedError&) {
            throw;
        } catch (const std::exception& e) {
            stdio_->warn(fmt::format("the report leaves out the vxserver commit id, which could not be read: {0}",
                                     e.what()));
        }
    }
    return *commit_id_;
}

void CheckReport::write(const std::string& content) {
    // The write goes through write_file_atomic, with mode 0644, at the path from get_report_path.
    FileUtil::write_file_atomic(get_report_path(), content, 0644);
}

void CheckReport::export_report() {
    stdio_->verbose(fmt::format("exporting report to {0}.{1}", report_path_, export_report_type_));
    try {
        const std::string& t = export_report_type_;
        // The type string must match exactly. Any other value throws here, before any file is
        // written.
        if (t == "table")
            export_report_table();
        else if (t == "json")
            export_report_json();
        else if (t == "xml")
            export_report_xml();
        else if (t == "yaml")
            export_report_yaml();
        else if (t == "html")
            export_report_html();
        else
            throw VXDIAGException(fmt::format("export_report_type: {0} is not support", t));
        // Telemetry gets the summary only after the file has been written.
        Value summary = Value::object();
        summary["fail_cases"] = names_with(tasks_, &TaskReport::all_fail);
        summary["critical_cases"] = names_with(tasks_, &TaskReport::all_critical);
        summary["warning_cases"] = names_with(tasks_, &TaskReport::all_warning);
        telemetry().push_check_info(report_target_, summary);
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        stdio_->error(fmt::format("export_report Exception : {0}", e.what()));
        // Every failure leaves as a VXDIAGException with the original text, after being logged.
        throw VXDIAGException(e.what());
    }
}

void CheckReport::export_report_table() {
    try {
        std::string out = fmt::format("vxdiag version: {0}\n", VXDIAG_VERSION);
        out += fmt::format("report time: {0}\n\n", report_time_);
        // The version lines are added only for the two known targets, and only when they could be
        // read.
        if (!build_before()) {
            if (report_target_ == "vxserver") {
                if (auto v = version()) out += fmt::format("vxserver version: {0}\n", *v);
                if (auto c = commit_id()) out += fmt::format("vxserver commit id: {0}\n", *c);
            } else if (report_target_ == "vxproxy") {
                if (auto v = version()) out += fmt::format("vxproxy version: {0}\n", *v);
            }
        }
        // A null `level` builds the all-tasks table from TaskReport::all(), with "all pass" for
        // tasks that have no entries. `always` keeps a table even when it has no rows.
        auto table = [&](const char* title, const std::vector<std::string>& (TaskReport::*level)() const,
                         bool always) {
            TextTable t({"task", "task_report"});
            t.set_title(title);
            t.set_align(0, TextTable::Align::center);
            t.set_align(1, TextTable::Align::left);
            for (const auto& task : tasks_) {
                // Task texts come from plug-ins and hosts: shown, never obeyed.
                if (level) {
                    if (!(task.*level)().empty())
                        t.add_row({terminal_text(task.name()), terminal_text(join((task.*level)(), "\n"))});
                } else {
                    std::vector<std::string> entries = task.all();
                    t.add_row({terminal_text(task.name()), entries.empty() ? "all pass" : terminal_text(join(entries, "\n"))});
                }
            }
            if (t.rows().empty() && !always) return;
            std::string text = t.render();
            stdio_->verbose(text);
            out += text + "\n";
        };
        // The level tables appear only when some task has entries at that level. The all-tasks
        // table is always written.
        table("fail-tasks-report", &TaskReport::all_fail, false);
        table("critical-tasks-report", &TaskReport::all_critical, false);
        table("warning-tasks-report", &TaskReport::all_warning, false);
        table("all-tasks-report", nullptr, true);
        // The version lines come from the cluster: filtered as the cells are.
        write(terminal_text(out));
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        throw VXDIAGException(fmt::format("export report {0}", e.what()));
    }
}

void CheckReport::export_report_json() {
    Value map = report_tobeMap();
    std::string text = json_report_dumps(map);
    stdio_->verbose(text);
    write(text);
}

void CheckReport::export_report_xml() {
    try {
        XmlWriter xml;
        xml.declaration();
        xml.start("report");
        using Level = const std::vector<std::string>& (TaskReport::*)() const;
        // A null level stands for the "all" section, which uses all() and writes "all pass" for a
        // task with no entries.
        for (auto [name, level] : {std::pair<const char*, Level>{"fail", &TaskReport::all_fail},
                                   {"critical", &TaskReport::all_critical},
                                   {"warning", &TaskReport::all_warning},
                                   {"all", nullptr}}) {
            xml.start(name);
            for (const auto& task : tasks_) {
                if (level) {
                    // Each entry becomes one element named after its task, so a task with three
                    // entries gives three sibling elements.
                    for (const auto& entry : (task.*level)()) xml.element(task.name(), entry);
                } else {
                    std::vector<std::string> entries = task.all();
                    if (entries.empty()) xml.element(task.name(), "all pass");
                    for (const auto& entry : entries) xml.element(task.name(), entry);
                }
            }
            xml.end();
        }
        xml.end();
        write(xml.str());
    } catch (const XmlError& e) {
        throw VXDIAGException(fmt::format("export report {0}", e.what()));
    }
}

void CheckReport::export_report_yaml() { write(YamlUtils::dump(report_tobeMap(), true, true)); }

void CheckReport::export_report_html() {
    try {
        std::string title = report_target_ == "vxserver"  ? "vxdiag vxserver Check Report"
                            : report_target_ == "vxproxy" ? "vxdiag vxproxy Check Report"
                                                          : "vxdiag Check Report";
        std::string ips, ver, commit;
        if (!build_before()) {
            // The node list comes from the vxproxy view for vxproxy and from the cluster view
            // otherwise. Each listed ip is followed by ";", and nodes without an "ip" key are
            // skipped.
            const Value& view = report_target_ == "vxproxy" ? context_->vxproxy_config : context_->cluster_config;
            if (const Value* servers = find_path(view, {"servers"}); servers && servers->is_array())
                for (const auto& node : *servers)
                    if (node.is_object() && node.contains("ip")) ips += value_text(node["ip"]) + ";";
            if (auto v = version()) ver = *v;
            if (auto c = commit_id()) commit = *c;
        }
        std::string out = ReportPage::head(title) + "\n";
        out += ReportPage::info_section(
                   title, {"Report Time", "vxdiag Version", "VX Cluster Ip", "VX Version", "VX commit_id"},
                   {report_time_, VXDIAG_VERSION, ips, ver, commit}) +
               "\n";
        auto section = [&](const char* caption, const std::vector<std::string>& (TaskReport::*level)() const) {
            std::vector<std::vector<std::string>> rows;
            for (const auto& task : tasks_) {
                // A null level means the all-tasks section. That section keeps every task, padding
                // empty ones with "all pass", while the level sections skip tasks without entries.
                std::vector<std::string> entries = level ? (task.*level)() : task.all();
                if (level && entries.empty()) continue;
                if (entries.empty()) entries.push_back("all pass");
                std::vector<std::string> cells;
                for (const auto& e : entries) cells.push_back(ReportPage::cell_text(e));
                // The Id column is the row's position in its section, counted from 0. Each entry
                // passes through cell_text before it is joined with <br>.
                rows.push_back({std::to_string(rows.size()), ReportPage::cell_text(task.name()), join(cells, "<br>")});
            }
            // A section with no rows is left out of the page entirely.
            if (rows.empty()) return;
            out += ReportPage::table_section(caption, {"Id", "Task", "Task Report"}, rows) + "\n";
        };
        section("Fail Tasks Report", &TaskReport::all_fail);
        section("Critical Tasks Report", &TaskReport::all_critical);
        section("Warning Tasks Report", &TaskReport::all_warning);
        section("All Tasks Report", nullptr);
        out += ReportPage::foot();
        write(out);
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        throw VXDIAGException(fmt::format("export report {0}", e.what()));
    }
}

}  // namespace vxdiag
