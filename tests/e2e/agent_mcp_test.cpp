// Our MCP client and the loading of MCP tools against a real MCP server of our
// own: the stdio program (tests/tools/mcp_test_server.cpp) and the loopback
// HTTP server (streamable HTTP with JSON or event-stream replies, and the
// event-stream transport).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "../unit/agent_log_capture.hpp"
#include "../unit/env_guard.hpp"
#include "../unit/temp_dir.hpp"
#include "handler/agent/runtime/runtime.hpp"
#include "handler/agent/runtime/tools.hpp"
#include "handler/agent/session/agent_settings_file.hpp"
#include "handler/agent/mcp/mcp_client.hpp"
#include "handler/agent/mcp/mcp_tools.hpp"
#include "mcp_test_server.hpp"
#include "private_sshd.hpp"

namespace agent_mcp_test {

using namespace vxdiag;
using namespace vxdiag::agent;
using vxdiag::testing_util::AgentLogCapture;
using vxdiag::testing_util::EnvGuard;
using vxdiag::testing_util::McpTestHttpServer;
using vxdiag::testing_util::TempDir;
namespace fs = std::filesystem;

// Text and status ("success" or "error") of a tool's result message.
struct Answer {
    std::string text;
    std::string status;
};

// Same path as the agent's own: schema check and completion first, then the call in a fresh
// runtime. The status is kept so that failures can be told apart from answers.
Answer call(const ToolPtr& tool, const Value& args) {
    Value completed;
    auto problem = check_tool_args(tool->parameters, args, &completed);
    if (problem) return {"args: " + *problem, "error"};
    Runtime rt("t", nullptr, Value::object(), {}, {}, nullptr);
    AgentState st;
    ToolContext ctx(rt, st, "c1", tool->name);
    ToolResult r = tool->func(completed, ctx).to_result("c1", tool->name);
    return {r.message->text(), r.message->status};
}

// Looks a tool up by its runtime name, server prefix included. If the tool is absent, the test is
// marked failed and nullptr is returned.
ToolPtr find(const McpLoadResult& r, const std::string& name) {
    for (const auto& t : r.tools)
        if (t->name == name) return t;
    ADD_FAILURE() << "no tool " << name;
    return nullptr;
}

std::vector<std::string> names(const McpLoadResult& r) {
    std::vector<std::string> out;
    for (const auto& t : r.tools) out.push_back(t->name);
    return out;
}

// True when the process is gone (or only a zombie no one reaps yet).
bool gone(pid_t pid) {
    // kill with signal 0 fails only when no such process exists, but a zombie still exists for
    // kill. So the state letter in /proc/<pid>/stat is read. It sits two characters after the last
    // ')', found with rfind because the command name may itself contain parentheses. For example,
    // "12 (a)b) Z 1" has 'Z' there.
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// A loopback port with nothing listening on it.
int closed_port() { return vxdiag::testing_util::free_port("127.0.0.1"); }

// Each test gets its own HOME, project directory and scratch directory, so no user's real MCP
// config is read.
class Mcp : public ::testing::Test {
protected:
    // reset_user_home_dir_for_tests makes the new HOME take effect. The .git directory lets the
    // project directory act as the project root that the trust checks later refer to by its
    // canonical path.
    void SetUp() override {
        EnvGuard::set("HOME", home.path());
        reset_user_home_dir_for_tests();
        fs::create_directories(project.file(".git"));
    }
    // Resets again, so later tests do not keep this test's temporary home.
    void TearDown() override { reset_user_home_dir_for_tests(); }

    // Writes the servers as an explicit config file and loads through it. A trust of nullopt
    // leaves the project's stdio servers undecided.
    McpLoadResult load(const Value& servers, std::optional<bool> trust = std::nullopt) {
        std::string path = dir.write("explicit.json", json_dumps(Value{{"mcpServers", servers}}));
        McpLoadOptions o;
        o.project_context = ProjectContext::from_user_cwd(project.path());
        o.explicit_config_path = path;
        o.trust_project_mcp = trust;
        return resolve_and_load_mcp_tools(o);
    }
    // Options with no explicit file, so only the user and project config files are read.
    McpLoadOptions in_project(std::optional<bool> trust = std::nullopt) {
        McpLoadOptions o;
        o.project_context = ProjectContext::from_user_cwd(project.path());
        o.trust_project_mcp = trust;
        return o;
    }
    // Returns "kind: message" of the McpError raised by f, or "no error". Any other exception
    // propagates.
    std::string error_of(const std::function<void()>& f) {
        try {
            f();
        } catch (const McpError& e) {
            return std::string(e.kind()) + ": " + e.what();
        }
        return "no error";
    }

    // Restores HOME and the secret variable after each test, whatever the test set them to.
    EnvGuard env{{"HOME", "MCP_TEST_SECRET_API_KEY"}};
    TempDir home, project, dir;
};

// Config entry that starts the stdio test server with the given extra arguments.
Value stdio_server(std::vector<std::string> extra_args = {}) {
    Value args = Value::array();
    for (auto& a : extra_args) args.push_back(a);
    return {{"command", VXDIAG_MCP_TEST_SERVER}, {"args", args}};
}

TEST_F(Mcp, EveryTransportListsAllPagesAndCallsTools) {
    McpTestHttpServer json_server;
    McpTestHttpServer sse_reply_server(McpTestHttpServer::Options{true});
    McpTestHttpServer event_server;
    struct Transport {
        const char* label;
        Value server;
    };
    // The redirect case starts at /old-mcp. The sse case names its transport with the "transport"
    // key instead of "type".
    const std::vector<Transport> transports = {
        {"stdio", stdio_server({"--page-size", "4"})},
        {"http with JSON replies",
         {{"type", "http"}, {"url", json_server.url("/mcp")}, {"headers", {{"X-Token", "t-1"}}}}},
        {"http with event-stream replies", {{"type", "http"}, {"url", sse_reply_server.url("/mcp")}}},
        {"http behind a redirect", {{"type", "http"}, {"url", sse_reply_server.url("/old-mcp")}}},
        {"sse (from \"transport\")",
         {{"transport", "sse"}, {"url", event_server.url("/sse")}, {"headers", {{"X-Token", "t-2"}}}}},
    };
    // Each transport gets its own load, checks and cleanup; the header counts after the loop add
    // up over all of them.
    for (const auto& t : transports) {
        SCOPED_TRACE(t.label);
        McpLoadResult r = load({{"srv", t.server}});
        ASSERT_NE(r.manager, nullptr);
        // Seven tools in two pages, prefixed and sorted by name.
        EXPECT_EQ(names(r), (std::vector<std::string>{"srv__die", "srv__echo", "srv__env", "srv__fail", "srv__hang",
                                                       "srv__pid", "srv__spawn"}));
        ASSERT_EQ(r.servers.size(), 1u);
        EXPECT_EQ(r.servers[0].name, "srv");
        EXPECT_EQ(r.servers[0].transport, mcp_server_transport(t.server));
        ASSERT_EQ(r.servers[0].tools.size(), 7u);
        // The records keep the server's order; the runtime names are in them.
        EXPECT_EQ(r.servers[0].tools[0].name, "srv__echo");
        EXPECT_EQ(r.servers[0].tools[0].description, "Echo the text back");
        EXPECT_EQ(r.servers[0].tools[3].name, "srv__pid");
        EXPECT_EQ(r.servers[0].tools[3].description, "");

        Answer echo = call(find(r, "srv__echo"), {{"text", "hi"}});
        EXPECT_EQ(echo.status, "success");
        EXPECT_EQ(echo.text, "echo: hi");
        Answer fail = call(find(r, "srv__fail"), Value::object());
        EXPECT_EQ(fail.status, "error");
        EXPECT_EQ(fail.text, "boom: failed on purpose");
        // The schema of the server is the tool's: a missing argument is refused.
        EXPECT_EQ(call(find(r, "srv__echo"), Value::object()).status, "error");
        // After cleanup, a call on the closed session must come back as an error text starting
        // "Error:".
        r.manager->cleanup();
        // A tool of a closed session answers with an error, never a crash.
        Answer after = call(find(r, "srv__echo"), {{"text", "late"}});
        EXPECT_EQ(after.status, "error");
        EXPECT_EQ(after.text.rfind("Error:", 0), 0u) << after.text;
    }
    // The configured headers went with every request but the pre-flight HEAD;
    // the session header with every one after initialize; cleanup ended the
    // session.
    EXPECT_EQ(json_server.header_values("X-Token").front(), "t-1");
    // The event server saw X-Token on every request but one, the pre-flight HEAD.
    EXPECT_EQ(event_server.header_values("X-Token").size(), event_server.header_values("Host").size() - 1);
    // The JSON server lacks the session header on two requests: the HEAD and initialize.
    EXPECT_EQ(json_server.header_values("Mcp-Session-Id").size(), json_server.header_values("Host").size() - 2);
    // One session was ended on the JSON server. On the event-reply server two were ended, one from
    // the direct load and one from the redirected load.
    EXPECT_EQ(json_server.deleted_sessions(), 1);
    EXPECT_EQ(sse_reply_server.deleted_sessions(), 2);
}

TEST_F(Mcp, StdioServerGetsItsEnvironmentButNotOurSecrets) {
    // Our process holds a secret variable; the stdio server must get the configured variable and
    // PATH, but not the secret.
    EnvGuard::set("MCP_TEST_SECRET_API_KEY", "sk-secret");
    Value server = stdio_server();
    server["env"] = {{"MCP_TEST_VAR", "configured"}};
    McpLoadResult r = load({{"s", server}});
    EXPECT_EQ(call(find(r, "s__env"), {{"name", "MCP_TEST_VAR"}}).text, "configured");
    EXPECT_EQ(call(find(r, "s__env"), {{"name", "MCP_TEST_SECRET_API_KEY"}}).text, "<unset>");
    EXPECT_NE(call(find(r, "s__env"), {{"name", "PATH"}}).text, "<unset>");
}

TEST_F(Mcp, ParallelCallsShareOneSessionAndACallCanBeCancelled) {
    McpTestHttpServer http;
    McpLoadResult r = load({{"s", stdio_server()}, {"h", {{"type", "http"}, {"url", http.url("/mcp")}}}});
    std::vector<std::thread> threads;
    std::vector<std::string> got(16);
    // Sixteen threads call through one stdio session at once, and each must get its own echo back,
    // never another thread's.
    for (size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] { got[i] = call(find(r, "s__echo"), {{"text", std::to_string(i)}}).text; });
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], "echo: " + std::to_string(i));

    // A call the server never answers ends when the run is cancelled.
    std::stop_source stop;
    // The runtime carries the stop token. request_stop may come before or after the call starts,
    // and either way the call must end with the cancel text.
    Runtime rt("t", nullptr, Value::object(), stop.get_token(), {}, nullptr);
    AgentState st;
    ToolContext ctx(rt, st, "c1", "s__hang");
    std::string text;
    std::thread caller([&] { text = find(r, "s__hang")->func(Value::object(), ctx).to_result("c1", "s__hang").message->text(); });
    stop.request_stop();
    caller.join();
    EXPECT_NE(text.find("the call was cancelled"), std::string::npos) << text;
    // After a cancel, the same session still answers.
    EXPECT_EQ(call(find(r, "s__echo"), {{"text", "still there"}}).text, "echo: still there");
    // Over HTTP an answer without a reply is an error at once.
    Answer none = call(find(r, "h__hang"), Value::object());
    EXPECT_EQ(none.status, "error");
    EXPECT_NE(none.text.find("carried no answer"), std::string::npos) << none.text;
}

TEST_F(Mcp, CleanupEndsTheServerAndWhatItStarted) {
    McpLoadResult r = load({{"s", stdio_server()}});
    // Pids of the server and of the process it spawned, both checked as alive before cleanup.
    pid_t server = std::stoi(call(find(r, "s__pid"), Value::object()).text);
    pid_t child = std::stoi(call(find(r, "s__spawn"), Value::object()).text);
    ASSERT_FALSE(gone(server));
    ASSERT_FALSE(gone(child));
    r.manager->cleanup();
    EXPECT_TRUE(gone(server));
    // The grandchild is reparented when killed; wait for its end, not a time.
    for (int i = 0; i < 3000 && !gone(child); ++i) usleep(10000);
    EXPECT_TRUE(gone(child));
}

TEST_F(Mcp, AServerDyingMidCallGivesTheLoadErrorWithBothHints) {
    // Server b dies while listing. The whole load fails, naming b, with both the stdio hint and
    // the sse/http hint.
    std::string err = error_of([&] { load({{"a", stdio_server()}, {"b", stdio_server({"--die-on-list"})}}); });
    EXPECT_EQ(err.rfind("RuntimeError: Failed to load tools from MCP server 'b': Connection closed", 0), 0u) << err;
    EXPECT_NE(err.find("\nFor stdio servers: Check that the command and args are correct, and that the MCP server is "
                       "installed (e.g., run 'npx -y <package>' manually to test).\nFor sse/http servers: Check that "
                       "the URL is correct and the server is running."),
              std::string::npos)
        << err;

    // During a tool call the session ends with an error answer.
    McpLoadResult r = load({{"s", stdio_server({"--stderr", "starting up"})}});
    // The server exits during the call; the answer is an error naming the closed connection.
    Answer died = call(find(r, "s__die"), Value::object());
    EXPECT_EQ(died.status, "error");
    EXPECT_NE(died.text.find("Connection closed"), std::string::npos) << died.text;
    // Any later call to the same server also errors, since its session is closed.
    EXPECT_EQ(call(find(r, "s__echo"), {{"text", "x"}}).status, "error");
}

TEST_F(Mcp, PreflightAcceptsAnyHttpAnswerAndRefusesAClosedPort) {
    McpTestHttpServer server;
    // A free port, so nothing answers at the dead URL.
    int port = closed_port();
    std::string dead = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
    // HEAD of /mcp answers 404 and still passes; the dead one fails.
    std::string err = error_of([&] {
        // Every failing check is gathered into one error: the unreachable URL and the command not
        // found on PATH. The live server, whose HEAD answers 404, is not named.
        load({{"live", {{"type", "http"}, {"url", server.url("/mcp")}}},
              {"dead", {{"type", "sse"}, {"url", dead}}},
              {"cmd", {{"command", "no-such-mcp-command"}}}});
    });
    EXPECT_EQ(err.rfind("RuntimeError: Pre-flight health check(s) failed:\n  - MCP server 'dead': URL '" + dead +
                            "' is unreachable: ",
                        0),
              0u)
        << err;
    EXPECT_NE(err.find(". Check that the URL is correct and the server is running.\n  - MCP server 'cmd': command "
                       "'no-such-mcp-command' not found on PATH."),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("'live'"), std::string::npos) << err;
    // The live server alone loads.
    EXPECT_EQ(load({{"live", {{"type", "http"}, {"url", server.url("/mcp")}}}}).tools.size(), 7u);
}

TEST_F(Mcp, ProjectEntriesOverrideTheUserAndTheExplicitFileOverridesBoth) {
    McpTestHttpServer server;
    // Each entry tags its origin with an X-From header, so the server's log shows which config
    // file's entry was used.
    auto entry = [&](const std::string& from) {
        return Value{{"type", "http"}, {"url", server.url("/mcp")}, {"headers", {{"X-From", from}}}};
    };
    fs::create_directories(default_config_dir());
    std::ofstream(default_config_dir() + "/.mcp.json")
        << json_dumps(Value{{"mcpServers", {{"s", entry("user")}, {"u", entry("user-only")}}}});
    // The user file and the project file both define s; only the user file defines u.
    project.write(".mcp.json", json_dumps(Value{{"mcpServers", {{"s", entry("project")}}}}));

    McpLoadResult r = resolve_and_load_mcp_tools(in_project());
    // The entries are merged: s comes from the project file and u from the user file. std::count
    // below compares whole strings, so "user-only" is not counted as "user".
    ASSERT_EQ(r.servers.size(), 2u);
    EXPECT_EQ(r.servers[0].name, "s");
    EXPECT_EQ(r.servers[1].name, "u");
    auto froms = server.header_values("X-From");
    EXPECT_EQ(std::count(froms.begin(), froms.end(), "user"), 0);
    EXPECT_GT(std::count(froms.begin(), froms.end(), "project"), 0);
    r.manager->cleanup();

    // A relative --mcp-config is read from the user's working directory.
    fs::create_directories(project.file("work"));
    project.write("work/mine.json", json_dumps(Value{{"mcpServers", {{"s", entry("explicit")}}}}));
    McpLoadOptions o = in_project();
    // The working directory is project/work, so the relative "mine.json" resolves there and not
    // under the project root.
    o.project_context = ProjectContext::from_user_cwd(project.file("work"));
    o.explicit_config_path = "mine.json";
    McpLoadResult e = resolve_and_load_mcp_tools(o);
    froms = server.header_values("X-From");
    EXPECT_GT(std::count(froms.begin(), froms.end(), "explicit"), 0);
    EXPECT_EQ(std::count(froms.begin(), froms.end(), "user"), 0);
}

TEST_F(Mcp, UntrustedProjectStdioServersAreLeftOutUntilTrusted) {
    McpTestHttpServer server;
    project.write(".mcp.json",
                  json_dumps(Value{{"mcpServers",
                                    {{"local", stdio_server({"--page-size", "9"})},
                                     {"remote", {{"type", "http"}, {"url", server.url("/mcp")}}}}}}));
    // The warning lists each skipped server as name, command and args.
    std::string line = std::string("local: ") + VXDIAG_MCP_TEST_SERVER + " --page-size 9";
    struct Case {
        std::optional<bool> trust;
        size_t servers;
        std::string warning;
    };
    // Explicit distrust and undecided trust both skip the stdio server, but with different
    // warnings. Trust loads both servers.
    const std::vector<Case> cases = {
        {false, 1, "Skipped untrusted project stdio MCP servers: " + line},
        {std::nullopt, 1, "Skipped untrusted project stdio MCP servers (config changed or not yet approved): " + line},
        {true, 2, ""},
    };
    for (const auto& c : cases) {
        AgentLogCapture log;
        McpLoadResult r = resolve_and_load_mcp_tools(in_project(c.trust));
        ASSERT_EQ(r.servers.size(), c.servers);
        // The http server is loaded in every case, so it is always the last record.
        EXPECT_EQ(r.servers.back().name, "remote");
        if (c.warning.empty())
            EXPECT_FALSE(log.contains("Skipped untrusted"));
        else
            EXPECT_TRUE(log.contains(c.warning)) << log.text();
    }
    // A stored fingerprint of these files lets them in; a change withdraws it.
    std::string root = fs::canonical(project.path()).string();
    // Stores trust for the fingerprint of the project's config files under the project's canonical
    // root.
    ASSERT_TRUE(trust_project_mcp(root, compute_config_fingerprint({project.file(".mcp.json")})));
    // With trust left undecided, the stored fingerprint now lets the stdio server in.
    EXPECT_EQ(resolve_and_load_mcp_tools(in_project()).servers.size(), 2u);
    // A second project config file changes the fingerprinted set, so the stored trust no longer
    // applies: remote and extra load, and local is skipped.
    project.write(".zorvane/.mcp.json", R"({"mcpServers": {"extra": {"type": "http", "url": ")" +
                                            server.url("/mcp") + R"("}}})");
    EXPECT_EQ(resolve_and_load_mcp_tools(in_project()).servers.size(), 2u);  // remote + extra, no local
}

TEST_F(Mcp, NoMessageLeavesTheServersOrigin) {
    // The announced endpoint must stay on the stream's own origin, so a
    // server cannot have our headers sent elsewhere.
    McpTestHttpServer::Options options;
    // The event stream announces its message endpoint on another loopback address, which must be
    // refused.
    options.sse_endpoint_origin = "http://127.0.0.2:9";
    McpTestHttpServer server(options);
    std::string err = error_of([&] { load({{"x", {{"type", "sse"}, {"url", server.url("/sse")}}}}); });
    EXPECT_EQ(err.rfind("RuntimeError: Failed to load tools from MCP server 'x': Endpoint origin does not match "
                        "connection origin: http://127.0.0.2:9/messages?session_id=",
                        0),
              0u)
        << err;
    // Nor may a redirect take a request (and its headers) elsewhere.
    err = error_of([&] { load({{"y", {{"type", "http"}, {"url", server.url("/elsewhere")}}}}); });
    // A redirect to another origin is refused too, so the configured headers never go there.
    EXPECT_NE(err.find("'y': the server redirected to another origin: http://127.0.0.2:9/mcp"), std::string::npos)
        << err;
    // Spaces and dots in either name become '_', and server and tool names are joined with "__".
    EXPECT_EQ(mcp_tool_name("my server", "read.file"), "my_server__read_file");
}

}  // namespace agent_mcp_test
