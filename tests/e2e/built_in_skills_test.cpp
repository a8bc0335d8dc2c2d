// The built-in skills delivered beside the executables (remember,
// skill-creator, cluster-health-check): `zorvane skills list` shows them as
// built-in, a user skill of the same name replaces one, and an editor's
// session over `--acp` offers them to the model, which reads them.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../unit/cli_process.hpp"
#include "acp_client.hpp"
#include "scripted_model_server.hpp"

namespace built_in_skills_test {

using acp_test::AcpClient;
using vxdiag::testing_util::ScriptedModelServer;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Where the build put the skills: beside the executable, as an installation has them.
std::string built_in_dir() {
    // ZORVANE_BINARY comes from the build, so the directory is found relative to wherever the
    // binary landed. For example, /b/bin/zorvane gives /b/bin/conf/agent/built_in_skills.
    return (fs::path(ZORVANE_BINARY).parent_path() / "conf" / "agent" / "built_in_skills").string();
}

// Runs `skills list --json` in the sandbox, with any extra arguments such as an agent selection
// appended. A nonzero exit is recorded without stopping the test. Output that does not parse is
// reported together with stdout and stderr, and a null document is returned.
Json skills_json(const cli_test::CliSandbox& box, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"skills", "list", "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    cli_test::CliRun r = box.run(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    try {
        return Json::parse(r.out);
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what() << "\n" << r.out << r.err;
        return nullptr;
    }
}

// Indexes the entries of "data" by their "name". A later entry with the same name overwrites an
// earlier one, so duplicates must be counted on the raw array, as the test below does.
std::map<std::string, Json> by_name(const Json& doc) {
    std::map<std::string, Json> out;
    for (const auto& s : doc["data"]) out[s["name"]] = s;
    return out;
}

TEST(BuiltInSkills, ListedAsBuiltInForEveryAgentAndReplacedByAUserSkill) {
    cli_test::CliSandbox box;
    box.program = ZORVANE_BINARY;
    // The empty argument list runs the default agent, and the second list selects the vxdiag
    // agent. The built-ins must show up for both.
    for (const std::vector<std::string>& agent : {std::vector<std::string>{}, {"--agent", "vxdiag"}}) {
        SCOPED_TRACE(agent.empty() ? "the default agent" : "agent vxdiag");
        auto skills = by_name(skills_json(box, agent));
        for (const char* name : {"remember", "skill-creator", "cluster-health-check"}) {
            // ASSERT ends this iteration before indexing, because std::map's operator[] would
            // otherwise insert an empty entry for a missing name.
            ASSERT_TRUE(skills.count(name)) << name;
            EXPECT_EQ(skills[name]["source"], "built-in");
            // For "remember" this expects <built_in_dir>/remember/SKILL.md.
            EXPECT_EQ(skills[name]["path"], built_in_dir() + "/" + name + "/SKILL.md");
            EXPECT_FALSE(skills[name]["description"].get<std::string>().empty());
        }
    }

    // The user's own "remember" (the vxdiag assistant's directory) wins for that agent only.
    fs::create_directories(box.home + "/.vxdiag/agent/skills/remember");
    // The front matter gives the user skill the same name as the built-in but a distinct
    // description. That description is how the test tells which of the two was listed.
    cli_test::write_file(box.home + "/.vxdiag/agent/skills/remember/SKILL.md",
                         "---\nname: remember\ndescription: my own notes\n---\nKeep it short.\n");
    Json mine = skills_json(box, {"--agent", "vxdiag"});
    size_t named = 0;
    // Adds one per entry named "remember". A count of 1 means the user skill replaced the built-in
    // instead of being listed beside it.
    for (const auto& s : mine["data"]) named += s["name"] == "remember";
    EXPECT_EQ(named, 1u) << mine.dump();
    EXPECT_EQ(by_name(mine)["remember"]["source"], "user");
    EXPECT_EQ(by_name(mine)["remember"]["description"], "my own notes");
    // Without --agent, the default agent still reports the built-in source.
    EXPECT_EQ(by_name(skills_json(box))["remember"]["source"], "built-in");
}

// An editor's session: the model is told of both skills with their paths,
// and reading one gives it the skill's instructions.
TEST(BuiltInSkills, AnEditorSessionOffersThemToTheModel) {
    cli_test::CliSandbox box;
    const std::string remember = built_in_dir() + "/remember/SKILL.md";
    // The first request, which ends with a user message, gets a read_file call for remember's
    // SKILL.md. The follow-up, which ends with the tool result, gets plain text. That makes
    // exactly two model requests.
    ScriptedModelServer server(Json{
        {"turns",
         {{{"match", {{"last_role", "user"}}},
           {"tool_calls", {Json{{"id", "call_skill"}, {"name", "read_file"}, {"args", Json{{"file_path", remember}}.dump()}}}}},
          {{"match", {{"last_role", "tool"}}}, {"text", "Noted."}}}}});
    server.start();
    // HOME points at the sandbox and the OpenAI base URL at the scripted server, so the session
    // talks only to that server.
    AcpClient client(ZORVANE_BINARY, {"-M", "openai:gpt-test", "--acp"}, box.work,
                     {"HOME=" + box.home, "OPENAI_BASE_URL=" + server.base_url(), "OPENAI_API_KEY=sk-test-1"});
    // The ACP session must be initialized before session/new is accepted.
    Json init = client.request("initialize", Json{{"protocolVersion", 1}, {"clientCapabilities", Json::object()}});
    ASSERT_TRUE(init.contains("result")) << init.dump() << client.stderr_text();
    Json opened = client.request("session/new", Json{{"cwd", box.work}, {"mcpServers", Json::array()}});
    ASSERT_TRUE(opened.contains("result")) << opened.dump() << client.stderr_text();
    Json done = client.prompt(opened["result"]["sessionId"], "remember what we found");
    EXPECT_EQ(done["result"]["stopReason"], "end_turn") << done.dump() << client.stderr_text();

    Json reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u) << client.stderr_text();
    // The first message of the first request is searched as the prompt the model was given.
    const std::string system = reqs[0]["body"]["messages"][0].dump();
    EXPECT_NE(system.find("**remember**"), std::string::npos) << system;
    EXPECT_NE(system.find("**skill-creator**"), std::string::npos) << system;
    EXPECT_NE(system.find(remember), std::string::npos) << system;
    std::string answer;
    for (const auto& m : reqs[1]["body"]["messages"])
        if (m["role"] == "tool") answer += m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
    EXPECT_NE(answer.find("# Remember"), std::string::npos) << answer;
    EXPECT_NE(answer.find("~/.vxdiag/agent/<assistant>/AGENTS.md"), std::string::npos) << answer;
    // Closing the client waits for the process to exit, and that exit status must be 0.
    EXPECT_EQ(client.close_and_wait(), 0) << client.stderr_text();
}

}  // namespace built_in_skills_test
