#pragma once
// The step dispatcher of the scene engine: one per step and node. It sets
// the per-node task variables, applies the run's skip type and the step's
// `global` flag, and hands the step to its kind: ssh, sql, log, vxproxy_log,
// sysstat (display scenes: sql only). A failing step is reported here and
// never stops the scene.
#include <string>

#include "common/context.hpp"
#include "common/result.hpp"
#include "common/value.hpp"
#include "handler/gather/scenes/scene_base.hpp"

namespace vxdiag {

namespace placeholders {
class Refused;
}

// What is printed when a step is refused for a placeholder: the step, the
// placeholder and why (never the value).
std::string refused_step_message(const SceneRun& run, const Value& step, const placeholders::Refused& refused);

class Base : public SafeStdio {
public:
    // The step types of gather scenes, in the order messages list them.
    static const std::vector<std::string>& step_types();

    // `node_number` counts from 1 within the pass.
    Base(SceneRun& run, const Value& step, const Value& node, int node_number = 1);

    // Runs the step; returns its display text ("" when gathering or when the
    // step produced nothing). What the step came to is added to the run's
    // account (steps_worked, steps_failed).
    std::string execute();
    // The run's task variables, with this step's additions.
    Value& update_task_variable_dict() { return run_.task_variables; }

private:
    std::string run_step();
    std::string dispatch();
    void note_gatherer_result(const VxdiagResult& result);
    void run_log_step(const std::string& target);
    void run_sysstat_step();
    // The node as a one-element list (the gatherers' node filter).
    Value node_alone() const;

    SceneRun& run_;
    const Value& step_;
    const Value& node_;
    int node_number_;
};

}  // namespace vxdiag
