#pragma once
// `gather scene run`: resolves the requested scenes, fixes the window and the
// task variables, makes one pack directory, runs every task-file scene on the
// nodes of its type and then the code scenes, and reports the pack
// directory. SQL audit analysis runs it in inner mode: made with its own run
// directory and is_inner true, it ignores --store_dir, prints no closing line
// and returns code 200 with data {"store_dir": <pack directory>}. In both
// modes a run in which nothing was gathered because every step or scene that
// was to run failed or was refused (or, inner, no scene could run at all)
// ends with code 500, the same data and the failures as error data.
#include <cstdint>
#include <memory>
#include <string>

#include "common/context.hpp"
#include "common/result.hpp"
#include "handler/gather/scenes/scene_base.hpp"
#include "handler/gather/scenes/scene_task.hpp"

namespace vxdiag {

class CodeSceneHost;

class GatherSceneHandler : public SafeStdio {
public:
    static constexpr const char* DEFAULT_SCENE = "vxserver.base";

    GatherSceneHandler(std::shared_ptr<HandlerContext> context, std::string gather_pack_dir = "./",
                       bool is_inner = false);
    ~GatherSceneHandler();

    VxdiagResult handle();

    // The pack directory (known once handle() made it).
    const std::string& report_path() const { return run_.report_path; }
    const scene::TaskList& yaml_tasks() const { return yaml_tasks_; }
    const scene::TaskList& code_tasks() const { return code_tasks_; }

private:
    bool init_option();
    void init_config();
    void init_variables();
    bool init_report_path();
    // Resolves the names; the invalid-task texts of the names not found.
    std::vector<std::string> init_task_names();
    void execute();
    void execute_yaml_task_one(const scene::SceneTask& task);
    void execute_code_task_one(const scene::SceneTask& task);
    void print_result();

    std::shared_ptr<HandlerContext> context_;
    std::string gather_pack_dir_;
    bool is_inner_;
    std::string scene_ = DEFAULT_SCENE;
    scene::TaskList yaml_tasks_;
    scene::TaskList code_tasks_;
    scene::SceneWindow window_;
    int64_t gather_timestamp_ = 0;
    SceneRun run_;
    std::unique_ptr<CodeSceneHost> code_host_;
    // Scenes that ran (their steps may still have failed), and why the others did not.
    int scenes_run_ = 0;
    int code_scenes_worked_ = 0;
    std::vector<std::string> scene_failures_;
};

}  // namespace vxdiag
