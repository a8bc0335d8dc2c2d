/*
 * Implements the ask_user protocol: a model's tool call is checked, turned into an interrupt
 * request, and the value the run is resumed with is turned back into a text answer.
 * validate_ask_user_questions holds the rules; AskUserMiddleware::wrap_tool_call applies them
 * before the call reaches the generic argument check, and the tool itself applies them again.
 * ask_user_result_text reads whatever resume value arrives without throwing, logging problems and
 * turning them into "(error: ...)" answers. AskUserRequest::from_value is the strict reader for
 * the interrupt side, while the three resume builders make the payload shapes ask_user_result_text
 * accepts, and with_section adds the usage text to every model call.
 */
#include "handler/agent/tools/ask_user.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "handler/agent/session/agent_settings_file.hpp"
#include "handler/agent/session/debug_log.hpp"

namespace vxdiag::agent {

namespace {

// Problems with resume values are logged here; the tool's answer still carries an error text for
// the model.
AgentLogger& log() { return agent_logger("vxdiag.ask_user"); }

// Names a JSON kind with Python type names for error messages. Integers are tested before numbers
// because every integer is also a number, so 3 gives "int" and 3.5 gives "float"; every kind left
// after array is reported as "dict".
const char* json_type_name(const Value& v) {
    if (v.is_null()) return "NoneType";
    if (v.is_boolean()) return "bool";
    if (v.is_number_integer()) return "int";
    if (v.is_number()) return "float";
    if (v.is_string()) return "str";
    if (v.is_array()) return "list";
    return "dict";
}

// True for an empty string as well as one made only of spaces, tabs, CR, LF, form feeds or
// vertical tabs, because find_first_not_of then finds nothing.
bool blank(const std::string& s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string::npos; }

// Gives an empty string instead of throwing when the entry is not a map or its question is missing
// or not text, so messages can be built from unchecked input.
std::string question_text(const Value& q) {
    return q.is_object() && q.contains("question") && q["question"].is_string() ? q["question"].get<std::string>()
                                                                                  : std::string();
}

// Inside each question, "required" under properties is the question's own boolean member, while
// the "required" list beside it makes only question and type mandatory. Choices are not tied to
// the type here; validate_ask_user_questions enforces that.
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

// Optional members are written only when set, so a question read by from_value goes back out with
// exactly the members it came with.
Value Question::to_value() const {
    Value v = {{"question", question}, {"type", type}};
    if (choices) {
        Value list = Value::array();
        for (const auto& c : *choices) list.push_back(Value{{"value", c.value}});
        v["choices"] = std::move(list);
    }
    if (required) v["required"] = *required;
    return v;
}

// Builds the same map that the tool passes to ctx.interrupt, with TYPE as its type.
Value AskUserRequest::to_value() const {
    Value list = Value::array();
    for (const auto& q : questions) list.push_back(q.to_value());
    return Value{{"type", TYPE}, {"questions", std::move(list)}, {"tool_call_id", tool_call_id}};
}

// Only the type member decides; questions and tool_call_id are checked by from_value.
bool AskUserRequest::is_ask_user(const Value& interrupt_value) {
    return interrupt_value.is_object() && interrupt_value.contains("type") && interrupt_value["type"] == TYPE;
}

AskUserRequest AskUserRequest::from_value(const Value& value) {
    // fail always throws, so each check below ends the read at the first mismatch, and the message
    // names only that member.
    auto fail = [](const std::string& what) { throw std::invalid_argument("invalid ask_user request: " + what); };
    if (!value.is_object()) fail(std::string("expected a map, got ") + json_type_name(value));
    if (!is_ask_user(value)) fail("'type' must be 'ask_user'");
    if (!value.contains("questions") || !value["questions"].is_array()) fail("'questions' must be a list");
    if (!value.contains("tool_call_id") || !value["tool_call_id"].is_string()) fail("'tool_call_id' must be text");
    AskUserRequest out;
    out.tool_call_id = value["tool_call_id"].get<std::string>();
    size_t i = 0;
    // i is advanced while the label is built, so the first question is labelled questions[0].
    for (const auto& q : value["questions"]) {
        const std::string at = "questions[" + std::to_string(i++) + "]";
        if (!q.is_object()) fail(at + " must be a map");
        if (!q.contains("question") || !q["question"].is_string()) fail(at + ".question must be text");
        if (!q.contains("type") || (q["type"] != "text" && q["type"] != "multiple_choice"))
            fail(at + ".type must be 'text' or 'multiple_choice'");
        // Both optional members start empty and are set only when present, which keeps the
        // to_value round trip exact.
        Question question{q["question"].get<std::string>(), q["type"].get<std::string>(), std::nullopt, std::nullopt};
        if (q.contains("choices")) {
            if (!q["choices"].is_array()) fail(at + ".choices must be a list");
            std::vector<Choice> choices;
            for (const auto& c : q["choices"]) {
                if (!c.is_object() || !c.contains("value") || !c["value"].is_string())
                    fail(at + ".choices[" + std::to_string(choices.size()) + "].value must be text");
                choices.push_back(Choice{c["value"].get<std::string>()});
            }
            question.choices = std::move(choices);
        }
        if (q.contains("required")) {
            if (!q["required"].is_boolean()) fail(at + ".required must be true or false");
            question.required = q["required"].get<bool>();
        }
        out.questions.push_back(std::move(question));
    }
    return out;
}

// Any result other than AskUserAnswered becomes the cancelled shape.
Value ask_user_widget_result_value(const AskUserWidgetResult& result) {
    if (const auto* answered = std::get_if<AskUserAnswered>(&result))
        return Value{{"type", "answered"}, {"answers", answered->answers}};
    return Value{{"type", "cancelled"}};
}

Value ask_user_answered_resume(const std::vector<std::string>& answers) { return Value{{"answers", answers}}; }

// Cancelled and error resumes carry one empty answer per question, so question_count 3 gives ["",
// "", ""]; ask_user_result_text replaces them with its own placeholders.
Value ask_user_cancelled_resume(size_t question_count) {
    return Value{{"status", "cancelled"}, {"answers", std::vector<std::string>(question_count)}};
}

Value ask_user_error_resume(const std::string& error, size_t question_count) {
    return Value{{"status", "error"}, {"error", error}, {"answers", std::vector<std::string>(question_count)}};
}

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
    // A missing questions argument reaches here as an empty array from the tool and is refused by
    // this first check.
    if (!questions.is_array() || questions.empty()) return "ask_user requires at least one question";
    for (const auto& q : questions) {
        if (!q.is_object() || !q.contains("question") || !q["question"].is_string() ||
            blank(q["question"].get<std::string>()))
            return "ask_user questions must have non-empty 'question' text";
        Value type = q.contains("type") ? q["type"] : Value(nullptr);
        std::string t = type.is_string() ? type.get<std::string>() : std::string();
        if (t != "text" && t != "multiple_choice")
            return "unsupported ask_user question type: " + (type.is_string() ? quoted_repr(t) : value_repr(type));
        // A text question with an empty choices list passes, because has_choices needs at least
        // one entry.
        bool has_choices = q.contains("choices") && q["choices"].is_array() && !q["choices"].empty();
        if (t == "multiple_choice" && !has_choices)
            return "multiple_choice question " + quoted_repr(question_text(q)) + " requires a non-empty 'choices' list";
        if (t == "text" && has_choices)
            return "text question " + quoted_repr(question_text(q)) + " must not define 'choices'";
    }
    return std::nullopt;
}

std::string ask_user_result_text(const Value& questions, const Value& resume) {
    // The loop at the end runs once per question, so the answer has one block per question
    // whatever the resume holds.
    const size_t n = questions.is_array() ? questions.size() : 0;
    // A resume without a status counts as answered, which is the shape ask_user_answered_resume
    // builds.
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
        // Missing answers are an error only for an answered resume; a cancelled or error resume
        // without them goes on to its own handling.
        if (!resume.contains("answers")) {
            if (status == "answered") {
                log().error("ask_user received resume payload without 'answers'; returning explicit error answers");
                status = "error";
                error = "missing ask_user answers payload";
            }
        } else if (resume["answers"].is_array()) {
            // Each answer is turned into text through value_text, whatever its kind.
            for (const auto& a : resume["answers"]) answers.push_back(value_text(a));
        } else {
            log().error(fmt::format("ask_user received non-list 'answers' payload ({}); returning explicit error answers",
                                    json_type_name(resume["answers"])));
            status = "error";
            error = "invalid ask_user answers payload";
        }
        if (status == "error") {
            // A non-empty error text from the resume replaces any message set above, so an error
            // resume reports its own reason.
            if (resume.contains("error") && resume["error"].is_string() && !resume["error"].get<std::string>().empty())
                error = resume["error"].get<std::string>();
        } else if (status == "cancelled") {
            // Cancelled answers are replaced whatever the resume listed, one "(cancelled)" per
            // question.
            answers.assign(n, "(cancelled)");
        } else if (status == "answered") {
            // A count mismatch is only logged: missing answers become "(no answer)" below and
            // extra ones are never read.
            if (answers.size() != n)
                log().warning(fmt::format("ask_user answer count mismatch: expected {}, got {}", n, answers.size()));
        } else {
            // Any other status string is turned into an error.
            log().error(fmt::format("ask_user received unknown status {}; returning explicit error answers",
                                    quoted_repr(status)));
            status = "error";
            error = "invalid ask_user response status";
        }
    }
    // An error from any branch replaces every answer; with no error text at all, as for {"status":
    // "error"} alone, each becomes "(error: ask_user interaction failed)".
    if (status == "error")
        answers.assign(n, "(error: " + (error.empty() ? std::string("ask_user interaction failed") : error) + ")");

    std::string out;
    // Blocks are joined by an empty line: two questions give "Q: a\nA: x\n\nQ: b\nA: y", and no
    // questions give an empty string.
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
                          // A missing questions member becomes an empty array so the check below
                          // refuses it; wrap_tool_call lets that case through because it only
                          // checks an array.
                          const Value questions = args.contains("questions") ? args["questions"] : Value::array();
                          if (auto refusal = validate_ask_user_questions(questions))
                              return ToolOutput::error("Error: " + *refusal);
                          // Same shape as AskUserRequest::to_value, so the reader on the other
                          // side can parse it with from_value.
                          Value request = {{"type", "ask_user"},
                                           {"questions", questions},
                                           {"tool_call_id", ctx.tool_call_id()}};
                          // The returned value is whatever the run is resumed with and may have
                          // any shape, which is why ask_user_result_text checks every member.
                          Value resume = ctx.interrupt(std::move(request));
                          return ask_user_result_text(questions, resume);
                      });
}

ModelRequest AskUserMiddleware::with_section(const ModelRequest& request) const {
    Value blocks = Value::array();
    const Value& current = request.system_prompt;
    // Null, an empty string and an empty block list all count as no system prompt, so the section
    // is then sent alone without the leading blank line.
    bool has_system = !current.is_null() && !(current.is_string() && current.get<std::string>().empty()) &&
                      !(current.is_array() && current.empty());
    if (has_system) {
        // An existing block list is kept block by block and a string becomes one text block, so
        // "You are X" turns into two blocks: "You are X" and "\n\n## `ask_user`...".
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
    // Only the system prompt is overridden; the rest of the request is taken as it was.
    return request.override(o);
}

ModelResponse AskUserMiddleware::wrap_model_call(const ModelRequest& request, const ModelHandler& next) {
    // Runs on every model call, so the section is added each time rather than stored in the
    // conversation.
    return next(with_section(request));
}

ToolResult AskUserMiddleware::wrap_tool_call(const ToolCallRequest& request, const ToolHandler& next) {
    const ToolCall& call = request.call;
    // Only calls to this tool whose arguments are a map holding a questions array are checked
    // here; any other shape goes on to next, where the other checks apply.
    if (call.name == tool_->name && call.args.is_object() && call.args.contains("questions") &&
        call.args["questions"].is_array()) {
        if (auto refusal = validate_ask_user_questions(call.args["questions"]))
            return ToolOutput::error("Error: " + *refusal).to_result(call.id, call.name);
    }
    return next(request);
}

}  // namespace vxdiag::agent
