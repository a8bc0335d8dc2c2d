#pragma once
// `check run` for one target ("vxserver" or "vxproxy"): reads the inspection
// settings, the target's package file and task directory and its version,
// selects the tasks (name patterns, a package, or all tasks minus the
// `filter` package, then by the control host's operating system), runs them
// in worker processes and writes the report.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/context.hpp"
#include "common/value.hpp"
#include "handler/check/check_report.hpp"
#include "handler/check/check_task_runner.hpp"
#include "handler/check/check_work_dir.hpp"

namespace vxdiag {

class CheckHandler {
public:
    static constexpr int DEFAULT_MAX_WORKERS = 6;
    static constexpr int TASK_TIMEOUT_SECONDS = 60;
    static constexpr const char* TARGET_VXSERVER = "vxserver";
    static constexpr const char* TARGET_VXPROXY = "vxproxy";
    static constexpr const char* CASE_BUILD_BEFORE = "build_before";
    static const std::vector<std::string> SUPPORTED_REPORT_TYPES;

    // Reads the settings, checks the package file and the task directory and
    // reads the version; failures are thrown with their texts.
    CheckHandler(std::shared_ptr<HandlerContext> context, std::string check_target_type = TARGET_VXSERVER);

    // The check report map, or nullopt when `build_before` skips the proxy
    // target. Failures are thrown as "Internal error: <reason>".
    std::optional<Value> handle();

    // Every task of the task directory, loaded (throws "No tasks found in <dir>").
    void get_all_tasks();
    // The entries under `tasks` of the named package.
    std::vector<std::string> get_package_tasks(const std::string& package_name);

    const std::shared_ptr<CheckReport>& report() const { return report_; }
    int max_workers() const { return max_workers_; }
    int task_timeout_seconds() const { return task_timeout_seconds_; }
    const std::optional<std::string>& version() const { return version_; }
    // Selected tasks in selection order.
    const std::vector<CheckTaskFile>& tasks() const { return tasks_; }
    // Selected tasks whose plug-in could not be loaded, with why: each is a
    // failed task of the report, and the others run.
    const std::vector<std::pair<CheckTaskFile, std::string>>& broken_tasks() const { return broken_; }

    // The control host's operating system: "linux", "darwin" or "unknown".
    static std::string current_os();

private:
    std::string option_text(const char* name) const;
    const Value& packages();
    // Candidates whose name some pattern equals or, as a whole-name regular
    // expression, matches; then loads them.
    void select_by_patterns(const std::vector<std::string>& patterns);
    // Loads one plug-in apart (CheckWorkDir::probe_task_info): false when it
    // lacks its table (reported and skipped); one that cannot be loaded is
    // kept as a broken task.
    bool load_task(const CheckTaskFile& file);
    void filter_by_os();
    void execute_tasks();

    std::shared_ptr<HandlerContext> context_;
    IOPtr stdio_;
    Value options_;
    std::string check_target_type_;
    std::string work_path_;
    std::string tasks_base_path_;
    std::string package_file_name_;
    int max_workers_ = DEFAULT_MAX_WORKERS;
    int task_timeout_seconds_ = TASK_TIMEOUT_SECONDS;
    TaskLogLimits log_limits_;
    std::string report_base_;
    std::string export_report_path_;
    std::string export_report_type_;
    std::optional<std::string> version_;
    std::optional<std::string> vxproxy_full_version_;
    std::vector<CheckTaskFile> tasks_;
    std::vector<std::pair<CheckTaskFile, std::string>> broken_;
    std::map<std::string, Value> task_infos_;  // get_task_info() of each loaded task
    std::optional<Value> packages_;
    std::shared_ptr<CheckReport> report_;
};

}  // namespace vxdiag
