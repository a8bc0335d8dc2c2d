#pragma once
// A small MCP server for the tests of our MCP client: the same tools behind
// three transports.
//
// - McpTestCore answers JSON-RPC messages: initialize, ping, tools/list (in
//   pages of `page_size`, with "nextCursor"), tools/call. Tools:
//     echo {text}  -> "echo: <text>"
//     fail         -> an error result (isError) "boom: failed on purpose"
//     env {name}   -> the value of that environment variable, or "<unset>"
//     pid          -> this process's id (no description)
//     spawn        -> starts "sleep 300" as a child of the server, gives its pid
//     die          -> ends the server process at once (stdio only)
//     hang         -> no answer at all
// - McpTestHttpServer serves the core on loopback: streamable HTTP at "/mcp"
//   (session header required after initialize, JSON or event-stream replies,
//   DELETE ends the session) and the event-stream transport at "/sse" with
//   messages POSTed to the "/messages?session_id=..." endpoint it announces.
//   POST "/old-mcp" answers "307 /mcp", "/elsewhere" a redirect to another
//   origin. Any other path (and HEAD) answers 404. Options::stall_method
//   makes it a server that stops answering at that request.
// - tests/tools/mcp_test_server.cpp is the stdio server program.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vxdiag::testing_util {

class McpTestCore {
public:
    using Json = nlohmann::ordered_json;
    struct Options {
        size_t page_size = 4;
        bool die_on_list = false;  // end the process when tools/list arrives
    };
    explicit McpTestCore(Options options) : options_(options) {}
    McpTestCore() : McpTestCore(Options{}) {}
    // The answer to one message; null for notifications and answers.
    Json handle(const Json& message);

private:
    Options options_;
};

class McpTestHttpServer {
public:
    using Json = nlohmann::ordered_json;
    struct Options {
        bool sse_replies = false;  // streamable HTTP answers as event streams
        // Announced before the message endpoint's path on "/sse" (another
        // origin, for the tests that the client refuses it).
        std::string sse_endpoint_origin;
        // A stalled server: a request with this method ("initialize",
        // "tools/list", ...) is never answered (streamable HTTP holds the POST
        // open until the server stops; the event-stream transport accepts it
        // and sends nothing).
        std::string stall_method;
    };
    explicit McpTestHttpServer(Options options);
    McpTestHttpServer() : McpTestHttpServer(Options{}) {}
    ~McpTestHttpServer();
    McpTestHttpServer(const McpTestHttpServer&) = delete;
    McpTestHttpServer& operator=(const McpTestHttpServer&) = delete;

    int port() const;
    // "http://127.0.0.1:PORT" + path
    std::string url(const std::string& path) const;
    // Values of header `name` on every request so far, in order.
    std::vector<std::string> header_values(const std::string& name) const;
    // Sessions ended by DELETE, and live event streams.
    int deleted_sessions() const;
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vxdiag::testing_util
