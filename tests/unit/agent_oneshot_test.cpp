// The one-shot run's loop and the graph it runs, in process: approval
// decisions and their texts, the round limit, malformed approval requests,
// the usage table, and the approval gates and descriptions of the graph.
#include "handler/agent/cli/non_interactive.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "env_guard.hpp"
#include "handler/agent/runtime/checkpoint.hpp"
#include "handler/agent/session/agent_settings_file.hpp"
#include "handler/agent/graph/cli_agent.hpp"
#include "handler/agent/display/console.hpp"
#include "handler/agent/display/glyphs.hpp"
#include "handler/agent/session/settings.hpp"
#include "handler/agent/safety/shell_allow_list.hpp"
#include "scripted_chat_model.hpp"
#include "temp_dir.hpp"

namespace agent_oneshot_test {

using namespace vxdiag;
using namespace vxdiag::agent;
using vxdiag::testing_util::EnvGuard;
using vxdiag::testing_util::ScriptedChatModel;
using vxdiag::testing_util::ScriptedReply;
using vxdiag::testing_util::TempDir;
namespace fs = std::filesystem;

// A console writing into memory, never a terminal.
class MemoryConsole {
public:
    MemoryConsole() : file_(open_memstream(&buf_, &size_)), console_(file_, false) {}
    ~MemoryConsole() {
        std::fclose(file_);
        std::free(buf_);
    }
    Console& console() { return console_; }
    std::string text() {
        std::fflush(file_);
        return std::string(buf_, size_);
    }

private:
    char* buf_ = nullptr;
    size_t size_ = 0;
    FILE* file_;
    Console console_;
};

size_t count(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + needle.size())) ++n;
    return n;
}

const std::vector<std::string> TOUCHED = {"HOME", "VXDIAG_HOME", "ZORVANE_CLI_SHELL_ALLOW_LIST", "UI_CHARSET_MODE",
                                          "ZORVANE_CLI_SERVER_CWD"};

// HOME and the working directory are temporary; the settings start afresh.
class OneShotTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto& n : TOUCHED) EnvGuard::set(n, std::nullopt);
        EnvGuard::set("HOME", home.path());
        EnvGuard::set("UI_CHARSET_MODE", "unicode");
        old_cwd = fs::current_path();
        work = home.path() + "/work";
        fs::create_directories(work);
        fs::current_path(work);
        reset_user_home_dir_for_tests();
        reset_settings_for_tests();
    }
    void TearDown() override {
        fs::current_path(old_cwd);
        reset_settings_for_tests();
        reset_user_home_dir_for_tests();
    }

    CliAgent build(std::shared_ptr<ChatModel> model, CliAgentOptions o) {
        o.system_prompt = "test prompt";
        if (!o.checkpointer) o.checkpointer = std::make_shared<InMemoryCheckpointStore>();
        return create_cli_agent(std::move(model), "vxdiag", std::move(o));
    }

    EnvGuard env{TOUCHED};
    TempDir home;
    fs::path old_cwd;
    std::string work;
};

ToolCall call(std::string id, std::string name, Value args) { return ToolCall{std::move(id), std::move(name), std::move(args)}; }

Value run_config(const std::string& thread) { return Value{{"configurable", {{"thread_id", thread}}}}; }

// ---- decisions ----------------------------------------------------------------------

TEST(OneShotDecision, ByToolAndAllowList) {
    struct Case {
        std::string name;
        Value args;
        std::optional<std::string> allow;
        Value decision;
        std::string console;
    };
    const std::vector<Case> cases = {
        {"write_file", Value{{"file_path", "/tmp/x"}}, std::nullopt, Value{{"type", "approve"}},
         "✓ Auto-approved action: write_file\n"},
        {"execute", Value{{"command", "ls -l"}}, std::nullopt,
         Value{{"type", "reject"},
               {"message",
                "Shell commands are not permitted in non-interactive mode without a --shell-allow-list. Use "
                "--shell-allow-list to specify allowed commands."}},
         "\nShell command rejected (no allow-list configured): ls -l\n"},
        {"execute", Value{{"command", "ls"}}, "ls", Value{{"type", "approve"}}, "✓ Auto-approved: ls\n"},
        {"bash", Value{{"command", "rm -rf /"}}, "ls,cat",
         Value{{"type", "reject"},
               {"message",
                "Command 'rm -rf /' is not in the allow-list. Allowed commands: ls, cat. Please use allowed commands "
                "or try another approach."}},
         "\nShell command rejected: rm -rf /\nAllowed commands: ls, cat\n"},
        {"shell", Value{{"command", "rm x"}}, "all", Value{{"type", "approve"}}, "✓ Auto-approved: rm x\n"},
        // Secrets are masked where the command is shown, and the check reads the real command.
        {"execute", Value{{"command", "mysql -pS3cr3t -e 'select 1'"}}, "mysql", Value{{"type", "approve"}},
         "✓ Auto-approved: mysql -p*** -e 'select 1'\n"},
        {"execute", Value{{"command", "curl https://u:S3cr3t@h.example/"}}, "ls",
         Value{{"type", "reject"},
               {"message",
                "Command 'curl https://***@h.example/' is not in the allow-list. Allowed commands: ls. Please use "
                "allowed commands or try another approach."}},
         "\nShell command rejected: curl https://***@h.example/\nAllowed commands: ls\n"},
    };
    for (const auto& c : cases) {
        MemoryConsole mc;
        ActionRequest a;
        a.name = c.name;
        a.args = c.args;
        Value d = make_hitl_decision(a, mc.console(), parse_shell_allow_list(c.allow));
        EXPECT_EQ(d, c.decision) << c.name << " " << c.args.dump();
        EXPECT_EQ(mc.text(), c.console) << c.name << " " << c.args.dump();
    }
}

TEST(OneShotDecision, SafetyWarningsBeforeTheDecision) {
    MemoryConsole mc;
    ActionRequest a;
    a.name = "write_file";
    a.args = Value{{"file_path", "/tmp/a\u202Eb.txt"}, {"meta", {{"url", "http://p\u0430ypal.com/x"}}}};
    Value d = make_hitl_decision(a, mc.console(), std::nullopt);
    EXPECT_EQ(d, (Value{{"type", "approve"}}));
    std::string out = mc.text();
    EXPECT_EQ(out.rfind("Warning: write_file.file_path contains hidden Unicode (U+202E", 0), 0u) << out;
    EXPECT_NE(out.find("Warning: write_file.meta.url URL warning: "), std::string::npos) << out;
    EXPECT_NE(out.find("\n✓ Auto-approved action: write_file\n"), std::string::npos) << out;
}

// ---- usage table --------------------------------------------------------------------

TEST(OneShotUsage, TableRowsTotalsAndWallTime) {
    {
        SessionStats s;
        s.record_request("alpha", 1200, 30);
        s.record_request("beta-model", 500, 1500000);
        s.record_request("alpha", 10, 5);
        MemoryConsole mc;
        print_usage_table(s, 65.0, mc.console());
        EXPECT_EQ(mc.text(),
                  "\nUsage Stats\n"
                  "Model       Reqs  InputTok  OutputTok\n"
                  "alpha          2      1.2K         35\n"
                  "beta-model     1       500       1.5M\n"
                  "Total          3      1.7K       1.5M\n"
                  "\nAgent active  1m 5s\n");
    }
    {
        SessionStats s;
        s.record_request("only", 10, 5);
        s.record_request("", 7, 0);  // counted in the totals only
        MemoryConsole mc;
        print_usage_table(s, 0.05, mc.console());
        EXPECT_EQ(mc.text(),
                  "\nUsage Stats\n"
                  "Model  Reqs  InputTok  OutputTok\n"
                  "only      2        17          5\n");
    }
    {
        MemoryConsole mc;
        print_usage_table(SessionStats{}, 0.05, mc.console());
        EXPECT_EQ(mc.text(), "");
        print_usage_table(SessionStats{}, 0.1, mc.console());
        EXPECT_EQ(mc.text(), "\nAgent active  0.1s\n");
    }
}

// ---- the loop -----------------------------------------------------------------------

TEST_F(OneShotTest, GatedShellWithoutAllowListStopsAfterFiftyRounds) {
    auto model = std::make_shared<ScriptedChatModel>([](const ModelRequest&, size_t i) {
        return ScriptedReply::calls({call("c" + std::to_string(i), "execute", Value{{"command", "rm -rf x"}})});
    });
    CliAgentOptions o;
    o.interactive = false;
    o.enable_ask_user = false;
    CliAgent agent = build(model, std::move(o));  // approval on: execute is gated
    MemoryConsole mc;
    AgentLoopOptions lo;
    lo.quiet = true;
    try {
        run_agent_loop(agent.graph, "clean up", run_config("t-limit"), mc.console(), lo);
        FAIL() << "no limit error";
    } catch (const HITLIterationLimitError& e) {
        EXPECT_STREQ(e.what(), "Exceeded 50 HITL interrupt rounds. The agent may be stuck retrying rejected commands.");
    }
    EXPECT_EQ(model->calls(), 51u);
    std::string out = mc.text();
    EXPECT_EQ(count(out, "Shell command rejected (no allow-list configured): rm -rf x\n"), 50u) << out;
    EXPECT_EQ(count(out, "🔧 Calling tool: execute\n"), 51u);
    EXPECT_EQ(out.find("Task completed"), std::string::npos);
    EXPECT_FALSE(fs::exists(work + "/x"));
}

TEST_F(OneShotTest, AllowListedShellRunsAndTheAnswerGoesToStandardOutput) {
    EnvGuard::set("ZORVANE_CLI_SHELL_ALLOW_LIST", "ls");
    auto model = std::make_shared<ScriptedChatModel>(std::vector<ScriptedReply>{
        ScriptedReply::calls({call("c1", "execute", Value{{"command", "ls"}})}),
        ScriptedReply::text({"All ", "done"}).with_usage(12, 3)});
    CliAgentOptions o;
    o.enable_ask_user = false;
    CliAgent agent = build(model, std::move(o));
    fs::create_directories(work + "/marker_dir");
    MemoryConsole mc;
    testing::internal::CaptureStdout();
    run_agent_loop(agent.graph, "list", run_config("t-allow"), mc.console(), {});
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "All done\n");
    std::string console = mc.text();
    EXPECT_NE(console.find("🔧 Calling tool: execute\n✓ Auto-approved: ls\n"), std::string::npos) << console;
    EXPECT_NE(console.find("\n✓ Task completed\n"), std::string::npos) << console;
    // The command ran: its output reached the model.
    auto requests = model->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[1].messages.back()->text().find("marker_dir"), std::string::npos);
}

TEST_F(OneShotTest, MalformedApprovalRequestIsRejected) {
    auto odd = make_tool("odd", "asks something odd", Value{{"type", "object"}, {"properties", Value::object()}},
                         [](const Value&, ToolContext& ctx) -> ToolOutput {
                             Value answer = ctx.interrupt(Value{{"question", "not an approval request"}});
                             return json_dumps(answer);
                         });
    auto model = std::make_shared<ScriptedChatModel>(std::vector<ScriptedReply>{
        ScriptedReply::calls({call("c1", "odd", Value::object())}), ScriptedReply::text({"ok"})});
    CliAgentOptions o;
    o.tools = {odd};
    o.auto_approve = true;
    o.enable_ask_user = false;
    CliAgent agent = build(model, std::move(o));
    MemoryConsole mc;
    testing::internal::CaptureStdout();
    run_agent_loop(agent.graph, "go", run_config("t-odd"), mc.console(), {});
    testing::internal::GetCapturedStdout();
    std::string console = mc.text();
    EXPECT_NE(console.find("Warning: Received malformed tool approval request (interrupt "), std::string::npos)
        << console;
    EXPECT_NE(console.find("). Rejecting.\n"), std::string::npos);
    auto requests = model->requests();
    ASSERT_EQ(requests.size(), 2u);
    std::string answer = requests[1].messages.back()->text();
    EXPECT_NE(answer.find("\"type\": \"reject\""), std::string::npos) << answer;
    EXPECT_NE(answer.find("Malformed interrupt"), std::string::npos) << answer;
}

// ---- the graph's gates --------------------------------------------------------------

// Runs one turn whose model makes `calls` and returns the first pause's
// approval request (null when the run did not pause).
Value first_approval(const AgentGraph& graph, const std::string& thread) {
    RunStream s = graph.stream(StreamInput::of_text("go"), RunConfig::from_value(run_config(thread)));
    Value request;
    while (auto e = s.next())
        if (e->mode == "updates" && e->data.contains("__interrupt__") && request.is_null())
            request = e->data["__interrupt__"][0]["value"];
    return request;
}

TEST_F(OneShotTest, InteractiveGatesAndDescriptions) {
    auto check_list = make_tool("check_list", "lists inspections", Value{{"type", "object"}, {"properties", Value::object()}},
                                [](const Value&, ToolContext&) -> ToolOutput { return "cases"; });
    std::ofstream(work + "/notes.txt") << "a note\n";
    struct Case {
        std::string tool;
        Value args;
        std::optional<ApprovalTable> extra;
        std::string description;  // "" when the call must not pause
    };
    ApprovalTable own{{"check_list", ApprovalEntry{}}};
    ApprovalTable replaced = own;
    replaced["execute"].description = "custom execute text";
    const std::vector<Case> cases = {
        {"check_list", Value::object(), own, "check_list"},
        {"read_file", Value{{"file_path", work + "/notes.txt"}}, own, ""},
        {"execute", Value{{"command", "echo hi"}}, own, "Execute Command: echo hi\nWorking Directory: " + work},
        {"execute", Value{{"command", "echo hi"}}, replaced, "custom execute text"},
        {"write_file", Value{{"file_path", "notes.txt"}, {"content", "x"}}, own, "Action: Overwrite file"},
        {"edit_file", Value{{"file_path", "notes.txt"}, {"old_string", "a"}, {"new_string", "b"}, {"replace_all", true}},
         own, "Action: Replace text (all occurrences)"},
    };
    int n = 0;
    for (const auto& c : cases) {
        auto model = std::make_shared<ScriptedChatModel>(
            std::vector<ScriptedReply>{ScriptedReply::calls({call("c1", c.tool, c.args)}), ScriptedReply::text({"ok"})});
        CliAgentOptions o;
        o.tools = {check_list};
        o.extra_interrupt_on = c.extra;
        CliAgent agent = build(model, std::move(o));
        Value request = first_approval(agent.graph, "t-gate-" + std::to_string(n++));
        if (c.description.empty()) {
            EXPECT_TRUE(request.is_null()) << c.tool << ": " << request.dump();
            EXPECT_EQ(model->calls(), 2u);
            continue;
        }
        ASSERT_FALSE(request.is_null()) << c.tool;
        std::string d = request["action_requests"][0]["description"].get<std::string>();
        if (c.tool == "check_list") EXPECT_NE(d.find(c.description), std::string::npos) << d;
        else EXPECT_EQ(d, c.description);
    }
}

TEST_F(OneShotTest, ApprovalOffAndOneShotGateNothing) {
    auto model = std::make_shared<ScriptedChatModel>(std::vector<ScriptedReply>{
        ScriptedReply::calls({call("c1", "execute", Value{{"command", "echo ran > ran.txt"}})}),
        ScriptedReply::text({"ok"})});
    CliAgentOptions o;
    o.auto_approve = true;
    o.interactive = false;
    o.enable_ask_user = false;
    o.extra_interrupt_on = ApprovalTable{{"execute", ApprovalEntry{}}};  // ignored when everything is approved
    CliAgent agent = build(model, std::move(o));
    EXPECT_TRUE(first_approval(agent.graph, "t-off").is_null());
    EXPECT_TRUE(fs::exists(work + "/ran.txt"));
    for (const auto& t : agent.graph.tools()) EXPECT_NE(t->name, "ask_user");
    EXPECT_TRUE(fs::exists(home.path() + "/.vxdiag/agent/vxdiag/AGENTS.md"));
}

TEST_F(OneShotTest, RestrictiveAllowListChecksShellCallsInsteadOfAsking) {
    auto model = std::make_shared<ScriptedChatModel>(std::vector<ScriptedReply>{
        ScriptedReply::calls({call("c1", "execute", Value{{"command", "touch nope.txt"}})}), ScriptedReply::text({"ok"})});
    CliAgentOptions o;
    o.interrupt_shell_only = true;
    o.shell_allow_list = std::vector<std::string>{"ls"};
    CliAgent agent = build(model, std::move(o));
    EXPECT_TRUE(first_approval(agent.graph, "t-restrict").is_null());
    EXPECT_FALSE(fs::exists(work + "/nope.txt"));
    auto requests = model->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[1].messages.back()->text().find("is not in the allow-list. Allowed commands: ls."),
              std::string::npos)
        << requests[1].messages.back()->text();
}

TEST_F(OneShotTest, ExecuteDescriptionShowsHiddenCharacters) {
    std::string raw = "echo hi\u200B" + std::string(300, 'z');
    std::string d = format_execute_description(call("c", "execute", Value{{"command", raw}}));
    const std::string warning = get_glyphs().warning;
    EXPECT_EQ(d.rfind("Execute Command: echo hi" + std::string(300, 'z') + "\nWorking Directory: " + work + "\n" + warning +
                          "  Hidden Unicode detected: U+200B",
                      0),
              0u)
        << d;
    size_t raw_at = d.find("\nRaw: ");
    ASSERT_NE(raw_at, std::string::npos);
    std::string shown = d.substr(raw_at + 6);
    EXPECT_EQ(shown.substr(shown.size() - 3), "...");
    EXPECT_EQ(shown.rfind("echo hi<U+200B", 0), 0u) << shown;
    EXPECT_EQ(format_execute_description(call("c", "execute", Value::object())),
              "Execute Command: N/A\nWorking Directory: " + work);
}

TEST_F(OneShotTest, TaskTextIsCutAtFiveHundred) {
    std::string long_text(501, 'x');
    std::string d = format_task_description(call("c", "task", Value{{"subagent_type", "general-purpose"},
                                                                   {"description", long_text}}));
    const Glyphs& g = get_glyphs();
    std::string rule;
    for (int i = 0; i < 40; ++i) rule += g.box_horizontal;
    EXPECT_EQ(d, "Subagent Type: general-purpose\n\n" + g.warning +
                     " Subagent will have access to file operations and shell commands " + g.warning +
                     "\n\nTask Instructions:\n" + rule + "\n" + std::string(500, 'x') + "...");
    std::string exact = format_task_description(call("c", "task", Value{{"description", std::string(500, 'y')}}));
    EXPECT_EQ(exact.substr(exact.size() - 501), "\n" + std::string(500, 'y'));
    EXPECT_NE(exact.find("Subagent Type: unknown"), std::string::npos);
}

}  // namespace agent_oneshot_test
