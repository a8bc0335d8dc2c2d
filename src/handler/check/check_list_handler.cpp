/*
 * Prints `check list` and returns its data: for each package file under the work path, it reads
 * the packages, prints a table that pairs each package (except `filter`) with the `vxdiag check
 * run` line that runs it, and stores those rows per target under `commands`. With the `all` option
 * it then loads every task plug-in of vxproxy and vxserver through list_tasks, prints each name,
 * description and issue link, and stores them under `tasks`. Interrupts and exit requests
 * propagate, and any other error is printed and returned as a server error.
 */
#include "handler/check/check_list_handler.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/tool/shell_quote.hpp"
#include "common/tool/util.hpp"
#include "handler/check/check_work_dir.hpp"

namespace vxdiag {

namespace fs = std::filesystem;

namespace {

// Loading a task's file runs its top-level code, which only defines the
// task; this bounds a file that does more.
constexpr std::chrono::seconds kLoadLimit{10};

// A non-map, a missing key and a null value all give "", so a package or task without a
// description still gets a row with an empty cell.
std::string text_or_empty(const Value& map, const char* key) {
    if (!map.is_object() || !map.contains(key) || map[key].is_null()) return "";
    return value_text(map[key]);
}

Value row(const std::string& name, const std::string& command, const std::string& info_en,
          const std::string& info_cn) {
    return Value{{"name", name}, {"command", command}, {"info_en", info_en}, {"info_cn", info_cn}};
}

}  // namespace

CheckListHandler::CheckListHandler(std::shared_ptr<HandlerContext> context)
    : context_(std::move(context)),
      stdio_(get_stdio(context_->stdio)),
      options_(context_->options),
      work_path_(CheckWorkDir::work_path(context_->inner_config)) {}

// A missing task directory gives an empty map rather than an error. An info_error is thrown only
// to reach the catch below, so one bad plug-in is reported and skipped while the loop goes on.
// InterruptedError is rethrown so an interrupt ends the whole listing.
Value CheckListHandler::list_tasks(const std::string& target) {
    Value tasks = Value::object();
    std::string dir = CheckWorkDir::tasks_dir(work_path_, target);
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return tasks;
    for (const auto& file : CheckWorkDir::list_tasks(dir, target)) {
        try {
            CheckTaskInfo info = CheckWorkDir::load_task_info(file, kLoadLimit, stdio_);
            if (info.missing_object) {
                stdio_->error(fmt::format("{0} import failed: missing {1} attribute", file.name, file.object_name));
                continue;
            }
            if (info.info_error) throw VXDIAGException(*info.info_error);
            tasks[file.name] = Value{{"info", text_or_empty(info.info, "info")},
                                     {"issue_link", text_or_empty(info.info, "issue_link")}};
        } catch (const InterruptedError&) {
            throw;
        } catch (const std::exception& e) {
            stdio_->error(fmt::format("load task {0} failed: {1}", file.name, e.what()));
        }
    }
    return tasks;
}

VxdiagResult CheckListHandler::handle() {
    try {
        Value data = Value::object();
        for (const auto& path : CheckWorkDir::package_files(work_path_)) {
            std::string target = CheckWorkDir::package_target(path);
            Value packages = CheckWorkDir::read_packages(path);
            // Set before the empty check so that a target whose package file has no data still
            // appears, with an empty `commands` list.
            data[target] = Value{{"commands", Value::array()}};
            if (packages.empty()) {
                stdio_->warn(fmt::format("No data in check package: {0}", path));
                continue;
            }
            // vxserver packages are run with `--cases`, and other targets with `--<target>_cases`.
            // For example, package `net` of vxproxy gives `vxdiag check run --vxproxy_cases=net`.
            std::string option = target == "vxserver" ? "cases" : target + "_cases";
            Value shown = Value::object();
            shown["all"] = row("all", "vxdiag check run", "default check all task without filter",
                               "默认执行除filter组里的所有巡检项");
            for (const auto& [name, entry] : packages.items()) {
                if (name == "filter") continue;
                // A null entry is accepted and gets empty descriptions. Any other non-map aborts
                // the whole listing, through the catch at the end, as a server error.
                if (!entry.is_null() && !entry.is_object())
                    throw VXDIAGException(fmt::format("package {0} of {1} is not a map", name, path));
                // The package name comes from the package file: one shell word.
                Value r = row(name, "vxdiag check run " + shell_quote(fmt::format("--{0}={1}", option, name)),
                              text_or_empty(entry, "info_en"), text_or_empty(entry, "info_cn"));
                data[target]["commands"].push_back(r);
                // "all" is the key of the first row; a package of that name keeps its own row.
                shown[name == "all" ? std::string("all ") : name] = r;
            }
            Util::print_title(fmt::format("check cases about {0}", target), stdio_);
            Util::print_scene(shown, stdio_);
        }
        // Task plug-ins are loaded only on request, because each load runs the task file's code.
        if (value_truthy(Util::get_option(options_, "all", false))) {
            Value proxy_tasks = list_tasks("vxproxy");
            Value server_tasks = list_tasks("vxserver");
            // Both targets are loaded before anything is printed, and printed vxproxy first.
            for (const auto& [target, tasks] : {std::pair<const char*, Value&>{"vxproxy", proxy_tasks},
                                                std::pair<const char*, Value&>{"vxserver", server_tasks}}) {
                stdio_->print("\n\n");
                stdio_->print(fmt::format("tasks of {0}:", target));
                // A target with no package file still gets an empty `commands` list, so every
                // target in the result has the same shape.
                if (!data.contains(target)) data[target] = Value{{"commands", Value::array()}};
                data[target]["tasks"] = tasks;
                for (const auto& [name, task] : tasks.items()) {
                    // list_tasks always stores both fields as strings, so these get<std::string>()
                    // calls cannot meet a null.
                    std::string link = task["issue_link"].get<std::string>();
                    if (!link.empty())
                        stdio_->print(fmt::format("name: {0}\ninfo: {1}\nissue_link: {2}\n", name,
                                                  task["info"].get<std::string>(), link));
                    else
                        stdio_->print(fmt::format("name: {0}\ninfo: {1}\n", name, task["info"].get<std::string>()));
                }
            }
        }
        return VxdiagResult::success(data);
    } catch (const InterruptedError&) {
        throw;
    } catch (const ExitRequest&) {
        throw;
    } catch (const std::exception& e) {
        stdio_->error(e.what());
        return VxdiagResult::server_error(e.what());
    }
}

}  // namespace vxdiag
