#include "handler/agent/server/server_graph.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "common/tool/http_client.hpp"

#include "handler/agent/graph/async_subagents.hpp"
#include "handler/agent/graph/cli_agent.hpp"
#include "handler/agent/graph/local_context.hpp"
#include "handler/agent/graph/standalone_prompt.hpp"
#include "handler/agent/mcp/mcp_tools.hpp"
#include "handler/agent/model/model_creation.hpp"
#include "handler/agent/runtime/sqlite_checkpoint.hpp"
#include "handler/agent/server/async_subagent_tools.hpp"
#include "handler/agent/server/context_handoff.hpp"
#include "handler/agent/session/debug_log.hpp"
#include "handler/agent/session/env_vars.hpp"
#include "handler/agent/session/project_utils.hpp"
#include "handler/agent/tools/web_tools.hpp"

namespace vxdiag::agent {

namespace {

AgentLogger& log() { return agent_logger("zorvane_cli.server_graph"); }

}  // namespace

ServerGraph build_server_graph(const ServerConfig& config, const std::optional<std::string>& db_path,
                               int context_fd) {
    if (!db_path || db_path->empty())
        throw AgentRuntimeError(std::string(env_vars::SERVER_DB_PATH) +
                                " is not set: the checkpoint store needs the path of the checkpoint database");
    // No sandbox provider is built in: a run that asked for one must not
    // run on this host instead.
    if (config.sandbox_type)
        throw AgentRuntimeError("Sandbox '" + *config.sandbox_type +
                                "' is not available in this build: no sandbox provider is built in.");

    // With a shell, the local-context detection starts now and runs beside
    // the rest of the preparation (store, model, MCP servers, graph).
    // The parent's detection, when it ran one for us, is taken instead.
    std::shared_ptr<LocalContextPrefetch> local_context;
    if (config.enable_shell) {
        try {
            if (context_fd >= 0) {
                local_context = adopt_local_context_detection(config.cwd, [context_fd](std::stop_token stop) {
                    return receive_local_context(context_fd, stop);
                });
                context_fd = -1;
            } else {
                local_context = start_local_context_detection(config.cwd);
            }
        } catch (const std::exception& e) {
            log().debug(std::string("Local context detection not started early: ") + e.what());
        }
    }
    if (context_fd >= 0) ::close(context_fd);
    // The model requests' HTTP library (it pulls in dozens of others) loads
    // while the graph is built, so the first request does not wait for it;
    // after the detection's programs have started, since loading a library
    // holds up every thread being created meanwhile.
    // A chat's first request comes after the user typed it: its server loads
    // the library once it serves (run_graph_server), so that the load does not
    // hold up the threads its start creates.
    std::jthread http_library;
    if (!config.interactive)
        http_library = HttpClient::prepare_in_background([local_context] {
            if (local_context) local_context->wait_started();
        });
    auto store = std::make_shared<SqliteCheckpointStore>(*db_path);
    std::shared_ptr<MCPSessionManager> mcp_sessions;

    std::optional<ProjectContext> project = get_server_project_context();
    ModelResult model = create_model(config.model, config.model_params.value_or(Value::object()),
                                     config.profile_override);
    model.apply_to_settings();

    // The page fetch always; web search only with a key; then the MCP
    // servers' tools and the remote subagents.
    std::vector<ToolPtr> tools{make_fetch_url_tool()};
    if (get_tavily_client()) tools.push_back(make_web_search_tool());
    if (!config.no_mcp) {
        McpLoadOptions mo;
        mo.explicit_config_path = config.mcp_config_path;
        mo.trust_project_mcp = config.trust_project_mcp;
        mo.project_context = project;
        McpLoadResult mcp = resolve_and_load_mcp_tools(mo);
        mcp_sessions = mcp.manager;
        tools.insert(tools.end(), mcp.tools.begin(), mcp.tools.end());
        if (!mcp.tools.empty()) log().info(fmt::format("Loaded {} MCP tools", mcp.tools.size()));
    }
    for (auto& t : make_async_subagent_tools(load_async_subagents())) tools.push_back(std::move(t));

    CliAgentOptions opts;
    opts.tools = std::move(tools);
    opts.system_prompt = config.system_prompt
                             ? *config.system_prompt
                             : get_system_prompt(config.assistant_id, config.sandbox_type, config.interactive, config.cwd);
    opts.interactive = config.interactive;
    opts.auto_approve = config.auto_approve;
    opts.interrupt_shell_only = config.interrupt_shell_only;
    opts.shell_allow_list = config.shell_allow_list;
    opts.enable_ask_user = config.enable_ask_user;
    opts.enable_memory = config.enable_memory;
    opts.enable_skills = config.enable_skills;
    opts.enable_shell = config.enable_shell;
    opts.checkpointer = store;
    opts.local_context_prefetch = std::move(local_context);
    opts.cwd = config.cwd;
    opts.project_context = project;
    AgentGraph graph = create_cli_agent(model.model, config.assistant_id, std::move(opts)).graph;
    return ServerGraph{std::move(graph), std::move(store), std::move(mcp_sessions), std::move(http_library)};
}

}  // namespace vxdiag::agent
