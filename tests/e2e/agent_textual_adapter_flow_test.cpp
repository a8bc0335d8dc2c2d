// Whole interactive turns through the stream adapter on the graph of the
// interactive `agent` (approval gates, ask-user), a chat model over HTTP from
// the scripted model server on loopback, and sessions.db in a temporary
// HOME: the hooks a turn fires, seen through a hooks.json command that
// appends each event's document to a file, and a turn cancelled while an
// `execute` command runs: no process of it survives, the thread store shows
// the thread as the adapter left it, and the next turn goes on from there.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../unit/env_guard.hpp"
#include "../unit/temp_dir.hpp"
#include "handler/agent/graph/cli_agent.hpp"
#include "handler/agent/model/openai_chat_model.hpp"
#include "handler/agent/session/agent_settings_file.hpp"
#include "handler/agent/session/hooks.hpp"
#include "handler/agent/session/sessions.hpp"
#include "handler/agent/session/settings.hpp"
#include "handler/agent/tui/textual_adapter.hpp"
#include "scripted_model_server.hpp"
#include "textual_turn_host.hpp"

namespace agent_textual_adapter_flow_test {

using namespace vxdiag;
using namespace vxdiag::agent;
using vxdiag::testing_util::EnvGuard;
using vxdiag::testing_util::ScriptedModelServer;
using vxdiag::testing_util::TempDir;
using Host = vxdiag::testing_util::TextualTurnHost;
using Json = ScriptedModelServer::Json;
using Kind = TranscriptWidget::Kind;
namespace fs = std::filesystem;

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class AdapterFlow : public ::testing::Test {
protected:
    AdapterFlow()
        : env_({"HOME", "VXDIAG_HOME", "ZORVANE_CLI_SHELL_ALLOW_LIST", "UI_CHARSET_MODE", "ZORVANE_CLI_SERVER_CWD"}) {}

    void SetUp() override {
        for (const char* n : {"VXDIAG_HOME", "ZORVANE_CLI_SHELL_ALLOW_LIST", "ZORVANE_CLI_SERVER_CWD"})
            EnvGuard::set(n, std::nullopt);
        EnvGuard::set("HOME", home_.path());
        EnvGuard::set("UI_CHARSET_MODE", "unicode");
        old_cwd_ = fs::current_path();
        work_ = home_.path() + "/work";
        fs::create_directories(work_);
        fs::create_directories(home_.path() + "/.vxdiag/config");
        fs::current_path(work_);
        reset_user_home_dir_for_tests();
        reset_settings_for_tests();
        db_path_ = home_.path() + "/.vxdiag/config/sessions.db";
        store_ = std::make_unique<CheckpointerScope>(db_path_);
    }
    void TearDown() override {
        store_.reset();
        reset_hooks_for_tests(home_.path() + "/no-hooks.json");
        fs::current_path(old_cwd_);
        reset_settings_for_tests();
        reset_user_home_dir_for_tests();
    }

    // The graph of the interactive `agent`, on sessions.db.
    CliAgent graph(const ScriptedModelServer& server) {
        auto model = std::make_shared<OpenAIChatModel>(
            "gpt-test", Value{{"base_url", server.base_url()}, {"api_key", "sk-test"}, {"max_retries", 0}});
        CliAgentOptions o;
        o.system_prompt = "You are the vxdiag test agent.";
        o.interactive = true;
        o.enable_ask_user = true;
        o.checkpointer = store_->get();
        return create_cli_agent(model, "vxdiag", std::move(o));
    }

    EnvGuard env_;
    TempDir home_;
    fs::path old_cwd_;
    std::string work_;
    std::string db_path_;
    std::unique_ptr<CheckpointerScope> store_;
};

TEST_F(AdapterFlow, HooksFollowTheTurnThroughApprovalAToolErrorAndTheEnd) {
    const std::string seen = home_.path() + "/events.jsonl";
    const std::string hooks = home_.path() + "/.vxdiag/config/hooks.json";
    std::ofstream(hooks) << Json{{"hooks", {{{"command", {"sh", "-c", "cat >> \"$0\"; echo >> \"$0\"", seen}}}}}}.dump();
    reset_hooks_for_tests(hooks);

    ScriptedModelServer server(Json{
        {"turns",
         {{{"match", {{"last_role", "user"}}},
           {"text", {"Checking ", "now."}},
           {"tool_calls",
            {{{"id", "call_x"}, {"name", "execute"}, {"args", Json{{"command", "echo hello"}}.dump()}},
             {{"id", "call_r"}, {"name", "read_file"}, {"args", {"{\"file_path\": ", "\"/nonexistent/x.txt\"}"}}}}},
           {"usage", {{"prompt_tokens", 120}, {"completion_tokens", 30}}}},
          {{"match", {{"last_role", "tool"}}},
           {"text", {"All ", "done."}},
           {"usage", {{"prompt_tokens", 400}, {"completion_tokens", 20}}}}}}});
    server.start();
    CliAgent agent = graph(server);
    Host host;
    host.session.thread_id = "t-hooks";
    auto out = host.run(agent.graph, "check the node");
    ASSERT_TRUE(out.stats) << out.error_text();

    std::vector<std::string> events;
    std::istringstream lines(slurp(seen));
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        Json doc = Json::parse(line);
        events.push_back(doc["event"].get<std::string>());
        if (doc["event"] == "session.start" || doc["event"] == "task.complete") EXPECT_EQ(doc["thread_id"], "t-hooks");
        if (doc["event"] == "permission.request") EXPECT_EQ(doc["tool_names"], Json::array({"execute"}));
        if (doc["event"] == "tool.error") EXPECT_EQ(doc["tool_names"], Json::array({"read_file"}));
    }
    EXPECT_EQ(events, (std::vector<std::string>{"session.start", "input.required", "permission.request", "tool.error",
                                                "task.complete"}));

    // The reply streamed into entries, the calls were shown once complete.
    auto replies = host.of(Kind::Assistant);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0]->content, "Checking now.");
    EXPECT_EQ(replies[1]->content, "All done.");
    auto calls = host.of(Kind::ToolCall);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0]->widget.args, (Value{{"command", "echo hello"}}));
    EXPECT_EQ(calls[0]->status, "success");
    EXPECT_NE(calls[0]->output.find("hello"), std::string::npos);
    EXPECT_EQ(calls[1]->widget.args, (Value{{"file_path", "/nonexistent/x.txt"}}));
    EXPECT_EQ(calls[1]->status, "error");
    EXPECT_EQ(out.stats->request_count, 2);
    EXPECT_EQ(host.log.back(), "tokens 420");
    EXPECT_EQ(TokenState::read(agent.graph.get_state("t-hooks").values.values()), 420);
}

TEST_F(AdapterFlow, CancellingDuringARunningCommandEndsItAndLeavesAConsistentThread) {
    const std::string pid_file = home_.path() + "/pid";
    const std::string command = "echo $$ > " + pid_file + "; exec sleep 300";
    ScriptedModelServer server(Json{
        {"turns",
         {{{"match", {{"last_role", "user"}, {"contains", "go on"}}}, {"text", "Picking up again."}},
          {{"match", {{"last_role", "user"}}},
           {"tool_calls", {{{"id", "call_sleep"}, {"name", "execute"}, {"args", Json{{"command", command}}.dump()}}}},
           {"usage", {{"prompt_tokens", 300}, {"completion_tokens", 12}}}}}}});
    server.start();
    CliAgent agent = graph(server);
    Host host;
    host.session.thread_id = "t-cancel";
    host.session.auto_approve = true;
    auto out = host.run(agent.graph, "wait a while", {}, [&] { return !slurp(pid_file).empty(); });
    ASSERT_TRUE(out.cancel_sent);
    ASSERT_TRUE(out.stats) << out.error_text();

    // The command's process is gone once the turn has ended.
    const pid_t pid = std::stoi(slurp(pid_file));
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);

    auto calls = host.of(Kind::ToolCall);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]->status, "cancelled") << "approved and stopped with the turn: not refused";
    EXPECT_TRUE(host.adapter.current_tool_messages.empty());
    EXPECT_EQ(host.lines("mount app"), (std::vector<std::string>{std::string("mount app ") + TURN_INTERRUPTED_TEXT}));
    EXPECT_EQ(host.log.back(), "tokens 312");  // exact: nothing was added to the thread beyond the stored call

    // The thread as the thread store reads it back from sessions.db: the
    // request, the call (stored once) and the note.
    ThreadStore threads(db_path_);
    ListThreadsOptions list;
    list.include_message_count = true;
    auto rows = threads.list_threads(list);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].thread_id, "t-cancel");
    EXPECT_EQ(rows[0].message_count, 3);
    const StateSnapshot snapshot = agent.graph.get_state("t-cancel");
    const auto& messages = snapshot.values.messages();
    ASSERT_EQ(messages.size(), 3u);
    ASSERT_EQ(messages[1]->tool_calls.size(), 1u);
    EXPECT_EQ(messages[1]->tool_calls[0].id, "call_sleep");
    EXPECT_EQ(messages[2]->text(), INTERRUPTED_STATE_TEXT);

    // The next turn: the open call is answered before the new input, so the
    // model gets a history it accepts.
    Host next;
    next.session.thread_id = "t-cancel";
    auto again = next.run(agent.graph, "go on");
    ASSERT_TRUE(again.stats) << again.error_text();
    EXPECT_EQ(next.of(Kind::Assistant).back()->content, "Picking up again.");
    Json sent = server.requests().back()["body"]["messages"];
    std::vector<std::string> roles;
    for (const auto& m : sent) roles.push_back(m["role"].get<std::string>());
    EXPECT_EQ(roles, (std::vector<std::string>{"system", "user", "assistant", "tool", "user", "user"}));
}

}  // namespace agent_textual_adapter_flow_test
