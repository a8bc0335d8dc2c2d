// The agent's knowledge-base tool against a local HTTPS gateway signed by a
// test CA: the request it sends, the answers it makes of passages, odd
// bodies and error statuses, time-outs and refusals, and what it logs.
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../unit/agent_log_capture.hpp"
#include "../unit/env_guard.hpp"
#include "common/value.hpp"
#include "handler/agent/runtime/agent_state.hpp"
#include "handler/agent/runtime/runtime.hpp"
#include "handler/agent/runtime/tools.hpp"
#include "handler/agent/tools/knowledge_tools.hpp"
#include "outside_test_server.hpp"

namespace agent_knowledge_test {

using namespace vxdiag;
using namespace vxdiag::agent;
using vxdiag::testing_util::AgentLogCapture;
using vxdiag::testing_util::TestCerts;
using vxdiag::testing_util::TlsServer;

// Path the tool posts to on the gateway. Every handler and request count below uses it, so all
// three tests depend on the tool posting to exactly this path.
const char* const kPath = "/gateway/retrieval";

// The tests name their gateway themselves.
struct NoGatewayEnv {
    // Unsets the environment address for the test's life. The last test shows that this variable
    // wins over the configured gateway, so if it were left set, every call here would go to that
    // address instead of the test server.
    vxdiag::testing_util::ScopedEnv unset{"VEXORA_KNOWLEDGE_GATEWAY_BASE", std::nullopt};
};

// Runs a tool as the agent does. The arguments are first checked and completed against the tool's
// parameters. A refusal comes back as "args: ..." and never reaches the tool. Otherwise the tool
// runs in a fresh runtime and state, and the text of its result message is returned.
std::string call(const ToolPtr& tool, const Value& args) {
    Value completed;
    auto problem = check_tool_args(tool->parameters, args, &completed);
    if (problem) return "args: " + *problem;
    Runtime rt("t", nullptr, Value::object(), {}, {}, nullptr);
    AgentState st;
    ToolContext ctx(rt, st, "c1", tool->name);
    return tool->func(completed, ctx).to_result("c1", tool->name).message->text();
}

// Builds the one knowledge tool for a gateway address and CA file. The token comes from a
// callback, so a blank token can be tested. The 300 s default keeps every tool except the 1 s one
// from timing out.
ToolPtr tool_for(const std::string& gateway, const std::string& ca_file, std::string token = "tok-secret-123",
                 double timeout = 300) {
    KnowledgeGatewayOptions o;
    o.gateway = gateway;
    o.ca_file = ca_file;
    o.timeout_seconds = timeout;
    auto tools = create_knowledge_tools([token] { return token; }, o);
    EXPECT_EQ(tools.size(), 1u);
    return tools.at(0);
}

TEST(AgentKnowledgeTool, AnswersFromTheGateway) {
    NoGatewayEnv env;
    TestCerts certs;
    TlsServer server(certs);
    std::string big(9000, 'z');
    // Picks the reply by the posted query. A body that is not a JSON object gives an empty query,
    // which matches no branch.
    server.svr().Post(kPath, [&](const httplib::Request& req, httplib::Response& res) {
        Value body = Value::parse(req.body, nullptr, false);
        std::string q = body.is_object() ? body.value("query", "") : "";
        if (q == "passages")
            res.set_content(json_dumps(Value{{"data",
                                              {{"outputs",
                                                {{"result",
                                                  {{{"title", " T1 "}, {"content", " C1 "}},
                                                   {{"content", "C2"}},
                                                   {{"title", "T3"}, {"content", ""}},
                                                   {{"other", 1}}}}}}}}}),
                            "application/json");
        else if (q == "bare")
            res.set_content(json_dumps(Value{{"data", {{"outputs", {{"result", {{{"x", big}}}}}}}}, {"note", "中文"}}),
                            "application/json");
        else if (q == "text")
            res.set_content("  plain words  \n", "text/plain");
        else if (q == "list")
            res.set_content("[1, 2]", "application/json");
        else if (q == "unauthorized") {
            // The tool reports this status as "HTTP 401: invalid token", taking the text from the
            // JSON detail field.
            res.status = 401;
            res.set_content(R"({"detail": "invalid token"})", "application/json");
        } else if (q == "broken") {
            // A status with no body at all is reported as "(empty body)".
            res.status = 500;
        } else if (q == "html") {
            // The leading spaces are trimmed and the body is cut to 2000 characters: "<html>" is 6
            // characters, plus 1994 'h' gives 2000, which is the expected text below.
            res.status = 502;
            res.set_content("  <html>" + std::string(3000, 'h') + "</html>", "text/html");
        } else if (q == "slow") {
            // Holds the answer for 20 s. The 1 s tool must give up long before this, which the 15
            // s bound below checks.
            server.hang(std::chrono::seconds(20));
            res.set_content("{}", "application/json");
        }
    });
    server.start();
    AgentLogCapture logs;
    ToolPtr tool = tool_for(server.base(), certs.ca_file);

    // Titles and contents are trimmed. A title with content becomes "## title" followed by the
    // content. A title whose content is empty stands alone, and an entry with neither field adds
    // nothing. Passages are joined by a blank line.
    EXPECT_EQ(call(tool, Value{{"query", "passages"}}), "## T1\nC1\n\nC2\n\nT3");
    auto sent = server.received();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].path, kPath);
    EXPECT_EQ(sent[0].headers.at("Authorization"), "Bearer tok-secret-123");
    EXPECT_EQ(sent[0].headers.at("Content-Type"), "application/json");
    // Arguments that were not given reach the gateway as component "vexora" and an empty version.
    EXPECT_EQ(Value::parse(sent[0].body), (Value{{"query", "passages"}, {"component", "vexora"}, {"version", ""}}));

    std::string bare = call(tool, Value{{"query", "bare"}, {"component", " vxproxy "}, {"version", "4.3.0.0"}});
    // A result with no passage fields is returned as the whole JSON document, cut to 8000 bytes.
    // The 9000 'z' characters make the document longer than the cut.
    EXPECT_EQ(bare.size(), 8000u) << "whole document cut at 8000";
    EXPECT_EQ(bare.rfind("{\"data\": {\"outputs\": {\"result\": [{\"x\": \"zzz", 0), 0u) << bare.substr(0, 80);
    // The component is trimmed before it is sent.
    EXPECT_EQ(Value::parse(server.received().back().body)["component"], "vxproxy");

    // A plain-text body is returned trimmed.
    EXPECT_EQ(call(tool, Value{{"query", "text"}}), "plain words");
    // JSON that is not an object is returned as its raw text.
    EXPECT_EQ(call(tool, Value{{"query", "list"}}), "[1, 2]");
    EXPECT_EQ(call(tool, Value{{"query", "unauthorized"}}), "HTTP 401: invalid token");
    EXPECT_EQ(call(tool, Value{{"query", "broken"}}), "HTTP 500: (empty body)");
    EXPECT_EQ(call(tool, Value{{"query", "html"}}), "HTTP 502: <html>" + std::string(1994, 'h'));

    ToolPtr hasty = tool_for(server.base(), certs.ca_file, "tok-secret-123", 1);
    auto started = std::chrono::steady_clock::now();
    // The time-out message gives the limit with one decimal and names the gateway base.
    EXPECT_EQ(call(hasty, Value{{"query", "slow"}}), "Error: request timed out after 1.0s (gateway: " + server.base() + ").");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));

    // The trace log has the requests, never the token.
    EXPECT_TRUE(logs.contains("token_len=14")) << logs.text();
    // "tok-secret-123" has 14 characters, so the logs record its length but never the token
    // itself.
    EXPECT_FALSE(logs.contains("tok-secret-123")) << logs.text();
}

TEST(AgentKnowledgeTool, RefusalsSendNothing) {
    NoGatewayEnv env;
    TestCerts certs;
    TlsServer server(certs);
    server.svr().Post(kPath, [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
    server.start();
    ToolPtr tool = tool_for(server.base(), certs.ca_file);

    // 4000 'q' plus 200 'c' is 4200, yet the error reports 4202. Joining query and context_text
    // adds two characters to the measured length.
    std::string q4000(4000, 'q');
    std::vector<std::pair<Value, std::string>> cases = {
        {Value{{"query", "  "}}, "Error: query must be non-empty."},
        {Value{{"query", q4000}, {"context_text", std::string(200, 'c')}},
         "Error: query (including context_text) must be at most 4096 characters (got 4202)."},
        {Value{{"query", std::string(4096, 'x')}}, ""},  // exactly at the limit: sent
        {Value{{"query", "q"}, {"component", "Vexora"}}, "Error: component must be exactly one of the gateway allowlist: "},
        {Value{{"query", "q"}, {"component", std::string(257, 'v')}},
         "Error: component must be at most 256 characters (got 257)."},
        {Value{{"query", "q"}, {"version", std::string(65, '1')}}, "Error: version must be at most 64 characters (got 65)."},
    };
    // An empty expectation marks a request that is sent. The server replies "{}", so that answer
    // starts with "{".
    for (const auto& [args, want] : cases) {
        std::string got = call(tool, args);
        const std::string expected_start = want.empty() ? std::string("{") : want;
        EXPECT_EQ(got.rfind(expected_start, 0), 0u) << got;
    }
    // Only the query of exactly 4096 characters reached the server; every other case was refused
    // before sending.
    EXPECT_EQ(server.count("POST", kPath), 1u);

    // The allow-list: 23 tags, "vexora" among them, listed sorted.
    const auto& tags = knowledge_component_allowlist();
    EXPECT_EQ(tags.size(), 23u);
    EXPECT_TRUE(std::is_sorted(tags.begin(), tags.end()));
    EXPECT_NE(std::find(tags.begin(), tags.end(), "vexora"), tags.end());

    // No token: the not-enabled text, nothing sent.
    std::string none = call(tool_for(server.base(), certs.ca_file, "   "), Value{{"query", "q"}});
    // A token of only spaces counts as no token, and the answer names the settings bearer_token
    // and vexora_knowledge.
    EXPECT_NE(none.find("bearer_token"), std::string::npos) << none;
    EXPECT_NE(none.find("vexora_knowledge"), std::string::npos) << none;
    EXPECT_EQ(server.count("POST", kPath), 1u);

    // Addresses that would carry the token in clear, or none at all.
    EXPECT_EQ(call(tool_for("http://gateway.example.invalid", ""), Value{{"query", "q"}}).rfind(
                  "Error: knowledge gateway address must use https://", 0),
              0u);
    // An empty address is refused before any connection is tried.
    EXPECT_EQ(call(tool_for("", ""), Value{{"query", "q"}}).rfind(
                  "Error: knowledge gateway address is not configured", 0),
              0u);
    // A closed port.
    int closed = server.port();
    // Stops the server, so its port has nothing listening and the connection attempt fails.
    server.stop();
    std::string base = "https://127.0.0.1:" + std::to_string(closed);
    EXPECT_EQ(call(tool_for(base, certs.ca_file), Value{{"query", "q"}}).rfind(
                  "Error: failed to reach knowledge gateway (" + base + "): ", 0),
              0u);
}

// Plain http is accepted on loopback, and the environment address replaces the configured one.
TEST(AgentKnowledgeTool, PlainHttpOnLoopbackAndTheEnvironmentAddress) {
    httplib::Server plain;
    std::string auth;
    plain.Post(kPath, [&](const httplib::Request& req, httplib::Response& res) {
        auth = req.get_header_value("Authorization");
        res.set_content(R"({"data": {"outputs": {"result": [{"content": "ok"}]}}})", "application/json");
    });
    int port = plain.bind_to_any_port("127.0.0.1");
    std::thread t([&] { plain.listen_after_bind(); });
    // Waits up to 200 × 10 ms = 2 s for the listener to run.
    for (int i = 0; i < 200 && !plain.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    {
        // The environment wins over the setting; trailing "/" removed.
        ::setenv("VEXORA_KNOWLEDGE_GATEWAY_BASE", (" http://127.0.0.1:" + std::to_string(port) + "/ ").c_str(), 1);
        // The environment value has surrounding spaces and a trailing "/"; both are removed, and
        // the configured address is never contacted.
        EXPECT_EQ(call(tool_for("https://ignored.invalid", ""), Value{{"query", "q"}}), "ok");
        ::unsetenv("VEXORA_KNOWLEDGE_GATEWAY_BASE");
    }
    // The bearer token is still sent over plain http on loopback.
    EXPECT_EQ(auth, "Bearer tok-secret-123");
    // The server must be stopped before the join, because listen_after_bind blocks until it stops.
    plain.stop();
    t.join();
}

}  // namespace agent_knowledge_test
