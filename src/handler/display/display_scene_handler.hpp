#pragma once
// `display scene run`: the SQL steps of display scenes, each result printed
// as a table (under its title when the step has `tittle`), through the scene
// engine in display mode. The printed text is the result's "display_data".
// The statements run as the sys tenant, or as the user of a complete
// connection given with --env (host, port, user, password, database).
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "common/context.hpp"
#include "common/result.hpp"
#include "handler/gather/scenes/scene_base.hpp"
#include "handler/gather/scenes/scene_task.hpp"

namespace vxdiag {

class VXConnector;

class DisplaySceneHandler : public SafeStdio {
public:
    static constexpr const char* DEFAULT_SCENE = "vxserver.base";

    explicit DisplaySceneHandler(std::shared_ptr<HandlerContext> context);
    ~DisplaySceneHandler();

    VxdiagResult handle();

    const scene::TaskList& yaml_tasks() const { return yaml_tasks_; }

private:
    bool init_config();
    bool init_option();
    void init_db_connector();
    // The names asked for that name no display scene, each as its error line.
    std::vector<std::string> init_task_names();
    VxdiagResult execute();
    // The scene's text, or the failure result that ends the run.
    std::variant<std::string, VxdiagResult> execute_yaml_task_one(const scene::SceneTask& task);

    std::shared_ptr<HandlerContext> context_;
    std::string scene_ = DEFAULT_SCENE;
    scene::TaskList yaml_tasks_;
    scene::SceneWindow window_;
    SceneRun run_;
    std::unique_ptr<VXConnector> sys_connector_;
    std::unique_ptr<VXConnector> db_connector_;
};

}  // namespace vxdiag
