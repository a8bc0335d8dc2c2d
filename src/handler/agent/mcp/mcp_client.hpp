#pragma once
// Our Model Context Protocol client: JSON-RPC 2.0 sessions with outside tool
// servers over three transports, and their tools turned into runtime tools.
//
// - "stdio": a child started with the configured command, args and env, in
//   a process group of its own; one JSON message per line on its standard
//   input and output; its standard error goes to the debug log.
// - "http" (streamable HTTP): every message is a POST to the URL; the answer
//   is JSON or an event stream; the server's "Mcp-Session-Id" is sent back
//   on every later request and the session is ended with a DELETE.
// - "sse": a GET event stream whose first "endpoint" event names the address
//   (same origin only) to POST messages to; answers come on the stream.
//
// A session is opened with `initialize`, lists its tools with `tools/list`
// (following every page) and calls them with `tools/call`; several calls may
// be outstanding at once. Requests the server sends are answered ("ping"
// with an empty result, anything else with "method not found").
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/value.hpp"
#include "handler/agent/runtime/tools.hpp"

namespace vxdiag::agent {

// Failures of the MCP code. `kind()` names the failure as the callers and
// messages know it: "FileNotFoundError", "JSONDecodeError", "ValueError",
// "TypeError" (configuration), "RuntimeError" (loading, connecting), "McpError"
// (an error answer of a server).
class McpError : public VXDIAGException {
public:
    McpError(const char* kind, const std::string& msg) : VXDIAGException(msg), kind_(kind) {}
    const char* kind() const override { return kind_; }

private:
    const char* kind_;
};

// How to reach one server.
struct McpConnection {
    std::string transport;  // "stdio", "sse" or "http"
    // stdio
    std::string command;
    std::vector<std::string> args;
    // Laid over the small default environment the child gets (HOME, LOGNAME,
    // PATH, SHELL, TERM, USER): the agent's own secrets never reach a server.
    std::map<std::string, std::string> env;
    // sse / http
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
};

// Time limits of the exchanges with a server, the same for every transport.
// Loading a server's tools (connect, `initialize`, every `tools/list` page)
// stays well inside the graph server's health limit, so a server that never
// answers is reported by its name, not as the agent's own server failing.
inline constexpr std::chrono::milliseconds MCP_CONNECT_TIMEOUT{10000};
inline constexpr std::chrono::milliseconds MCP_HANDSHAKE_TIMEOUT{30000};
inline constexpr std::chrono::milliseconds MCP_LIST_TIMEOUT{30000};
inline constexpr std::chrono::milliseconds MCP_TOOL_CALL_TIMEOUT{300000};
// A notification, or the answer to a server's own request.
inline constexpr std::chrono::milliseconds MCP_NOTIFY_TIMEOUT{10000};
// Telling a server that a request was given up.
inline constexpr std::chrono::milliseconds MCP_CANCEL_NOTICE_TIMEOUT{1000};

// The protocol version we ask for, and those we accept from a server.
extern const char* const MCP_PROTOCOL_VERSION;
extern const std::vector<std::string> MCP_SUPPORTED_PROTOCOL_VERSIONS;

class McpTransport;

// One open session with one server. Thread-safe: tool calls of parallel
// tool steps share it.
class McpSession : public std::enable_shared_from_this<McpSession> {
public:
    // Starts the transport and performs the handshake (initialize, then the
    // "notifications/initialized" notification). Throws McpError.
    static std::shared_ptr<McpSession> open(const std::string& server_name, const McpConnection& connection,
                                            std::chrono::milliseconds handshake_timeout = MCP_HANDSHAKE_TIMEOUT);
    ~McpSession();
    McpSession(const McpSession&) = delete;
    McpSession& operator=(const McpSession&) = delete;

    const std::string& server_name() const { return server_name_; }
    // The server's answer to initialize.
    const Value& server_info() const { return init_result_; }

    // Every tool of the server in its order, following "nextCursor"; all
    // pages together within `timeout`, and at most 64 MiB of tool
    // definitions kept (McpError past either).
    std::vector<Value> list_tools(std::chrono::milliseconds timeout = MCP_LIST_TIMEOUT);
    // The result object of one tools/call. A stop request sends
    // "notifications/cancelled" and throws McpError("the call was cancelled").
    Value call_tool(const std::string& name, const Value& arguments, std::stop_token stop = {},
                    std::chrono::milliseconds timeout = MCP_TOOL_CALL_TIMEOUT);

    // One request: its "result", or McpError for an error answer, a closed
    // session, the time limit (sending and answer together: "Timed out while
    // waiting for response to <method>. Waited <n> seconds.", after which
    // the server is told the request was given up) or a stop request.
    Value request(const std::string& method, Value params, std::chrono::milliseconds timeout,
                  std::stop_token stop = {});
    void notify(const std::string& method, Value params, std::chrono::milliseconds timeout = MCP_NOTIFY_TIMEOUT);

    // Ends the session and its transport (a stdio child is asked to end by
    // closing its input, then ended with its whole process group). Idempotent.
    void close();
    bool closed() const;

private:
    struct Pending;
    explicit McpSession(std::string server_name);
    void on_message(Value message);
    void on_closed(const std::string& reason);
    void send(const Value& message, std::stop_token stop, std::chrono::steady_clock::time_point deadline);
    void cancel_request(int64_t id, const std::string& reason);

    std::string server_name_;
    std::unique_ptr<McpTransport> transport_;
    Value init_result_;
    struct State;
    std::shared_ptr<State> state_;
};

// The runtime name of a server's tool: "<server>__<tool>", with every
// character outside [A-Za-z0-9_-] made "_" (the names model providers accept).
std::string mcp_tool_name(const std::string& server_name, const std::string& tool_name);

// A runtime tool that calls `tool` (an entry of tools/list) on `session`.
// Text blocks of the result are joined by line feeds; images become image
// blocks; a result marked "isError" becomes an error answer; a failing call
// becomes an error answer beginning "Error:".
ToolPtr make_mcp_tool(const std::shared_ptr<McpSession>& session, const Value& tool);

// The multi-server client: the connections by server name, in order.
class MultiServerMcpClient {
public:
    explicit MultiServerMcpClient(std::vector<std::pair<std::string, McpConnection>> connections);
    const std::vector<std::pair<std::string, McpConnection>>& connections() const { return connections_; }
    // Opens a persistent session with the named server.
    std::shared_ptr<McpSession> session(const std::string& server_name,
                                        std::chrono::milliseconds handshake_timeout = MCP_HANDSHAKE_TIMEOUT) const;

private:
    std::vector<std::pair<std::string, McpConnection>> connections_;
};

}  // namespace vxdiag::agent
