#pragma once
// Tools the model may call: declaration, argument checks, the context a call
// runs in, and what a call gives back.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "common/value.hpp"
#include "handler/agent/runtime/agent_state.hpp"
#include "handler/agent/runtime/messages.hpp"
#include "handler/agent/runtime/runtime.hpp"

namespace vxdiag::agent {

// A pause of a run, waiting for a value from outside (a person's approval or
// answer). Its id is unique; the run is resumed with a map from interrupt id
// to value.
struct Interrupt {
    std::string id;
    Value value;
    Namespace ns;  // where it was raised: empty for the main agent

    // {"id", "value"}, plus "ns" for an interrupt of a nested run.
    Value to_json() const;
    static Interrupt from_json(const Value& v);
};

// Thrown by ToolContext::interrupt and ToolContext::pause to unwind a tool.
// Deliberately not a std::exception, so a tool's own catch of std::exception
// lets it pass.
struct ToolInterrupt {
    std::vector<Interrupt> interrupts;
    Value saved;
    bool from_pause = false;
};

// What earlier attempts of one tool call learned before they paused; the
// runtime keeps it across pauses and hands it to the next attempt.
struct ToolResumeState {
    std::vector<std::pair<std::string, Value>> answered;  // interrupt() calls answered so far, in order
    Value saved;                                          // what the last pause() kept
    std::map<std::string, Value> values;                  // this resume's values of that pause's interrupts
};

class ToolContext {
public:
    ToolContext(const Runtime& runtime, const AgentState& state, std::string tool_call_id, std::string tool_name,
                const ToolResumeState* resume = nullptr);

    const std::string& thread_id() const { return runtime_.thread_id(); }
    // The id of the call being answered; filled in by the runtime, never part
    // of the tool's schema.
    const std::string& tool_call_id() const { return tool_call_id_; }
    const std::string& tool_name() const { return tool_name_; }
    // The state as it was when the tool step began (read-only: a tool changes
    // the state only through the update it returns).
    const AgentState& state() const { return state_; }
    // The run context map the caller passed with the run, or null.
    const Value& context() const { return runtime_.context(); }
    // Requested when the run is cancelled: long work should end early.
    std::stop_token stop_token() const { return runtime_.stop_token(); }
    bool stop_requested() const { return runtime_.stop_requested(); }
    const Runtime& runtime() const { return runtime_; }

    // Asks for a value from outside: the first time, the tool unwinds and the
    // run pauses with an interrupt carrying `value` (the tool's sibling calls
    // finish and are not run again); when the run is resumed, the tool is
    // called again from the start and this call returns the resume value.
    // A tool may ask several times; each answered call returns its value.
    Value interrupt(Value value);

    // Pauses the run with interrupts the tool raised on behalf of others (a
    // nested run), keeping `saved` for the next attempt. On resume the tool is
    // called again: saved() gives what it kept and resume_value() the values.
    [[noreturn]] void pause(std::vector<Interrupt> interrupts, Value saved = nullptr);
    const Value& saved() const;
    const Value* resume_value(const std::string& interrupt_id) const;

private:
    const Runtime& runtime_;
    const AgentState& state_;
    std::string tool_call_id_;
    std::string tool_name_;
    const ToolResumeState* resume_;
    size_t interrupt_calls_ = 0;
};

// The answer of one tool call as the runtime stores it.
struct ToolResult {
    MessagePtr message;  // the tool message (tool_call_id and name filled in)
    StateUpdate update;  // further changes to the state
};

// What a tool function returns: text, a JSON value (a map is given to the
// model as its JSON text, a list as content blocks), or a tool message of its
// own with a state update.
class ToolOutput {
public:
    ToolOutput(std::string text);  // NOLINT: implicit on purpose
    ToolOutput(const char* text);  // NOLINT
    ToolOutput(Value value);       // NOLINT
    ToolOutput(MessagePtr message, StateUpdate update = {});

    // A failure answer: status "error", the text given as it is.
    static ToolOutput error(std::string text);

    // The stored form for the call `call_id` of tool `name`.
    ToolResult to_result(const std::string& call_id, const std::string& name) &&;

private:
    ToolOutput() = default;
    Value content_;
    std::string status_ = "success";
    MessagePtr message_;
    StateUpdate update_;
};

struct ToolSpec {
    std::string name;
    std::string description;
    // JSON Schema of the arguments: {"type": "object", "properties": {...},
    // "required": [...]}. Properties may give "default"; unknown arguments are
    // refused unless "additionalProperties" allows them.
    Value parameters = Value{{"type", "object"}, {"properties", Value::object()}};
    std::function<ToolOutput(const Value& args, ToolContext& ctx)> func;
};
using ToolPtr = std::shared_ptr<const ToolSpec>;

ToolPtr make_tool(std::string name, std::string description, Value parameters,
                  std::function<ToolOutput(const Value& args, ToolContext& ctx)> func);

// Checks `args` against the tool's parameter schema: required and unknown
// arguments, types ("string", "integer", "number", "boolean", "object",
// "array", "null", or a list of them), "enum", "anyOf", array items and nested
// objects. On success returns nullopt and sets `completed` (when given) to the
// arguments with the schema's defaults filled in; otherwise the problems,
// joined by "; ".
std::optional<std::string> check_tool_args(const Value& schema, const Value& args, Value* completed = nullptr);

}  // namespace vxdiag::agent
