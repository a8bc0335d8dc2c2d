// `zorvane -n` with the built binary against the scripted model server on
// loopback: the shell allow-list enforced inside the graph, a run started
// with a skill, piped input ahead of the message, quiet output, and the
// thread the run leaves in sessions.db as `zorvane threads` lists it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../unit/cli_process.hpp"
#include "scripted_model_server.hpp"

namespace zorvane_oneshot_test {

using cli_test::CliRun;
using cli_test::CliSandbox;
using vxdiag::testing_util::ScriptedModelServer;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

struct Zorvane : CliSandbox {
    Zorvane() { program = ZORVANE_BINARY; }
    CliRun run(const ScriptedModelServer& server, const std::vector<std::string>& args,
               std::optional<std::string> piped = std::nullopt, const std::vector<std::string>& extra_env = {}) {
        input = std::move(piped);
        std::vector<std::string> env = {"OPENAI_BASE_URL=" + server.base_url(), "OPENAI_API_KEY=sk-test-1",
                                        "UI_CHARSET_MODE=unicode"};
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        std::vector<std::string> all = {"-M", "openai:gpt-test"};
        all.insert(all.end(), args.begin(), args.end());
        return start(all, "", false, env).wait();
    }
};

Json answer_script(const std::string& text) {
    return Json{{"turns", {{{"match", {{"last_role", "user"}}}, {"text", text}}}}};
}

// The last user message of the first request the model received.
std::string first_user_message(const ScriptedModelServer& server) {
    Json reqs = server.requests();
    if (reqs.empty()) return "";
    const Json& msgs = reqs[0]["body"]["messages"];
    for (auto it = msgs.rbegin(); it != msgs.rend(); ++it)
        if ((*it)["role"] == "user") return (*it)["content"].is_string() ? (*it)["content"].get<std::string>()
                                                                         : (*it)["content"].dump();
    return "";
}

// The tool answers the model received in its last request, by call id.
std::map<std::string, std::string> tool_answers(const ScriptedModelServer& server) {
    std::map<std::string, std::string> out;
    Json reqs = server.requests();
    if (reqs.empty()) return out;
    for (const auto& m : reqs.back()["body"]["messages"])
        if (m["role"] == "tool") out[m["tool_call_id"]] = m["content"].is_string() ? m["content"].get<std::string>()
                                                                                    : m["content"].dump();
    return out;
}

TEST(ZorvaneOneShot, AllowListAdmitsLsAndRefusesRmInsideTheGraph) {
    Zorvane z;
    cli_test::write_file(z.work + "/keep.txt", "precious");
    ScriptedModelServer server(Json{
        {"turns",
         {{{"match", {{"last_role", "user"}}},
           {"tool_calls",
            {{{"id", "call_ls"}, {"name", "execute"}, {"args", "{\"command\": \"ls\"}"}},
             {{"id", "call_rm"}, {"name", "execute"}, {"args", "{\"command\": \"rm -f keep.txt\"}"}}}}},
          {{"match", {{"last_role", "tool"}}}, {"text", "Listed."}}}}});
    server.start();
    CliRun r = z.run(server, {"-S", "ls", "-n", "tidy up"});
    EXPECT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_TRUE(fs::exists(z.work + "/keep.txt"));
    auto answers = tool_answers(server);
    EXPECT_NE(answers["call_ls"].find("keep.txt"), std::string::npos) << answers["call_ls"];
    EXPECT_EQ(answers["call_rm"],
              "Shell command rejected: `rm -f keep.txt` is not in the allow-list. Allowed commands: ls. Please use "
              "an allowed command or try another approach.");
    EXPECT_NE(r.out.find("Listed.\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Agent: agent (default) | Model: gpt-test | Thread: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\u2713 Task completed"), std::string::npos) << r.out;
}

TEST(ZorvaneOneShot, WithoutAnAllowListTheModelGetsNoShell) {
    Zorvane z;
    ScriptedModelServer server(answer_script("No shell."));
    server.start();
    CliRun r = z.run(server, {"-q", "-n", "hi"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "No shell.\n");
    std::vector<std::string> tools;
    Json reqs = server.requests();
    ASSERT_FALSE(reqs.empty());
    for (const auto& t : reqs[0]["body"]["tools"]) tools.push_back(t["function"]["name"].get<std::string>());
    EXPECT_EQ(std::find(tools.begin(), tools.end(), "execute"), tools.end());
    EXPECT_NE(std::find(tools.begin(), tools.end(), "read_file"), tools.end()) << reqs[0]["body"].dump();
}

// The page fetch is always offered; web search only with a key.
TEST(ZorvaneOneShot, WebToolsFollowTheSearchKey) {
    for (bool keyed : {false, true}) {
        Zorvane z;
        ScriptedModelServer server(answer_script("ok"));
        server.start();
        std::vector<std::string> env;
        if (keyed) env.push_back("TAVILY_API_KEY=tvly-test");
        CliRun r = z.run(server, {"-q", "-n", "hi"}, std::nullopt, env);
        EXPECT_EQ(r.status, 0) << r.err;
        Json reqs = server.requests();
        ASSERT_FALSE(reqs.empty());
        std::vector<std::string> tools;
        for (const auto& t : reqs[0]["body"]["tools"]) tools.push_back(t["function"]["name"].get<std::string>());
        EXPECT_NE(std::find(tools.begin(), tools.end(), "fetch_url"), tools.end()) << keyed;
        EXPECT_EQ(std::find(tools.begin(), tools.end(), "web_search") != tools.end(), keyed) << keyed;
    }
}

TEST(ZorvaneOneShot, RunStartedWithASkill) {
    Zorvane z;
    const std::string dir = z.home + "/.vxdiag/agent/agent/skills/log-triage";
    fs::create_directories(dir);
    cli_test::write_file(dir + "/SKILL.md",
                         "---\nname: log-triage\ndescription: Find errors in logs\n---\n\nGrep for ERROR first.\n");
    ScriptedModelServer server(answer_script("Triaged."));
    server.start();
    CliRun r = z.run(server, {"--skill", "Log-Triage", "-q", "-n", "look at app.log"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Triaged.\n");
    std::string sent = first_user_message(server);
    EXPECT_NE(sent.find("Grep for ERROR first."), std::string::npos) << sent;
    EXPECT_NE(sent.find("look at app.log"), std::string::npos) << sent;

    CliRun missing = z.run(server, {"--skill", "nope", "-n", "x"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE((missing.out + missing.err).find("Skill not found: nope"), std::string::npos) << missing.out;
}

TEST(ZorvaneOneShot, PipedInputComesBeforeTheMessage) {
    Zorvane z;
    ScriptedModelServer server(answer_script("Reviewed."));
    server.start();
    CliRun r = z.run(server, {"-q", "-n", "review this"}, std::string("diff --git a b\n"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(first_user_message(server), "diff --git a b\n\nreview this");

    // Piped alone, the text is the task.
    ScriptedModelServer alone(answer_script("Ok."));
    alone.start();
    CliRun a = z.run(alone, {"-q"}, std::string("just the pipe\n"));
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(a.out, "Ok.\n");
    EXPECT_EQ(first_user_message(alone), "just the pipe");
}

TEST(ZorvaneOneShot, ThreadsListShowsTheRun) {
    Zorvane z;
    ScriptedModelServer server(answer_script("Saved."));
    server.start();
    ASSERT_EQ(z.run(server, {"-q", "-n", "remember me"}).status, 0);
    CliRun list = z.run(server, {"threads", "list", "--json", "-v"});
    Json doc = Json::parse(list.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << list.out << list.err;
    ASSERT_EQ(doc["data"].size(), 1u);
    EXPECT_EQ(doc["data"][0]["agent_name"], "agent");
    EXPECT_EQ(doc["data"][0]["message_count"], 2);
    EXPECT_EQ(doc["data"][0]["initial_prompt"], "remember me");
    std::string id = doc["data"][0]["thread_id"];
    CliRun text = z.run(server, {"threads", "list"});
    EXPECT_NE(text.out.find(id), std::string::npos) << text.out;
}

TEST(ZorvaneOneShot, McpServerToolsReachTheModel) {
    Zorvane z;
    fs::create_directories(z.home + "/.vxdiag/config");
    cli_test::write_file(z.home + "/.vxdiag/config/.mcp.json",
                         Json{{"mcpServers", {{"probe", {{"command", VXDIAG_MCP_TEST_SERVER}}}}}}.dump());
    ScriptedModelServer server(answer_script("Tools seen."));
    server.start();
    CliRun r = z.run(server, {"-n", "what tools?"});
    EXPECT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_NE(r.out.find(" MCP tool"), std::string::npos) << r.out;
    Json reqs = server.requests();
    ASSERT_FALSE(reqs.empty());
    size_t mcp_tools = 0;
    for (const auto& t : reqs[0]["body"]["tools"])
        if (t["function"]["name"].get<std::string>().find("probe") != std::string::npos) ++mcp_tools;
    EXPECT_GT(mcp_tools, 0u) << reqs[0]["body"]["tools"].dump();

    CliRun off = z.run(server, {"--no-mcp", "-n", "again"});
    EXPECT_EQ(off.status, 0) << off.err;
    EXPECT_EQ(off.out.find(" MCP tool"), std::string::npos) << off.out;
    CliRun missing = z.run(server, {"--mcp-config", z.home + "/none.json", "-n", "x"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.out.find("Error: MCP config file not found: "), std::string::npos) << missing.out;
}

TEST(ZorvaneOneShot, ModelErrorsAndUnavailableModes) {
    Zorvane z;
    ScriptedModelServer server(answer_script("x"));
    server.start();
    CliRun bad = z.run(server, {"-M", "nosuchprovider:model", "-n", "x"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE((bad.out + bad.err).find("Error:"), std::string::npos);
    for (const char* type : {"modal", "langsmith"}) {
        CliRun sandbox = z.run(server, {"--sandbox", type, "-n", "x"});
        EXPECT_EQ(sandbox.status, 1) << type;
        EXPECT_NE(sandbox.err.find("Error: Sandbox '" + std::string(type) + "' is not available"), std::string::npos)
            << sandbox.err;
    }
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace zorvane_oneshot_test
