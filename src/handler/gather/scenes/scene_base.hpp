#pragma once
// The scene engine's passes: one task file's step groups run on the nodes of
// its type. Gather scenes run all five step kinds and write into the pack
// directory; display scenes run SQL steps only and return the text they
// printed. Both modes share the version choice, the node passes and the step
// dispatcher (handler/gather/step).
#include <memory>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/value.hpp"

namespace vxdiag {

class VXConnector;
class RunLeftovers;

enum class SceneMode { Gather, Display };

// What every pass and step of one run shares. The maps are the run's own:
// what a step adds to the task variables stays for the rest of the run.
struct SceneRun {
    std::shared_ptr<HandlerContext> context;
    IOPtr stdio;
    SceneMode mode = SceneMode::Gather;
    // Gather: the pack directory the steps write into.
    std::string report_path;
    Value task_variables = Value::object();
    Value env = Value::object();
    // The cluster configuration map; "version" is set per scene.
    Value cluster = Value::object();
    Value servers = Value::array();
    Value proxies = Value::array();
    // Gather: the nodes' temporary directory of the log steps.
    std::string temp_dir = "/tmp";
    // Display: the connection the SQL steps use.
    VXConnector* db = nullptr;
    // Gather: what the shell steps left running, for the later steps of the
    // run; ended when the run ends.
    std::shared_ptr<RunLeftovers> leftovers;
    // The scene and the step (from 1 within its group) now running, for messages.
    std::string scene_name;
    int step_number = 0;

    // What the step now running came to, set by its handler: it did its
    // work, or why not (the first reason given counts).
    bool step_worked = false;
    std::string step_failure;
    void fail_step(const std::string& why) {
        if (step_failure.empty()) step_failure = why.empty() ? std::string("failed") : why;
    }
    // The run's steps so far: how many did their work, and for each one
    // that failed or was refused, which (type, number, scene, node) and why.
    size_t steps_worked = 0;
    std::vector<std::string> steps_failed;
};

// The runner of one task file's `task` list.
class SceneBase : public SafeStdio {
public:
    // `type`: "vxserver" (server nodes), "vxproxy" (proxy nodes) or "other"
    // (a server pass, then a proxy pass).
    // `name`: the scene's name, for messages.
    SceneBase(SceneRun& run, const Value& task, std::string type = "vxserver", std::string name = "");

    // Runs the passes; returns the scene's display text (empty when
    // gathering). A failure is raised again as "execute failed, error: {0}".
    std::string execute();

private:
    std::string execute_yaml_mode(const Value& nodes);

    SceneRun& run_;
    const Value& task_;
    std::string type_;
    std::string name_;
};

}  // namespace vxdiag
