#pragma once
// The inspection work directory (`check.work_path`, "~/.vxdiag/check"): one
// package file per target ("<target>_check_package.yaml") and the task
// plug-ins of each target under "tasks/<target>". A task is a `.lua` file at
// any depth below its target's directory whose name does not begin with
// "__"; it is named "<folder>.<stem>" after the directory that holds it.
// Both `check run` and `check list` read the directory through this model.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/io/io.hpp"
#include "common/value.hpp"

namespace vxdiag {

struct CheckTaskFile {
    std::string name;         // "<folder>.<stem>"
    std::string path;         // the plug-in file
    std::string object_name;  // the stem: the global table the file defines
};

// What loading a task plug-in and asking it for its description gave.
struct CheckTaskInfo {
    CheckTaskFile file;
    // The file ran but defined no table named like its stem; `attrs` lists
    // the globals it did define (names beginning with "_" left out).
    bool missing_object = false;
    std::vector<std::string> attrs;
    // The map get_task_info() returned, or why calling it failed.
    Value info = Value::object();
    std::optional<std::string> info_error;
    // probe_task_info: the plug-in could not be loaded at all (a failure, a
    // time-out, its process ended), and why.
    std::optional<std::string> load_error;
};

class CheckWorkDir {
public:
    static constexpr const char* PACKAGE_FILE_SUFFIX = "_check_package.yaml";
    static constexpr const char* DEFAULT_WORK_PATH = "~/.vxdiag/check";

    // `check.work_path` of the inner configuration (or the default), with a
    // leading "~" expanded.
    static std::string work_path(const Value& inner_config);
    static std::string package_file(const std::string& work_path, const std::string& target);
    static std::string tasks_dir(const std::string& work_path, const std::string& target);

    // The task files below `tasks_dir`, walked at any depth in name order,
    // without loading anything. Of two files with the same task name the
    // first stays. Throws std::filesystem::filesystem_error when the
    // directory cannot be read.
    static std::vector<CheckTaskFile> list_tasks(const std::string& tasks_dir, const std::string& target);

    // Regular files directly in the work path whose name ends with the
    // package suffix, in name order. Throws when the path cannot be read.
    static std::vector<std::string> package_files(const std::string& work_path);
    // The target a package file belongs to: its name up to the first "_".
    static std::string package_target(const std::string& package_file);
    // A package file as a map (an empty file gives an empty map). Throws
    // VXDIAGException when the file is no YAML or its top level no map.
    static Value read_packages(const std::string& path);

    // Loads the plug-in into a state of its own (top-level code bounded by
    // `time_limit`) and calls get_task_info(). A file that cannot be read or
    // whose code fails throws PluginError; a missing object or a failing
    // get_task_info() is reported in the result.
    static CheckTaskInfo load_task_info(const CheckTaskFile& file, std::chrono::milliseconds time_limit,
                                        const IOPtr& io = nullptr);

    // load_task_info in a child process of its own, so that a plug-in that
    // runs on past `time_limit` (in Lua, or in C code no limit reaches) or
    // ends its process costs only its own load: killed after the limit plus a
    // short grace. What failed comes back as `load_error`, never raised, apart
    // from InterruptedError (the child is killed first). Forks: no other
    // thread may run meanwhile.
    static CheckTaskInfo probe_task_info(const CheckTaskFile& file, std::chrono::milliseconds time_limit);
};

// A list inside a message: ['a.b', 'c.d'], [] when empty.
std::string quoted_list(const std::vector<std::string>& items);

}  // namespace vxdiag
