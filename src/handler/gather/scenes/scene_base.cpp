/*
 * Runs one task-file scene. execute() picks the node list from the scene type. execute_yaml_mode
 * picks the step group that fits the cluster version and runs each step of it on each node through
 * a Base dispatcher. Display mode returns the joined step texts; gather mode prints progress and
 * returns empty text. The first failing step ends the scene and is recorded in run_.steps_failed.
 */
#include "handler/gather/scenes/scene_base.hpp"

#include <fmt/format.h>

#include "common/tool/echoed_value.hpp"
#include "common/errors.hpp"
#include "common/signals.hpp"
#include "common/version_filter.hpp"
#include "handler/gather/step/step_base.hpp"

namespace vxdiag {

SceneBase::SceneBase(SceneRun& run, const Value& task, std::string type, std::string name)
    : SafeStdio(run.stdio), run_(run), task_(task), type_(std::move(type)), name_(std::move(name)) {}

std::string SceneBase::execute() {
    try {
        if (type_ == "vxserver") return execute_yaml_mode(run_.servers);
        if (type_ == "vxproxy") return execute_yaml_mode(run_.proxies);
        // "other" runs on the servers and then on the proxies. The two texts are joined with
        // newlines.
        if (type_ == "other") {
            std::string servers = execute_yaml_mode(run_.servers);
            std::string proxies = execute_yaml_mode(run_.proxies);
            return "\n" + servers + "\n" + proxies;
        }
        // Unknown types never get here: their version lookup fails first.
        throw VXDIAGException(fmt::format("type is {0} . No support to get the version", type_));
    } catch (const InterruptedError&) {
        throw;
    } catch (const ExitRequest&) {
        throw;
    } catch (const std::exception& e) {
        // Interrupts and exit requests pass through unchanged; every other error is wrapped with
        // the prefix.
        throw VXDIAGException(fmt::format("execute failed, error: {0}", e.what()));
    }
}

std::string SceneBase::execute_yaml_mode(const Value& nodes) {
    bool display = run_.mode == SceneMode::Display;
    // The index of the step group that fits the version; a negative value means no group fits.
    int index = filter_by_version(task_, run_.cluster, stdio);
    if (index < 0) {
        if (display) {
            stdio->verbose("Unadapted by version. SKIP");
            return "Unadapted by version.SKIP";
        }
        // Makes GatherSceneHandler skip its closing line about the results.
        run_.context->set_variable("adapted_version", false);
        stdio->warn("Unadapted by version. SKIP");
        return "";
    }
    // An empty node list returns before the step group is checked.
    if (!nodes.is_array() || nodes.empty()) {
        stdio->warn("node is not exist");
        return "";
    }
    const Value& group = task_[static_cast<size_t>(index)];
    if (!group.is_object() || !group.contains("steps") || !group["steps"].is_array())
        throw VXDIAGException(fmt::format("the step group {0} has no list of steps", index));
    const Value& steps = group["steps"];
    std::string text;
    run_.scene_name = name_;
    int node_number = 0;
    for (const auto& node : nodes) {
        ++node_number;
        // Shown only: cut as any echoed value.
        std::string ip = node.is_object() && node.contains("ip") ? echoed(value_text(node["ip"])) : "";
        if (!display) stdio->print(fmt::format("run scene excute yaml mode in node: {0} start", ip));
        int step_number = 0;
        for (const auto& step : steps) {
            check_interrupt();
            // Counted per node from 1 and kept in run_ so the step can read it.
            run_.step_number = ++step_number;
            try {
                Base dispatcher(run_, step, node, node_number);
                text += "\n" + dispatcher.execute();
            } catch (const InterruptedError&) {
                throw;
            } catch (const ExitRequest&) {
                throw;
            } catch (const std::exception& e) {
                stdio->error(fmt::format("SceneBase execute Exception: {0}", e.what()));
                run_.steps_failed.push_back(fmt::format("step {0} of scene {1} on {2}: {3}", step_number, name_,
                                                        ip.empty() ? "?" : ip, e.what()));
                // Returns from the whole scene: the remaining steps and nodes are skipped, and
                // display text gathered so far is dropped.
                return "";
            }
        }
        if (!display) stdio->print(fmt::format("run scene excute yaml mode in node: {0} end", ip));
    }
    return display ? text : "";
}

}  // namespace vxdiag
