#include "handler/agent/tools/ask_user.hpp"

#include <fmt/format.h>

#include "handler/agent/session/agent_settings_file.hpp"
#include "handler/agent/session/debug_log.hpp"

namespace vxdiag::agent {

namespace {

AgentLogger& log() { return agent_logger("vxdiag.ask_user"); }

const char* json_type_name(const Value& v) {
    if (v.is_null()) return "NoneType";
    if (v.is_boolean()) return "bool";
    if (v.is_number_integer()) return "int";
    if (v.is_number()) return "float";
    if (v.is_string()) return "str";
    if (v.is_array()) return "list";
    return "dict";
}

bool blank(const std::string& s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string::npos; }

std::string question_text(const Value& q) {
    return q.is_object() && q.contains("question") && q["question"].is_string() ? q["question"].get<std::string>()
                                                                                  : std::string();
}

Value question_schema() {
    Value choice = {{"type", "object"},
                    {"properties", {{"value", {{"type", "string"}, {"description", "The display label for this choice."}}}}},
                    {"required", {"value"}}};
    Value question = {
        {"type", "object"},
        {"properties",
         {{"question", {{"type", "string"}, {"description", "The question text to display."}}},
          {"type",
           {{"type", "string"},
            {"enum", {"text", "multiple_choice"}},
            {"description", "Question type. 'text' for free-form input, 'multiple_choice' for predefined options."}}},
          {"choices",
           {{"type", "array"},
            {"items", choice},
            {"description",
             "Options for multiple_choice questions. An 'Other' free-form option is always appended automatically."}}},
          {"required",
           {{"type", "boolean"}, {"description", "Whether the user must answer. Defaults to true if omitted."}}}}},
        {"required", {"question", "type"}}};
    return Value{{"type", "object"},
                 {"properties", {{"questions", {{"type", "array"}, {"items", question}}}}},
                 {"required", {"questions"}}};
}

}  // namespace

const std::string ASK_USER_TOOL_DESCRIPTION =
    "Ask the user one or more questions when you need clarification or input before going on. Each question is "
    "either \"text\" (a free-form answer) or \"multiple_choice\" (a pick from the options you give; an \"Other\" "
    "option is always available for a custom answer). Questions are required unless \"required\" is set to false. "
    "Use it for ambiguous requirements, to choose between several valid approaches, for information only the user "
    "has, and to confirm a plan before carrying it out. Do not use it for simple yes/no confirmations, for questions "
    "the context already answers, or for trivial decisions.";

const std::string ASK_USER_SYSTEM_PROMPT =
    "## `ask_user`\n\n"
    "You can ask the user questions with the `ask_user` tool.\n"
    "- Use it sparingly, only for information you cannot find from the context.\n"
    "- Be concise and specific.\n"
    "- Use multiple_choice when there are clear options and text for free-form answers.\n"
    "- Group related questions into one call rather than asking several times.\n"
    "- Never ask what the context already answers.";

std::optional<std::string> validate_ask_user_questions(const Value& questions) {
    if (!questions.is_array() || questions.empty()) return "ask_user requires at least one question";
    for (const auto& q : questions) {
        if (!q.is_object() || !q.contains("question") || !q["question"].is_string() ||
            blank(q["question"].get<std::string>()))
            return "ask_user questions must have non-empty 'question' text";
        Value type = q.contains("type") ? q["type"] : Value(nullptr);
        std::string t = type.is_string() ? type.get<std::string>() : std::string();
        if (t != "text" && t != "multiple_choice")
            return "unsupported ask_user question type: " + (type.is_string() ? quoted_repr(t) : value_repr(type));
        bool has_choices = q.contains("choices") && q["choices"].is_array() && !q["choices"].empty();
        if (t == "multiple_choice" && !has_choices)
            return "multiple_choice question " + quoted_repr(question_text(q)) + " requires a non-empty 'choices' list";
        if (t == "text" && has_choices)
            return "text question " + quoted_repr(question_text(q)) + " must not define 'choices'";
    }
    return std::nullopt;
}

std::string ask_user_result_text(const Value& questions, const Value& resume) {
    const size_t n = questions.is_array() ? questions.size() : 0;
    std::string status = "answered";
    std::string error;
    std::vector<std::string> answers;
    if (!resume.is_object()) {
        log().error(fmt::format("ask_user received malformed resume payload (expected dict, got {}); returning "
                                "explicit error answers",
                                json_type_name(resume)));
        status = "error";
        error = "invalid ask_user response payload";
    } else {
        if (resume.contains("status") && resume["status"].is_string()) status = resume["status"].get<std::string>();
        if (!resume.contains("answers")) {
            if (status == "answered") {
                log().error("ask_user received resume payload without 'answers'; returning explicit error answers");
                status = "error";
                error = "missing ask_user answers payload";
            }
        } else if (resume["answers"].is_array()) {
            for (const auto& a : resume["answers"]) answers.push_back(value_text(a));
        } else {
            log().error(fmt::format("ask_user received non-list 'answers' payload ({}); returning explicit error answers",
                                    json_type_name(resume["answers"])));
            status = "error";
            error = "invalid ask_user answers payload";
        }
        if (status == "error") {
            if (resume.contains("error") && resume["error"].is_string() && !resume["error"].get<std::string>().empty())
                error = resume["error"].get<std::string>();
        } else if (status == "cancelled") {
            answers.assign(n, "(cancelled)");
        } else if (status == "answered") {
            if (answers.size() != n)
                log().warning(fmt::format("ask_user answer count mismatch: expected {}, got {}", n, answers.size()));
        } else {
            log().error(fmt::format("ask_user received unknown status {}; returning explicit error answers",
                                    quoted_repr(status)));
            status = "error";
            error = "invalid ask_user response status";
        }
    }
    if (status == "error")
        answers.assign(n, "(error: " + (error.empty() ? std::string("ask_user interaction failed") : error) + ")");

    std::string out;
    for (size_t i = 0; i < n; ++i) {
        if (i) out += "\n\n";
        out += "Q: " + question_text(questions[i]) + "\nA: " + (i < answers.size() ? answers[i] : "(no answer)");
    }
    return out;
}

AskUserMiddleware::AskUserMiddleware(std::optional<std::string> system_prompt, std::optional<std::string> tool_description)
    : system_prompt_(system_prompt.value_or(ASK_USER_SYSTEM_PROMPT)) {
    tool_ = make_tool("ask_user", tool_description.value_or(ASK_USER_TOOL_DESCRIPTION), question_schema(),
                      [](const Value& args, ToolContext& ctx) -> ToolOutput {
                          const Value questions = args.contains("questions") ? args["questions"] : Value::array();
                          if (auto refusal = validate_ask_user_questions(questions))
                              return ToolOutput::error("Error: " + *refusal);
                          Value request = {{"type", "ask_user"},
                                           {"questions", questions},
                                           {"tool_call_id", ctx.tool_call_id()}};
                          Value resume = ctx.interrupt(std::move(request));
                          return ask_user_result_text(questions, resume);
                      });
}

ModelRequest AskUserMiddleware::with_section(const ModelRequest& request) const {
    Value blocks = Value::array();
    const Value& current = request.system_prompt;
    bool has_system = !current.is_null() && !(current.is_string() && current.get<std::string>().empty()) &&
                      !(current.is_array() && current.empty());
    if (has_system) {
        if (current.is_array()) {
            for (const auto& b : current) blocks.push_back(b);
        } else {
            blocks.push_back(Value{{"type", "text"}, {"text", value_text(current)}});
        }
        blocks.push_back(Value{{"type", "text"}, {"text", "\n\n" + system_prompt_}});
    } else {
        blocks.push_back(Value{{"type", "text"}, {"text", system_prompt_}});
    }
    ModelOverride o;
    o.system_prompt = std::move(blocks);
    return request.override(o);
}

ModelResponse AskUserMiddleware::wrap_model_call(const ModelRequest& request, const ModelHandler& next) {
    return next(with_section(request));
}

}  // namespace vxdiag::agent
