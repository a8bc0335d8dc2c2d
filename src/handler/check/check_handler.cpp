/*
 * Runs the check tasks of one target, server or proxy, and builds their report. The constructor
 * reads worker, timeout and report settings, requires the task package file and the tasks
 * directory to exist, and fetches the target version. handle picks the run's report directory and
 * format, then selects tasks by patterns, by a named package, or as all tasks minus the "filter"
 * package. It drops tasks meant for another OS, runs the rest in forked workers through
 * execute_tasks, and exports the report. Tasks that fail to load are kept in broken_ and reported
 * as failures next to those that ran.
 */
#include "handler/check/check_handler.hpp"

#include <stdlib.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "common/command_helpers.hpp"
#include "common/errors.hpp"
#include "common/plugin/plugin_confinement.hpp"
#include "common/plugin/plugin_host.hpp"
#include "common/private_temp.hpp"
#include "common/signals.hpp"
#include "common/tool/echoed_value.hpp"
#include "common/tool/file_util.hpp"
#include "common/tool/pcre_pattern.hpp"
#include "common/tool/string_utils.hpp"
#include "common/tool/time_utils.hpp"
#include "common/tool/util.hpp"
#include "common/version_filter.hpp"
#include "handler/check/check_worker_pool.hpp"
#include "telemetry/telemetry.hpp"

namespace vxdiag {

namespace fs = std::filesystem;

// The formats the report_type option may name; handle rejects any other.
const std::vector<std::string> CheckHandler::SUPPORTED_REPORT_TYPES = {"table", "json", "xml", "yaml", "html"};

namespace {

// Reads an integer setting given as a signed or unsigned number or as a numeric string. Unsigned
// values are capped at INT32_MAX. A string must be parsed to its end and fit in int: "12" gives
// 12, while "12s" and "" give nothing.
std::optional<int> integer_of(const Value* v) {
    if (!v || v->is_null()) return std::nullopt;
    if (v->is_number_integer()) return static_cast<int>(v->get<int64_t>());
    if (v->is_number_unsigned()) return static_cast<int>(std::min<uint64_t>(v->get<uint64_t>(), INT32_MAX));
    if (v->is_string()) {
        const std::string& s = v->get<std::string>();
        try {
            size_t used = 0;
            long long n = std::stoll(s, &used);
            if (used == s.size() && n >= INT32_MIN && n <= INT32_MAX) return static_cast<int>(n);
        } catch (...) {
        }
    }
    return std::nullopt;
}

// A missing, null or empty setting falls back to def, so an empty string in the config acts like
// no setting.
std::string text_setting(const Value& inner, std::initializer_list<const char*> path, const char* def) {
    const Value* v = find_path(inner, path);
    if (!v || v->is_null()) return def;
    std::string s = value_text(*v);
    return s.empty() ? def : s;
}

// An all-whitespace string becomes empty.
std::string trim(std::string s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

std::string join(const std::vector<std::string>& items, const std::string& sep) {
    std::string out;
    // The separator goes only between items; an empty list gives an empty string.
    for (size_t i = 0; i < items.size(); ++i) out += (i ? sep : "") + items[i];
    return out;
}

// The node list without its passwords, for the verbose line of the inputs.
Value nodes_without_passwords(const Value& view) {
    // Anything other than an array under "servers" yields an empty array, so the verbose input
    // line still prints.
    const Value* servers = find_path(view, {"servers"});
    if (!servers || !servers->is_array()) return Value::array();
    return StringUtils::node_cut_passwd_for_log(*servers);
}

// Fourteen digits, year through second, used to name the run's report directory. Two runs in the
// same second produce the same stamp.
std::string stamp_now() {
    DateTime now = TimeUtils::timestamp_to_datetime(TimeUtils::get_current_us_timestamp());
    return fmt::format("{:04d}{:02d}{:02d}{:02d}{:02d}{:02d}", now.year, now.month, now.day, now.hour, now.minute,
                       now.second);
}

// Rethrows with the failure's own text after `prefix` was shown.
[[noreturn]] void report_error(const IOPtr& io, const std::exception& e) {
    io->error(fmt::format("Report error: {0}", e.what()));
    throw VXDIAGException(e.what());
}

}  // namespace

// Only Linux and Darwin are named. A uname failure or any other system gives "unknown", which
// filter_by_os matches only against tasks that list no OS or list "unknown" itself.
std::string CheckHandler::current_os() {
    struct utsname u {};
    if (::uname(&u) != 0) return "unknown";
    std::string sys = u.sysname;
    if (sys == "Linux") return "linux";
    if (sys == "Darwin") return "darwin";
    return "unknown";
}

// Reads settings, checks that the task files exist and gets the target version. Every later step
// relies on these members.
CheckHandler::CheckHandler(std::shared_ptr<HandlerContext> context, std::string check_target_type)
    : context_(std::move(context)),
      stdio_(get_stdio(context_->stdio)),
      options_(context_->options),
      check_target_type_(std::move(check_target_type)) {
    const Value& inner = context_->inner_config;
    auto workers = integer_of(find_path(inner, {"check", "max_workers"}));
    // A zero or negative worker count is raised to 1. A missing or unparseable value uses
    // DEFAULT_MAX_WORKERS.
    max_workers_ = workers ? std::max(*workers, 1) : DEFAULT_MAX_WORKERS;
    auto timeout = integer_of(find_path(inner, {"check", "task_timeout_seconds"}));
    // A timeout below one second is ignored in favour of TASK_TIMEOUT_SECONDS.
    task_timeout_seconds_ = timeout && *timeout >= 1 ? *timeout : TASK_TIMEOUT_SECONDS;
    log_limits_ = TaskLogLimits::from_inner_config(inner);
    work_path_ = CheckWorkDir::work_path(inner);
    report_base_ = text_setting(inner, {"check", "report", "report_path"}, "./check_report/");
    export_report_type_ = text_setting(inner, {"check", "report", "export_type"}, "table");
    // The node list echoed in the verbose line comes from the config of the target being checked.
    const Value& view = check_target_type_ == TARGET_VXPROXY ? context_->vxproxy_config : context_->cluster_config;
    stdio_->verbose(fmt::format("CheckHandler input: target {0}, work_path {1}, max_workers {2}, "
                                "task_timeout_seconds {3}, nodes {4}",
                                check_target_type_, work_path_, max_workers_, task_timeout_seconds_,
                                json_dumps(echoed_texts(nodes_without_passwords(view)))));

    package_file_name_ = CheckWorkDir::package_file(work_path_, check_target_type_);
    // With an error_code the filesystem tests do not throw, so an unreadable path reads as missing
    // and leads to the exceptions below.
    std::error_code ec;
    if (!fs::is_regular_file(package_file_name_, ec))
        throw VXDIAGException(fmt::format("case_package_file {0} does not exist", package_file_name_));
    std::string tasks_dir = CheckWorkDir::tasks_dir(work_path_, check_target_type_);
    if (!fs::is_directory(tasks_dir, ec))
        throw VXDIAGException(fmt::format("tasks_base_path {0} does not exist", tasks_dir));
    tasks_base_path_ = tasks_dir;

    // For build_before cases no version is fetched and version_ stays empty. handle later refuses
    // the proxy target in this mode.
    if (option_text("cases") == CASE_BUILD_BEFORE) {
        stdio_->warn("check cases is build_before, skip getting version");
        return;
    }
    version_ = get_version_by_type(*context_, check_target_type_, stdio_);
    if (check_target_type_ == TARGET_VXPROXY) {
        // A failure to read the full proxy version is only logged. An interrupt is rethrown so a
        // stop still ends the run.
        try {
            vxproxy_full_version_ = command::get_vxproxy_full_version(*context_);
        } catch (const InterruptedError&) {
            throw;
        } catch (const std::exception& e) {
            stdio_->verbose(fmt::format("get vxproxy_full_version failed: {0}", e.what()));
        }
    }
}

std::string CheckHandler::option_text(const char* name) const {
    // A null option becomes an empty string, which callers treat as not given.
    Value v = Util::get_option(options_, name);
    return v.is_null() ? std::string() : value_text(v);
}

const Value& CheckHandler::packages() {
    // The package file is read on first use and cached in packages_ for later calls.
    if (!packages_) packages_ = CheckWorkDir::read_packages(package_file_name_);
    return *packages_;
}

std::vector<std::string> CheckHandler::get_package_tasks(const std::string& package_name) {
    const Value& all = packages();
    if (!all.contains(package_name)) {
        // A missing "filter" package means there is nothing to filter out. Any other missing
        // package name is an error.
        if (package_name == "filter") return {};
        throw VXDIAGException(fmt::format("no cases name is {0}", package_name));
    }
    std::vector<std::string> out;
    const Value& entry = all[package_name];
    const Value* tasks = entry.is_object() ? find_path(entry, {"tasks"}) : nullptr;
    // An entry without a tasks array gives an empty list, and null items are skipped.
    if (!tasks || !tasks->is_array()) return out;
    for (const auto& t : *tasks)
        if (!t.is_null()) out.push_back(value_text(t));
    return out;
}

// Returns false only when the task file lacks its expected object. It returns true when the task
// was loaded, when it was recorded as broken, or when its name was seen before.
bool CheckHandler::load_task(const CheckTaskFile& file) {
    // A name already loaded or already broken is not probed again, so overlapping selections do
    // not run or report a task twice.
    for (const auto& t : tasks_)
        if (t.name == file.name) return true;
    for (const auto& b : broken_)
        if (b.first.name == file.name) return true;
    // Loaded in a process of its own: a plug-in that hangs or ends its
    // process while loading is that task's failure, not the run's.
    CheckTaskInfo info = CheckWorkDir::probe_task_info(file, std::chrono::seconds(task_timeout_seconds_));
    if (info.load_error) {
        std::string msg = fmt::format("import {0} failed: {1}", file.name, *info.load_error);
        stdio_->error(msg);
        // A load error does not stop the run. The task is kept in broken_ and later reported as
        // failed.
        broken_.emplace_back(file, msg);
        return true;
    }
    if (info.missing_object) {
        stdio_->error(
            fmt::format("{0} import failed: missing {1}. attrs: {2}", file.name, file.object_name, quoted_list(info.attrs)));
        // A missing object is only logged. The task is neither run nor written to the report.
        return false;
    }
    tasks_.push_back(file);
    // When reading the task info failed, the error is stored under "__error". filter_by_os then
    // keeps the task instead of judging its OS.
    task_infos_[file.name] = info.info_error ? Value{{"__error", *info.info_error}} : info.info;
    return true;
}

// Each pattern matches a task name either literally or as a full PCRE match. A task is picked once
// even when several patterns match it.
void CheckHandler::select_by_patterns(const std::vector<std::string>& patterns) {
    std::vector<PcrePattern> compiled;
    for (const auto& p : patterns) compiled.emplace_back(p);
    std::string none = fmt::format("no cases matched by *_tasks: {0}", quoted_list(patterns));
    std::vector<CheckTaskFile> selected;
    for (const auto& file : CheckWorkDir::list_tasks(tasks_base_path_, check_target_type_)) {
        for (size_t i = 0; i < patterns.size(); ++i) {
            if (patterns[i] == file.name || compiled[i].full_match(file.name)) {
                selected.push_back(file);
                break;
            }
        }
    }
    // Throws when no name matched, and again when none of the matches could be loaded or recorded
    // as broken.
    if (selected.empty()) throw VXDIAGException(none);
    for (const auto& file : selected) load_task(file);
    if (tasks_.empty() && broken_.empty()) throw VXDIAGException(none);
}

void CheckHandler::get_all_tasks() {
    // Every listed task is loaded. It is an error only when none ends up loaded or broken.
    for (const auto& file : CheckWorkDir::list_tasks(tasks_base_path_, check_target_type_)) load_task(file);
    if (tasks_.empty() && broken_.empty())
        throw VXDIAGException(fmt::format("No tasks found in {0}", tasks_base_path_));
}

// Keeps a task when its info failed, lists no OS, or lists the current one. supported_os may be an
// array or a single string. Broken tasks are not in tasks_ and are never dropped here.
void CheckHandler::filter_by_os() {
    std::string os = current_os();
    std::vector<CheckTaskFile> kept;
    for (const auto& task : tasks_) {
        const Value& info = task_infos_[task.name];
        if (info.contains("__error")) {
            stdio_->warn(fmt::format("get_task_info for {0} failed: {1}, keeping task", task.name,
                                     value_text(info["__error"])));
            kept.push_back(task);
            continue;
        }
        const Value* supported = find_path(info, {"supported_os"});
        std::vector<std::string> systems;
        if (supported && supported->is_array())
            for (const auto& s : *supported) systems.push_back(value_text(s));
        else if (supported && supported->is_string())
            systems.push_back(supported->get<std::string>());
        if (systems.empty() || std::find(systems.begin(), systems.end(), os) != systems.end()) {
            kept.push_back(task);
        } else {
            stdio_->verbose(fmt::format("Task {0} skipped (requires {1}, current OS: {2})", task.name,
                                        quoted_list(systems), os));
        }
    }
    tasks_ = std::move(kept);
}

// Creates the report, reports broken tasks as failures, runs the loaded tasks in a worker pool,
// and turns each outcome into a task report. It needs tasks_ and task_infos_ from the selection
// steps, and leaves report_ set for handle to export.
void CheckHandler::execute_tasks() {
    const size_t n = tasks_.size();
    const int t = task_timeout_seconds_;
    try {
        // Report creation failures other than an interrupt go through report_error, which logs
        // them and throws.
        report_ = std::make_shared<CheckReport>(context_, check_target_type_, export_report_path_, export_report_type_);
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        report_error(stdio_, e);
    }
    report_->set_version(version_);

    // One shared input object goes to the pool for all jobs: configs, options, known versions, and
    // later the scratch root.
    Value data = Value::object();
    data["cluster_config"] = context_->cluster_config;
    data["vxproxy_config"] = context_->vxproxy_config;
    data["inner_config"] = context_->inner_config;
    data["options"] = options_;
    if (check_target_type_ == TARGET_VXSERVER && version_) data["vxserver_version"] = *version_;
    if (check_target_type_ == TARGET_VXPROXY) {
        if (version_) data["vxproxy_version"] = *version_;
        if (vxproxy_full_version_) data["vxproxy_full_version"] = *vxproxy_full_version_;
    }
    data["report_target_type"] = check_target_type_;

    std::vector<std::string> failed, timed_out;
    std::vector<CheckJob> jobs;
    // Every job carries the same per-task timeout t. jobs keeps tasks_ order, and on_done maps an
    // outcome back through its job index.
    for (const auto& task : tasks_) jobs.push_back({task.name, task.path, task.object_name, t});

    // Broken tasks are reported as failed before any worker runs, and they do not count toward the
    // progress bar.
    for (const auto& [file, why] : broken_) {
        failed.push_back(file.name);
        TaskReport task_report(stdio_, file.name);
        task_report.add_fail(fmt::format("Task execution failed: {0}", why));
        report_->add_task_report(std::move(task_report));
    }

    // There is no bar in silent mode or when nothing is loaded to run.
    bool bar = !stdio_->silent() && n > 0;
    if (bar) stdio_->start_progressbar("Check tasks", static_cast<int64_t>(n), "simple_progress");
    size_t handled = 0;
    // Handles one finished job. A record means the task ran, possibly flagging its own timeout.
    // Otherwise the worker was killed for time or died. Each case adds one task report and
    // advances the bar.
    auto on_done = [&](const CheckWorkerPool::Outcome& o) {
        const std::string& name = jobs[o.job].task_name;
        if (o.record) {
            const Value& r = *o.record;
            // A record that marks a timeout is listed as timed out, but its findings are still
            // reported.
            if (r.value("timeout", false) == true) {
                timed_out.push_back(name);
                stdio_->warn(fmt::format("Task {0} timed out after {1} seconds", name, t));
            }
            std::vector<std::string> init_warnings;
            if (const Value* w = find_path(r, {"init_warnings"}); w && w->is_array())
                for (const auto& s : *w) init_warnings.push_back(value_text(s));
            if (!init_warnings.empty())
                stdio_->warn(fmt::format("Task {0} init warnings: {1}", name, quoted_list(init_warnings)));
            TaskReport task_report(stdio_, name);
            // Caps how many findings are announced on the console, by lines and bytes from the
            // inner config. The count left unannounced is warned about below.
            task_report.limit_announcements(log_limits_.lines, log_limits_.bytes);
            auto each = [&](const char* level, void (TaskReport::*add)(const std::string&)) {
                if (const Value* l = find_path(r, {level}); l && l->is_array())
                    for (const auto& s : *l) (task_report.*add)(value_text(s));
            };
            each("normal", &TaskReport::add_normal);
            each("warning", &TaskReport::add_warning);
            each("critical", &TaskReport::add_critical);
            each("fail", &TaskReport::add_fail);
            if (task_report.unannounced() > 0)
                stdio_->warn(fmt::format("Task {0}: {1} more findings were not announced on the console; the report "
                                         "holds all of them",
                                         name, task_report.unannounced()));
            // What the task printed past its limits is gone: the report says so.
            if (const Value* cut = find_path(r, {"worker_logs_truncated"}); cut && cut->is_object()) {
                // Example: cut values 500, 40000, 1000 and 100000 read "500 lines (40000 bytes)
                // past the limit of 1000 lines / 100000 bytes"; missing fields show 0.
                std::string note = fmt::format(
                    "console output truncated: {0} lines ({1} bytes) past the limit of {2} lines / {3} bytes "
                    "were dropped",
                    cut->value("lines", 0), cut->value("bytes", 0), cut->value("max_lines", 0),
                    cut->value("max_bytes", 0));
                stdio_->warn(fmt::format("Task {0}: {1}", name, note));
                // The note is also stored as a normal finding, so the report records the
                // truncation.
                task_report.add_normal(note);
            }
            report_->add_task_report(std::move(task_report));
            if (const Value* e = find_path(r, {"error"}); e && !e->is_null() && !value_text(*e).empty())
                stdio_->verbose(fmt::format("Task {0} error: {1}", name, value_text(*e)));
            // Each worker log entry is a [level, text] pair. Malformed entries are skipped.
            if (const Value* logs = find_path(r, {"worker_logs"}); logs && logs->is_array()) {
                for (const auto& pair : *logs) {
                    if (!pair.is_array() || pair.size() < 2) continue;
                    std::string level = value_text(pair[0]), text = value_text(pair[1]);
                    bool announced = false;
                    // Lines starting with a report prefix are not echoed. Other lines go to error
                    // or warn by level, and any other level, such as "info", goes to verbose.
                    for (const char* p : {"report warning:", "report critical:", "report normal:", "report fail:"})
                        if (text.rfind(p, 0) == 0) announced = true;
                    if (announced) continue;
                    std::string line = fmt::format("[{0}] {1}", name, text);
                    if (level == "error")
                        stdio_->error(line);
                    else if (level == "warn")
                        stdio_->warn(line);
                    else
                        stdio_->verbose(line);
                }
            }
        } else if (o.timed_out) {
            // A kill for time counts only as timed out, not as failed, but still adds a failing
            // task report.
            timed_out.push_back(name);
            stdio_->warn(fmt::format("Task {0} timed out after {1} seconds (worker process terminated)", name, t));
            TaskReport task_report(stdio_, name);
            task_report.add_fail(fmt::format("Task timeout after {0} seconds (worker process terminated)", t));
            report_->add_task_report(std::move(task_report));
        } else {
            // The worker died on this task: the task failed, the others go on.
            failed.push_back(name);
            // o.failure carries the reason the worker gave no record.
            stdio_->error(fmt::format("Task {0} failed: {1}", name, o.failure));
            TaskReport task_report(stdio_, name);
            task_report.add_fail(fmt::format("Task execution failed: {0}", o.failure));
            report_->add_task_report(std::move(task_report));
        }
        // handled reaches n once every job is accounted for, whether here or through the
        // unfinished list below.
        ++handled;
        if (bar) stdio_->update_progressbar(static_cast<int64_t>(handled));
    };

    try {
        if (n > 0) {
            // Workers are forked: no other thread may run meanwhile.
            telemetry().join_worker();
            // The tasks' scratch directories live in one private directory of
            // the run, removed here even when a worker was killed mid-task,
            // and by the guardian when the run itself is killed.
            std::optional<PrivateDir> scratch;
            // A failure to make the scratch directory becomes a VXDIAGException naming the temp
            // directory and the system error.
            try {
                scratch.emplace("vxdiag_check_");
            } catch (const std::system_error& e) {
                throw VXDIAGException(fmt::format("cannot make a scratch directory in {0}: {1}", temp_dir(),
                                                  std::strerror(e.code().value())));
            }
            // Workers get the scratch root through the shared input object.
            data["scratch_root"] = scratch->path();
            CheckWorkerPool pool(data);
            // pool.run reports what it still waits for through this callback. The text is shown
            // according to whether an interrupt is pending.
            pool.on_wait([this](const std::string& text) {
                // At a stop the user sees what the run still waits for; during
                // a run (a task past its limit) it is a verbose line.
                if (!interrupt_pending()) {
                    stdio_->verbose(text);
                    return;
                }
                stdio_->interrupt_progressbar();
                stdio_->print(text);
            });
            // The whole-run limit does not depend on the worker count. Example: 10 tasks of 120
            // seconds give 10 * 120 + 60 = 1260 seconds.
            int64_t overall = static_cast<int64_t>(n) * t + 60;
            // The worker count is capped at the task count: max_workers 8 with 3 tasks gives 3.
            // The returned indices name the jobs still unfinished when the overall limit ran out.
            std::vector<size_t> unfinished =
                pool.run(jobs, std::min<int>(max_workers_, static_cast<int>(n)), std::chrono::seconds(overall), on_done);
            if (!unfinished.empty()) {
                stdio_->warn(fmt::format("Overall timeout of {0} seconds reached, terminating the remaining tasks",
                                         overall));
                std::vector<std::string> names;
                for (size_t j : unfinished) {
                    const std::string& name = jobs[j].task_name;
                    names.push_back(name);
                    timed_out.push_back(name);
                    TaskReport task_report(stdio_, name);
                    task_report.add_fail(fmt::format("Task timeout after {0} seconds (worker process terminated)", t));
                    report_->add_task_report(std::move(task_report));
                }
                stdio_->warn(fmt::format("Tasks not completed due to overall timeout: {0}", quoted_list(names)));
                // Unfinished jobs are counted as handled so the bar can reach n before it
                // finishes.
                handled += unfinished.size();
                if (bar) stdio_->update_progressbar(static_cast<int64_t>(handled));
            }
        }
    } catch (...) {
        // Stopped (Ctrl-C, a failure): the bar stays where the tasks got to.
        if (bar) stdio_->interrupt_progressbar();
        // The exception propagates after the bar is interrupted, and the scratch directory object
        // goes out of scope on the way.
        throw;
    }
    if (bar) stdio_->finish_progressbar();
    // Failed tasks include broken ones; timed-out tasks include both kinds of timeout.
    if (!failed.empty()) stdio_->warn(fmt::format("The following tasks failed: {0}", quoted_list(failed)));
    if (!timed_out.empty()) stdio_->warn(fmt::format("The following tasks timed out: {0}", quoted_list(timed_out)));
}

// Runs one check for this target and returns the report as a map. It returns nothing for a proxy
// in build_before mode.
std::optional<Value> CheckHandler::handle() {
    try {
        // In build_before mode the proxy target is skipped before any directory or task work.
        if (option_text("cases") == CASE_BUILD_BEFORE && check_target_type_ == TARGET_VXPROXY) {
            stdio_->print("when cases is build_before, not check vxproxy");
            return std::nullopt;
        }
        std::string store_dir = option_text("store_dir");
        // The store_dir option overrides the configured report path, and a leading ~ is expanded.
        std::string base = FileUtil::expand_user(store_dir.empty() ? report_base_ : store_dir);
        std::error_code ec;
        if (!fs::exists(base, ec)) {
            stdio_->warn(fmt::format("{0} not exists, creating", base));
            // create_directories throws on failure; that error is caught at the end of handle.
            fs::create_directories(base);
        }
        // One report directory per run, shared by its two targets and made
        // exclusively: a run in the same second gets a directory of its own.
        Value made = context_->get_variable("check_report_dir");
        Value made_base = context_->get_variable("check_report_base");
        std::error_code same_ec;
        // The directory is reused only when it was made under the same base and still exists.
        // Otherwise a new one is made and both values are stored in the context, so the other
        // target of the run writes next to it.
        if (made.is_string() && made_base.is_string() && made_base.get<std::string>() == base &&
            fs::is_directory(made.get<std::string>(), same_ec)) {
            export_report_path_ = made.get<std::string>();
        } else {
            export_report_path_ = plugin_confinement::make_run_dir(base, "vxdiag_check_" + stamp_now());
            context_->set_variable("check_report_dir", export_report_path_);
            context_->set_variable("check_report_base", base);
        }
        // A report_type given as an option must be one of the supported types. The configured
        // export_type is not checked here.
        std::string type = option_text("report_type");
        if (!type.empty()) {
            if (std::find(SUPPORTED_REPORT_TYPES.begin(), SUPPORTED_REPORT_TYPES.end(), type) ==
                SUPPORTED_REPORT_TYPES.end())
                throw VXDIAGException(
                    fmt::format("report_type must be one of: {0}", join(SUPPORTED_REPORT_TYPES, ", ")));
            export_report_type_ = type;
        }

        // Plug-ins are loaded in forked processes: no other thread may run then.
        telemetry().join_worker();
        bool proxy = check_target_type_ == TARGET_VXPROXY;
        // The option names differ by target. The server's package option is plain "cases".
        std::string pattern_text = option_text(proxy ? "vxproxy_tasks" : "vxserver_tasks");
        std::string package = option_text(proxy ? "vxproxy_cases" : "cases");
        // Patterns take precedence over a package, and a package over the all-tasks path.
        if (!pattern_text.empty()) {
            std::string compact;
            // All whitespace is removed, including inside a pattern, so "a b" becomes "ab".
            for (char c : pattern_text)
                if (!std::isspace(static_cast<unsigned char>(c))) compact.push_back(c);
            std::vector<std::string> patterns;
            std::string prefix = check_target_type_ + ".";
            size_t start = 0;
            // Splits on ';', strips a leading "<target type>." from each piece and drops empty
            // pieces. With target T, "T.disk; cpu;" gives the patterns "disk" and "cpu". The <=
            // bound lets the last piece be read when the text ends without ';'.
            while (start <= compact.size()) {
                size_t end = compact.find(';', start);
                if (end == std::string::npos) end = compact.size();
                std::string piece = trim(compact.substr(start, end - start));
                if (piece.rfind(prefix, 0) == 0) piece = piece.substr(prefix.size());
                if (!piece.empty()) patterns.push_back(piece);
                start = end + 1;
            }
            select_by_patterns(patterns);
        } else if (!package.empty()) {
            // The package's task names go through the same literal-or-PCRE matching as user
            // patterns.
            select_by_patterns(get_package_tasks(package));
        } else {
            get_all_tasks();
            // Tasks whose trimmed name fully matches any entry of the "filter" package are removed
            // from both the loaded and the broken lists, so they are neither run nor reported.
            std::vector<std::string> filter = get_package_tasks("filter");
            if (!filter.empty()) {
                std::vector<PcrePattern> compiled;
                for (const auto& f : filter) compiled.emplace_back(trim(f));
                auto filtered = [&](const CheckTaskFile& task) {
                    std::string name = trim(task.name);
                    for (const auto& p : compiled)
                        if (p.full_match(name)) return true;
                    return false;
                };
                std::erase_if(tasks_, filtered);
                std::erase_if(broken_, [&](const auto& b) { return filtered(b.first); });
            }
        }
        // Order matters: filter_by_os reads task_infos_ filled during loading, and export needs
        // report_ made in execute_tasks.
        filter_by_os();
        execute_tasks();
        try {
            report_->export_report();
        } catch (const InterruptedError&) {
            throw;
        } catch (const std::exception& e) {
            report_error(stdio_, e);
        }
        return report_->report_tobeMap();
    } catch (const InterruptedError&) {
        throw;
    } catch (const ExitRequest&) {
        throw;
    } catch (const std::exception& e) {
        // Any other failure is logged with its trace and rethrown as an internal error. Interrupts
        // and exit requests pass through unchanged.
        stdio_->error(fmt::format("Get package tasks failed: {0}", e.what()));
        stdio_->exception();
        throw VXDIAGException(fmt::format("Internal error: {0}", e.what()));
    }
}

}  // namespace vxdiag
