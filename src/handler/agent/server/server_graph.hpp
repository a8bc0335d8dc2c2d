#pragma once
// The agent graph a server process serves, built from its ServerConfig as
// the standalone entry would build it in process: the model, the page fetch
// (and web search with a key), the MCP servers' tools (the server loads them
// itself), the remote asynchronous subagents of agent.yml, the shell policy,
// and the checkpoint store on the database the parent names.
#include <memory>
#include <thread>
#include <optional>
#include <string>

#include "handler/agent/runtime/agent_graph.hpp"
#include "handler/agent/server/server_config.hpp"

namespace vxdiag::agent {

class MCPSessionManager;
class SqliteCheckpointStore;

struct ServerGraph {
    AgentGraph graph;
    std::shared_ptr<SqliteCheckpointStore> store;
    std::shared_ptr<MCPSessionManager> mcp;  // null when no MCP server was loaded
    // The model requests' HTTP library, loading beside the rest of the start.
    std::jthread http_library;
};

// Throws AgentRuntimeError when `db_path` is missing (the checkpoint store
// refuses to start without its database) or a sandbox is asked for, and the
// errors of the model, the MCP servers and the graph.
// `context_fd`, when not -1, carries the parent's local-context detection
// (context_handoff.hpp), taken instead of running it here.
ServerGraph build_server_graph(const ServerConfig& config, const std::optional<std::string>& db_path,
                               int context_fd = -1);

}  // namespace vxdiag::agent
