#pragma once
// The agent: one loop of model and tool steps over a conversation thread,
// with middlewares around it, streamed to a reader and checkpointed per
// thread.
//
// A run ("pass") loads the thread's newest checkpoint, adds the new input,
// runs the middlewares' before_agent hooks, then alternates a model step and
// a tool step until the model answers without tool calls. The calls of one
// model message run in parallel (at most max_parallel_tools at once); each
// tool message is streamed as soon as its call ends and stored in call
// order. Each model step and each tool step counts against the recursion
// limit. The pass writes one checkpoint when it ends; when it fails, it
// writes the state as it was before the failing step and then fails; when it
// is cancelled, it keeps the steps that finished (and the calls of the tool
// step that finished) and ends quietly.
//
// A run pauses when a gated call needs approval or a tool asks for a value
// (ToolContext::interrupt): it emits the update {"__interrupt__": [{"id",
// "value"}, ...]} at the top level (every interrupt of the pass, nested ones
// included), writes its checkpoint with the pending interrupts (and the
// answers of the calls that finished beside a pausing tool, as pending
// writes) and ends. The next run of the thread resumes it with a map that
// answers every pending interrupt.
//
// Runs and state writes of one thread take turns, in the order they were
// asked for (across every graph over the same checkpoint store): a second run
// waits until the first has written its checkpoint and then starts from it.
// A run stopped while it waits ends having done nothing. A store refuses a
// checkpoint whose parent is no longer the newest (CheckpointConflict: a run
// of another process wrote the thread meanwhile); that run then fails with
// the conflict as its error, and the other run's turn stays.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/value.hpp"
#include "handler/agent/runtime/agent_state.hpp"
#include "handler/agent/runtime/approval.hpp"
#include "handler/agent/runtime/chat_model.hpp"
#include "handler/agent/runtime/checkpoint.hpp"
#include "handler/agent/runtime/middleware.hpp"
#include "handler/agent/runtime/run_stream.hpp"
#include "handler/agent/runtime/tools.hpp"

namespace vxdiag::agent {

struct AgentOptions {
    std::shared_ptr<ChatModel> model;
    Value system_prompt;  // null, text or a list of content blocks
    std::vector<ToolPtr> tools;
    std::vector<MiddlewarePtr> middleware;  // outermost first
    std::vector<ChannelSpec> channels;      // channels besides the middlewares' own
    std::shared_ptr<CheckpointStore> checkpointer;
    // Tools whose calls wait for a person's decision. A model message with
    // gated calls pauses the run before any of its calls runs (one approval
    // interrupt for all of them); after the decisions, the approved and the
    // ungated calls run and each rejected one is answered with an error tool
    // message. Pausing needs a checkpoint store.
    ApprovalTable interrupt_on;
    int recursion_limit = 1000;  // when the run configuration names none
    size_t max_parallel_tools = 8;
};

// The run configuration: {"configurable": {"thread_id"}, "metadata": {...},
// "recursion_limit"} in map form.
struct RunConfig {
    std::string thread_id;
    Value metadata = Value::object();     // stored with every checkpoint the run writes
    std::optional<int> recursion_limit;  // the graph's own when unset

    static RunConfig from_value(const Value& config);
};

// The answer given to a call that never got one (its turn was stopped).
inline constexpr const char* CANCELLED_TOOL_CALL_TEXT = "Tool call was cancelled";

// What a run starts from: new messages (a turn), or a resume map from the id
// of every interrupt the thread waits on to its value. New messages while the
// thread waits drop its interrupts: the paused calls that finished keep their
// answers, the others are answered "Tool call was cancelled".
struct StreamInput {
    std::vector<MessagePtr> messages;
    std::optional<Value> resume;

    static StreamInput of_messages(std::vector<MessagePtr> messages);
    static StreamInput of_text(const std::string& text);
    // {"messages": [message records]} (stored form or chat form with "role").
    static StreamInput from_value(const Value& input);
    static StreamInput of_resume(Value resume);
};

struct StateSnapshot {
    bool exists = false;  // false: the thread has no checkpoint yet
    AgentState values;
    Value interrupts = Value::array();  // the interrupts the thread waits on
    std::string checkpoint_id;
    Value metadata = Value::object();
};

// What the one-shot loop and the application run an agent through: the
// graph in this process, or a graph server's client (the same events, the
// same state).
class AgentRunner {
public:
    virtual ~AgentRunner() = default;

    // Starts a run on its own thread. `context` is the run context map that
    // middlewares and tools see (null for none).
    virtual RunStream stream(StreamInput input, RunConfig config, Value context = nullptr) const = 0;

    // The thread's newest state (an empty state when the thread has none).
    virtual StateSnapshot get_state(const std::string& thread_id) const = 0;

    // Applies `update` to the thread's newest state through the reducers and
    // writes it as a new checkpoint (metadata of the previous one kept unless
    // given).
    virtual void update_state(const std::string& thread_id, const StateUpdate& update,
                              std::optional<Value> metadata = std::nullopt) const = 0;
};

class AgentGraph : public AgentRunner {
public:
    // Throws AgentRuntimeError for a missing model, two tools of one name or
    // two channels of one name.
    explicit AgentGraph(AgentOptions options);

    RunStream stream(StreamInput input, RunConfig config, Value context = nullptr) const override;

    // Through the store; an empty state when the graph keeps no checkpoints.
    StateSnapshot get_state(const std::string& thread_id) const override;

    // Throws AgentRuntimeError without a store or for a channel the graph
    // does not know.
    void update_state(const std::string& thread_id, const StateUpdate& update,
                      std::optional<Value> metadata = std::nullopt) const override;

    // Every tool the model is offered: the given ones, then the middlewares'.
    const std::vector<ToolPtr>& tools() const;
    // Every state channel besides "messages", in declaration order.
    const std::vector<ChannelSpec>& channels() const;
    const AgentOptions& options() const;

    struct Core;

private:
    std::shared_ptr<const Core> core_;
};

}  // namespace vxdiag::agent
