#pragma once
// The `ask_user` tool of the interactive assistant and the one protocol that
// the graph, the stream adapter and the question menu share: the model asks
// the user one or more questions; the run pauses with an ask-user request
// and, when resumed with the user's answers, the tool answers with
// "Q: ..."/"A: ..." blocks. Every model call's system message gets a short
// usage section.
//
// Request (the interrupt's value): {"type": "ask_user", "questions": [...],
// "tool_call_id"}. Widget result (what the question menu resolves with):
// {"type": "answered", "answers": [...]} or {"type": "cancelled"}. Resume
// value: {"answers": [...]} when answered; {"status": "cancelled",
// "answers": ["", ...]}; {"status": "error", "error": text,
// "answers": ["", ...]}.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/value.hpp"
#include "handler/agent/runtime/middleware.hpp"

namespace vxdiag::agent {

// One option of a multiple-choice question; the chosen label is the answer.
struct Choice {
    std::string value;

    bool operator==(const Choice&) const = default;
};

// One question as the model fills it in.
struct Question {
    std::string question;
    std::string type;                           // "text" or "multiple_choice"
    std::optional<std::vector<Choice>> choices;  // as given (absent when the model left it out)
    std::optional<bool> required;               // absent means required

    bool is_required() const { return required.value_or(true); }
    bool is_multiple_choice() const { return type == "multiple_choice"; }
    // The map the model sent: absent members stay absent.
    Value to_value() const;

    bool operator==(const Question&) const = default;
};

// The value of an ask-user interrupt.
struct AskUserRequest {
    static constexpr const char* TYPE = "ask_user";

    std::vector<Question> questions;
    std::string tool_call_id;

    Value to_value() const;
    // True for a map whose "type" is "ask_user" (an approval request has none).
    static bool is_ask_user(const Value& interrupt_value);
    // Reads an interrupt value. Throws std::invalid_argument naming the first
    // member that does not have the request's shape.
    static AskUserRequest from_value(const Value& value);
};

// What the question menu resolves its future with.
struct AskUserAnswered {
    std::vector<std::string> answers;  // one per question, in question order
};
struct AskUserCancelled {};
using AskUserWidgetResult = std::variant<AskUserAnswered, AskUserCancelled>;

// {"type": "answered", "answers": [...]} or {"type": "cancelled"}.
Value ask_user_widget_result_value(const AskUserWidgetResult& result);

// The three resume values, one per ask-user interrupt.
Value ask_user_answered_resume(const std::vector<std::string>& answers);
Value ask_user_cancelled_resume(size_t question_count);
Value ask_user_error_resume(const std::string& error, size_t question_count);

extern const std::string ASK_USER_TOOL_DESCRIPTION;
extern const std::string ASK_USER_SYSTEM_PROMPT;

class AskUserMiddleware : public AgentMiddleware {
public:
    explicit AskUserMiddleware(std::optional<std::string> system_prompt = std::nullopt,
                               std::optional<std::string> tool_description = std::nullopt);

    std::string name() const override { return "AskUserMiddleware"; }
    std::vector<ToolPtr> tools() const override { return {tool_}; }
    ModelResponse wrap_model_call(const ModelRequest& request, const ModelHandler& next) override;
    // Checks the questions of an `ask_user` call before the generic argument
    // check, so that the model reads the tool's own refusal (an unknown
    // question type, say) rather than a schema message.
    ToolResult wrap_tool_call(const ToolCallRequest& request, const ToolHandler& next) override;

    // The request with the usage section added to its system message.
    ModelRequest with_section(const ModelRequest& request) const;

private:
    std::string system_prompt_;
    ToolPtr tool_;
};

// The refusal text for questions the tool will not ask, or nullopt. The
// checks run in a fixed order and the first failure is reported.
std::optional<std::string> validate_ask_user_questions(const Value& questions);

// The tool's answer for a resume value ("Q: ..."/"A: ..." blocks joined by an
// empty line). Problems with the value become "(error: ...)" answers and are
// logged; a question without an answer gets "(no answer)".
std::string ask_user_result_text(const Value& questions, const Value& resume);

}  // namespace vxdiag::agent
