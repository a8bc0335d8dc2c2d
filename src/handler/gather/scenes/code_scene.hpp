#pragma once
// Code scenes: `<name>.lua` files of the gather tasks directory that define a
// table `<name>` with `init(context, scene_name, pack_dir, task_vars, env)`
// and `execute()`. One plug-in state per run serves them all, on the main
// thread, without a time limit (scenes drive long gathers); Ctrl-C stops them.
//
// Besides the `vx` library every plug-in has, a code scene gets:
//   context.get_variable(name), context.set_variable(name, value),
//   context.get_option(name), context.options, context.stdio (the console),
//   context.nodes("vxserver" | "vxproxy")  -- node records without passwords
//   vx.gather(name, options)   -- a gather handler run into the pack directory,
//                                 on a copy of the run's context variables
//   vx.write_file(path, text [, append])  -- a file below the pack directory
//   vx.ssh_client(node)        -- a node of context.nodes() only:
//                                 :exec_cmd(cmd), :download(remote, local),
//                                 :get_name(), :get_ip(), :close()
//   vx.db_connect([info])      -- :query(sql [, params]), :close(); the sys
//                                 tenant without `info`
// task_vars and env are the run's maps: what a scene changes in them stays
// for the scenes after it.
#include <memory>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "common/value.hpp"
#include "handler/gather/scenes/scene_base.hpp"
#include "handler/gather/scenes/scene_task.hpp"

namespace vxdiag {

class PluginHost;

class CodeSceneHost {
public:
    explicit CodeSceneHost(SceneRun& run);
    ~CodeSceneHost();
    CodeSceneHost(const CodeSceneHost&) = delete;
    CodeSceneHost& operator=(const CodeSceneHost&) = delete;

    PluginHost& host() { return *host_; }
    SceneRun& run() { return run_; }

    // Calls the scene's init, then its execute. Failures reach the caller.
    void run_scene(const scene::SceneTask& task);

    // The gather handlers a code scene can run by name, in scene mode, into
    // the pack directory; `options` are laid over the run's options.
    static std::vector<std::string> gatherer_names();
    static VxdiagResult run_gatherer(SceneRun& run, const std::string& name, const Value& options);

    // `relative` (taken from `dir`) when it lies inside `dir` once links are
    // resolved; VXDIAGInvalidArgs otherwise (plugin_confinement::local_path).
    static std::string confined_path(const std::string& dir, const std::string& relative);

private:
    SceneRun& run_;
    std::unique_ptr<PluginHost> host_;
};

}  // namespace vxdiag
