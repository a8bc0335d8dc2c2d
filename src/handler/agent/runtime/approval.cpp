/*
 * Builds the texts shown for gated tool calls, checks an interrupt value against the approval
 * request shape, and turns a person's decision record into the resume value. A reader typically
 * validates the request to learn how many action requests it has, then passes that count with the
 * record to approval_resume_for_record, which answers every request with the same choice.
 */
#include "handler/agent/runtime/approval.hpp"

#include "common/tool/secret_mask.hpp"

namespace vxdiag::agent {

std::string default_approval_description(const ToolCall& call) {
    // Secrets masked before the text is made: it is shown above the preview.
    return "Tool '" + call.name + "' needs approval to run with the arguments " + json_dumps(mask_secrets(call.args));
}

std::string default_rejection_text(const ToolCall& call) {
    return "The user rejected the call of tool '" + call.name + "'; it did not run.";
}

namespace {

// Sets the reason only when the caller asked for it. The returned false is ignored by callers,
// which return nullopt themselves.
bool fail(std::string* error, std::string text) {
    if (error) *error = std::move(text);
    return false;
}

}  // namespace

// Checks run in order and the first failure stops; reasons name the failing index, such as "action
// request 2: 'args' is missing".
std::optional<ApprovalRequest> validate_approval_request(const Value& value, std::string* error) {
    if (!value.is_object()) {
        fail(error, "approval request is not a map");
        return std::nullopt;
    }
    auto ar = value.find("action_requests");
    if (ar == value.end() || !ar->is_array()) {
        fail(error, ar == value.end() ? "approval request has no 'action_requests'"
                                      : "approval request 'action_requests' is not a list");
        return std::nullopt;
    }
    auto rc = value.find("review_configs");
    if (rc == value.end() || !rc->is_array()) {
        fail(error, rc == value.end() ? "approval request has no 'review_configs'"
                                      : "approval request 'review_configs' is not a list");
        return std::nullopt;
    }
    ApprovalRequest req;
    // Copied as given; neither its entries nor their number are checked against the action
    // requests.
    req.review_configs = *rc;
    for (size_t i = 0; i < ar->size(); ++i) {
        const Value& a = (*ar)[i];
        std::string where = "action request " + std::to_string(i);
        if (!a.is_object()) {
            fail(error, where + " is not a map");
            return std::nullopt;
        }
        ActionRequest out;
        auto name = a.find("name");
        // A null name counts as missing, so it reads "unknown" rather than failing the check.
        if (name == a.end() || name->is_null()) {
            out.name = "unknown";
        } else if (!name->is_string()) {
            fail(error, where + ": 'name' is not text");
            return std::nullopt;
        } else {
            out.name = name->get<std::string>();
        }
        auto args = a.find("args");
        if (args == a.end() || !args->is_object()) {
            fail(error, where + (args == a.end() ? ": 'args' is missing" : ": 'args' is not a map"));
            return std::nullopt;
        }
        out.args = *args;
        auto desc = a.find("description");
        // A null description counts as absent and leaves the optional empty.
        if (desc != a.end() && !desc->is_null()) {
            if (!desc->is_string()) {
                fail(error, where + ": 'description' is not text");
                return std::nullopt;
            }
            out.description = desc->get<std::string>();
        }
        req.action_requests.push_back(std::move(out));
    }
    return req;
}

ApprovalChoice read_decision_record(const Value& record) {
    // Any record that is not a well-formed approve or auto-approve falls through to Reject, so
    // malformed input never approves a call.
    if (!record.is_object()) return ApprovalChoice::Reject;
    auto t = record.find("type");
    if (t == record.end() || !t->is_string()) return ApprovalChoice::Reject;
    if (*t == "approve") return ApprovalChoice::Approve;
    if (*t == "auto_approve_all") return ApprovalChoice::AutoApproveAll;
    return ApprovalChoice::Reject;
}

Value approval_resume(ApprovalChoice choice, size_t action_count, const std::optional<std::string>& message) {
    Value decisions = Value::array();
    for (size_t i = 0; i < action_count; ++i) {
        // AutoApproveAll produces the same approve decisions as Approve; the difference only
        // matters to the caller. For Reject, 2, "no" the result is {"decisions": [{"type":
        // "reject", "message": "no"}, {"type": "reject", "message": "no"}]}. A count of 0 gives an
        // empty list.
        if (choice == ApprovalChoice::Reject) {
            Value d{{"type", "reject"}};
            if (message) d["message"] = *message;
            decisions.push_back(std::move(d));
        } else {
            decisions.push_back(Value{{"type", "approve"}});
        }
    }
    return Value{{"decisions", std::move(decisions)}};
}

Value approval_resume_for_record(const Value& record, size_t action_count) {
    // No message is passed, so rejections built here carry none.
    return approval_resume(read_decision_record(record), action_count);
}

}  // namespace vxdiag::agent
