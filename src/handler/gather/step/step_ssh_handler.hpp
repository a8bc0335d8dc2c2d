#pragma once
// The shell step of a gather scene: the step's command line with the task
// variables filled in (each value one shell word for the quoting at its
// place), run on the node; a non-empty reply is appended to
// "shell_result.txt" in the pack directory as it arrives, so a command that
// prints a lot never sits in memory whole.
#include <memory>
#include <string>

#include "common/context.hpp"
#include "common/value.hpp"
#include "handler/gather/scenes/scene_base.hpp"

namespace vxdiag {

class SshClient;

class SshHandler : public SafeStdio {
public:
    static constexpr const char* RESULT_FILE = "shell_result.txt";

    // Opens the node's host client; when it cannot, the step reports it and
    // runs nothing.
    SshHandler(SceneRun& run, const Value& step, const Value& node);
    ~SshHandler();
    void execute();
    // Appends "\n\n[<ip>] shell > <command>\n<output>\n" to the result file.
    void report(const std::string& command, const std::string& output);
    Value& update_step_variable_dict() { return run_.task_variables; }

private:
    std::string node_ip() const;
    SceneRun& run_;
    const Value& step_;
    const Value& node_;
    std::unique_ptr<SshClient> ssh_client_;
    std::string report_file_;
};

}  // namespace vxdiag
