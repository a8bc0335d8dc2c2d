// The ask-user tool in the graph of the interactive `agent`, against the
// scripted model server on loopback: the model calls `ask_user`, the pass
// stops with the request and the call's id, a resume with answers (or a
// cancellation) reaches the model as the "Q:"/"A:" text in the next
// request, the usage section follows the prompt in every request, and a
// malformed question list never stops the run: the model reads the refusal.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../unit/env_guard.hpp"
#include "../unit/temp_dir.hpp"
#include "handler/agent/graph/cli_agent.hpp"
#include "handler/agent/model/openai_chat_model.hpp"
#include "handler/agent/runtime/checkpoint.hpp"
#include "handler/agent/session/agent_settings_file.hpp"
#include "handler/agent/session/settings.hpp"
#include "handler/agent/tools/ask_user.hpp"
#include "scripted_model_server.hpp"

namespace agent_ask_user_flow_test {

using namespace vxdiag;
using namespace vxdiag::agent;
using vxdiag::testing_util::EnvGuard;
using vxdiag::testing_util::ScriptedModelServer;
using vxdiag::testing_util::TempDir;
using Json = ScriptedModelServer::Json;
namespace fs = std::filesystem;

const char* kBase = "You are the vxdiag test agent.";

const Json kQuestions = Json::array(
    {Json{{"question", "Which tenant?"}, {"type", "text"}},
     Json{{"question", "Which scope?"},
          {"type", "multiple_choice"},
          {"choices", Json::array({Json{{"value", "all"}}, Json{{"value", "one node"}}})}}});

// The model asks with `questions`, then answers whatever the tool returned.
Json ask_script(const Json& questions) {
    return Json{{"turns",
                 {{{"match", {{"last_role", "user"}}},
                   {"tool_calls", {{{"id", "call_ask"}, {"name", "ask_user"}, {"args", Json{{"questions", questions}}.dump()}}}}},
                  {{"match", {{"last_role", "tool"}, {"tool_call_id", "call_ask"}}}, {"text", "Thanks, going on."}}}}};
}

// The text of a wire message's content (a text or a list of text blocks).
std::string content_text(const Json& content) {
    if (content.is_string()) return content.get<std::string>();
    std::string out;
    if (content.is_array())
        for (const auto& b : content)
            if (b.contains("text")) out += b["text"].get<std::string>();
    return out;
}

std::vector<std::string> tool_names(const Json& body) {
    std::vector<std::string> names;
    for (const auto& t : body["tools"]) names.push_back(t["function"]["name"].get<std::string>());
    return names;
}

class AskUserFlow : public ::testing::Test {
protected:
    AskUserFlow()
        : env_({"HOME", "VXDIAG_HOME", "ZORVANE_CLI_SHELL_ALLOW_LIST", "UI_CHARSET_MODE", "ZORVANE_CLI_SERVER_CWD"}) {}

    void SetUp() override {
        for (const char* n : {"VXDIAG_HOME", "ZORVANE_CLI_SHELL_ALLOW_LIST", "ZORVANE_CLI_SERVER_CWD"})
            EnvGuard::set(n, std::nullopt);
        EnvGuard::set("HOME", home_.path());
        EnvGuard::set("UI_CHARSET_MODE", "unicode");
        old_cwd_ = fs::current_path();
        fs::create_directories(home_.path() + "/work");
        fs::current_path(home_.path() + "/work");
        reset_user_home_dir_for_tests();
        reset_settings_for_tests();
    }
    void TearDown() override {
        fs::current_path(old_cwd_);
        reset_settings_for_tests();
        reset_user_home_dir_for_tests();
    }

    // The graph as the interactive `agent` builds it (approval on, ask-user
    // on), or as `agent -n` does.
    CliAgent graph(const ScriptedModelServer& server, bool interactive) {
        auto model = std::make_shared<OpenAIChatModel>(
            "gpt-test", Value{{"base_url", server.base_url()}, {"api_key", "sk-test"}, {"max_retries", 0}});
        CliAgentOptions o;
        o.system_prompt = kBase;
        o.interactive = interactive;
        o.auto_approve = !interactive;
        o.enable_ask_user = interactive;
        o.checkpointer = std::make_shared<InMemoryCheckpointStore>();
        return create_cli_agent(model, "vxdiag", std::move(o));
    }

    // One stream pass: the interrupts it stopped with (empty when it ran to the end).
    static Value pass(AgentGraph& g, StreamInput input, const std::string& thread) {
        RunConfig config;
        config.thread_id = thread;
        Value interrupts = Value::array();
        RunStream s = g.stream(std::move(input), config);
        while (auto e = s.next())
            if (e->mode == "updates" && e->data.is_object() && e->data.contains("__interrupt__"))
                for (const auto& i : e->data["__interrupt__"]) interrupts.push_back(i);
        return interrupts;
    }

    EnvGuard env_;
    TempDir home_;
    fs::path old_cwd_;
};

TEST_F(AskUserFlow, TheRunStopsWithTheRequestAndTheAnswersReachTheModel) {
    ScriptedModelServer server(ask_script(kQuestions));
    server.start();
    CliAgent agent = graph(server, true);

    Value interrupts = pass(agent.graph, StreamInput::of_text("check the tenant"), "t-ask");
    ASSERT_EQ(interrupts.size(), 1u) << interrupts.dump();
    const Value& value = interrupts[0]["value"];
    EXPECT_EQ(value, (Value{{"type", "ask_user"}, {"questions", Value(kQuestions)}, {"tool_call_id", "call_ask"}}));
    AskUserRequest request = AskUserRequest::from_value(value);
    EXPECT_EQ(request.questions[1].choices->at(1).value, "one node");
    ASSERT_EQ(server.requests().size(), 1u);

    Value resume = Value::object();
    resume[interrupts[0]["id"].get<std::string>()] = ask_user_answered_resume({"sys", "all"});
    EXPECT_TRUE(pass(agent.graph, StreamInput::of_resume(resume), "t-ask").empty());

    Json reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    const Json& answer = reqs[1]["body"]["messages"].back();
    EXPECT_EQ(answer["role"], "tool");
    EXPECT_EQ(answer["tool_call_id"], "call_ask");
    EXPECT_EQ(content_text(answer["content"]), "Q: Which tenant?\nA: sys\n\nQ: Which scope?\nA: all");

    // Every request offers the tool and carries the usage section right
    // after the prompt: the middlewares further in (memory, skills, local
    // context) add theirs behind it.
    for (const auto& r : reqs) {
        const Json& body = r["body"];
        auto names = tool_names(body);
        EXPECT_NE(std::find(names.begin(), names.end(), "ask_user"), names.end());
        ASSERT_EQ(body["messages"][0]["role"], "system");
        std::string prompt = content_text(body["messages"][0]["content"]);
        EXPECT_EQ(prompt.rfind(std::string(kBase) + "\n\n" + ASK_USER_SYSTEM_PROMPT, 0), 0u) << prompt;
        size_t section = prompt.find(ASK_USER_SYSTEM_PROMPT);
        EXPECT_EQ(prompt.find(ASK_USER_SYSTEM_PROMPT, section + 1), std::string::npos);  // once
        size_t memory = prompt.find("## Memory");
        EXPECT_TRUE(memory == std::string::npos || memory > section);
    }
    // The model's schema of the tool carries the field descriptions.
    for (const auto& t : reqs[0]["body"]["tools"])
        if (t["function"]["name"] == "ask_user")
            EXPECT_EQ(t["function"]["parameters"]["properties"]["questions"]["items"]["properties"]["question"]
                       ["description"],
                      "The question text to display.");
}

TEST_F(AskUserFlow, ACancelledMenuAnswersEveryQuestionAsCancelled) {
    ScriptedModelServer server(ask_script(kQuestions));
    server.start();
    CliAgent agent = graph(server, true);
    Value interrupts = pass(agent.graph, StreamInput::of_text("check the tenant"), "t-cancel");
    ASSERT_EQ(interrupts.size(), 1u);
    Value resume = Value::object();
    resume[interrupts[0]["id"].get<std::string>()] = ask_user_cancelled_resume(2);
    EXPECT_TRUE(pass(agent.graph, StreamInput::of_resume(resume), "t-cancel").empty());
    Json reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(content_text(reqs[1]["body"]["messages"].back()["content"]),
              "Q: Which tenant?\nA: (cancelled)\n\nQ: Which scope?\nA: (cancelled)");
}

TEST_F(AskUserFlow, AMalformedQuestionListNeverStopsTheRun) {
    struct Case {
        Json questions;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {Json::array(), "ask_user requires at least one question"},
        // An unknown type and a missing text get the tool's own words, not
        // the schema check's.
        {Json::array({Json{{"question", "How bad?"}, {"type", "scale"}}}), "unsupported ask_user question type: 'scale'"},
        {Json::array({Json{{"type", "text"}}}), "ask_user questions must have non-empty 'question' text"},
        {Json::array({Json{{"question", "Which scope?"}, {"type", "multiple_choice"}, {"choices", Json::array()}}}),
         "multiple_choice question 'Which scope?' requires a non-empty 'choices' list"},
        {Json::array({Json{{"question", "Which tenant?"}, {"type", "text"}, {"choices", {Json{{"value", "sys"}}}}}}),
         "text question 'Which tenant?' must not define 'choices'"},
    };
    int n = 0;
    for (const auto& c : cases) {
        ScriptedModelServer server(ask_script(c.questions));
        server.start();
        CliAgent agent = graph(server, true);
        EXPECT_TRUE(pass(agent.graph, StreamInput::of_text("go"), "t-bad-" + std::to_string(n++)).empty())
            << c.refusal;
        Json reqs = server.requests();
        ASSERT_EQ(reqs.size(), 2u) << c.refusal;
        const Json& answer = reqs[1]["body"]["messages"].back();
        EXPECT_EQ(answer["tool_call_id"], "call_ask");
        EXPECT_EQ(content_text(answer["content"]), "Error: " + c.refusal);
    }
}

TEST_F(AskUserFlow, TheOneShotGraphHasNeitherTheToolNorTheSection) {
    ScriptedModelServer server(Json{{"turns", {{{"text", "Hi."}}}}});
    server.start();
    CliAgent agent = graph(server, false);
    for (const auto& t : agent.graph.tools()) EXPECT_NE(t->name, "ask_user");
    EXPECT_TRUE(pass(agent.graph, StreamInput::of_text("hello"), "t-n").empty());
    Json reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    auto names = tool_names(reqs[0]["body"]);
    EXPECT_EQ(std::find(names.begin(), names.end(), "ask_user"), names.end());
    std::string prompt = content_text(reqs[0]["body"]["messages"][0]["content"]);
    EXPECT_EQ(prompt.rfind(kBase, 0), 0u);
    EXPECT_EQ(prompt.find("ask_user"), std::string::npos) << prompt;
}

}  // namespace agent_ask_user_flow_test
