// The ask-user tool: validation before any pause, the answer text for every
// kind of resume value, the system message section, and a pause and resume
// through a real agent graph.
#include "handler/agent/tools/ask_user.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "handler/agent/runtime/agent_graph.hpp"
#include "handler/agent/runtime/checkpoint.hpp"
#include "scripted_chat_model.hpp"

namespace agent_ask_user_test {

using namespace vxdiag;
using namespace vxdiag::agent;
using vxdiag::testing_util::ScriptedChatModel;
using vxdiag::testing_util::ScriptedReply;

const Value kTwo = Value::array({Value{{"question", "Which tenant?"}, {"type", "text"}},
                                 Value{{"question", "Which scope?"},
                                       {"type", "multiple_choice"},
                                       {"choices", Value::array({Value{{"value", "all"}}, Value{{"value", "one"}}})}}});

TEST(AskUser, AnswerTextForEveryResumeKind) {
    struct Case {
        Value resume;
        std::string a1, a2;
    };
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
    for (const auto& c : cases)
        EXPECT_EQ(ask_user_result_text(kTwo, c.resume),
                  "Q: Which tenant?\nA: " + c.a1 + "\n\nQ: Which scope?\nA: " + c.a2)
            << c.resume.dump();
}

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
    };
    for (const auto& [questions, text] : cases) EXPECT_EQ(validate_ask_user_questions(questions), text);
    EXPECT_EQ(validate_ask_user_questions(kTwo), std::nullopt);
}

TEST(AskUser, SectionJoinsTheSystemMessage) {
    AskUserMiddleware mw;
    ModelRequest bare;
    EXPECT_EQ(mw.with_section(bare).system_prompt, Value::array({Value{{"type", "text"}, {"text", ASK_USER_SYSTEM_PROMPT}}}));
    ModelRequest with;
    with.system_prompt = "base";
    EXPECT_EQ(mw.with_section(with).system_prompt,
              Value::array({Value{{"type", "text"}, {"text", "base"}},
                            Value{{"type", "text"}, {"text", "\n\n" + ASK_USER_SYSTEM_PROMPT}}}));
    EXPECT_NE(ASK_USER_SYSTEM_PROMPT.find("## `ask_user`"), std::string::npos);
}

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
        while (auto e = s.next())
            if (e->mode == "updates" && e->data.contains("__interrupt__")) interrupt = e->data["__interrupt__"][0];
    }
    ASSERT_TRUE(interrupt.is_object());
    EXPECT_EQ(interrupt["value"]["type"], "ask_user");
    EXPECT_EQ(interrupt["value"]["tool_call_id"], "ask-1");
    EXPECT_EQ(interrupt["value"]["questions"], kTwo);
    {
        Value resume = Value::object();
        resume[interrupt["id"].get<std::string>()] = Value{{"answers", {"sys", "all"}}};
        RunStream s = graph.stream(StreamInput::of_resume(resume), config);
        while (s.next()) {
        }
    }
    auto requests = model->requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto& answer = requests[1].messages.back();
    EXPECT_EQ(answer->tool_call_id, "ask-1");
    EXPECT_EQ(answer->text(), "Q: Which tenant?\nA: sys\n\nQ: Which scope?\nA: all");
    EXPECT_NE(requests[0].system_prompt.dump().find("## `ask_user`"), std::string::npos);
}

}  // namespace agent_ask_user_test
