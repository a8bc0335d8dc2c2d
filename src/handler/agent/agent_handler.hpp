#pragma once
// `vxdiag agent`: reads the agent settings, puts the model credentials of
// agent.yml into the environment, sets up the cluster registry and the
// program's own tools, and runs either the one-shot task of `-n` or the
// interactive assistant.
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/context.hpp"
#include "common/io/io.hpp"
#include "common/result.hpp"
#include "common/value.hpp"
#include "handler/agent/agent_dependencies.hpp"
#include "handler/agent/runtime/tools.hpp"

namespace vxdiag::agent {

class LocalContextPrefetch;

// The agent's paths under the work directory, computed at each call after the
// ".env" bootstrap (so VXDIAG_HOME is final): a process that changes its home
// directory, as the tests do, gets its own paths.
struct AgentPaths {
    std::string agent_config_path;         // <work>/config/agent.yml
    std::string default_skills_directory;  // <work>/agent/skills
    std::string vxdiag_config_path;        // <work>/config.yml
};
AgentPaths agent_paths();

// The assistant id of the `agent` command: names its memory, skill and
// subagent directories, its stream configuration and its threads.
inline constexpr const char* ASSISTANT_ID = "vxdiag";

// The system prompt of both modes.
extern const std::string SYSTEM_PROMPT;

// The agent settings map: the sections mcp, skills, ui, vexora_knowledge and
// llm, the file's values laid over the defaults. Never fails: a missing or
// broken file gives the defaults (and a verbose line or a warning on
// `stdio` when one is given).
Value load_agent_config(const std::optional<std::string>& config_path = std::nullopt, const IOPtr& stdio = nullptr);

// Exports llm.api_key, llm.base_url and llm.headers of agent.yml as
// OPENAI_API_KEY, OPENAI_BASE_URL and _VXDIAG_LLM_HEADERS when those are
// unset or empty. Returns the names it set; they are kept out of every
// child the agent starts.
std::vector<std::string> inject_llm_env(const std::optional<std::string>& config_path = std::nullopt,
                                        const IOPtr& stdio = nullptr);

class AiAgentHandler : public SafeStdio {
public:
    explicit AiAgentHandler(std::shared_ptr<HandlerContext> context);
    ~AiAgentHandler();

    VxdiagResult handle();

    // The `/use` callbacks of the interactive application.
    std::pair<bool, std::string> use_cluster(const std::string& config_path);
    std::string current_cluster_info() const;

    // The active cluster configuration path the diagnostic tools read.
    std::string active_config_path() const;

    // The program's own tools, in order (built by handle).
    const std::vector<ToolPtr>& own_tools() const { return own_tools_; }

private:
    VxdiagResult run_single_shot(const std::string& message, bool quiet, bool stream, const Value& resume_thread);
    VxdiagResult run_interactive(const Value& resume_thread);
    void build_own_tools();
    std::optional<std::string> command_line_cluster();

    std::shared_ptr<HandlerContext> context_;
    Value options_;
    Value agent_config_;
    std::unique_ptr<AgentDependencies> registry_;
    // Read by the diagnostic tools on every call, written by /use.
    std::shared_ptr<ActivePathCell> active_ = std::make_shared<ActivePathCell>();
    std::vector<ToolPtr> own_tools_;
    // A single-shot run's local-context detection, started before the
    // registry, the model and the graph are prepared.
    std::shared_ptr<LocalContextPrefetch> local_context_;
    std::jthread http_library_;  // loads the HTTP library beside the preparation
};

// The same class under its second name.
using AiAssistantHandler = AiAgentHandler;

}  // namespace vxdiag::agent
