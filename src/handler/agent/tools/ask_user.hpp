#pragma once
// The `ask_user` tool of the interactive assistant: the model asks the user
// one or more questions; the run pauses with an ask-user request and, when
// resumed with the user's answers, the tool answers with "Q: ..."/"A: ..."
// blocks. Every model call's system message gets a short usage section.
//
// Request (the interrupt's value): {"type": "ask_user", "questions": [...],
// "tool_call_id"}. Resume value: {"answers": [...]} when answered;
// {"status": "cancelled", "answers": ["", ...]}; {"status": "error",
// "error": text, "answers": ["", ...]}.
#include <optional>
#include <string>
#include <vector>

#include "common/value.hpp"
#include "handler/agent/runtime/middleware.hpp"

namespace vxdiag::agent {

extern const std::string ASK_USER_TOOL_DESCRIPTION;
extern const std::string ASK_USER_SYSTEM_PROMPT;

class AskUserMiddleware : public AgentMiddleware {
public:
    explicit AskUserMiddleware(std::optional<std::string> system_prompt = std::nullopt,
                               std::optional<std::string> tool_description = std::nullopt);

    std::string name() const override { return "AskUserMiddleware"; }
    std::vector<ToolPtr> tools() const override { return {tool_}; }
    ModelResponse wrap_model_call(const ModelRequest& request, const ModelHandler& next) override;

    // The request with the usage section added to its system message.
    ModelRequest with_section(const ModelRequest& request) const;

private:
    std::string system_prompt_;
    ToolPtr tool_;
};

// The refusal text for questions the tool will not ask, or nullopt.
std::optional<std::string> validate_ask_user_questions(const Value& questions);

// The tool's answer for a resume value ("Q: ..."/"A: ..." blocks).
std::string ask_user_result_text(const Value& questions, const Value& resume);

}  // namespace vxdiag::agent
