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
#include "hermetic_env.hpp"

namespace agent_oneshot_cli_test {

using cli_test::CliRun;
using cli_test::CliSandbox;
using vxdiag::testing_util::ScriptedModelServer;
using vxdiag::testing_util::TmuxTerminal;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// A distinctive key, so searching outputs, tool results and the trace log for it cannot give a
// false match.
const std::string kKey = "sk-test-Secret-4711";

// The directory of the built binary, put first on PATH so its sibling binaries are found before
// system ones.
std::string build_dir() { return fs::path(VXDIAG_BINARY).parent_path().string(); }

// Points the agent at the scripted server and forces the Unicode charset so the 🔧 and ✓ glyphs
// match the expected text. Without a key, OPENAI_API_KEY is set to empty rather than left out.
std::vector<std::string> agent_env(const ScriptedModelServer& server, bool with_key = true) {
    std::vector<std::string> env = {"PATH=" + build_dir() + ":" + vxtest::system_path(),
                                    "OPENAI_BASE_URL=" + server.base_url(), "UI_CHARSET_MODE=unicode"};
    env.push_back(with_key ? "OPENAI_API_KEY=" + kKey : "OPENAI_API_KEY=");
    return env;
}

// Every run is the agent subcommand followed by the given arguments, started in the sandbox and
// awaited.
CliRun run_agent(const CliSandbox& box, const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::vector<std::string> all = {"agent"};
    all.insert(all.end(), args.begin(), args.end());
    return box.start(all, "", false, env).wait();
}

// The run's trace id and the hint line, the duration of the run: the parts
// that differ from run to run.
std::string normalized(std::string text) {
    // Durations such as "1.2s" vary between runs, so they are replaced with a placeholder.
    text = std::regex_replace(text, std::regex("Agent active  [0-9hms. ]+\n"), "Agent active  <D>\n");
    text = std::regex_replace(text, std::regex("Trace ID: [^\n]*\n"), "Trace ID: <T>\n");
    // Thread ids are 36 characters of hex digits and dashes, the UUID text form.
    text = std::regex_replace(text, std::regex("vxdiag agent -r [0-9a-f-]{36} -n"), "vxdiag agent -r <ID> -n");
    text = std::regex_replace(text, std::regex("please run: [^\n]* display-trace [^\n]*\n"),
                              "please run: <P> display-trace <T>\n");
    return text;
}

// The closing lines of a run that completed: how to go on with its thread.
const std::string kResume = "\nResume this thread with:\nvxdiag agent -r <ID> -n \"<next task>\"\n";

// The trailer closes every mode's standard output, after the resume hint or the answer.
const std::string kTrailer =
    "Trace ID: <T>\nIf you want to view detailed vxdiag logs, please run: <P> display-trace <T>\n";

// Text, a tool call of the built-in `ls`, then the rest of the answer.
Json two_turn_script() {
    // The first turn matches the user message, waits 150 ms, streams two text chunks and calls ls.
    // The second turn matches the tool result. Usage adds up to 20+10=30 input and 5+2=7 output
    // tokens over two requests, as in the table below.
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
    // Two requests with 30 input and 7 output tokens in total, summed from the script's usage.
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
    // Streaming prints "Hello world" as it arrives, before the tool line. --no-stream prints the
    // tool line first and the joined answer afterwards. Quiet mode keeps only the answer and
    // trailer on stdout, moves the tool line and resume hint to stderr, and drops the completion
    // line and the usage table.
    const std::vector<Mode> modes = {
        {{},
         "vxdiag version: 5.0.0\nHello world\n🔧 Calling tool: ls\nDone.\n\n✓ Task completed\n" + table + kResume +
             kTrailer,
         ""},
        {{"--no-stream"},
         "vxdiag version: 5.0.0\n\n🔧 Calling tool: ls\nHello worldDone.\n\n✓ Task completed\n" + table + kResume +
             kTrailer,
         ""},
        {{"-q"}, "vxdiag version: 5.0.0\nHello worldDone.\n" + kTrailer, "🔧 Calling tool: ls\n" + kResume},
        {{"-q", "--no-stream"}, "vxdiag version: 5.0.0\nHello worldDone.\n" + kTrailer,
         "🔧 Calling tool: ls\n" + kResume},
    };
    // Each mode gets a new server and sandbox, so the script starts over and exactly one thread is
    // saved.
    for (const auto& m : modes) {
        ScriptedModelServer server(two_turn_script());
        server.start();
        CliSandbox box;
        box.write_default_config();
        std::vector<std::string> args = {"-n", "hello"};
        args.insert(args.end(), m.flags.begin(), m.flags.end());
        CliRun r = run_agent(box, args, agent_env(server));
        // A label for failure messages: the flags joined by a space, or "(default)".
        std::string flags = m.flags.empty() ? "(default)" : m.flags[0] + (m.flags.size() > 1 ? " " + m.flags[1] : "");
        EXPECT_EQ(r.status, 0) << flags << "\n" << r.out << r.err;
        EXPECT_EQ(normalized(r.out), m.out) << flags;
        EXPECT_EQ(normalized(r.err), m.err) << flags;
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
    // One unmatched turn answering "Hi."; the test only inspects the single request it receives.
    ScriptedModelServer server(Json{{"turns", {{{"text", "Hi."}}}}});
    server.start();
    CliSandbox box;
    box.write_default_config();
    CliRun r = run_agent(box, {"-n", "which clusters do I have?", "-q"}, agent_env(server));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    Json reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const Json& body = reqs[0]["body"];
    // The model is gpt-5.2 although no model option is given, and the key reaches the server as a
    // bearer token.
    EXPECT_EQ(body["model"], "gpt-5.2");
    EXPECT_EQ(reqs[0]["headers"]["Authorization"], "Bearer " + kKey);
    // Tool names are collected in the order the request lists them, because positions are checked
    // below.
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
    // Indices are zero-based, so the SQL tool is the twentieth and the generator the twenty-first.
    EXPECT_EQ(names[19], "db_query");
    EXPECT_EQ(names[20], "generate_vxdiag_config");
    EXPECT_EQ(std::find(names.begin(), names.end(), "query_vexora_knowledge_base"), names.end());
    // The system prompt is the agent's own, without the ask-user section.
    EXPECT_NE(body["messages"][0]["content"].dump().find("vxdiag agent"), std::string::npos);
    EXPECT_EQ(body["messages"][0]["content"].dump().find("ask_user"), std::string::npos);
}

TEST(AgentOneShotCli, KnowledgeSwitchAddsTheTwentySecondOwnTool) {
    ScriptedModelServer server(Json{{"turns", {{{"text", "Hi."}}}}});
    server.start();
    CliSandbox box;
    box.write_default_config();
    fs::create_directories(box.home + "/.vxdiag/config");
    // Enabling vexora_knowledge in agent.yml adds the knowledge tool directly after the generator,
    // at index 21.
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
    // The first turn makes the agent run env through the execute tool, and the second turn answers
    // the tool result.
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
    // Key, base URL and header variables are set empty so only the llm section of agent.yml
    // configures the model.
    std::vector<std::string> env = {"PATH=" + build_dir() + ":" + vxtest::system_path(),
                                    "OPENAI_API_KEY=", "OPENAI_BASE_URL=", "_VXDIAG_LLM_HEADERS="};
    CliRun r = run_agent(box, {"-n", "show env", "-q"}, env);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    Json reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0]["body"]["model"], "team-model");
    EXPECT_EQ(reqs[0]["headers"]["Authorization"], "Bearer " + kKey);
    EXPECT_EQ(reqs[0]["headers"]["X-Team"], "diag");
    // The last message of the second request is the env tool output.
    std::string tool_answer = reqs[1]["body"]["messages"].back()["content"].dump();
    // HOME= proves env ran and its output came back.
    EXPECT_NE(tool_answer.find("HOME="), std::string::npos) << tool_answer;
    EXPECT_EQ(tool_answer.find(kKey), std::string::npos);
    EXPECT_EQ(tool_answer.find("X-Team"), std::string::npos);
    EXPECT_EQ(tool_answer.find("OPENAI_BASE_URL="), std::string::npos);
    // The key must not appear in the run's stdout, stderr or trace log.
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
    // The failing server answers every request with HTTP 400.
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
        // Even when the model fails, the quiet run exits with status 0.
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        auto events = hook_events(log);
        std::vector<std::string> names;
        for (const auto& e : events) names.push_back(e["event"]);
        if (fails) {
            // After the model failure, only session.start reaches the hook: no task.complete and
            // no session.end.
            EXPECT_EQ(names, std::vector<std::string>({"session.start"}));
        } else {
            EXPECT_EQ(names, std::vector<std::string>({"session.start", "task.complete", "session.end"}));
        }
        ASSERT_FALSE(events.empty());
        // Every event carries the same thread id of 36 characters.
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
    // The cluster file sits in the working directory and is passed to -c by its relative name.
    cli_test::write_file(box.work + "/prod.yml", "vxcluster:\n  vx_cluster_name: prod-cluster\n  db_host: 127.0.0.1\n  db_port: 1\n");
    CliRun r = run_agent(box, {"-n", "which cluster?", "-q", "-c", "prod.yml"}, agent_env(server));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    Json reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    std::string answer = reqs[1]["body"]["messages"].back()["content"].dump();
    // show_current_cluster reports the file by its absolute path, resolved against the working
    // directory.
    EXPECT_NE(answer.find(box.work + "/prod.yml"), std::string::npos) << answer;
}

TEST(AgentOneShotCli, ModelFailuresEndWithCode500) {
    ScriptedModelServer failing(Json{{"turns", {{{"status", 500}, {"body", {{"error", {{"message", "boom"}}}}}}}}});
    failing.start();
    // This server is started only to obtain a URL and then stopped, so requests to that URL find
    // nothing listening.
    ScriptedModelServer closed(Json{{"turns", Json::array()}});
    closed.start();
    std::string closed_url = closed.base_url();
    closed.stop();
    // Both an HTTP 500 reply and an unreachable server end in the same result document, with code
    // 500 and process status 1.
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
    // One endless stream of "thinking " chunks, 50 ms apart, which never completes on its own.
    ScriptedModelServer server(Json{{"turns", {{{"text", {"thinking "}}, {"forever", true}, {"delay_ms", 50}}}}});
    server.start();
    CliSandbox box;
    box.write_default_config();
    auto child = box.start({"agent", "-n", "think hard"}, "", false, agent_env(server));
    // The wait lasts until the server has streamed more than two events on the first request, so
    // the interrupt lands mid-reply.
    ASSERT_TRUE(server.wait_for([](const Json& r) { return !r.empty() && r[0]["events"].get<int>() > 2; }));
    ::kill(child.pid, SIGINT);
    // The interrupt is not an error: the status is 0, "Interrupted" is printed and no completion
    // line appears.
    CliRun r = child.wait();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\nInterrupted\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Task completed"), std::string::npos);
    // The run closes its connection, which the server records as a disconnect.
    EXPECT_TRUE(server.wait_for([](const Json& r) { return r[0]["disconnected"] == true; }));
}

// -c names the cluster to diagnose: a file that cannot be read, parsed or
// used ends the run with code 400 naming it, before any model request.
TEST(AgentOneShotCli, ClusterFileThatCannotBeUsedEndsWith400) {
    // An empty content makes a directory instead of a file. An empty `why` is found in any error,
    // so the broken-YAML case checks only the prefix.
    struct Case {
        const char* name;
        std::string content;  // "" for a directory
        std::string why;
    } cases[] = {
        {"broken.yml", "vxcluster: [unclosed\n", ""},
        {"empty.yml", "other: 1\n", "No 'vxcluster' section found in "},
        {"dir.yml", "", "it is a directory"},
    };
    ScriptedModelServer server(Json{{"turns", {{{"text", "never"}}}}});
    server.start();
    for (const auto& c : cases) {
        CliSandbox box;
        box.write_default_config();
        std::string path = box.work + "/" + c.name;
        if (c.content.empty()) fs::create_directories(path);
        else cli_test::write_file(path, c.content);
        CliRun r = run_agent(box, {"-n", "hi", "-c", c.name, "--inner_config", "vxdiag.logger.silent=true"},
                             agent_env(server));
        Json doc = Json::parse(r.out, nullptr, false);
        ASSERT_TRUE(doc.is_object()) << c.name << "\n" << r.out << r.err;
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(doc["code"], 400) << c.name;
        std::string error = doc["error_data"];
        // The error starts with the absolute path of the file given to -c.
        EXPECT_EQ(error.rfind("Cannot use the cluster configuration given with -c (" + path + "): ", 0), 0u) << error;
        EXPECT_NE(error.find(c.why), std::string::npos) << error;
    }
    // No case got as far as asking the model.
    EXPECT_TRUE(server.requests().empty());
}

// Silent mode: standard output is the result document alone, with the
// thread; the answer and the console lines are in the trace log. With
// ZORVANE_CLI_DEBUG the stream loop writes its debug lines to the debug file.
TEST(AgentOneShotCli, SilentRunPrintsTheDocumentAlone) {
    ScriptedModelServer server(two_turn_script());
    server.start();
    CliSandbox box;
    box.write_default_config();
    auto env = agent_env(server);
    std::string debug = box.home + "/debug.log";
    // ZORVANE_CLI_DEBUG turns on the stream loop's debug lines, and ZORVANE_CLI_DEBUG_FILE sends
    // them to this file.
    env.insert(env.end(), {"ZORVANE_CLI_DEBUG=1", "ZORVANE_CLI_DEBUG_FILE=" + debug});
    CliRun r = run_agent(box, {"-n", "hello", "--inner_config", "vxdiag.logger.silent=true"}, env);
    Json doc = Json::parse(r.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << r.out;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(doc["code"], 200);
    EXPECT_EQ(doc["data"]["message"], "Task completed");
    EXPECT_EQ(doc["data"]["thread_id"].get<std::string>().size(), 36u);
    std::string log = box.trace_log();
    // Console lines go to the trace log, each after a "] " that ends its prefix.
    for (const std::string& line : {std::string("] Hello world"), std::string("] 🔧 Calling tool: ls"),
                                    std::string("] ✓ Task completed"), std::string("] Agent active  "),
                                    "] vxdiag agent -r " + doc["data"]["thread_id"].get<std::string>()})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    EXPECT_NE(cli_test::read_file(debug).find(" vxdiag.non_interactive Stream pass started (thread " +
                                              doc["data"]["thread_id"].get<std::string>() + ")"),
              std::string::npos);

    ScriptedModelServer failing(Json{{"turns", {{{"status", 400}, {"body", "bad request"}}}}});
    failing.start();
    // The same sandbox with a server answering HTTP 400 still gives a document with code 500.
    CliRun failed = run_agent(box, {"-n", "hi", "--inner_config", "vxdiag.logger.silent=true"}, agent_env(failing));
    Json failed_doc = Json::parse(failed.out, nullptr, false);
    ASSERT_TRUE(failed_doc.is_object()) << failed.out;
    EXPECT_EQ(failed_doc["code"], 500);
}

// -r with -n continues a thread of this agent: the named one, or with a
// bare -r the newest; a thread it cannot continue ends with code 400 before
// any model request.
TEST(AgentOneShotCli, ResumeContinuesTheNamedThread) {
    ScriptedModelServer server(Json{{"turns", {{{"match", {{"last_role", "user"}}}, {"text", "Noted."}}}}});
    server.start();
    CliSandbox box;
    box.write_default_config();
    // Runs silently in the shared sandbox and returns the parsed document. Output that is not a
    // JSON object is recorded as a failure and returned as a discarded value.
    auto silent = [&](std::vector<std::string> args) {
        args.insert(args.end(), {"--inner_config", "vxdiag.logger.silent=true"});
        CliRun r = run_agent(box, args, agent_env(server));
        Json doc = Json::parse(r.out, nullptr, false);
        if (!doc.is_object()) ADD_FAILURE() << r.out << r.err;
        return doc;
    };
    std::string first = silent({"-n", "remember the colour blue"})["data"]["thread_id"];
    std::string second = silent({"-n", "another task"})["data"]["thread_id"];
    ASSERT_NE(first, second);
    auto history_of_last_request = [&] {
        Json reqs = server.requests();
        return reqs.empty() ? std::string() : reqs.back()["body"]["messages"].dump();
    };
    // Resuming the first thread sends its earlier message and none of the second thread's.
    EXPECT_EQ(silent({"-r", first, "-n", "which colour?"})["data"]["thread_id"], first);
    EXPECT_NE(history_of_last_request().find("remember the colour blue"), std::string::npos);
    EXPECT_EQ(history_of_last_request().find("another task"), std::string::npos);
    // Bare -r picks the first thread, not the second one created after it. The thread just used
    // counts as the newest.
    EXPECT_EQ(silent({"-r", "-n", "and now?"})["data"]["thread_id"], first);  // the newest thread
    EXPECT_NE(history_of_last_request().find("which colour?"), std::string::npos);

    // Every failure below must be decided without a model request, so the request count is saved.
    size_t asked = server.requests().size();
    Json unknown = silent({"-r", "no-such-thread", "-n", "x"});
    EXPECT_EQ(unknown["code"], 400);
    EXPECT_EQ(unknown["error_data"], "Thread 'no-such-thread' not found.");
    // An eight-character prefix of a real id is not accepted as the id, but it yields a
    // suggestion.
    Json prefix = silent({"-r", first.substr(0, 8), "-n", "x"});
    EXPECT_NE(prefix["error_data"].get<std::string>().find("Did you mean: "), std::string::npos) << prefix;
    EXPECT_EQ(server.requests().size(), asked);
    // A thread of the standalone entry's agent is not this agent's.
    box.program = ZORVANE_BINARY;
    // The standalone binary, with -M naming the model, saves its thread under the agent name
    // "agent" in the same sessions database.
    CliRun other = box.start({"-M", "openai:gpt-test", "-q", "-n", "elsewhere"}, "", false, agent_env(server)).wait();
    box.program = VXDIAG_BINARY;
    ASSERT_EQ(other.status, 0) << other.err;
    asked = server.requests().size();
    std::string zorvane_thread = vxdiag::agent::ThreadStore(box.home + "/.vxdiag/config/sessions.db")
                                     .get_most_recent(std::string("agent"))
                                     .value_or("");
    Json foreign = silent({"-r", zorvane_thread, "-n", "x"});
    // Resuming that thread with vxdiag is refused before any request.
    EXPECT_EQ(foreign["error_data"], "Thread '" + zorvane_thread + "' is not a thread of the agent 'vxdiag'.");
    EXPECT_EQ(server.requests().size(), asked);
}

// The temporary directories of a run's large results go at exit when
// nothing was saved in them; one that holds a saved result stays.
TEST(AgentOneShotCli, EmptyTemporaryDirectoriesGoAtExit) {
    CliSandbox box;
    box.write_default_config();
    std::string tmp = box.home + "/tmp";
    fs::create_directories(tmp);
    std::string big = box.work + "/big.txt";
    std::string lines;
    // 1800 lines of 61 bytes each make 109800 bytes, enough that reading the file is saved as a
    // large result.
    for (int i = 0; i < 1800; ++i) lines += std::string(60, 'x') + "\n";
    cli_test::write_file(big, lines);
    // Lists the entries TMPDIR holds after a run.
    auto leftovers = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(tmp)) names.push_back(e.path().filename().string());
        return names;
    };
    {
        ScriptedModelServer server(Json{{"turns", {{{"text", "Hi."}}}}});
        server.start();
        auto env = agent_env(server);
        env.push_back("TMPDIR=" + tmp);
        CliRun r = run_agent(box, {"-n", "hi", "-q"}, env);
        ASSERT_EQ(r.status, 0) << r.err;
        // A run with no tool call leaves nothing in TMPDIR.
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }
    // The agent is made to read the big file with read_file, whose result is then saved under
    // TMPDIR.
    ScriptedModelServer server(Json{
        {"turns",
         {{{"match", {{"last_role", "user"}}},
           {"tool_calls", {{{"id", "call_big"}, {"name", "read_file"}, {"args", Json{{"file_path", big}}.dump()}}}}},
          {{"match", {{"last_role", "tool"}}}, {"text", "Read."}}}}});
    server.start();
    auto env = agent_env(server);
    env.push_back("TMPDIR=" + tmp);
    CliRun r = run_agent(box, {"-n", "read it", "-q"}, env);
    ASSERT_EQ(r.status, 0) << r.err;
    auto left = leftovers();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].rfind("zorvane_large_results_", 0), 0u) << left[0];
    // The one remaining directory has the large-results prefix and still holds the saved result.
    EXPECT_FALSE(fs::is_empty(tmp + "/" + left[0]));
}

TEST(AgentOneShotCli, InteractiveRunWithoutATerminalEndsWithTheClearError) {
    ScriptedModelServer server(Json{{"turns", Json::array()}});
    server.start();
    CliSandbox box;
    box.write_default_config();
    // No arguments, an empty -n task and a bare -r without -n all ask for the interactive
    // assistant.
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"-n", ""}, {"-r"}}) {
        std::vector<std::string> all = args;
        all.insert(all.end(), {"--inner_config", "vxdiag.logger.silent=True"});
        CliRun r = run_agent(box, all, agent_env(server));
        auto doc = vxtest::silent_result(r.out);
        EXPECT_EQ(doc["code"], 500) << r.out << r.err;
        // Without a terminal, each ends with this error and never contacts the model.
        EXPECT_EQ(doc["error_data"], "The interactive assistant needs a terminal; use -n to ask one question.");
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST(AgentOneShotCli, SpinnerShowsOnATerminal) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    // A 3000 ms delay before the first byte keeps the run waiting long enough for the spinner to
    // be seen.
    ScriptedModelServer server(Json{{"turns", {{{"first_delay_ms", 3000}, {"text", "Late answer"}}}}});
    server.start();
    CliSandbox box;
    box.write_default_config();
    std::string cmd = "cd " + TmuxTerminal::quote(box.work) + " && env HOME=" + TmuxTerminal::quote(box.home);
    for (const auto& e : agent_env(server)) cmd += " " + TmuxTerminal::quote(e);
    // The trailing sleep keeps the pane open after the run exits, so the final screen can still be
    // read.
    cmd += " " + TmuxTerminal::quote(VXDIAG_BINARY) + " agent -n hi; sleep 600";
    TmuxTerminal term(cmd);
    ASSERT_TRUE(term.started());
    EXPECT_TRUE(term.wait_for("Working...")) << term.screen();
    ASSERT_TRUE(term.wait_for("Task completed")) << term.screen();
    std::string screen = term.screen();
    // Once the task completes, the spinner line has been erased from the screen.
    EXPECT_EQ(screen.find("Working..."), std::string::npos) << screen;  // removed without a trace
    EXPECT_NE(screen.find("Late answer"), std::string::npos);
}

}  // namespace agent_oneshot_cli_test
