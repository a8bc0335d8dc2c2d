#pragma once
// The client of a graph server: RemoteAgent runs the agent of a server
// process with the same stream and state operations as the graph in this
// process (AgentRunner), so the one-shot loop and the application run
// unchanged on either. GraphServerClient is its HTTP layer, shared with the
// tools that run remote asynchronous subagents.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.hpp"
#include "handler/agent/runtime/agent_graph.hpp"
#include "handler/agent/runtime/runtime.hpp"

namespace vxdiag::agent {

// Where a server listens and the bearer token its requests carry. A server
// process updates it when it starts again (new port, new token); its clients
// read it at each request.
class ServerAddress {
public:
    ServerAddress() = default;
    ServerAddress(std::string url, std::optional<std::string> api_key);
    std::string url() const;
    std::optional<std::string> api_key() const;
    void set(std::string url, std::optional<std::string> api_key);
    // Why the server is gone, when it is ("the agent server ended (signal
    // 9)"): asked when a request breaks off, so the error names the server's
    // end rather than the broken transfer. The process running the server sets
    // it and clears it before it goes.
    void set_end_probe(std::function<std::optional<std::string>()> probe) const;
    std::optional<std::string> why_ended() const;

private:
    mutable std::mutex probe_mu_;
    mutable std::function<std::optional<std::string>()> probe_;
    mutable std::mutex mu_;
    std::string url_;
    std::optional<std::string> api_key_;
};

// A request the server answered with an error status (or could not be made).
class GraphServerError : public AgentRuntimeError {
public:
    GraphServerError(const std::string& msg, long status) : AgentRuntimeError(msg), status_(status) {}
    long status() const { return status_; }
    const char* kind() const override { return "GraphServerError"; }

private:
    long status_;
};

// The server's process ended under a request: the text says how.
class AgentServerEnded : public GraphServerError {
public:
    explicit AgentServerEnded(const std::string& msg) : GraphServerError(msg, 0) {}
    const char* kind() const override { return "AgentServerEnded"; }
};

// A run that failed on the server: the kind and text of its error as the
// server reported them, so the caller tells it as it would tell the same
// failure of a graph in process.
class RemoteRunError : public AgentRuntimeError {
public:
    RemoteRunError(std::string kind, const std::string& msg) : AgentRuntimeError(msg), kind_(std::move(kind)) {}
    const char* kind() const override { return kind_.c_str(); }

private:
    std::string kind_;
};

// What a request keeps of its answer: every text in it cut a little past
// `max_text` decoded bytes, the rest streamed away; an answer that still
// holds more than `max_kept` bytes fails (GraphServerError).
struct AnswerCap {
    size_t max_text;
    size_t max_kept;
};

class GraphServerClient {
public:
    GraphServerClient(std::shared_ptr<const ServerAddress> address,
                      std::map<std::string, std::string> headers = {});

    // A JSON request; the parsed answer (null for an empty one). An error
    // status throws GraphServerError with the server's "detail".
    // Triggering `stop` abandons the request (HttpCancelled).
    // With `cap`, only what it keeps of the answer is held (see AnswerCap).
    Value request(const std::string& method, const std::string& path, const std::optional<Value>& body = std::nullopt,
                  long timeout_ms = 30000, std::stop_token stop = {},
                  std::optional<AnswerCap> cap = std::nullopt) const;

    // Streams the events of a run: `on_event` gets each event's name and
    // parsed data, and ends the transfer by returning false; `after_piece`
    // runs after the events of each piece of the body that arrived. Throws
    // GraphServerError for an error status or a stream cut before its "end",
    // HttpCancelled when `stop` is triggered.
    void stream(const std::string& path, const Value& body,
                const std::function<bool(std::string_view event, const Value& data)>& on_event,
                std::stop_token stop, const std::function<void()>& after_piece = {}) const;

    // "/threads/<id>" with the id percent-encoded.
    static std::string thread_path(const std::string& thread_id);
    const ServerAddress& address() const { return *address_; }

private:
    std::vector<std::pair<std::string, std::string>> request_headers() const;

    std::shared_ptr<const ServerAddress> address_;
    std::map<std::string, std::string> headers_;
};

class RemoteAgent : public AgentRunner {
public:
    // A server at `url`, its graph `graph_name`, with the bearer token
    // `api_key` and extra request headers.
    RemoteAgent(std::string url, std::string graph_name = "agent", std::optional<std::string> api_key = std::nullopt,
                std::map<std::string, std::string> headers = {});
    // A server whose address may change (a server process that restarts).
    RemoteAgent(std::shared_ptr<const ServerAddress> address, std::string graph_name = "agent",
                std::map<std::string, std::string> headers = {});

    // Every operation reads the thread id from config["configurable"]
    // ("thread_id is required in config.configurable" otherwise); the caller's
    // map is never changed.
    //
    // A run's events: (namespace, mode, data) as StreamEvents, messages
    // turned back into message objects. Stopping the stream cancels the run
    // on the server and waits until it has stopped. A run or state update on
    // a thread that is busy with an earlier run (409) waits its turn, for at
    // most the server's cancel wait and a little more, then fails naming it.
    RunStream astream(StreamInput input, const Value& config,
                      std::vector<std::string> stream_mode = {"messages", "updates"}, Value context = nullptr) const;
    // nullopt when the server does not know the thread.
    std::optional<StateSnapshot> aget_state(const Value& config) const;
    void aupdate_state(const Value& config, const StateUpdate& values) const;
    // Registers the thread on the server (nothing when it is registered)
    // with config["metadata"] and the graph id: needed before a state update
    // after a server restart, when the thread's checkpoints exist on disk but
    // the new server has not seen the thread.
    void aensure_thread(const Value& config) const;
    // The configuration travels with each call: the same client.
    RemoteAgent& with_config(const Value& config);

    // AgentRunner: the operations above on a run configuration.
    RunStream stream(StreamInput input, RunConfig config, Value context = nullptr) const override;
    StateSnapshot get_state(const std::string& thread_id) const override;
    void update_state(const std::string& thread_id, const StateUpdate& update,
                      std::optional<Value> metadata = std::nullopt) const override;

    const std::string& graph_name() const { return graph_name_; }
    const GraphServerClient& client() const { return client_; }

private:
    GraphServerClient client_;
    std::string graph_name_;
};

// The thread id of config["configurable"]["thread_id"]; throws
// AgentRuntimeError "thread_id is required in config.configurable".
std::string require_thread_id(const Value& config);

// The request body of a run: the graph, its input (new messages, or a
// resume command), the configuration and context, the stream modes.
Value run_request_body(const std::string& graph_id, const StreamInput& input, const Value& config,
                       const std::vector<std::string>& stream_mode, const Value& context);

}  // namespace vxdiag::agent
