// The agent's ways out and its outside calls, with real signals to the built
// binaries: every exit of the chat during a turn keeps the interrupted turn
// for `-r`; a hook that hangs does not hold a stop; a stalled MCP server ends
// `zorvane -n` with its name; MCP exchanges and remote subagents keep their
// limits and say what went wrong; a call the model sends without an id is
// answered under an id of its own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../unit/cli_process.hpp"
#include "agent_chat_session.hpp"
#include "handler/agent/graph/async_subagents.hpp"
#include "handler/agent/mcp/mcp_client.hpp"
#include "handler/agent/runtime/runtime.hpp"
#include "handler/agent/runtime/tools.hpp"
#include "handler/agent/server/async_subagent_tools.hpp"
#include "handler/agent/tui/textual_adapter.hpp"
#include "mcp_test_server.hpp"
#include "scripted_model_server.hpp"
#include "tmux_terminal.hpp"

namespace agent_exit_paths_test {

using cli_test::CliRun;
using cli_test::CliSandbox;
using vxdiag::testing_util::McpTestHttpServer;
using vxdiag::testing_util::ScriptedModelServer;
using vxdiag::testing_util::TmuxTerminal;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// The program in the pane (the child of the pane's shell), empty once ended.
std::string program_pid(const TmuxTerminal& term, const std::string& name) {
    return TmuxTerminal::run_text("pgrep -P " + term.pane("pane_pid") + " -x " + name);
}

bool process_gone(pid_t pid) {
    return TmuxTerminal::wait_until([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }, 30);
}

// The text of a chat message as the model receives it.
std::string text_of(const Json& m) {
    if (m["content"].is_string()) return m["content"].get<std::string>();
    std::string out;
    if (m["content"].is_array())
        for (const auto& b : m["content"])
            if (b.contains("text")) out += b["text"].get<std::string>();
    return out;
}

// Ctrl+D, SIGTERM and SIGHUP during a reply: the chat ends with the way's
// status, and `-r` hands the model the user's prompt, the partial reply and
// the interruption note before the next prompt.
TEST(AgentExitPaths, EveryExitKeepsTheInterruptedTurn) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    struct Way {
        std::string name;
        int signo;  // 0: the key
        int status;
    };
    for (const Way& way : {Way{"Ctrl+D", 0, 0}, Way{"SIGTERM", SIGTERM, 128 + SIGTERM}, Way{"SIGHUP", SIGHUP, 1}}) {
        SCOPED_TRACE(way.name);
        // The first reply never ends; the second answers after the resume.
        ScriptedModelServer server(Json{
            {"turns",
             {{{"match", {{"contains", "first question"}}}, {"text", {"Partial-", "reply "}}, {"forever", true},
               {"delay_ms", 50}},
              {{"match", {{"contains", "second question"}}}, {"text", {"Resumed answer."}}}}}});
        server.start();
        CliSandbox box;
        box.write_default_config();
        {
            TmuxTerminal term(agent_chat_session::agent_command(box, server, ""), 120, 40);
            ASSERT_TRUE(agent_chat_session::shows(term, "Ready!"));
            term.answer("first question");
            ASSERT_TRUE(agent_chat_session::shows(term, "Partial-reply"));
            if (way.signo == 0) {
                term.send_keys("C-d");
            } else {
                std::string pid = program_pid(term, "vxdiag");
                ASSERT_FALSE(pid.empty());
                ::kill(std::stoi(pid), way.signo);
            }
            ASSERT_TRUE(agent_chat_session::exits_with(term, way.status));
        }
        TmuxTerminal again(agent_chat_session::agent_command(box, server, "-r"), 120, 40);
        ASSERT_TRUE(agent_chat_session::shows(again, "Resumed thread: "));
        again.answer("second question");
        ASSERT_TRUE(agent_chat_session::shows(again, "Resumed answer."));
        again.answer("/quit");
        EXPECT_TRUE(agent_chat_session::exits_with(again, 0));

        Json last = server.requests().back()["body"]["messages"];
        std::vector<std::string> seen;
        for (const auto& m : last) {
            if (m["role"] == "system") continue;
            std::string t = text_of(m);
            if (m["role"] == "assistant") t = t.rfind("Partial-reply", 0) == 0 ? "Partial-reply..." : t;
            seen.push_back(m["role"].get<std::string>() + ":" + t);
        }
        EXPECT_EQ(seen, (std::vector<std::string>{"user:first question", "assistant:Partial-reply...",
                                                  std::string("user:") + vxdiag::agent::INTERRUPTED_STATE_TEXT,
                                                  "user:second question"}))
            << last.dump();
    }
}

// A hooks.json whose one hook, for `event`, ignores SIGTERM and would run
// for five minutes; it writes its pid to `pid_file` first.
void hanging_hook(const CliSandbox& box, const std::string& event, const std::string& pid_file) {
    fs::create_directories(box.home + "/.vxdiag/config");
    std::ofstream(box.home + "/.vxdiag/config/hooks.json")
        << Json{{"hooks",
                 {{{"command", {"sh", "-c", "trap '' TERM INT HUP; echo $$ > " + pid_file + "; exec sleep 300"}},
                   {"events", {event}}}}}}
               .dump();
}

pid_t wait_for_pid(const std::string& file) {
    pid_t pid = 0;
    TmuxTerminal::wait_until([&] {
        std::ifstream(file) >> pid;
        return pid > 1;
    });
    return pid;
}

// A hook that hangs and ignores SIGTERM is ended at the stop like any child
// (not after its own 5-second limit), in the one-shot run and in the chat.
TEST(AgentExitPaths, AHangingHookIsEndedAtTheStop) {
    {
        SCOPED_TRACE("zorvane -n, Ctrl-C during session.start");
        CliSandbox box;
        box.program = ZORVANE_BINARY;
        const std::string pid_file = box.home + "/hook.pid";
        hanging_hook(box, "session.start", pid_file);
        ScriptedModelServer server(Json{{"turns", {{{"text", "never asked"}}}}});
        server.start();
        auto child = box.start({"-M", "openai:gpt-test", "--no-mcp", "-n", "hello"}, "", false,
                               {"OPENAI_BASE_URL=" + server.base_url(), "OPENAI_API_KEY=sk-test-1"});
        pid_t hook = wait_for_pid(pid_file);
        ASSERT_GT(hook, 1);
        ::kill(child.pid, SIGINT);
        CliRun r = child.wait();
        EXPECT_EQ(r.status, 130) << r.out << r.err;
        EXPECT_TRUE(process_gone(hook));
        EXPECT_NE(r.err.find("Hook command ended at the stop for event session.start"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("timed out"), std::string::npos) << r.err;
    }
    if (!TmuxTerminal::available()) return;
    {
        SCOPED_TRACE("vxdiag agent, SIGTERM, session.end");
        ScriptedModelServer server(Json{{"turns", Json::array()}});
        server.start();
        CliSandbox box;
        box.write_default_config();
        const std::string pid_file = box.home + "/hook.pid";
        hanging_hook(box, "session.end", pid_file);
        TmuxTerminal term(agent_chat_session::agent_command(box, server, ""), 120, 40);
        ASSERT_TRUE(agent_chat_session::shows(term, "Ready!"));
        std::string pid = program_pid(term, "vxdiag");
        ASSERT_FALSE(pid.empty());
        ::kill(std::stoi(pid), SIGTERM);
        pid_t hook = wait_for_pid(pid_file);
        ASSERT_GT(hook, 1);
        ASSERT_TRUE(agent_chat_session::exits_with(term, 143));
        EXPECT_TRUE(process_gone(hook));
        EXPECT_NE(box.trace_log().find("Hook command ended at the stop for event session.end"), std::string::npos)
            << box.trace_log();
    }
}

// A loopback listener that accepts connections and never answers.
struct SilentServer {
    int fd = -1;
    int port = 0;
    std::atomic<bool> stop{false};
    std::vector<int> accepted;
    std::thread thread;
    SilentServer() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 16);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        thread = std::thread([this] {
            while (!stop) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 100) > 0) {
                    int c = ::accept(fd, nullptr, nullptr);
                    if (c >= 0) accepted.push_back(c);
                }
            }
        });
    }
    ~SilentServer() {
        stop = true;
        thread.join();
        for (int c : accepted) ::close(c);
        ::close(fd);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/mcp"; }
};

// `zorvane -n` with an HTTP MCP server that stalls (accepts and never
// answers, or never answers its handshake) ends within the limits with the
// server's name; the agent's own server is not blamed.
TEST(AgentExitPaths, AStalledHttpMcpServerEndsTheRunWithItsName) {
    SilentServer silent;
    McpTestHttpServer handshake_stall(McpTestHttpServer::Options{false, "", "initialize"});
    for (const std::string& url : {silent.url(), handshake_stall.url("/mcp")}) {
        SCOPED_TRACE(url);
        CliSandbox box;
        box.program = ZORVANE_BINARY;
        fs::create_directories(box.home + "/.vxdiag/config");
        cli_test::write_file(box.home + "/.vxdiag/config/.mcp.json",
                             Json{{"mcpServers", {{"stalled", {{"type", "http"}, {"url", url}}}}}}.dump());
        ScriptedModelServer server(Json{{"turns", {{{"text", "never asked"}}}}});
        server.start();
        CliRun r = box.start({"-M", "openai:gpt-test", "-n", "hello"}, "", false,
                             {"OPENAI_BASE_URL=" + server.base_url(), "OPENAI_API_KEY=sk-test-1"})
                       .wait();
        const std::string all = r.out + r.err;
        EXPECT_EQ(r.status, 1) << all;
        EXPECT_NE(all.find("MCP server 'stalled'"), std::string::npos) << all;
        EXPECT_EQ(all.find("did not become healthy"), std::string::npos) << all;
        EXPECT_TRUE(server.requests().empty());
    }
}

// Every request of a session has a limit over every transport: a server
// that stops answering at `initialize`, `tools/list` or `tools/call` gives
// the time-out error naming the request.
TEST(AgentExitPaths, EveryMcpRequestHasItsLimit) {
    using namespace vxdiag::agent;
    const std::chrono::milliseconds limit(1000);
    for (const std::string method : {"initialize", "tools/list", "tools/call"}) {
        McpTestHttpServer stalled(McpTestHttpServer::Options{false, "", method});
        for (const std::string transport : {"http", "sse"}) {
            SCOPED_TRACE(transport + " " + method);
            McpConnection c;
            c.transport = transport;
            c.url = stalled.url(transport == "http" ? "/mcp" : "/sse");
            std::string error;
            try {
                auto s = McpSession::open("slow", c, method == "initialize" ? limit : MCP_HANDSHAKE_TIMEOUT);
                if (method == "tools/list") s->list_tools(limit);
                if (method == "tools/call") s->call_tool("echo", vxdiag::Value{{"text", "x"}}, {}, limit);
            } catch (const McpError& e) {
                error = e.what();
            }
            EXPECT_EQ(error, "Timed out while waiting for response to " + method + ". Waited 1 seconds.");
        }
    }
    // A stdio server's tool that never answers.
    McpConnection c;
    c.transport = "stdio";
    c.command = VXDIAG_MCP_TEST_SERVER;
    auto s = McpSession::open("slow", c);
    try {
        s->call_tool("hang", vxdiag::Value::object(), {}, limit);
        ADD_FAILURE() << "no time-out";
    } catch (const McpError& e) {
        EXPECT_STREQ(e.what(), "Timed out while waiting for response to tools/call. Waited 1 seconds.");
    }
}

// A remote subagent server that answers a launch with a redirect, or with
// anything that is no run, has not launched anything.
TEST(AgentExitPaths, ARedirectOrAnAnswerThatIsNoRunIsNoLaunch) {
    using namespace vxdiag::agent;
    struct Answer {
        int status;
        std::string body;
        std::string expected;
    };
    const std::vector<Answer> answers = {
        {302, "", "was answered with a redirect (status 302 to http://elsewhere.invalid/threads)"},
        {307, R"({"status": "success"})", "was answered with a redirect (status 307 to http://elsewhere.invalid/threads)"},
        {200, R"({"status": "success"})", "the server's answer is not a run"},
    };
    for (const auto& a : answers) {
        SCOPED_TRACE(a.status);
        httplib::Server remote;
        auto handler = [&a](const httplib::Request&, httplib::Response& res) {
            res.status = a.status;
            if (a.status / 100 == 3) res.set_header("Location", "http://elsewhere.invalid/threads");
            res.set_content(a.body, "application/json");
        };
        remote.Post(R"(/threads.*)", handler);
        int port = remote.bind_to_any_port("127.0.0.1");
        std::thread serving([&] { remote.listen_after_bind(); });
        while (!remote.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        AsyncSubAgent entry{"helper", "Helps", "agent", "http://127.0.0.1:" + std::to_string(port), vxdiag::Value::object()};
        auto tools = make_async_subagent_tools({entry});
        Runtime rt("t", nullptr, vxdiag::Value::object(), {}, {}, nullptr);
        AgentState st;
        ToolContext ctx(rt, st, "c1", "launch_async_subagent");
        std::string text = tools[0]->func(vxdiag::Value{{"subagent_type", "helper"}, {"description", "x"}}, ctx)
                               .to_result("c1", "launch_async_subagent")
                               .message->text();
        remote.stop();
        serving.join();
        EXPECT_EQ(text.rfind("Error: could not launch async subagent 'helper': ", 0), 0u) << text;
        EXPECT_NE(text.find(a.expected), std::string::npos) << text;
        EXPECT_EQ(text.find("Launched"), std::string::npos) << text;
    }
}

// Calls a model streams without ids are stored and sent back with ids of
// their own, distinct, each result under its call's id: never "".
TEST(AgentExitPaths, CallsWithoutAnIdAreAnsweredUnderIdsOfTheirOwn) {
    ScriptedModelServer server(Json{
        {"turns",
         {{{"match", {{"last_role", "user"}}},
           {"tool_calls",
            {{{"id", ""}, {"name", "ls"}, {"args", "{\"path\": \"/\"}"}},
             {{"id", ""}, {"name", "ls"}, {"args", "{\"path\": \"/tmp\"}"}}}}},
          {{"match", {{"last_role", "tool"}}}, {"text", "Done."}}}}});
    server.start();
    CliSandbox box;
    box.write_default_config();
    CliRun r = box.start({"agent", "-n", "list two directories"}, "", false,
                         {"OPENAI_BASE_URL=" + server.base_url(), "OPENAI_API_KEY=sk-test-1"})
                   .wait();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    Json messages = server.requests().back()["body"]["messages"];
    std::vector<std::string> call_ids, result_ids;
    for (const auto& m : messages) {
        if (m["role"] == "assistant" && m.contains("tool_calls"))
            for (const auto& c : m["tool_calls"]) call_ids.push_back(c["id"].get<std::string>());
        if (m["role"] == "tool") result_ids.push_back(m["tool_call_id"].get<std::string>());
    }
    ASSERT_EQ(call_ids.size(), 2u) << messages.dump();
    EXPECT_FALSE(call_ids[0].empty());
    EXPECT_FALSE(call_ids[1].empty());
    EXPECT_NE(call_ids[0], call_ids[1]);
    // Each result under its call's id, whatever order the calls ended in.
    std::sort(call_ids.begin(), call_ids.end());
    std::sort(result_ids.begin(), result_ids.end());
    EXPECT_EQ(result_ids, call_ids) << messages.dump();
}

}  // namespace agent_exit_paths_test
