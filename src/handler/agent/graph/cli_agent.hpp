#pragma once
// The agent graph both modes of `vxdiag agent` run: the main backend (a
// local shell over the working directory), the middleware chain, the
// approval table with its action descriptions, the subagents, and the
// composite backend with the large-results and conversation-history routes.
#include <functional>
#include <memory>
#include <stop_token>
#include <optional>
#include <string>
#include <vector>

#include "handler/agent/backends/backends.hpp"
#include "handler/agent/runtime/agent_graph.hpp"
#include "handler/agent/runtime/approval.hpp"
#include "handler/agent/runtime/chat_model.hpp"
#include "handler/agent/runtime/checkpoint.hpp"
#include "handler/agent/runtime/tools.hpp"
#include "handler/agent/session/project_utils.hpp"
#include "handler/agent/graph/summarization.hpp"

namespace vxdiag::agent {

class LocalContextPrefetch;

// The text shown for approving `compact_conversation`.
inline constexpr const char* COMPACT_CONVERSATION_APPROVAL_TEXT = COMPACT_CONVERSATION_DESCRIPTION;
inline constexpr const char* ASYNC_SUBAGENT_APPROVAL_TEXT = "Launch, update, or cancel a remote async subagent.";
inline constexpr bool REQUIRE_COMPACT_TOOL_APPROVAL = true;
// Length at which a task's instructions are cut in its approval text.
inline constexpr size_t TASK_DESCRIPTION_LIMIT = 500;
// Length at which the raw form of a command with hidden characters is cut.
inline constexpr size_t RAW_COMMAND_LIMIT = 220;

struct CliAgentOptions {
    std::vector<ToolPtr> tools;                // the caller's own tools
    std::optional<std::string> system_prompt;  // generated when absent
    bool interactive = true;
    bool auto_approve = false;
    // Check shell calls against a restrictive allow-list inside the graph
    // instead of asking (never asked for by the `agent` command).
    bool interrupt_shell_only = false;
    std::optional<std::vector<std::string>> shell_allow_list;
    bool enable_ask_user = true;
    bool enable_memory = true;
    bool enable_skills = true;
    bool enable_shell = true;
    std::shared_ptr<CheckpointStore> checkpointer;
    std::optional<std::string> cwd;
    std::optional<ProjectContext> project_context;
    // Laid over the standard table when approval is on (an entry replaces
    // the standard one of the same name).
    std::optional<ApprovalTable> extra_interrupt_on;
    // The local-context detection started early (start_local_context_detection);
    // used when it runs where the graph's shell would.
    std::shared_ptr<LocalContextPrefetch> local_context_prefetch;
};

struct CliAgent {
    AgentGraph graph;
    std::shared_ptr<CompositeBackend> backend;
};

// Builds the graph. Creates the agent directory with an empty AGENTS.md and
// the user skills directory when missing, the assistant's
// conversation_history directory (mode 0700) and a new temporary directory
// for large results. Throws AgentNameError for an invalid assistant id and the
// runtime's errors for a graph that cannot be built.
CliAgent create_cli_agent(std::shared_ptr<ChatModel> model, const std::string& assistant_id,
                          CliAgentOptions options);

// Starts the local-context detection in the directory and with the shell
// that create_cli_agent with this `cwd` (or the current directory) and the
// shell on would give the graph, so that it runs beside the rest of the
// preparation. Call it once the process environment is final (settings read).
std::shared_ptr<LocalContextPrefetch> start_local_context_detection(const std::optional<std::string>& cwd = {});
// The same for a detection that runs elsewhere (the graph server's parent):
// `source` waits for its result.
std::shared_ptr<LocalContextPrefetch> adopt_local_context_detection(
    const std::optional<std::string>& cwd, std::function<std::optional<std::string>(std::stop_token)> source);

// A fresh standard approval table: execute, write_file, edit_file,
// web_search, fetch_url, task, the async subagent tools and
// compact_conversation, each approve-or-reject with its description.
// `cwd` is the directory the agent's commands run in and its relative
// paths start from (absent: the user's directory of this process).
ApprovalTable add_interrupt_on(const std::optional<std::string>& cwd = std::nullopt);

// The approval descriptions of the standard table; `cwd` as above.
std::string format_execute_description(const ToolCall& call, const std::optional<std::string>& cwd = std::nullopt);
std::string format_write_file_description(const ToolCall& call, const std::optional<std::string>& cwd = std::nullopt);
std::string format_edit_file_description(const ToolCall& call);
std::string format_web_search_description(const ToolCall& call);
std::string format_fetch_url_description(const ToolCall& call);
std::string format_task_description(const ToolCall& call);

}  // namespace vxdiag::agent
