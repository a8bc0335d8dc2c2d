#pragma once
// The scene catalogues: the listing of `gather scene list` and `display scene
// list` (task files grouped by type, built-in code scenes, one table per
// group) and the lookup of one scene by name that the engines use.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/result.hpp"
#include "handler/gather/scenes/scene_task.hpp"

namespace vxdiag {

class PluginHost;

// A built-in code scene as the listing shows it.
struct RegisteredHardCodeScene {
    std::string name;
    std::string command;
    std::string info_en;
    std::string info_cn;
};

// The listing and the task-file lookup over one tasks directory; the gather
// and display catalogues differ in directory, texts and built-in list.
class SceneCatalogue : public SafeStdio {
public:
    struct Texts {
        const char* listing;       // verbose line at the start of the listing
        const char* other_title;   // group titles
        const char* vxproxy_title;
        const char* vxserver_title;
    };

    SceneCatalogue(std::shared_ptr<HandlerContext> context, std::string tasks_dir, Texts texts,
                   std::vector<RegisteredHardCodeScene> builtins);
    virtual ~SceneCatalogue() = default;

    // The listing: code 200 with the groups' tables, or 400 "Failed to find any tasks".
    VxdiagResult handle();
    void get_all_yaml_tasks();
    void get_all_code_tasks();
    // Prints the groups and moves their records into the result's data
    // (the groups are empty afterwards).
    VxdiagResult print_scene_data();
    // Whether `name` is one of the built-in code scenes.
    bool is_code_task(const std::string& name) const;
    // The task file of scene `name` (the last one of the sorted walk), its
    // content with "name" and "task_type" added; nothing when there is none
    // or it cannot be read ("get one yaml task failed, error: ...").
    std::optional<scene::SceneTask> get_one_yaml_task(const std::string& name);

    const std::string& tasks_dir() const { return tasks_dir_; }
    const std::vector<RegisteredHardCodeScene>& hardcode_scene_list() const { return builtins_; }
    const std::map<std::string, Value>& vxserver_tasks() const { return vxserver_tasks_; }
    const std::map<std::string, Value>& vxproxy_tasks() const { return vxproxy_tasks_; }
    const std::map<std::string, Value>& other_tasks() const { return other_tasks_; }

protected:
    // The task files of the tasks directory (sorted walk); prints
    // "Failed to find yaml task path: {0}" once when the directory is missing.
    std::vector<std::filesystem::path> walk();
    // Reads one task file; fails (YamlError, VXDIAGException) when it cannot
    // be read or holds no map.
    static Value read_task_file(const std::filesystem::path& file);
    std::map<std::string, Value>& group_of(const std::string& type);

    std::shared_ptr<HandlerContext> context_;
    std::string tasks_dir_;
    Texts texts_;
    std::vector<RegisteredHardCodeScene> builtins_;
    std::map<std::string, Value> vxserver_tasks_, vxproxy_tasks_, other_tasks_;
    bool reported_missing_dir_ = false;
};

// `gather scene list` and the gather engine's lookup: task files and code
// scenes (`<name>.lua` defining a table of that name) under
// ~/.vxdiag/gather/tasks/.
class GatherScenesListHandler : public SceneCatalogue {
public:
    static constexpr const char* TASKS_DIR = "~/.vxdiag/gather/tasks/";

    explicit GatherScenesListHandler(std::shared_ptr<HandlerContext> context, const std::string& tasks_dir = TASKS_DIR);

    // The five built-in code scenes the listing describes.
    static std::vector<RegisteredHardCodeScene> builtin_scenes();

    // The scene `name`: a task file, or a code scene loaded into `host` (its
    // top-level code runs now); the last file of the walk with that scene
    // name wins. Nothing when none is found or it fails to load. Without a
    // host, code scenes are not looked up.
    std::optional<scene::SceneTask> get_one_task(const std::string& name, PluginHost* host = nullptr);
};

}  // namespace vxdiag
