/*
 * Builds the runtime's recursion error, whose message names the limit, and passes a run's messages
 * and nested events to whatever handlers the run was given.
 */
#include "handler/agent/runtime/runtime.hpp"

#include "handler/agent/runtime/run_stream.hpp"

namespace vxdiag::agent {

GraphRecursionError::GraphRecursionError(int limit)
    : AgentRuntimeError("Recursion limit of " + std::to_string(limit) +
                        " reached without hitting a stop condition."),
      limit_(limit) {}

Runtime::Runtime(std::string thread_id, Value context, Value metadata, std::stop_token stop, Namespace ns,
                 MessageEmitter emit)
    : thread_id_(std::move(thread_id)),
      context_(std::move(context)),
      metadata_(std::move(metadata)),
      stop_(std::move(stop)),
      ns_(std::move(ns)),
      emit_(std::move(emit)) {}

// Does nothing without an emitter or for a null message; forward_event likewise does nothing until
// set_event_forwarder is called.
void Runtime::emit_message(const MessagePtr& m, const Value& metadata) const {
    if (emit_ && m) emit_(m, metadata);
}

void Runtime::forward_event(const StreamEvent& event) const {
    if (forward_) forward_(event);
}

}  // namespace vxdiag::agent
