// `vxdiag agent -n` with the built binary against the scripted model server
// on loopback: the four output modes byte for byte, the spinner only on a
// terminal, the request the model receives (model, key, headers, tools),
// failures of the model, Ctrl-C during a slow reply, the saved thread, and
// a child environment without the injected key.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "../unit/cli_process.hpp"
#include "cli_result.hpp"
#include "handler/agent/session/sessions.hpp"
#include "scripted_model_server.hpp"
#include "tmux_terminal.hpp"

namespace agent_oneshot_cli_test {

using cli_test::CliRun;
using cli_test::CliSandbox;
using vxdiag::testing_util::ScriptedModelServer;
using vxdiag::testing_util::TmuxTerminal;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

const std::string kKey = "sk-test-Secret-4711";

std::string build_dir() { return fs::path(VXDIAG_BINARY).parent_path().string(); }

std::vector<std::string> agent_env(const ScriptedModelServer& server, bool with_key = true) {
    std::vector<std::string> env = {"PATH=" + build_dir() + ":" + std::string(std::getenv("PATH")),
                                    "OPENAI_BASE_URL=" + server.base_url(), "UI_CHARSET_MODE=unicode"};
    env.push_back(with_key ? "OPENAI_API_KEY=" + kKey : "OPENAI_API_KEY=");
    return env;
}

CliRun run_agent(const CliSandbox& box, const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::vector<std::string> all = {"agent"};
    all.insert(all.end(), args.begin(), args.end());
    return box.start(all, "", false, env).wait();
}

// The run's trace id and the hint line, the duration of the run: the parts
// that differ from run to run.
std::string normalized(std::string text) {
    text = std::regex_replace(text, std::regex("Agent active  [0-9hms. ]+\n"), "Agent active  <D>\n");
    text = std::regex_replace(text, std::regex("Trace ID: [^\n]*\n"), "Trace ID: <T>\n");
    text = std::regex_replace(text, std::regex("please run: [^\n]* display-trace [^\n]*\n"),
                              "please run: <P> display-trace <T>\n");
    return text;
}

const std::string kTrailer =
    "Trace ID: <T>\nIf you want to view detailed vxdiag logs, please run: <P> display-trace <T>\n";

// Text, a tool call of the built-in `ls`, then the rest of the answer.
Json two_turn_script() {
    return Json{{"turns",
                 {{{"match", {{"last_role", "user"}}},
                   {"first_delay_ms", 150},
                   {"text", {"Hello", " world"}},
                   {"tool_calls", {{{"id", "call_1"}, {"name", "ls"}, {"args", "{\"path\": \"/\"}"}}}},
                   {"usage", {{"prompt_tokens", 20}, {"completion_tokens", 5}}}},
                  {{"match", {{"last_role", "tool"}}},
                   {"text", "Done."},
                   {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 2}}}}}}};
}

TEST(AgentOneShotCli, OutputModesByteForByte) {
    const std::string table =
        "\nUsage Stats\n"
        "Model    Reqs  InputTok  OutputTok\n"
        "gpt-5.2     2        30          7\n"
        "\nAgent active  <D>\n";
    struct Mode {
        std::vector<std::string> flags;
        std::string out;
        std::string err;
    };
    const std::vector<Mode> modes = {
        {{},
         "vxdiag version: 5.0.0\nHello world\n🔧 Calling tool: ls\nDone.\n\n✓ Task completed\n" + table + kTrailer,
         ""},
        {{"--no-stream"},
         "vxdiag version: 5.0.0\n\n🔧 Calling tool: ls\nHello worldDone.\n\n✓ Task completed\n" + table + kTrailer,
         ""},
        {{"-q"}, "vxdiag version: 5.0.0\nHello worldDone.\n" + kTrailer, "🔧 Calling tool: ls\n"},
        {{"-q", "--no-stream"}, "vxdiag version: 5.0.0\nHello worldDone.\n" + kTrailer, "🔧 Calling tool: ls\n"},
    };
    for (const auto& m : modes) {
        ScriptedModelServer server(two_turn_script());
        server.start();
        CliSandbox box;
        box.write_default_config();
        std::vector<std::string> args = {"-n", "hello"};
        args.insert(args.end(), m.flags.begin(), m.flags.end());
        CliRun r = run_agent(box, args, agent_env(server));
        std::string flags = m.flags.empty() ? "(default)" : m.flags[0] + (m.flags.size() > 1 ? " " + m.flags[1] : "");
        EXPECT_EQ(r.status, 0) << flags << "\n" << r.out << r.err;
        EXPECT_EQ(normalized(r.out), m.out) << flags;
        EXPECT_EQ(r.err, m.err) << flags;
        // Off a terminal no spinner frame is ever written.
        EXPECT_EQ((r.out + r.err).find("Working"), std::string::npos) << flags;
        // The thread is saved under the agent's name.
        vxdiag::agent::ThreadStore store(box.home + "/.vxdiag/config/sessions.db");
        auto threads = store.list_threads();
        ASSERT_EQ(threads.size(), 1u) << flags;
        EXPECT_EQ(threads[0].agent_name.value_or(""), "vxdiag") << flags;
    }
}

TEST(AgentOneShotCli, RequestCarriesModelToolsAndNoAskUser) {
    ScriptedModelServer server(Json{{"turns", {{{"text", "Hi."}}}}});
    server.start();
    CliSandbox box;
    box.write_default_config();
    CliRun r = run_agent(box, {"-n", "which clusters do I have?", "-q"}, agent_env(server));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    Json reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const Json& body = reqs[0]["body"];
    EXPECT_EQ(body["model"], "gpt-5.2");
    EXPECT_EQ(reqs[0]["headers"]["Authorization"], "Bearer " + kKey);
    std::vector<std::string> names;
    for (const auto& t : body["tools"]) names.push_back(t["function"]["name"].get<std::string>());
    for (const char* builtin : {"write_todos", "ls", "read_file", "write_file", "edit_file", "glob", "grep", "execute", "task",
                                "compact_conversation"})
        EXPECT_NE(std::find(names.begin(), names.end(), builtin), names.end()) << builtin;
    EXPECT_EQ(std::find(names.begin(), names.end(), "ask_user"), names.end());
    // The program's own tools come first.
    for (const char* own : {"gather_log", "check_list", "list_vxdiag_clusters", "show_current_cluster"})
        EXPECT_NE(std::find(names.begin(), names.end(), own), names.end()) << own;
    EXPECT_EQ(names.front(), "gather_log");
    // 21 own tools: the 19 command tools, the SQL tool, the configuration generator; no knowledge tool.
    ASSERT_GT(names.size(), 21u);
    EXPECT_EQ(names[19], "db_query");
    EXPECT_EQ(names[20], "generate_vxdiag_config");
    EXPECT_EQ(std::find(names.begin(), names.end(), "query_vexora_knowledge_base"), names.end());
    // The system prompt is the agent's own.
    EXPECT_NE(body["messages"][0]["content"].dump().find("vxdiag agent"), std::string::npos);
}

TEST(AgentOneShotCli, KnowledgeSwitchAddsTheTwentySecondOwnTool) {
    ScriptedModelServer server(Json{{"turns", {{{"text", "Hi."}}}}});
    server.start();
    CliSandbox box;
    box.write_default_config();
    fs::create_directories(box.home + "/.vxdiag/config");
    cli_test::write_file(box.home + "/.vxdiag/config/agent.yml", "vexora_knowledge:\n  enabled: true\n");
    CliRun r = run_agent(box, {"-n", "hi", "-q"}, agent_env(server));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    Json reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    std::vector<std::string> names;
    for (const auto& t : reqs[0]["body"]["tools"]) names.push_back(t["function"]["name"].get<std::string>());
    ASSERT_GT(names.size(), 22u);
    EXPECT_EQ(names[21], "query_vexora_knowledge_base");
}

TEST(AgentOneShotCli, LlmSectionGivesKeyHeaderAndModelAndChildrenNeverSeeTheKey) {
    Json script = {{"turns",
                    {{{"match", {{"last_role", "user"}}},
                      {"tool_calls", {{{"id", "call_env"}, {"name", "execute"}, {"args", "{\"command\": \"env\"}"}}}}},
                     {{"match", {{"last_role", "tool"}}}, {"text", "ok"}}}}};
    ScriptedModelServer server(script);
    server.start();
    CliSandbox box;
    box.write_default_config();
    fs::create_directories(box.home + "/.vxdiag/config");
    cli_test::write_file(box.home + "/.vxdiag/config/agent.yml",
                         "llm:\n  api_key: " + kKey + "\n  base_url: " + server.base_url() +
                             "\n  model: team-model\n  headers:\n    X-Team: diag\n");
    std::vector<std::string> env = {"PATH=" + build_dir() + ":" + std::string(std::getenv("PATH")),
                                    "OPENAI_API_KEY=", "OPENAI_BASE_URL=", "_VXDIAG_LLM_HEADERS="};
    CliRun r = run_agent(box, {"-n", "show env", "-q"}, env);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    Json reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0]["body"]["model"], "team-model");
    EXPECT_EQ(reqs[0]["headers"]["Authorization"], "Bearer " + kKey);
    EXPECT_EQ(reqs[0]["headers"]["X-Team"], "diag");
    std::string tool_answer = reqs[1]["body"]["messages"].back()["content"].dump();
    EXPECT_NE(tool_answer.find("HOME="), std::string::npos) << tool_answer;
    EXPECT_EQ(tool_answer.find(kKey), std::string::npos);
    EXPECT_EQ(tool_answer.find("X-Team"), std::string::npos);
    EXPECT_EQ(tool_answer.find("OPENAI_BASE_URL="), std::string::npos);
    EXPECT_EQ((r.out + r.err + box.trace_log()).find(kKey), std::string::npos);
}

// Every event a hook receives, one document per line.
std::vector<Json> hook_events(const std::string& log) {
    std::vector<Json> out;
    std::string text = cli_test::read_file(log);
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        if (nl > start) out.push_back(Json::parse(text.substr(start, nl - start)));
        start = nl + 1;
    }
    return out;
}

TEST(AgentOneShotCli, HooksInOrderAndOnlyTheStartAfterAFailure) {
    ScriptedModelServer ok(Json{{"turns", {{{"text", "Hi."}}}}});
    ok.start();
    ScriptedModelServer failing(Json{{"turns", {{{"status", 400}, {"body", "bad request"}}}}});
    failing.start();
    for (bool fails : {false, true}) {
        CliSandbox box;
        box.write_default_config();
        fs::create_directories(box.home + "/.vxdiag/config");
        std::string log = box.home + "/hooks.log";
        cli_test::write_file(box.home + "/.vxdiag/config/hooks.json",
                             Json{{"hooks", {{{"command", {"sh", "-c", "cat >> \"$HOOK_LOG\"; echo >> \"$HOOK_LOG\""}}}}}}
                                 .dump());
        auto env = agent_env(fails ? failing : ok);
        env.push_back("HOOK_LOG=" + log);
        CliRun r = run_agent(box, {"-n", "hi", "-q"}, env);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        auto events = hook_events(log);
        std::vector<std::string> names;
        for (const auto& e : events) names.push_back(e["event"]);
        if (fails) {
            EXPECT_EQ(names, std::vector<std::string>({"session.start"}));
        } else {
            EXPECT_EQ(names, std::vector<std::string>({"session.start", "task.complete", "session.end"}));
        }
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events[0]["thread_id"].get<std::string>().size(), 36u);
        for (const auto& e : events) EXPECT_EQ(e["thread_id"], events[0]["thread_id"]);
    }
}

TEST(AgentOneShotCli, ClusterNamedWithCIsActive) {
    Json script = {{"turns",
                    {{{"match", {{"last_role", "user"}}},
                      {"tool_calls", {{{"id", "call_c"}, {"name", "show_current_cluster"}, {"args", "{}"}}}}},
                     {{"match", {{"last_role", "tool"}}}, {"text", "ok"}}}}};
    ScriptedModelServer server(script);
    server.start();
    CliSandbox box;
    box.write_default_config();
    cli_test::write_file(box.work + "/prod.yml", "vxcluster:\n  vx_cluster_name: prod-cluster\n  db_host: 127.0.0.1\n  db_port: 1\n");
    CliRun r = run_agent(box, {"-n", "which cluster?", "-q", "-c", "prod.yml"}, agent_env(server));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    Json reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    std::string answer = reqs[1]["body"]["messages"].back()["content"].dump();
    EXPECT_NE(answer.find(box.work + "/prod.yml"), std::string::npos) << answer;
}

TEST(AgentOneShotCli, ModelFailuresEndWithCode500) {
    ScriptedModelServer failing(Json{{"turns", {{{"status", 500}, {"body", {{"error", {{"message", "boom"}}}}}}}}});
    failing.start();
    ScriptedModelServer closed(Json{{"turns", Json::array()}});
    closed.start();
    std::string closed_url = closed.base_url();
    closed.stop();
    for (const std::string& url : {failing.base_url(), closed_url}) {
        CliSandbox box;
        box.write_default_config();
        std::vector<std::string> env = {"OPENAI_API_KEY=" + kKey, "OPENAI_BASE_URL=" + url};
        CliRun r = run_agent(box, {"-n", "hi", "--inner_config", "vxdiag.logger.silent=True"}, env);
        auto doc = vxtest::silent_result(r.out);
        EXPECT_EQ(r.status, 1) << url << "\n" << r.out << r.err;
        EXPECT_EQ(doc["code"], 500) << url << "\n" << r.out;
        EXPECT_FALSE(doc["error_data"].get<std::string>().empty());
    }
}

TEST(AgentOneShotCli, CtrlCDuringASlowReplyStopsTheRun) {
    ScriptedModelServer server(Json{{"turns", {{{"text", {"thinking "}}, {"forever", true}, {"delay_ms", 50}}}}});
    server.start();
    CliSandbox box;
    box.write_default_config();
    auto child = box.start({"agent", "-n", "think hard"}, "", false, agent_env(server));
    ASSERT_TRUE(server.wait_for([](const Json& r) { return !r.empty() && r[0]["events"].get<int>() > 2; }));
    ::kill(child.pid, SIGINT);
    CliRun r = child.wait();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\nInterrupted\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Task completed"), std::string::npos);
    EXPECT_TRUE(server.wait_for([](const Json& r) { return r[0]["disconnected"] == true; }));
}

TEST(AgentOneShotCli, InteractiveRunEndsBeforeTheTerminalApplication) {
    ScriptedModelServer server(Json{{"turns", Json::array()}});
    server.start();
    CliSandbox box;
    box.write_default_config();
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"-n", ""}, {"-r"}}) {
        std::vector<std::string> all = args;
        all.insert(all.end(), {"--inner_config", "vxdiag.logger.silent=True"});
        CliRun r = run_agent(box, all, agent_env(server));
        auto doc = vxtest::silent_result(r.out);
        EXPECT_EQ(doc["code"], 500) << r.out << r.err;
        EXPECT_EQ(doc["error_data"], "`agent` (interactive) is not available in this build");
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST(AgentOneShotCli, SpinnerShowsOnATerminal) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    ScriptedModelServer server(Json{{"turns", {{{"first_delay_ms", 3000}, {"text", "Late answer"}}}}});
    server.start();
    CliSandbox box;
    box.write_default_config();
    std::string cmd = "cd " + TmuxTerminal::quote(box.work) + " && env HOME=" + TmuxTerminal::quote(box.home);
    for (const auto& e : agent_env(server)) cmd += " " + TmuxTerminal::quote(e);
    cmd += " " + TmuxTerminal::quote(VXDIAG_BINARY) + " agent -n hi; sleep 600";
    TmuxTerminal term(cmd);
    ASSERT_TRUE(term.started());
    EXPECT_TRUE(term.wait_for("Working...")) << term.screen();
    ASSERT_TRUE(term.wait_for("Task completed")) << term.screen();
    std::string screen = term.screen();
    EXPECT_EQ(screen.find("Working..."), std::string::npos) << screen;  // removed without a trace
    EXPECT_NE(screen.find("Late answer"), std::string::npos);
}

}  // namespace agent_oneshot_cli_test
