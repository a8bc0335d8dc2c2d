#pragma once
// The one-shot run of `zorvane -n`: a graph server started for the run with
// the settings of the standalone entry (agent name, model and its
// parameters, the shell policy of the allow-list, no questions to the user),
// its agent run through the one-shot loop, the server stopped at the end.
#include <optional>
#include <string>

#include "common/value.hpp"

namespace vxdiag::agent {

struct NonInteractiveOptions {
    std::string message;
    std::string assistant_id = "agent";
    std::optional<std::string> model_name;
    Value model_params = Value::object();
    std::string sandbox_type = "none";
    std::optional<std::string> sandbox_id;
    std::optional<std::string> sandbox_setup;
    std::optional<std::string> initial_skill;
    std::optional<Value> profile_override;
    bool quiet = false;
    bool stream = true;
    std::optional<std::string> mcp_config_path;
    bool no_mcp = false;
    bool trust_project_mcp = false;
    // -r: the thread to continue ("__MOST_RECENT__": the newest one).
    std::optional<std::string> resume_thread;
};

// The exit status: 0 on success, 130 after Ctrl-C, 1 after any failure
// (printed on the run's console), a thread to resume that cannot be
// continued included.
int run_non_interactive(const NonInteractiveOptions& options);

}  // namespace vxdiag::agent
