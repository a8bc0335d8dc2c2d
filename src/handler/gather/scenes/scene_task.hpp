#pragma once
// What gather scenes and display scenes share before any step runs: the
// scene names of task files, the walk of a tasks directory, the splitting of
// the --scene text, the time window, the env map and the task variables.
//
// A scene is named by the directory that holds its file and the file name up
// to its first ".": vxserver/base.yaml is the scene "vxserver.base". The
// directory name is the scene's type (vxserver, vxproxy, other).
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/context.hpp"
#include "common/io/io.hpp"
#include "common/value.hpp"

namespace vxdiag {
class LuaPlugin;
}

namespace vxdiag::scene {

// "<parent directory name>.<file name up to its first '.'>".
std::string scene_name_of(const std::filesystem::path& file);

// Every regular file below `dir`, at any depth, in sorted path order (so two
// files giving one scene name always resolve the same way). Empty when the
// directory is missing; unreadable sub-directories are skipped.
std::vector<std::filesystem::path> task_files(const std::string& dir);

// True for a file name ending ".yaml".
bool is_task_file(const std::filesystem::path& file);

// The requested names of a --scene text: every "{" and "}" removed, then
// split at each ";" and ","; pieces are kept exactly as written (not trimmed).
std::vector<std::string> split_scene_names(const std::string& text);

// The type of a scene name: the trimmed name's text before its first ".".
std::string scene_type_of(const std::string& name);

// The first run of three or four dot-separated decimal numbers in `text`
// ("4.2.1.0-100" gives "4.2.1.0").
std::optional<std::string> dotted_version(const std::string& text);

// One resolved scene: a task file's content, or a code scene's loaded table.
struct SceneTask {
    static constexpr const char* YAML = "yaml";
    static constexpr const char* CODE = "code";
    std::string name;
    std::string task_type = YAML;
    // A task file: its whole content plus "name" and "task_type".
    Value content = Value::object();
    // A code scene: its table in the run's plug-in host.
    LuaPlugin* module = nullptr;
};

// Scenes in order of first appearance.
using TaskList = std::vector<SceneTask>;
// Adds `task`, or replaces the one of its name in its first position.
void put_task(TaskList& tasks, SceneTask task);
bool has_task(const TaskList& tasks, const std::string& name);

// The window of a scene run, both ends as "yyyy-mm-dd hh:mm:ss".
struct SceneWindow {
    std::string from_time;
    std::string to_time;
};

// The window from the options --from/--to (both present: checked and taken
// as written), else --since before now up to one minute after now, else the
// last 30 minutes. The two option errors go through the console's exception
// report and give nullopt; a --since that is no duration fails outward.
// `print_since_window`: print "gather from_time: ..., to_time: ..." for a
// window computed from --since.
std::optional<SceneWindow> scene_window(const Value& options, const IOPtr& io, bool print_since_window = true);

// The env map of the repeatable --env items (parse_env_display).
Value scene_env(const Value& options);

// The task variables a run starts with: vxserver_data_dir and
// vxproxy_data_dir (home_path of the first server and proxy node, "" without
// one), from_time and to_time.
Value scene_task_variables(const Value& servers, const Value& proxies, const SceneWindow& window);

// The `servers` list of a configuration view (empty when it has none).
Value servers_of(const Value& view);

// `map[key]` as text; "" when the map lacks it or holds null.
std::string text_at(const Value& map, const char* key);

// The version that selects a scene's step group: the first dotted version
// of the version text of the scene's type. nullopt after the error "can't
// get version" (no text) or "get cluster.version failed" (no dotted
// version), with that text in `failure`. A lookup that fails throws.
std::optional<std::string> scene_version(const HandlerContext& context, const std::string& type, const IOPtr& io,
                                         std::string& failure);

}  // namespace vxdiag::scene
