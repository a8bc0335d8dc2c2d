#pragma once
// Our graph server: the same `zorvane` executable started by its parent in
// the internal server role (GRAPH_SERVER_ROLE, listed by no help screen). It
// reads the agent's configuration from the environment (ServerConfig), builds
// the agent graph as the standalone entry does, keeps checkpoints in the
// database named by ZORVANE_CLI_SERVER_DB_PATH and serves it over HTTP on the
// loopback address:
//
//   GET  /ok                                  health (no token needed)
//   POST /threads                             register a thread
//        {"thread_id", "metadata", "graph_id", "if_exists": "raise"|"do_nothing"}
//   GET  /threads/{id}                        the registration
//   GET  /threads/{id}/state                  {"exists", "values", "interrupts", "checkpoint_id", "metadata"}
//   POST /threads/{id}/state                  {"values": state update, "metadata"}
//   POST /threads/{id}/runs/stream            a run, its events as server-sent events (stream_wire.hpp)
//   POST /threads/{id}/runs                   a run in the background
//   GET  /threads/{id}/runs                   its runs, newest first
//   GET  /threads/{id}/runs/{run}             one run
//   POST /threads/{id}/runs/{run}/cancel      stops it (?wait=true: answers once it has stopped)
//
// A run's body: {"assistant_id": graph, "input": {"messages": [...]} or
// "command": {"resume": map}, "config", "context", "multitask_strategy":
// "reject" (default: a busy thread answers 409) or "interrupt"}. A run's
// thread is free again before its "end" event is written.
//
// Every request but the health check must carry the token of this start as
// "Authorization: Bearer <token>", else 401. The parent binds the listening
// socket (so a busy port never races another process) and hands it over as
// descriptor 3; descriptor 4 is a pipe whose end the parent holds: when the
// parent goes, whatever way, the server stops its runs and ends. With
// --ready-fd the server writes one byte there once it serves; with
// --local-context-fd it takes the parent's local-context detection from
// there instead of running its own.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/value.hpp"
#include "handler/agent/runtime/agent_graph.hpp"

namespace vxdiag::agent {

// The first argument that starts the server role.
inline constexpr const char* GRAPH_SERVER_ROLE = "__graph_server";
// The server's configuration file in its workspace.
inline constexpr const char* SERVER_CONFIG_FILE = "zorvane_server.json";
// What the configuration file names: our built-in agent graph and its
// checkpoint store on the database of ZORVANE_CLI_SERVER_DB_PATH.
inline constexpr const char* BUILTIN_GRAPH = "zorvane:agent_graph";
inline constexpr const char* BUILTIN_CHECKPOINTER = "zorvane:sessions_checkpointer";
// The graph a server serves.
inline constexpr const char* SERVER_GRAPH_ID = "agent";
// Descriptors the server process receives.
inline constexpr int SERVER_LISTEN_FD = 3;
inline constexpr int SERVER_PARENT_FD = 4;
// A pipe the server writes one byte to once it serves (--ready-fd).
inline constexpr int SERVER_READY_FD = 5;
// The parent's local-context detection (--local-context-fd; context_handoff.hpp).
inline constexpr int SERVER_CONTEXT_FD = 6;

// {"dependencies": ["."], "graphs": {"agent": BUILTIN_GRAPH},
//  "checkpointer": {"path": BUILTIN_CHECKPOINTER}}, with "env" only when an
// environment file is given.
// Inline: the parent writes it, and must not link the server to do so.
inline Value server_config_document(const std::optional<std::string>& env_file = std::nullopt) {
    Value doc{{"dependencies", Value::array({"."})},
              {"graphs", {{SERVER_GRAPH_ID, BUILTIN_GRAPH}}},
              {"checkpointer", {{"path", BUILTIN_CHECKPOINTER}}}};
    if (env_file) doc["env"] = *env_file;
    return doc;
}
// The graph id of a configuration document; throws AgentRuntimeError for a
// document that names anything but the built-in graph and store.
std::string check_server_config_document(const Value& doc);

// The HTTP side over one graph.
class GraphServer {
public:
    GraphServer(AgentGraph graph, std::string graph_id, std::string token);
    ~GraphServer();
    GraphServer(const GraphServer&) = delete;
    GraphServer& operator=(const GraphServer&) = delete;

    // Serves on a bound, listening socket (taken over) until stop().
    void serve(int listen_fd);
    // Cancels every run, waits for them to stop (checkpoints written) and
    // ends serve(). Safe from any thread; idempotent.
    void stop();
    // True once serve() has returned.
    bool finished() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The server role: `args` are the words after GRAPH_SERVER_ROLE
// (--config FILE, --host H, --port P, --orphan-removes PATH, --ready-fd N,
// --local-context-fd N). Returns the exit status.
int run_graph_server(const std::vector<std::string>& args);

}  // namespace vxdiag::agent
