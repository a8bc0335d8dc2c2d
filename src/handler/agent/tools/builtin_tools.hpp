#pragma once
// The agent's built-in tools over a backend (to-do list, files, search,
// shell), the bound on large tool results, subagents reached through
// `task`, and the constructor that puts them together with the caller's
// tools into one agent graph.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.hpp"
#include "handler/agent/backends/backends.hpp"
#include "handler/agent/runtime/agent_graph.hpp"
#include "handler/agent/runtime/middleware.hpp"
#include "handler/agent/runtime/tools.hpp"

namespace vxdiag::agent {

// A tool result longer than this many characters is saved under
// kLargeResultsPrefix and the model gets its head and the path.
constexpr size_t kLargeResultChars = 80000;
inline constexpr const char* kLargeResultsPrefix = "/large_tool_results/";
inline constexpr const char* kConversationHistoryPrefix = "/conversation_history/";
// The head of a saved large result that the model gets: whole lines, at
// most this many, within this many characters.
constexpr size_t kLargeHeadChars = 10000;
constexpr size_t kLargeHeadLines = 100;
// The time limit of `execute` when the call gives none.
constexpr int kExecuteDefaultTimeout = 120;

// `write_todos`: replaces the "todos" state channel.
ToolPtr make_write_todos_tool();

// `ls`, `read_file`, `write_file`, `edit_file`, `glob`, `grep`, and
// `execute` when the backend can run commands.
std::vector<ToolPtr> make_filesystem_tools(BackendPtr backend);

// Saves results over kLargeResultChars through the backend (which routes
// kLargeResultsPrefix) and hands the model their head and the path.
class LargeResultMiddleware : public AgentMiddleware {
public:
    explicit LargeResultMiddleware(BackendPtr backend) : backend_(std::move(backend)) {}
    std::string name() const override { return "LargeResultMiddleware"; }
    ToolResult wrap_tool_call(const ToolCallRequest& request, const ToolHandler& next) override;

private:
    BackendPtr backend_;
};

// Where the running call's result is saved when it is too large, for a tool
// that writes such a result as it is produced instead of holding it whole.
// LargeResultMiddleware sets it on the thread that runs the call; absent
// without the middleware or when saved results are no files on this host.
struct LargeResultFile {
    std::string path;       // as the model reads it
    std::string real_path;  // on this host
};
std::optional<LargeResultFile> current_large_result_file();

// What the model gets for a result of `chars` characters saved at `path` (or
// that could not be saved, `error` saying why): its head, taken from `start`,
// the result's first characters (all of them, or at least
// kLargeHeadChars + 1), and a note with the path.
std::string large_result_answer(std::string_view start, size_t chars, const std::string& path,
                                const std::string& error = {});

// `main` as the default of a composite backend with the two routes of
// large results and conversation history, each to a file backend with
// virtual paths over a new temporary directory, removed with its backend
// when nothing was saved in it (a saved file keeps it). A `history_root`
// roots the conversation history there instead (made, mode 0700, when
// missing), so that it outlives the run.
std::shared_ptr<CompositeBackend> composite_with_result_routes(BackendPtr main, const std::string& history_root = {});

struct SubAgentSpec {
    std::string name;
    std::string description;
    std::string system_prompt;
    std::optional<std::string> model;  // "provider:model"; the parent's model when absent
    std::vector<MiddlewarePtr> middleware;
};

// The subagent that is always there unless a specification takes its name.
SubAgentSpec general_purpose_subagent();
inline constexpr const char* kGeneralPurposeName = "general-purpose";

// Makes the model a subagent specification names.
using ModelFactory = std::function<std::shared_ptr<ChatModel>(const std::string& spec)>;

struct DeepAgentOptions {
    std::shared_ptr<ChatModel> model;
    Value system_prompt;
    std::vector<ToolPtr> tools;  // the caller's own, offered before the built-in ones
    BackendPtr backend;          // required; should route kLargeResultsPrefix
    std::vector<MiddlewarePtr> middleware;
    std::vector<ChannelSpec> channels;
    std::shared_ptr<CheckpointStore> checkpointer;
    ApprovalTable interrupt_on;
    std::vector<SubAgentSpec> subagents;
    ModelFactory model_factory;  // needed when a subagent names a model
    int recursion_limit = 1000;
};

// The agent graph with the caller's tools, `write_todos`, the file tools,
// `execute` (when the backend runs commands) and `task`. A `task` call runs
// the named subagent on the call's description, with the same tools but
// `task` and the same approval table; its events carry the namespace
// "task:<tool call id>", its interrupts pause the parent's run and the
// parent's resume goes back into it. Throws AgentRuntimeError for a missing
// backend or a subagent model that cannot be made.
AgentGraph create_deep_agent(DeepAgentOptions options);

}  // namespace vxdiag::agent
