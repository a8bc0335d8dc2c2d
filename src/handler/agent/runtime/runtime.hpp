#pragma once
// What a middleware, a model call or a tool learns about the run it serves,
// and the runtime's failure kinds.
#include <exception>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/value.hpp"
#include "handler/agent/runtime/messages.hpp"

namespace vxdiag::agent {

// A failure of the agent runtime itself (a malformed model answer, an
// unknown state channel, a resume that does not fit the paused thread, ...).
class AgentRuntimeError : public VXDIAGException {
public:
    using VXDIAGException::VXDIAGException;
    const char* kind() const override { return "AgentRuntimeError"; }
};

// A run that took more steps than its recursion limit.
class GraphRecursionError : public AgentRuntimeError {
public:
    explicit GraphRecursionError(int limit);
    int limit() const { return limit_; }
    const char* kind() const override { return "GraphRecursionError"; }

private:
    int limit_;
};

// Thrown by a model or a tool that gave up because the run was cancelled.
// The runtime ends such a run quietly; it never reaches the stream's reader.
class RunCancelled : public std::exception {
public:
    const char* what() const noexcept override { return "run cancelled"; }
};

// Stream namespace of an event: empty for the main agent, one element per
// nesting level for the runs of subagents.
using Namespace = std::vector<std::string>;

struct StreamEvent;

class Runtime {
public:
    using MessageEmitter = std::function<void(const MessagePtr&, const Value& metadata)>;

    Runtime(std::string thread_id, Value context, Value metadata, std::stop_token stop, Namespace ns,
            MessageEmitter emit);

    const std::string& thread_id() const { return thread_id_; }
    // The run context the caller passed with the run (a map), or null.
    const Value& context() const { return context_; }
    // The run configuration's metadata map.
    const Value& metadata() const { return metadata_; }
    std::stop_token stop_token() const { return stop_; }
    bool stop_requested() const { return stop_.stop_requested(); }
    const Namespace& ns() const { return ns_; }

    // Puts a message (or chunk) on the run's "messages" stream with the given
    // metadata: for model calls a middleware makes on its own, whose readers
    // tell them apart by their metadata.
    void emit_message(const MessagePtr& m, const Value& metadata) const;

    // Puts an event of a nested run (a subagent's) on this run's stream; its
    // namespace goes after this run's own.
    using EventForwarder = std::function<void(const StreamEvent&)>;
    void forward_event(const StreamEvent& event) const;
    void set_event_forwarder(EventForwarder forward) { forward_ = std::move(forward); }

private:
    std::string thread_id_;
    Value context_;
    Value metadata_;
    std::stop_token stop_;
    Namespace ns_;
    MessageEmitter emit_;
    EventForwarder forward_;
};

}  // namespace vxdiag::agent
