#pragma once
// `zorvane --acp`: the agent served to a code editor over the Agent Client
// Protocol, JSON-RPC 2.0 on standard input and output (json_rpc.hpp).
//
// The editor opens sessions (`session/new`: a working directory and MCP
// servers of its own), sends prompts (`session/prompt`) and cancels them
// (`session/cancel`). A prompt runs one turn of the session's agent graph:
// the reply streams as `session/update` notifications (text pieces, tool
// calls with their status, output and file diffs, the to-do plan), and each
// gated tool call becomes a `session/request_permission` request to the
// editor, whose answer approves or rejects it. Standard output carries
// protocol lines only: the server moves the program's own standard output to
// standard error before it starts, so no stray print can reach the editor.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.hpp"
#include "handler/agent/graph/cli_agent.hpp"
#include "handler/agent/mcp/mcp_tools.hpp"
#include "handler/agent/runtime/tools.hpp"

namespace vxdiag::agent {

struct CliArgs;

// The protocol version this server speaks.
inline constexpr int ACP_PROTOCOL_VERSION = 1;
// The longest message line read: a longer one is answered with an error and
// skipped (an image of about 6 MiB still fits in a prompt).
inline constexpr size_t ACP_MAX_LINE_BYTES = 8 * 1024 * 1024;
// A file diff is sent only when the old and new texts together stay within this.
inline constexpr size_t ACP_MAX_DIFF_BYTES = 8 * 1024 * 1024;

// What one session's agent is built from.
struct AcpSessionSetup {
    std::string session_id;
    std::string cwd;                 // absolute, an existing directory
    std::vector<ToolPtr> mcp_tools;  // the editor's MCP servers' tools
    // Configured MCP servers that an editor's server of the same name replaces.
    std::vector<std::string> replaced_servers;
};

struct AcpServerOptions {
    std::string assistant_id = "agent";
    bool image_input = true;  // the model takes images
    // Builds the session's graph; its errors are answered as internal errors.
    std::function<CliAgent(const AcpSessionSetup&)> make_agent;
    // Loads the MCP servers an editor hands over ({"mcpServers": {...}}).
    std::function<McpLoadResult(const Value& config)> load_mcp = load_mcp_servers;
};

class AcpServer {
public:
    explicit AcpServer(AcpServerOptions options);
    ~AcpServer();
    AcpServer(const AcpServer&) = delete;
    AcpServer& operator=(const AcpServer&) = delete;

    // Serves until the client closes its end of `in_fd` or stops reading
    // `out_fd`, or until an interrupt (Ctrl-C, SIGTERM, SIGHUP). Every
    // running turn is then cancelled and waited for, and the sessions' MCP
    // servers are closed. Returns true when an interrupt ended it.
    bool serve(int in_fd, int out_fd);
    // After serve: the errno of an output that could not be written (not a
    // client that went away); 0 when all was written.
    int output_failure() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The ACP mode of the standalone entry: the model (saved as the recent one),
// the web tools, the configured MCP servers, then the server on standard
// input and output. The exit status: 0 when the client left or an
// interrupt ended it, 1 after a failure (one "Error: ..." line on standard
// error), an answer that could not be written included.
int run_acp_cli(const CliArgs& args);

// ---- pieces of the protocol, public for their tests ----------------------------------

// The kind of a tool call as editors group them: "read", "edit", "execute",
// "fetch", "search" or "other".
std::string acp_tool_kind(std::string_view tool_name);
// The call's one-line summary without the tool-prefix glyph.
std::string acp_tool_title(std::string_view tool_name, const Value& args);

// The model input of a prompt's content blocks: text, images (when
// `images`), resource links and embedded resources (as referenced files).
// nullopt with `error` set for a block that cannot be used.
std::optional<Value> acp_prompt_content(const Value& blocks, bool images, std::string* error);

// The editor's MCP servers (ACP form: stdio {name, command, args, env: [{name,
// value}]}, http/sse {type, name, url, headers: [{name, value}]}) as an MCP
// configuration {"mcpServers": {...}}; nullopt with `error` for a malformed one.
std::optional<Value> acp_mcp_servers_config(const Value& servers, std::string* error);

}  // namespace vxdiag::agent
