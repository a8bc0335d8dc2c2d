#pragma once
// LocalContextMiddleware tells the model where it works: at the first run of
// a thread, and once more after each conversation summarisation, it runs a
// detection script through the agent's shell backend (directory, project
// kind, package managers, runtimes, git state, test command, files, tree,
// Makefile), keeps the script's Markdown in the state and appends it, with
// an inventory of connected MCP servers, to every model call's system prompt.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "handler/agent/backends/backends.hpp"
#include "handler/agent/runtime/middleware.hpp"
#include "handler/agent/mcp/mcp_info.hpp"

namespace vxdiag::agent {

// Seconds the detection may take.
inline constexpr double LOCAL_CONTEXT_TIMEOUT = 30;
// Tool names shown per MCP server.
inline constexpr size_t MCP_TOOLS_SHOWN = 10;

// The bash script that prints the local context as Markdown in its working
// directory.
extern const std::string DETECT_CONTEXT_SCRIPT;
// The command handed to a backend that is not the local shell: `bash -c`
// with the script as one single-quoted word, so the calling shell expands
// nothing in it and bash reads it whole rather than byte by byte.
std::string detect_context_command();

// The MCP inventory line block ("" without servers).
std::string build_mcp_context(const std::vector<MCPServerInfo>& servers);

// Runs the detection through `backend`: its trimmed output, or nullopt
// (logged) when the backend cannot run commands, fails, exits with another
// status than 0 or prints nothing. For the local shell backend the facts are
// gathered here, with its directory and environment, starting only git, tree
// and the runtimes the script would start; the Markdown is the script's.
// `started`, when given, is called once every program of the detection has
// been started (at once where the detection starts none itself).
std::optional<std::string> detect_local_context(const BackendPtr& backend, std::stop_token stop = {},
                                                const std::function<void()>& started = {});

// The detection started ahead of the graph: it runs on its own thread while
// the caller reads settings, builds the graph and loads MCP servers, so the
// first model request does not wait for it from the start. The middleware
// takes its result at the first run of a thread instead of running the script
// again. Destroying it stops a detection that is still running.
class LocalContextPrefetch {
public:
    explicit LocalContextPrefetch(BackendPtr backend);
    // The detection ran elsewhere for `backend`'s directory (the graph
    // server's parent): `source` waits for its result, or gives up when its
    // stop token is requested.
    using Source = std::function<std::optional<std::string>(std::stop_token)>;
    LocalContextPrefetch(BackendPtr backend, Source source);
    ~LocalContextPrefetch();
    LocalContextPrefetch(const LocalContextPrefetch&) = delete;
    LocalContextPrefetch& operator=(const LocalContextPrefetch&) = delete;

    // The detection's result, waited for; nullopt once taken, when it gave
    // none, or when `stop` is requested first.
    std::optional<std::string> take(std::stop_token stop = {});
    const BackendPtr& backend() const { return backend_; }
    // Waits until the detection has started its programs (or has ended).
    // Loading a shared library holds up every thread being created in the
    // meantime: work of that kind waits for this, not the detection for it.
    void wait_started();

private:
    // Runs `source` on the thread and keeps its result for take().
    void start(Source source);

    BackendPtr backend_;
    std::mutex mutex_;
    std::condition_variable_any done_cv_;
    bool started_ = false;
    bool done_ = false;
    bool taken_ = false;
    std::optional<std::string> result_;
    std::jthread thread_;  // last: started when everything above exists
};

class LocalContextMiddleware : public AgentMiddleware {
public:
    // `prefetch`, when given, serves the first detection (it must run the
    // script where `backend` would).
    explicit LocalContextMiddleware(BackendPtr backend, std::vector<MCPServerInfo> mcp_server_info = {},
                                    std::shared_ptr<LocalContextPrefetch> prefetch = nullptr);

    std::string name() const override { return "LocalContextMiddleware"; }
    std::vector<ChannelSpec> channels() const override;
    std::optional<StateUpdate> before_agent(const AgentState& state, const Runtime& runtime) override;
    ModelResponse wrap_model_call(const ModelRequest& request, const ModelHandler& next) override;

    // Runs the detection: its trimmed output, or nullopt (logged) when the
    // backend cannot run commands, fails, exits with another status than 0
    // or prints nothing.
    std::optional<std::string> detect(std::stop_token stop = {}) const;

    const std::string& mcp_context() const { return mcp_context_; }

private:
    // The early detection, handed out once.
    std::shared_ptr<LocalContextPrefetch> claim_prefetch();

    BackendPtr backend_;
    std::string mcp_context_;
    std::mutex prefetch_mutex_;
    std::shared_ptr<LocalContextPrefetch> prefetch_;
};

}  // namespace vxdiag::agent
