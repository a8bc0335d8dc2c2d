#pragma once
// Human approval of tool calls: the approval table the agent is built with,
// the request a gated call pauses the run with, and the decisions that
// resume it.
//
// Request (the interrupt's value):
//   {"action_requests": [{"name", "args", "description"}, ...],   one per gated call, model order
//    "review_configs":  [{"action_name", "allowed_decisions"}, ...]} one per gated tool
// Resume value: {"decisions": [{"type": "approve"} | {"type": "reject", "message"?}, ...]},
// one decision per action request, in their order.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/value.hpp"
#include "handler/agent/runtime/agent_state.hpp"
#include "handler/agent/runtime/messages.hpp"
#include "handler/agent/runtime/runtime.hpp"

namespace vxdiag::agent {

// One row of the approval table. A default-made entry is the plain "true"
// entry: approve or reject, with a description naming the tool and its
// arguments.
struct ApprovalEntry {
    std::vector<std::string> allowed_decisions = {"approve", "reject"};
    std::string description;  // a fixed text ("" for the default one)
    // Computes the description from the call, the state and the run; wins
    // over `description`.
    std::function<std::string(const ToolCall&, const AgentState&, const Runtime&)> describe;
};

// Tool name -> entry. An empty table gates nothing.
using ApprovalTable = std::map<std::string, ApprovalEntry>;

// The description a plain entry gives a call.
std::string default_approval_description(const ToolCall& call);

// The text the model receives for a rejected call whose decision has no message.
std::string default_rejection_text(const ToolCall& call);

// ---- Helpers for the readers of approval interrupts (the one-shot run and
// ---- the terminal application).

struct ActionRequest {
    std::string name;  // "unknown" when the request gave none
    Value args = Value::object();
    std::optional<std::string> description;
};

struct ApprovalRequest {
    std::vector<ActionRequest> action_requests;
    Value review_configs = Value::array();
};

// Checks an interrupt value against the request shape: a map whose
// "action_requests" is a list of maps, each with a map "args", a text "name"
// when present (a missing one reads "unknown") and a text "description" when
// present, and whose "review_configs" is a list. Returns the request, or
// nullopt with `error` (when given) set to a readable reason.
std::optional<ApprovalRequest> validate_approval_request(const Value& value, std::string* error = nullptr);

// The person's answer to an approval prompt: a record {"type": ...}.
enum class ApprovalChoice { Approve, AutoApproveAll, Reject };

// "approve" -> Approve, "auto_approve_all" -> AutoApproveAll; "reject", any
// other type and a record that is not a map -> Reject.
ApprovalChoice read_decision_record(const Value& record);

// The resume value answering `action_count` action requests with one choice:
// Approve and AutoApproveAll approve every request, Reject rejects every one
// (with `message` when given).
Value approval_resume(ApprovalChoice choice, size_t action_count,
                      const std::optional<std::string>& message = std::nullopt);

// The resume value for a decision record (read_decision_record + approval_resume).
Value approval_resume_for_record(const Value& record, size_t action_count);

}  // namespace vxdiag::agent
