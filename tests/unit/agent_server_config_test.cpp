// The server mode's pieces that need no process: the ServerConfig encoding
// in ZORVANE_CLI_SERVER_ variables, the stream's wire form and its reading on
// the client's side, and the server's configuration document.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <thread>
#include <fstream>
#include <map>
#include <sstream>

#include "agent_log_capture.hpp"
#include "handler/agent/runtime/messages.hpp"
#include "handler/agent/server/context_handoff.hpp"
#include "handler/agent/server/graph_server.hpp"
#include "handler/agent/server/server_config.hpp"
#include "handler/agent/server/server_process.hpp"
#include "handler/agent/server/stream_wire.hpp"
#include "handler/agent/session/debug_log.hpp"

namespace agent_server_config_test {

using namespace vxdiag;
using namespace vxdiag::agent;
namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;

// Applies the variable changes from to_env onto a copy of env and returns the copy. As the checks
// below show, an entry with no value removes its variable.
Env written(const ServerConfig& c, Env env = {}) {
    apply_env_changes(c.to_env(), env);
    return env;
}

TEST(ServerConfig, RoundTripThroughTheEnvironment) {
    // Every field is given a non-default value, so each variable is written.
    ServerConfig full;
    full.model = "openai:gpt-test";
    full.model_params = Value{{"temperature", 0.5}, {"max_tokens", 100}};
    full.profile_override = Value{{"max_input_tokens", 9000}};
    full.assistant_id = "reviewer";
    // The newline and the comma in this prompt must survive the encoding.
    full.system_prompt = "You review.\nLine two, with a comma.";
    full.auto_approve = true;
    full.interrupt_shell_only = true;
    full.shell_allow_list = std::vector<std::string>{"ls", "cat"};
    full.interactive = false;
    full.enable_shell = false;
    full.enable_ask_user = true;
    full.enable_memory = false;
    full.enable_skills = false;
    full.sandbox_type = "modal";
    full.sandbox_id = "sb-1";
    full.sandbox_setup = "/tmp/setup.sh";
    full.cwd = "/work/project/sub";
    full.project_root = "/work/project";
    full.mcp_config_path = "/work/project/mcp.json";
    full.no_mcp = true;
    full.trust_project_mcp = false;
    // Writing full first and c over it checks that reading back gives exactly c, including the
    // default config, so nothing left over from full leaks into the result.
    for (const ServerConfig& c : {full, ServerConfig{}}) {
        // Leftovers of an earlier configuration are removed, not kept.
        Env env = written(full);
        env = written(c, env);
        EXPECT_EQ(ServerConfig::from_env(env), c);
    }
    // Absent values remove their variables.
    Env env = written(ServerConfig{}, written(full));
    EXPECT_EQ(env.count("ZORVANE_CLI_SERVER_MODEL"), 0u);
    EXPECT_EQ(env.count("ZORVANE_CLI_SERVER_TRUST_PROJECT_MCP"), 0u);
    EXPECT_EQ(env.count("ZORVANE_CLI_SERVER_SHELL_ALLOW_LIST"), 0u);
    EXPECT_EQ(env.at("ZORVANE_CLI_SERVER_INTERACTIVE"), "true");
}

TEST(ServerConfig, EncodingRules) {
    struct FlagCase {
        std::string text;
        bool value;
    };
    // Only "true" in any letter case reads as true. "yes", "1" and empty all read as false, and a
    // present three-state flag reads as a set optional.
    for (const auto& c : std::vector<FlagCase>{{"true", true}, {"TRUE", true}, {"True", true}, {"yes", false},
                                               {"1", false}, {"false", false}, {"", false}}) {
        ServerConfig read = ServerConfig::from_env(Env{{"ZORVANE_CLI_SERVER_AUTO_APPROVE", c.text},
                                                       {"ZORVANE_CLI_SERVER_INTERACTIVE", c.text},
                                                       {"ZORVANE_CLI_SERVER_TRUST_PROJECT_MCP", c.text}});
        EXPECT_EQ(read.auto_approve, c.value) << c.text;
        EXPECT_EQ(read.interactive, c.value) << c.text;
        EXPECT_EQ(read.trust_project_mcp, std::optional<bool>(c.value)) << c.text;
    }
    // Missing flags read their defaults; the three-state one reads unset.
    ServerConfig none = ServerConfig::from_env(Env{});
    EXPECT_TRUE(none.interactive);
    EXPECT_TRUE(none.enable_shell);
    EXPECT_FALSE(none.auto_approve);
    EXPECT_FALSE(none.trust_project_mcp.has_value());
    // An empty assistant id falls back to "agent".
    EXPECT_EQ(ServerConfig::from_env(Env{{"ZORVANE_CLI_SERVER_ASSISTANT_ID", ""}}).assistant_id, "agent");

    // The allow list is split on commas, each item is trimmed and empty items are dropped. When
    // nothing is left the list reads as unset rather than empty.
    EXPECT_EQ(ServerConfig::from_env(Env{{"ZORVANE_CLI_SERVER_SHELL_ALLOW_LIST", " , ,, "}}).shell_allow_list,
              std::nullopt);
    EXPECT_EQ(ServerConfig::from_env(Env{{"ZORVANE_CLI_SERVER_SHELL_ALLOW_LIST", " ls, ,cat ,"}}).shell_allow_list,
              (std::vector<std::string>{"ls", "cat"}));

    // The sandbox type "none" becomes unset in checked, in to_env (written as a removal) and in
    // from_env alike.
    ServerConfig none_sandbox;
    none_sandbox.sandbox_type = "none";
    EXPECT_EQ(ServerConfig::checked(none_sandbox).sandbox_type, std::nullopt);
    EXPECT_EQ(none_sandbox.to_env().at("ZORVANE_CLI_SERVER_SANDBOX_TYPE"), std::nullopt);
    EXPECT_EQ(ServerConfig::from_env(Env{{"ZORVANE_CLI_SERVER_SANDBOX_TYPE", "none"}}).sandbox_type, std::nullopt);

    // An allow list that is set but empty is rejected by checked, unlike one that is unset.
    ServerConfig empty_list;
    empty_list.shell_allow_list = std::vector<std::string>{};
    EXPECT_THROW(ServerConfig::checked(empty_list), ServerConfigError);
}

TEST(ServerConfig, ModelParametersThatAreNoJsonObject) {
    // Not valid JSON, and longer than 200 characters, so the error message has to cut it.
    std::string bad = "{'quoted': " + std::string(250, 'x');
    try {
        ServerConfig::from_env(Env{{"ZORVANE_CLI_SERVER_MODEL_PARAMS", bad}});
        FAIL() << "no error";
    } catch (const ServerConfigError& e) {
        std::string text = e.what();
        EXPECT_EQ(text.rfind("Failed to parse ZORVANE_CLI_SERVER_MODEL_PARAMS as JSON: ", 0), 0u) << text;
        // The quoted form of the first 200 characters, and nothing more.
        const std::string quoted = "\"" + bad.substr(0, 200) + "\"";
        EXPECT_NE(text.find(". Value was: " + quoted), std::string::npos) << text;
        EXPECT_EQ(text.substr(text.size() - quoted.size()), quoted) << text;
    }
    // Valid JSON that is an array rather than an object is rejected too.
    EXPECT_THROW(ServerConfig::from_env(Env{{"ZORVANE_CLI_SERVER_MODEL_PARAMS", "[1, 2]"}}), ServerConfigError);
}

TEST(ServerConfig, FromCliArgsResolvesPathsAgainstTheProjectDirectory) {
    char tmpl[] = "/tmp/vxdiag_server_cfg_XXXXXX";
    // The temporary path is made canonical so it compares equal to the resolved paths even if /tmp
    // is a symlink.
    const std::string dir = fs::canonical(::mkdtemp(tmpl)).string();
    // The .git directory makes repo the project root, while sub is the directory the user starts
    // in.
    fs::create_directories(dir + "/repo/.git");
    fs::create_directories(dir + "/repo/sub");
    std::ofstream(dir + "/repo/sub/mcp.json") << "{}";
    ServerCliArgs a;
    a.project_context = ProjectContext::from_user_cwd(dir + "/repo/sub");
    // mcp.json exists only under sub, and the relative path resolves to that file.
    a.mcp_config_path = "mcp.json";
    a.sandbox_type = "none";
    a.trust_project_mcp = true;
    ServerConfig c = ServerConfig::from_cli_args(a);
    EXPECT_EQ(c.mcp_config_path, dir + "/repo/sub/mcp.json");
    EXPECT_EQ(c.cwd, dir + "/repo/sub");
    EXPECT_EQ(c.project_root, dir + "/repo");
    EXPECT_EQ(c.sandbox_type, std::nullopt);
    EXPECT_EQ(c.trust_project_mcp, std::optional<bool>(true));

    // A relative MCP path that does not exist fails with the system's error text in a fixed
    // message.
    a.mcp_config_path = "missing.json";
    try {
        ServerConfig::from_cli_args(a);
        FAIL() << "no error";
    } catch (const ServerConfigError& e) {
        EXPECT_STREQ(e.what(),
                     "Could not resolve MCP config path 'missing.json': No such file or directory. Ensure the path "
                     "exists and is accessible.");
    }
    // With the MCP path cleared, a missing sandbox setup script fails in the same way.
    a.mcp_config_path.reset();
    a.sandbox_setup = dir + "/nope.sh";
    try {
        ServerConfig::from_cli_args(a);
        FAIL() << "no error";
    } catch (const ServerConfigError& e) {
        EXPECT_NE(std::string(e.what()).find("Could not resolve sandbox setup path '"), std::string::npos) << e.what();
    }
    fs::remove_all(dir);
}

// ---- the stream's wire form ----

AgentLogger& test_log() { return agent_logger("test.server_wire"); }

// Each case feeds one wire object through message_from_wire and checks the message the client
// rebuilds from it.
TEST(StreamWire, MessagesAsTheClientReadsThem) {
    testing_util::AgentLogCapture capture;
    struct Case {
        const char* name;
        Value wire;
        std::function<void(const Message&)> check;
    };
    std::vector<Case> cases = {
        {"call fragments keep their fields, index defaults to position",
         Value{{"type", "ai"},
               {"id", "m1"},
               {"content", "Hi"},
               {"tool_call_chunks", {{{"name", "ls"}, {"id", "c1"}}, {{"args", "{\"a\""}, {"index", 5}}}},
               {"usage_metadata", {{"input_tokens", 3}}}},
         [](const Message& m) {
             // A message with call fragments is read as a chunk, and its blocks are the text
             // first, then one block per fragment. A fragment without args gets "" and one without
             // an index gets its position, here 0. The second fragment keeps its index 5 and gains
             // no name or id.
             EXPECT_TRUE(m.chunk);
             Value b = m.content_blocks();
             ASSERT_EQ(b.size(), 3u);
             EXPECT_EQ(b[0], (Value{{"type", "text"}, {"text", "Hi"}}));
             EXPECT_EQ(b[1], (Value{{"type", "tool_call_chunk"}, {"name", "ls"}, {"args", ""}, {"id", "c1"}, {"index", 0}}));
             EXPECT_EQ(b[2], (Value{{"type", "tool_call_chunk"}, {"args", "{\"a\""}, {"index", 5}}));
             EXPECT_EQ(m.usage_metadata["input_tokens"], 3);
         }},
        {"whole calls with a text argument become fragments by position",
         Value{{"type", "ai"},
               {"tool_calls",
                {{{"name", "a"}, {"args", {{"x", 1}}}, {"id", "c1"}}, {{"name", "b"}, {"args", "{}"}, {"id", "c2"}}}}},
         [](const Message& m) {
             // When any whole call has text args, every call becomes a fragment indexed by
             // position. Object args are written as JSON text, and no parsed tool calls remain.
             Value b = m.content_blocks();
             ASSERT_EQ(b.size(), 2u);
             EXPECT_EQ(b[0]["type"], "tool_call_chunk");
             EXPECT_EQ(b[0]["args"], "{\"x\": 1}");
             EXPECT_EQ(b[1]["index"], 1);
             EXPECT_TRUE(m.tool_calls.empty());
         }},
        {"parsed calls stay parsed",
         Value{{"type", "ai"}, {"content", ""}, {"tool_calls", {{{"name", "a"}, {"args", {{"x", 1}}}, {"id", "c1"}}}}},
         [](const Message& m) {
             // When all calls have object args they stay parsed tool calls with "tool_call"
             // blocks.
             ASSERT_EQ(m.tool_calls.size(), 1u);
             EXPECT_EQ(m.tool_calls[0].args["x"], 1);
             Value b = m.content_blocks();
             ASSERT_EQ(b.size(), 1u);
             EXPECT_EQ(b[0]["type"], "tool_call");
         }},
        {"a user message", Value{{"type", "human"}, {"content", "question"}, {"id", "h1"}},
         [](const Message& m) {
             EXPECT_EQ(m.type, MessageType::Human);
             EXPECT_EQ(m.text(), "question");
             EXPECT_EQ(m.id, "h1");
         }},
        {"a tool message without status", Value{{"type", "tool"}, {"content", "out"}, {"tool_call_id", "c1"}, {"name", "ls"}},
         [](const Message& m) {
             EXPECT_EQ(m.type, MessageType::Tool);
             // A tool message without a status reads as "success".
             EXPECT_EQ(m.status, "success");
             EXPECT_EQ(m.tool_call_id, "c1");
             EXPECT_EQ(m.name, "ls");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MessagePtr m = message_from_wire(c.wire, test_log());
        ASSERT_TRUE(m);
        c.check(*m);
    }
    // An unknown type yields null and logs a message. Tool calls that are not objects also yield
    // null.
    EXPECT_EQ(message_from_wire(Value{{"type", "widget"}}, test_log()), nullptr);
    EXPECT_TRUE(capture.contains("Unknown message type in stream: widget")) << capture.text();
    EXPECT_EQ(message_from_wire(Value{{"type", "ai"}, {"tool_calls", {1, 2}}}, test_log()), nullptr);
}

TEST(StreamWire, ReplyPiecesSurviveTheRoundTrip) {
    // Three chunks of reply r1: text, then one call split over two fragments of index 0. The last
    // chunk carries last_chunk and the usage totals.
    std::vector<MessagePtr> pieces = {
        ai_chunk(Value::array({Value{{"type", "text"}, {"text", "Look"}}}), "r1"),
        ai_chunk(Value::array({Value{{"type", "tool_call_chunk"}, {"index", 0}, {"id", "c1"}, {"name", "ls"}, {"args", "{\"pa"}}}),
                 "r1"),
        ai_chunk(Value::array({Value{{"type", "tool_call_chunk"}, {"index", 0}, {"args", "th\": \"/\"}"}}}), "r1", true,
                 Value{{"input_tokens", 7}, {"output_tokens", 2}, {"total_tokens", 9}}),
    };
    AiMessageBuilder direct, remote;
    for (const auto& p : pieces) {
        direct.add(*p);
        // Each piece makes the full trip, to wire form, to JSON text and parsed back, before it
        // goes into the remote builder.
        MessagePtr back = message_from_wire(Value::parse(json_dumps(message_to_wire(*p))), test_log());
        ASSERT_TRUE(back);
        EXPECT_EQ(back->last_chunk, p->last_chunk);
        remote.add(*back);
    }
    // Both builders must assemble the same message.
    EXPECT_EQ(remote.build().to_json(), direct.build().to_json());
    // Whole messages travel in their stored form.
    MessagePtr tool = tool_message("files", "c1", "ls", "error", "t1");
    // A whole tool message comes back equal to the one sent.
    EXPECT_EQ(message_from_wire(message_to_wire(*tool), test_log())->to_json(), tool->to_json());
}

TEST(StreamWire, InterruptsInUpdates) {
    Value data{{"__interrupt__", {{{"value", {{"action_requests", Value::array()}}}}, "odd", {{"id", "i2"}, {"value", 1}}}},
               {"model", {{"messages", Value::array()}}}};
    Value out = update_from_wire(data);
    // An interrupt object without an id gets id "". A non-object entry passes through unchanged,
    // and one with an id is kept as is. Other update keys are not touched.
    EXPECT_EQ(out["__interrupt__"][0], (Value{{"id", ""}, {"value", {{"action_requests", Value::array()}}}}));
    EXPECT_EQ(out["__interrupt__"][1], "odd");
    EXPECT_EQ(out["__interrupt__"][2], (Value{{"id", "i2"}, {"value", 1}}));
    EXPECT_EQ(out["model"], data["model"]);
    // An SSE event is an event line, a data line holding the JSON, and a blank line.
    EXPECT_EQ(sse_event("end", Value{{"status", "success"}}), "event: end\ndata: {\"status\": \"success\"}\n\n");
}

// ---- the configuration document and the workspace ----

TEST(ServerWorkspace, ConfigurationFileNamesTheBuiltInGraphAndStore) {
    // The workspace holds an exact, two-space-indented document naming the built-in graph and
    // checkpointer. Its directory name starts with "zorvane_server_" and only the owner has
    // permissions (0700).
    const std::string ws = make_server_workspace();
    std::ifstream in(ws + "/zorvane_server.json");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(),
              "{\n  \"dependencies\": [\n    \".\"\n  ],\n  \"graphs\": {\n    \"agent\": \"zorvane:agent_graph\"\n  },\n"
              "  \"checkpointer\": {\n    \"path\": \"zorvane:sessions_checkpointer\"\n  }\n}\n");
    EXPECT_EQ(fs::path(ws).filename().string().rfind("zorvane_server_", 0), 0u);
    EXPECT_EQ(fs::status(ws).permissions() & fs::perms::all, fs::perms::owner_all);
    fs::remove_all(ws);

    // The check returns the graph's name. An env path, when given, is added under "env". A graph
    // pointing elsewhere, or a missing checkpointer, is rejected.
    EXPECT_EQ(check_server_config_document(server_config_document()), "agent");
    EXPECT_EQ(server_config_document("/x/.env")["env"], "/x/.env");
    Value other = server_config_document();
    other["graphs"]["agent"] = "./elsewhere.py:graph";
    EXPECT_THROW(check_server_config_document(other), AgentRuntimeError);
    Value no_store = server_config_document();
    no_store.erase("checkpointer");
    EXPECT_THROW(check_server_config_document(no_store), AgentRuntimeError);
}

// The local context handed to the server: texts of sizes 10x apart (beyond
// one pipe's buffer too), none, a writer that went away, a reader stopped.
TEST(ContextHandoff, WhatIsSentIsReceived) {
    std::vector<std::optional<std::string>> sent{std::nullopt, std::string("x")};
    for (size_t n : {10u, 1000u, 100000u, 1000000u}) {
        std::string text;
        for (size_t i = 0; i < n; ++i) text.push_back(static_cast<char>('a' + i % 26));
        // A NUL in the middle means the text must come back whole rather than being cut at the
        // NUL.
        text[n / 2] = '\0';
        sent.push_back(text);
    }
    for (const auto& text : sent) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        // The sender runs on its own thread because texts past one pipe's buffer would block it
        // until the reader drains the pipe.
        std::thread writer([&] { send_local_context(fds[1], text); });
        std::optional<std::string> got = receive_local_context(fds[0], {});
        writer.join();
        // Both nullopt and the one-character text must come back as they were sent.
        EXPECT_EQ(got, text) << (text ? text->size() : 0);
    }
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[1]);  // the parent went before it sent anything
    // With the write end closed before anything is sent, the receiver reads end-of-file and
    // returns nullopt.
    EXPECT_EQ(receive_local_context(fds[0], {}), std::nullopt);
    ASSERT_EQ(::pipe(fds), 0);
    std::stop_source stop;
    // The receiver gets nothing on this pipe, so only the stop request from the other thread can
    // end its wait; it then returns nullopt.
    std::thread stopper([&] { stop.request_stop(); });
    EXPECT_EQ(receive_local_context(fds[0], stop.get_token()), std::nullopt);  // nothing comes: the stop ends it
    stopper.join();
    ::close(fds[1]);
}

TEST(ServerWorkspace, OnlyLoopbackHostsAreAccepted) {
    // Wildcard, LAN, named non-loopback and empty hosts are refused when the options object is
    // constructed.
    for (const char* host : {"0.0.0.0", "192.168.1.10", "example.com", ""}) {
        ServerProcessOptions o;
        o.host = host;
        o.program = "/bin/true";
        EXPECT_THROW(ServerProcess p(o), ServerStartError) << host;
    }
    // The IPv4 loopback address, localhost and the IPv6 loopback ::1 are accepted.
    for (const char* host : {"127.0.0.1", "localhost", "::1"}) {
        ServerProcessOptions o;
        o.host = host;
        o.program = "/bin/true";
        EXPECT_NO_THROW(ServerProcess p(o)) << host;
    }
}

}  // namespace agent_server_config_test
