// The ask-user tool: validation before any pause, the answer text for every
// kind of resume value with the log lines of its problems, the protocol's
// shapes (request, widget result, resume values), the system message
// section, and a pause and resume through a real agent graph.
#include "handler/agent/tools/ask_user.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent_log_capture.hpp"
#include "handler/agent/runtime/agent_graph.hpp"
#include "handler/agent/runtime/checkpoint.hpp"
#include "handler/agent/session/debug_log.hpp"
#include "scripted_chat_model.hpp"

namespace agent_ask_user_test {

using namespace vxdiag;
using namespace vxdiag::agent;
using vxdiag::testing_util::AgentLogCapture;
using vxdiag::testing_util::ScriptedChatModel;
using vxdiag::testing_util::ScriptedReply;

// Shared fixture of two questions, a text one and a multiple_choice one with two choices. It is
// the valid input for validate_ask_user_questions, and every answer-count check below expects 2
// because of it.
const Value kTwo = Value::array({Value{{"question", "Which tenant?"}, {"type", "text"}},
                                 Value{{"question", "Which scope?"},
                                       {"type", "multiple_choice"},
                                       {"choices", Value::array({Value{{"value", "all"}}, Value{{"value", "one"}}})}}});

// Each resume value is read against kTwo. The result is one "Q: ...\nA: ..." pair per question,
// joined by a blank line, and only the answer parts change between cases.
TEST(AskUser, AnswerTextForEveryResumeKind) {
    struct Case {
        // The raw value handed back on resume. It can be any shape, including non-objects, so the
        // fallback texts are reached.
        Value resume;
        // Expected answer text for the first and second question of kTwo.
        std::string a1, a2;
    };
    // Traced: answers {"sys"} fills the first answer and gives "(no answer)" for the second. A
    // cancelled status wins even with an empty answers list. An error status without an "error"
    // field falls back to a generic message. Numeric answers come out as their plain text, 1 and
    // 2.5.
    const std::vector<Case> cases = {
        {Value{{"answers", {"sys", "all"}}}, "sys", "all"},
        {Value{{"answers", {"sys"}}}, "sys", "(no answer)"},
        {Value{{"status", "cancelled"}, {"answers", Value::array()}}, "(cancelled)", "(cancelled)"},
        {Value{{"status", "error"}, {"error", "widget closed"}, {"answers", {"", ""}}}, "(error: widget closed)",
         "(error: widget closed)"},
        {Value{{"status", "error"}, {"answers", {"", ""}}}, "(error: ask_user interaction failed)",
         "(error: ask_user interaction failed)"},
        {Value("sys"), "(error: invalid ask_user response payload)", "(error: invalid ask_user response payload)"},
        {Value{{"status", "paused"}, {"answers", {"a", "b"}}}, "(error: invalid ask_user response status)",
         "(error: invalid ask_user response status)"},
        {Value::object(), "(error: missing ask_user answers payload)", "(error: missing ask_user answers payload)"},
        {Value{{"answers", "sys"}}, "(error: invalid ask_user answers payload)",
         "(error: invalid ask_user answers payload)"},
        {Value{{"answers", {1, 2.5}}}, "1", "2.5"},
    };
    // Dumping the resume value names the failing case, since all cases share one loop.
    for (const auto& c : cases)
        EXPECT_EQ(ask_user_result_text(kTwo, c.resume),
                  "Q: Which tenant?\nA: " + c.a1 + "\n\nQ: Which scope?\nA: " + c.a2)
            << c.resume.dump();
}

// validate_ask_user_questions yields the first problem's message, or nullopt when the list is
// acceptable. A string type is quoted in single quotes, while a missing or non-string type appears
// as a literal: None for missing, 3 for a number, and double quotes when the text holds an
// apostrophe. A newline in question text is shown escaped. A choices value that is a string rather
// than a list counts as no list.
TEST(AskUser, RefusedBeforeAnyPause) {
    const std::vector<std::pair<Value, std::string>> cases = {
        {Value::array(), "ask_user requires at least one question"},
        {Value::array({Value{{"question", "  "}, {"type", "text"}}}),
         "ask_user questions must have non-empty 'question' text"},
        {Value::array({Value{{"question", "Q?"}, {"type", "scale"}}}), "unsupported ask_user question type: 'scale'"},
        {Value::array({Value{{"question", "Pick?"}, {"type", "multiple_choice"}, {"choices", Value::array()}}}),
         "multiple_choice question 'Pick?' requires a non-empty 'choices' list"},
        {Value::array({Value{{"question", "Name?"}, {"type", "text"}, {"choices", {Value{{"value", "a"}}}}}}),
         "text question 'Name?' must not define 'choices'"},
        // Missing or not text, and the type in its quoted literal form.
        {Value::array({Value{{"type", "text"}}}), "ask_user questions must have non-empty 'question' text"},
        {Value::array({Value{{"question", 7}, {"type", "text"}}}), "ask_user questions must have non-empty 'question' text"},
        {Value::array({Value("Which tenant?")}), "ask_user questions must have non-empty 'question' text"},
        {Value::array({Value{{"question", "Q?"}}}), "unsupported ask_user question type: None"},
        {Value::array({Value{{"question", "Q?"}, {"type", 3}}}), "unsupported ask_user question type: 3"},
        {Value::array({Value{{"question", "Q?"}, {"type", "it's"}}}), "unsupported ask_user question type: \"it's\""},
        {Value::array({Value{{"question", "Pick?"}, {"type", "multiple_choice"}}}),
         "multiple_choice question 'Pick?' requires a non-empty 'choices' list"},
        {Value::array({Value{{"question", "Pick\nnow?"}, {"type", "multiple_choice"}, {"choices", "a,b"}}}),
         "multiple_choice question 'Pick\\nnow?' requires a non-empty 'choices' list"},
        // The first failing question is reported, and within it the first rule.
        {Value::array({Value{{"question", "Fine?"}, {"type", "text"}},
                       Value{{"question", " "}, {"type", "scale"}},
                       Value{{"question", "Q?"}, {"type", "scale"}}}),
         "ask_user questions must have non-empty 'question' text"},
    };
    // Each pair is the question list and the exact message expected for it.
    for (const auto& [questions, text] : cases)
        EXPECT_EQ(validate_ask_user_questions(questions), text) << questions.dump();
    // The fixture itself passes, which the other tests rely on.
    EXPECT_EQ(validate_ask_user_questions(kTwo), std::nullopt);
    // A text question may carry an empty choice list; "required" is not checked.
    EXPECT_EQ(validate_ask_user_questions(Value::array(
                  {Value{{"question", "Name?"}, {"type", "text"}, {"choices", Value::array()}, {"required", false}}})),
              std::nullopt);
}

// Only an answered list of the right length, or a cancellation, is silent. A short answer list is
// a WARNING, and every malformed or unknown-status payload is an ERROR. The cancelled case logs
// nothing even though it carries zero answers for two questions.
TEST(AskUser, ProblemsOfTheResumeValueAreLogged) {
    struct Case {
        Value resume;
        std::string line;  // empty: nothing logged
        // Expected severity constant from vxdiag; not checked when line is empty.
        int level;
    };
    const std::vector<Case> cases = {
        {Value{{"answers", {"sys", "all"}}}, "", 0},
        {Value{{"status", "cancelled"}, {"answers", Value::array()}}, "", 0},
        {Value{{"answers", {"sys"}}}, "ask_user answer count mismatch: expected 2, got 1", vxdiag::WARNING},
        {Value("sys"),
         "ask_user received malformed resume payload (expected dict, got str); returning explicit error answers",
         vxdiag::ERROR},
        {Value::array({"sys", "all"}),
         "ask_user received malformed resume payload (expected dict, got list); returning explicit error answers",
         vxdiag::ERROR},
        {Value::object(), "ask_user received resume payload without 'answers'; returning explicit error answers",
         vxdiag::ERROR},
        {Value{{"answers", 3}},
         "ask_user received non-list 'answers' payload (int); returning explicit error answers", vxdiag::ERROR},
        {Value{{"status", "paused"}, {"answers", {"a", "b"}}},
         "ask_user received unknown status 'paused'; returning explicit error answers", vxdiag::ERROR},
    };
    for (const auto& c : cases) {
        // Constructed inside the loop body, so each case gets its own capture object.
        AgentLogCapture logs;
        // The returned text is ignored here; only what gets logged is checked.
        ask_user_result_text(kTwo, c.resume);
        if (c.line.empty()) {
            EXPECT_TRUE(logs.lines().empty()) << logs.text();
            continue;
        }
        // Exactly one line is expected. ASSERT stops the test so the level check does not run on a
        // mismatched line list.
        ASSERT_EQ(logs.lines(), std::vector<std::string>{c.line}) << c.resume.dump();
        EXPECT_EQ(logs.levels(), std::vector<int>{c.level}) << c.line;
    }
}

// from_value parses the interrupt payload into typed questions, and to_value must reproduce the
// same Value. An omitted "required" reads as true and is not written back, and absent choices stay
// absent.
TEST(AskUser, ProtocolShapes) {
    // The request: built from the model's questions, read back by the adapter.
    AskUserRequest request = AskUserRequest::from_value(
        Value{{"type", "ask_user"}, {"questions", kTwo}, {"tool_call_id", "call-9"}});
    ASSERT_EQ(request.questions.size(), 2u);
    EXPECT_EQ(request.tool_call_id, "call-9");
    EXPECT_EQ(request.questions[0].question, "Which tenant?");
    EXPECT_FALSE(request.questions[0].choices.has_value());
    EXPECT_TRUE(request.questions[0].is_required());
    EXPECT_TRUE(request.questions[1].is_multiple_choice());
    EXPECT_EQ(request.questions[1].choices, (std::vector<Choice>{{"all"}, {"one"}}));
    EXPECT_EQ(request.to_value(), (Value{{"type", "ask_user"}, {"questions", kTwo}, {"tool_call_id", "call-9"}}));
    // Fields in order: question text, type, optional choices, required flag. Only a false flag
    // shows up in to_value.
    Question optional{"Anything else?", "text", std::nullopt, false};
    EXPECT_FALSE(optional.is_required());
    EXPECT_EQ(optional.to_value(), (Value{{"question", "Anything else?"}, {"type", "text"}, {"required", false}}));

    // Recognition needs a map whose "type" is ask_user. A bare "ask_user" string, or a map shaped
    // for action requests, does not match.
    EXPECT_TRUE(AskUserRequest::is_ask_user(Value{{"type", "ask_user"}}));
    EXPECT_FALSE(AskUserRequest::is_ask_user(Value{{"action_requests", Value::array()}}));
    EXPECT_FALSE(AskUserRequest::is_ask_user(Value("ask_user")));
    // Each message follows the prefix "invalid ask_user request: ". Paths such as
    // questions[0].choices[0].value point to the bad field. Unlike validate_ask_user_questions,
    // this parser rejects a non-boolean "required".
    const std::vector<std::pair<Value, std::string>> bad = {
        {Value("ask_user"), "expected a map, got str"},
        {Value{{"type", "approval"}, {"questions", kTwo}, {"tool_call_id", "c"}}, "'type' must be 'ask_user'"},
        {Value{{"type", "ask_user"}, {"tool_call_id", "c"}}, "'questions' must be a list"},
        {Value{{"type", "ask_user"}, {"questions", kTwo}}, "'tool_call_id' must be text"},
        {Value{{"type", "ask_user"}, {"questions", {Value{{"type", "text"}}}}, {"tool_call_id", "c"}},
         "questions[0].question must be text"},
        {Value{{"type", "ask_user"},
               {"questions", {Value{{"question", "Q?"}, {"type", "multiple_choice"}, {"choices", {Value{{"v", 1}}}}}}},
               {"tool_call_id", "c"}},
         "questions[0].choices[0].value must be text"},
        {Value{{"type", "ask_user"},
               {"questions", {Value{{"question", "Q?"}, {"type", "text"}, {"required", "no"}}}},
               {"tool_call_id", "c"}},
         "questions[0].required must be true or false"},
    };
    // A bad value must throw std::invalid_argument. Returning normally is reported through
    // ADD_FAILURE, and any other exception type escapes and fails the test.
    for (const auto& [value, what] : bad) {
        try {
            AskUserRequest::from_value(value);
            ADD_FAILURE() << "accepted " << value.dump();
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "invalid ask_user request: " + what);
        }
    }

    // The widget result and the three resume values.
    EXPECT_EQ(ask_user_widget_result_value(AskUserAnswered{{"sys", "all"}}),
              (Value{{"type", "answered"}, {"answers", {"sys", "all"}}}));
    // A cancelled widget result carries no answers field.
    EXPECT_EQ(ask_user_widget_result_value(AskUserCancelled{}), (Value{{"type", "cancelled"}}));
    // An answered resume has no "status", which is the form the answer-text test treats as a plain
    // answer.
    EXPECT_EQ(ask_user_answered_resume({"sys", "all"}), (Value{{"answers", {"sys", "all"}}}));
    // The count argument sets how many empty placeholder answers are sent, here one per question
    // of kTwo.
    EXPECT_EQ(ask_user_cancelled_resume(2), (Value{{"status", "cancelled"}, {"answers", {"", ""}}}));
    EXPECT_EQ(ask_user_error_resume("widget closed", 2),
              (Value{{"status", "error"}, {"error", "widget closed"}, {"answers", {"", ""}}}));
    // Each reads back as the tool's answer.
    EXPECT_EQ(ask_user_result_text(kTwo, ask_user_cancelled_resume(2)),
              "Q: Which tenant?\nA: (cancelled)\n\nQ: Which scope?\nA: (cancelled)");
    // The error text passed in reaches every answer line unchanged.
    EXPECT_EQ(ask_user_result_text(kTwo, ask_user_error_resume("widget closed", 2)),
              "Q: Which tenant?\nA: (error: widget closed)\n\nQ: Which scope?\nA: (error: widget closed)");
}

// with_section adds the ask_user section to the system message as text blocks. With no prompt it
// is the only block. After a string prompt it becomes a second block prefixed with "\n\n", so the
// joined text reads "base\n\n" followed by the section.
TEST(AskUser, SectionJoinsTheSystemMessage) {
    AskUserMiddleware mw;
    ModelRequest bare;
    EXPECT_EQ(mw.with_section(bare).system_prompt, Value::array({Value{{"type", "text"}, {"text", ASK_USER_SYSTEM_PROMPT}}}));
    ModelRequest with;
    with.system_prompt = "base";
    EXPECT_EQ(mw.with_section(with).system_prompt,
              Value::array({Value{{"type", "text"}, {"text", "base"}},
                            Value{{"type", "text"}, {"text", "\n\n" + ASK_USER_SYSTEM_PROMPT}}}));
    EXPECT_EQ(mw.with_section(with).system_prompt_text(), "base\n\n" + ASK_USER_SYSTEM_PROMPT);
    // Every block of a system message made of blocks is kept, in order.
    ModelRequest blocks;
    blocks.system_prompt = Value::array({Value{{"type", "text"}, {"text", "one"}},
                                         Value{{"type", "image_url"}, {"image_url", {{"url", "data:,"}}}}});
    // The original text and image blocks stay at indices 0 and 1, and the section is appended as
    // index 2.
    Value joined = mw.with_section(blocks).system_prompt;
    ASSERT_EQ(joined.size(), 3u);
    EXPECT_EQ(joined[1]["type"], "image_url");
    EXPECT_EQ(joined[2]["text"], "\n\n" + ASK_USER_SYSTEM_PROMPT);
    // Given texts replace the built-in ones.
    AskUserMiddleware custom("## Questions\n\nAsk rarely.", "Ask the user.");
    EXPECT_EQ(custom.with_section(bare).system_prompt_text(), "## Questions\n\nAsk rarely.");
    EXPECT_EQ(custom.tools()[0]->description, "Ask the user.");
    EXPECT_EQ(custom.tools()[0]->name, "ask_user");

    // The built-in section and description keep every rule.
    EXPECT_EQ(ASK_USER_SYSTEM_PROMPT.rfind("## `ask_user`\n", 0), 0u);
    // Plain substring checks; the failing phrase is streamed to the test output.
    for (const char* rule : {"sparingly", "context", "concise and specific", "multiple_choice", "text",
                             "Group related questions into one call", "Never ask what the context already answers"})
        EXPECT_NE(ASK_USER_SYSTEM_PROMPT.find(rule), std::string::npos) << rule;
    for (const char* rule : {"\"text\"", "\"multiple_choice\"", "\"Other\"", "\"required\" is set to false",
                             "ambiguous requirements", "several valid approaches", "only the user", "confirm a plan",
                             "simple yes/no confirmations", "context already answers", "trivial decisions"})
        EXPECT_NE(ASK_USER_TOOL_DESCRIPTION.find(rule), std::string::npos) << rule;
    // The model's schema: one argument, with the field descriptions.
    const ToolPtr tool = mw.tools()[0];
    const Value& schema = tool->parameters;
    EXPECT_EQ(schema["required"], Value::array({"questions"}));
    ASSERT_EQ(schema["properties"].size(), 1u);
    const Value& item = schema["properties"]["questions"]["items"]["properties"];
    EXPECT_EQ(item["question"]["description"], "The question text to display.");
    EXPECT_EQ(item["type"]["description"],
              "Question type. 'text' for free-form input, 'multiple_choice' for predefined options.");
    EXPECT_EQ(item["choices"]["description"],
              "Options for multiple_choice questions. An 'Other' free-form option is always appended automatically.");
    EXPECT_EQ(item["required"]["description"], "Whether the user must answer. Defaults to true if omitted.");
    EXPECT_EQ(item["choices"]["items"]["properties"]["value"]["description"], "The display label for this choice.");
}

// The scripted model first replies with an ask_user call, then with "thanks". An in-memory
// checkpointer holds the paused run so the second stream on the same thread_id can resume it.
TEST(AskUser, PausesTheRunAndAnswersWithTheResume) {
    auto model = std::make_shared<ScriptedChatModel>(std::vector<ScriptedReply>{
        ScriptedReply::calls({ToolCall{"ask-1", "ask_user", Value{{"questions", kTwo}}}}), ScriptedReply::text({"thanks"})});
    AgentOptions o;
    o.model = model;
    o.middleware = {std::make_shared<AskUserMiddleware>()};
    o.checkpointer = std::make_shared<InMemoryCheckpointStore>();
    AgentGraph graph(o);
    RunConfig config;
    config.thread_id = "t-ask";
    Value interrupt;
    {
        RunStream s = graph.stream(StreamInput::of_text("help"), config);
        // The first run is drained fully. The first interrupt from an "updates" event is kept; its
        // value is the request shape, carrying the model's call id.
        while (auto e = s.next())
            if (e->mode == "updates" && e->data.contains("__interrupt__")) interrupt = e->data["__interrupt__"][0];
    }
    ASSERT_TRUE(interrupt.is_object());
    EXPECT_EQ(interrupt["value"]["type"], "ask_user");
    EXPECT_EQ(interrupt["value"]["tool_call_id"], "ask-1");
    EXPECT_EQ(interrupt["value"]["questions"], kTwo);
    {
        Value resume = Value::object();
        // The resume input is an object keyed by the interrupt's id, holding an answered resume
        // value.
        resume[interrupt["id"].get<std::string>()] = Value{{"answers", {"sys", "all"}}};
        RunStream s = graph.stream(StreamInput::of_resume(resume), config);
        while (s.next()) {
        }
    }
    // The model records each request it receives. The second request ends with the tool message
    // that answers call ask-1, built from the resume answers.
    auto requests = model->requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto& answer = requests[1].messages.back();
    EXPECT_EQ(answer->tool_call_id, "ask-1");
    EXPECT_EQ(answer->text(), "Q: Which tenant?\nA: sys\n\nQ: Which scope?\nA: all");
    // The ask_user section is already in the system prompt of the first model call.
    EXPECT_NE(requests[0].system_prompt.dump().find("## `ask_user`"), std::string::npos);
}

}  // namespace agent_ask_user_test
