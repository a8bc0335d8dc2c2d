#pragma once
// Tools of outside MCP servers for the agent: the configuration files of the
// user and of the project (".mcp.json"), their checks and precedence, the
// trust store that keeps a project's locally started servers out until the
// user approved that exact configuration, the reachability checks, and the
// loading of every server's tools through our MCP client (mcp_client.hpp).
//
// The `agent` command never loads MCP servers; the standalone console entry
// does, through resolve_and_load_mcp_tools.
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/value.hpp"
#include "handler/agent/runtime/tools.hpp"
#include "handler/agent/mcp/mcp_client.hpp"
#include "handler/agent/mcp/mcp_info.hpp"
#include "handler/agent/session/project_utils.hpp"

namespace vxdiag::agent {

// The open sessions of one load. Whoever receives it owns the sessions and
// calls cleanup() when the tools are no longer needed (the destructor does
// it too).
class MCPSessionManager {
public:
    MCPSessionManager() = default;
    ~MCPSessionManager();
    MCPSessionManager(const MCPSessionManager&) = delete;
    MCPSessionManager& operator=(const MCPSessionManager&) = delete;

    std::shared_ptr<MultiServerMcpClient> client;
    void push(std::shared_ptr<McpSession> session);
    // Closes every session, the newest first. Idempotent.
    void cleanup();
    size_t size() const { return sessions_.size(); }

private:
    std::vector<std::shared_ptr<McpSession>> sessions_;
};

// The transport of an entry: "type", else "transport", else "stdio".
std::string mcp_server_transport(const Value& server);

// One configuration file, read and checked. Throws McpError with the kinds
// FileNotFoundError, JSONDecodeError, ValueError and TypeError.
Value load_mcp_config(const std::string& path);
// The same, but nullopt instead of an error: silently for a missing file,
// with a warning for an unreadable or invalid one.
std::optional<Value> load_mcp_config_lenient(const std::string& path);
// Checks one entry (throws McpError ValueError / TypeError).
void validate_server_config(const std::string& name, const Value& server);

// The existing files among ~/.vxdiag/config/.mcp.json, BASE/.zorvane/.mcp.json
// and BASE/.mcp.json (lowest precedence first), BASE being the project root
// or, outside a project, the user's working directory.
std::vector<std::string> discover_mcp_configs(const std::optional<ProjectContext>& project_context = std::nullopt);
// (user-level paths, project-level paths): a file whose resolved path lies in
// the resolved ~/.vxdiag/config is user level; any other, project level.
std::pair<std::vector<std::string>, std::vector<std::string>> classify_discovered_configs(
    const std::vector<std::string>& paths);

struct StdioServerCommand {
    std::string name;
    std::string command;  // empty when missing
    std::vector<std::string> args;
    bool operator==(const StdioServerCommand&) const = default;
};
std::vector<StdioServerCommand> extract_stdio_server_commands(const Value& config);
// One configuration holding every server, later ones replacing earlier ones.
Value merge_mcp_configs(const std::vector<Value>& configs);

// ---- trust store (`mcp_trust.projects` of agent.yml) ----

// "sha256:" and 64 hex digits over the files' bytes, in sorted path order.
std::string compute_config_fingerprint(const std::vector<std::string>& paths);
bool is_project_mcp_trusted(const std::string& project_root, const std::string& fingerprint,
                            const std::optional<std::string>& config_path = std::nullopt);
bool trust_project_mcp(const std::string& project_root, const std::string& fingerprint,
                       const std::optional<std::string>& config_path = std::nullopt);
bool revoke_project_mcp_trust(const std::string& project_root,
                              const std::optional<std::string>& config_path = std::nullopt);

// ---- loading ----

// Limit of one loading of the MCP servers' tools, pre-flight checks
// included: inside the graph server's 60-second health limit, so that a
// stalled server is named as the reason the server could not start.
inline constexpr std::chrono::milliseconds MCP_LOAD_TIMEOUT{45000};

struct McpLoadOptions {
    std::optional<std::string> explicit_config_path;  // --mcp-config
    bool no_mcp = false;
    // true: load the project's stdio servers; false: leave them out; absent:
    // the trust store decides.
    std::optional<bool> trust_project_mcp;
    std::optional<ProjectContext> project_context;  // absent: from the current directory
};

struct McpLoadResult {
    std::vector<ToolPtr> tools;                 // sorted by name
    std::shared_ptr<MCPSessionManager> manager;  // null when nothing was loaded
    std::vector<MCPServerInfo> servers;
};

// Throws McpError (RuntimeError for everything after the explicit file).
McpLoadResult resolve_and_load_mcp_tools(const McpLoadOptions& options = {});
// One file, loaded strictly, then its tools.
McpLoadResult get_mcp_tools(const std::string& path);
// The servers of a configuration held in memory ({"mcpServers": {...}}, as
// an editor hands them over): each entry checked (McpError ValueError or
// TypeError), then the pre-flight checks and the loading of
// resolve_and_load_mcp_tools (McpError RuntimeError). No servers: an empty
// result.
McpLoadResult load_mcp_servers(const Value& config);

// The trust decision before the standalone entry starts: nullopt when there
// is nothing to decide, true with the flag or a stored equal fingerprint,
// else the user's answer to the prompt on `err` (only "y" accepts and is
// stored). `color` adds the terminal emphasis.
std::optional<bool> check_mcp_project_trust(bool trust_flag, std::istream& in, std::ostream& err, bool color);
// The same on standard input and standard error.
std::optional<bool> check_mcp_project_trust(bool trust_flag);

}  // namespace vxdiag::agent
