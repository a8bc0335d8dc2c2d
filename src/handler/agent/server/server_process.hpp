#pragma once
// The graph server as a child process of the standalone entry: its
// workspace, its start (free port, log file, health wait), its stop, and the
// session that starts one for an agent run and stops it whatever happens.
//
// Each start makes a new random 256-bit token; the child receives it in its
// environment (never on its command line) and refuses every request without
// it. The server listens on the loopback address only. The child ends with
// its parent on every way of stopping: the parent's stop sends SIGTERM (then
// SIGKILL), a second Ctrl-C of the parent kills it with the parent's other
// children, and a parent that dies closes the pipe the child watches.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/errors.hpp"
#include "handler/agent/server/remote_agent.hpp"
#include "handler/agent/server/server_config.hpp"

namespace vxdiag::agent {

class MCPSessionManager;
class LocalContextPrefetch;

// A server that could not be started.
class ServerStartError : public VXDIAGException {
public:
    using VXDIAGException::VXDIAGException;
    const char* kind() const override { return "RuntimeError"; }
};

inline constexpr const char* DEFAULT_SERVER_HOST = "127.0.0.1";
inline constexpr int DEFAULT_SERVER_PORT = 2024;
inline constexpr std::chrono::milliseconds DEFAULT_HEALTH_TIMEOUT{60000};
// The health check's pause between polls: on the loopback address, else.
inline constexpr std::chrono::milliseconds LOCAL_HEALTH_POLL{100};
inline constexpr std::chrono::milliseconds REMOTE_HEALTH_POLL{300};
inline constexpr std::chrono::milliseconds HEALTH_REQUEST_TIMEOUT{2000};
inline constexpr std::chrono::milliseconds GRACEFUL_STOP_TIMEOUT{5000};
inline constexpr std::chrono::milliseconds KILL_WAIT_TIMEOUT{2000};
// Characters of the server's log shown when it ends during its start.
inline constexpr size_t SERVER_LOG_TAIL = 3000;

// A new workspace "zorvane_server_*" in the temporary directory holding the
// server's configuration file (two-space indent).
std::string make_server_workspace(const std::optional<std::string>& env_file = std::nullopt);

struct ServerProcessOptions {
    // A loopback address: "127.0.0.1" (also "localhost") or "::1".
    std::string host = DEFAULT_SERVER_HOST;
    int port = DEFAULT_SERVER_PORT;
    // The workspace holding the configuration file; absent: a temporary one
    // made at start.
    std::optional<std::string> config_dir;
    // Whether stopping removes `config_dir`.
    bool owns_config_dir = false;
    // Variables set (or removed) for the child over this process's
    // environment.
    EnvChanges env;
    // The executable started in the server role; empty: the graph server program.
    std::string program;
    // Starts the local-context detection for the server's directory here,
    // just after the child (the child goes first: the spawner starts one
    // program at a time); the first server started takes its result instead
    // of running its own (a restarted one detects again).
    std::function<std::shared_ptr<LocalContextPrefetch>()> start_local_context;
    // Called once the child (and the detection's programs) are started,
    // before the readiness is waited for: work of the caller's that must not
    // hold up those starts (loading a library holds up every thread being
    // created meanwhile).
    std::function<void()> on_spawned;
};

class ServerProcess {
public:
    // Throws ServerStartError for a host that is not a loopback address.
    explicit ServerProcess(ServerProcessOptions options = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Starts the child and waits until it reports that it serves (through
    // a pipe it inherits; GET /ok answering 200 where it cannot say so).
    // Nothing to do when it runs. Fails (after stopping the child; the workspace goes with
    // stop() or the destructor) with "Server process exited
    // with code N" and the end of its log as soon as the child ends, or with
    // "Server did not become healthy within {timeout}s" and the last status
    // or error at the deadline. A port that cannot be bound gives way to one
    // the system chooses ("Default port in use, using port N instead").
    void start(std::chrono::milliseconds timeout = DEFAULT_HEALTH_TIMEOUT);
    // start() in two steps: the child started (nothing to do when it runs),
    // then its readiness waited for; each stops the child when it fails.
    void launch();
    void wait_ready(std::chrono::milliseconds timeout = DEFAULT_HEALTH_TIMEOUT);
    // SIGTERM, up to 5 s, then SIGKILL, up to 2 s; removes the log file, the
    // temporary workspace and an owned configuration workspace. Never throws.
    void stop() noexcept;
    // Stops the child only (the workspace stays), applies the staged
    // variables and starts again; when that fails the variables get back
    // their earlier values.
    void restart(std::chrono::milliseconds timeout = DEFAULT_HEALTH_TIMEOUT);
    // Variables to apply at the next restart.
    void update_env(const EnvChanges& vars);

    std::string url() const;
    bool running() const;
    // Where the server listens and the token of this start, for its clients.
    std::shared_ptr<const ServerAddress> address() const { return address_; }
    std::optional<std::string> api_key() const { return address_->api_key(); }
    pid_t pid() const { return pid_; }
    const std::string& log_path() const { return log_path_; }
    const std::optional<std::string>& workspace() const { return workspace_; }
    const EnvChanges& env() const { return options_.env; }

private:
    // Starts the child; the detection it started for it, if any.
    std::shared_ptr<LocalContextPrefetch> spawn(int listen_fd, int port);
    void wait_healthy(std::chrono::milliseconds timeout);
    // The health poll over HTTP, from `deadline` on (a child that does not
    // report through the pipe).
    void poll_healthy(std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds timeout);
    [[noreturn]] void throw_exited() const;
    void stop_child() noexcept;
    bool reap(bool block, std::chrono::milliseconds limit) const noexcept;
    // "the agent server ended (signal N)" once the child has ended (looked at
    // without reaping it, for up to two seconds), else nothing.
    std::optional<std::string> end_description() const;

    ServerProcessOptions options_;
    std::shared_ptr<ServerAddress> address_ = std::make_shared<ServerAddress>();
    std::optional<std::string> workspace_;  // the configuration directory in use
    bool temp_workspace_ = false;
    EnvChanges staged_;
    // Read by the end probe on a client's thread too.
    std::atomic<pid_t> pid_{-1};
    mutable std::atomic<bool> reaped_{true};
    mutable std::atomic<int> exit_code_{0};
    int parent_pipe_ = -1;  // our end of the pipe the child watches
    int ready_pipe_ = -1;   // our end of the pipe the child reports readiness on
    // Hands the detection's result to the child (ServerProcessOptions::start_local_context).
    std::jthread context_writer_;
    int port_ = 0;
    std::string log_path_;
};

// The settings of a server-backed session: the ServerConfig arguments, the
// address and the program.
struct ServerSessionArgs : ServerCliArgs {
    std::string host = DEFAULT_SERVER_HOST;
    int port = DEFAULT_SERVER_PORT;
    std::string program;  // empty: the graph server program
    std::chrono::milliseconds health_timeout = DEFAULT_HEALTH_TIMEOUT;
    std::function<void()> on_spawned;  // ServerProcessOptions::on_spawned
};

struct StartedServer {
    std::shared_ptr<RemoteAgent> agent;
    std::shared_ptr<ServerProcess> process;
    // Always null: the server loads and closes its MCP servers itself.
    std::shared_ptr<MCPSessionManager> mcp_session_manager;
};

// Captures the project context of the current directory (with the warning
// "Could not determine working directory for server" when it cannot be
// read), builds the ServerConfig, prepares a workspace, starts the server
// with the configuration and the checkpoint database in its environment (and,
// with its shell on, the local-context detection here, handed to it) and
// returns a client of its graph "agent".
StartedServer start_server_and_get_agent(const ServerSessionArgs& args);
// The same in two steps: the server started, then waited for (the caller
// may do other work meanwhile; the process stops the server when dropped).
std::shared_ptr<ServerProcess> launch_server(const ServerSessionArgs& args);
StartedServer connect_server(std::shared_ptr<ServerProcess> process,
                             std::chrono::milliseconds timeout = DEFAULT_HEALTH_TIMEOUT);

// A started server for the length of a scope: stopped when the scope ends,
// whatever way.
class ServerSession {
public:
    explicit ServerSession(const ServerSessionArgs& args);
    ~ServerSession();
    ServerSession(const ServerSession&) = delete;
    ServerSession& operator=(const ServerSession&) = delete;

    RemoteAgent& agent() { return *started_.agent; }
    ServerProcess& process() { return *started_.process; }

private:
    StartedServer started_;
};

// The scoped session of `args` (ServerSession).
inline ServerSession server_session(const ServerSessionArgs& args) { return ServerSession(args); }

// The graph server program: `zorvane-server` beside this program (the
// program itself when it is that one). It alone links the HTTP server's
// libraries, so the console entry starts without loading them.
std::string graph_server_program();

}  // namespace vxdiag::agent
