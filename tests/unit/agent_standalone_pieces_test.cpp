// Pieces of the standalone entry used in process: the skill-name and
// skill-directory rules, the shell allow-list middleware, the generated
// system prompt and the async-subagent section of agent.yml.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent_log_capture.hpp"
#include "cli_process.hpp"
#include "handler/agent/runtime/middleware.hpp"
#include "handler/agent/graph/async_subagents.hpp"
#include "handler/agent/safety/shell_allow_list_middleware.hpp"
#include "handler/agent/cli/skills_commands.hpp"
#include "handler/agent/graph/standalone_prompt.hpp"

namespace agent_standalone_pieces_test {

using namespace vxdiag;
using namespace vxdiag::agent;
using vxdiag::testing_util::AgentLogCapture;
namespace fs = std::filesystem;

TEST(SkillNames, TheNamingRules) {
    // The shared reason for names with wrong characters, wrong case or badly placed hyphens.
    const std::string rule = "must be lowercase alphanumeric with single hyphens only";
    struct Case {
        std::string name;
        std::optional<std::string> reason;
    };
    // Lengths count characters, so 64 a's pass and 65 fail. Lowercase letters outside ASCII pass,
    // while letters that have no case fail the rule. A name of only spaces counts as empty.
    const std::vector<Case> cases = {
        {"web-research", std::nullopt},
        {"sql2", std::nullopt},
        {"caf\xc3\xa9-r\xc3\xa9sum\xc3\xa9", std::nullopt},  // accented lowercase letters
        {"\xd0\xbf\xd0\xbe\xd0\xb8\xd1\x81\xd0\xba", std::nullopt},  // Cyrillic lowercase
        {"", "cannot be empty"},
        {"   ", "cannot be empty"},
        {std::string(64, 'a'), std::nullopt},
        {std::string(65, 'a'), "cannot exceed 64 characters"},
        {"Web-research", rule},
        {"-web", rule},
        {"web-", rule},
        {"web--research", rule},
        {"web/research", "cannot contain path components"},
        {"web\\research", "cannot contain path components"},
        {"..", "cannot contain path components"},
        {"web_research", rule},
        {"web research", rule},
        {"\xe6\x90\x9c\xe7\xb4\xa2", rule},  // letters without case are not lowercase
    };
    for (const auto& c : cases) EXPECT_EQ(validate_skill_name(c.name), c.reason) << c.name;

    // Agent names follow a different rule: underscores are allowed, but slashes are not.
    EXPECT_EQ(validate_agent_option("my_agent-2"), std::nullopt);
    EXPECT_EQ(validate_agent_option("a/b"), "must contain only letters, numbers, hyphens, and underscores");
    EXPECT_EQ(validate_agent_option(""), "cannot be empty");
}

TEST(SkillNames, DirectoryMustStayInsideTheBase) {
    cli_test::CliSandbox box;
    const std::string base = box.home + "/skills";
    fs::create_directories(base + "/inside");
    fs::create_directories(box.home + "/elsewhere");
    // leads-out lies inside base by name but is a symlink to a folder outside it.
    fs::create_directory_symlink(box.home + "/elsewhere", base + "/leads-out");
    EXPECT_EQ(validate_skill_path(base + "/inside", base), std::nullopt);
    // A path that does not exist yet is accepted when it would lie inside base.
    EXPECT_EQ(validate_skill_path(base + "/not-yet", base), std::nullopt);
    // The symlink is followed before the check, so its target outside base is refused.
    EXPECT_EQ(validate_skill_path(base + "/leads-out", base), "Skill directory must be within " + base);
    EXPECT_EQ(validate_skill_path(box.home + "/.agents/skills/x", base), "Skill directory must be within " + base);
}

TEST(SkillNames, TemplateCarriesTheNameAndSections) {
    std::string t = generate_skill_template("web-research");
    EXPECT_EQ(t.rfind("---\nname: web-research\ndescription: \"TODO: Explain what this skill does and when to use it.",
                      0),
              0u);
    // The optional front matter fields appear as commented-out lines.
    for (const char* part : {"# Web Research\n", "## Overview", "## Instructions", "### Step 1: [First Action]",
                             "### Step 3: [Final Action]", "## Best Practices", "## Examples", "**User Request:**",
                             "**Approach:**", "10 MB", "# license:", "# compatibility:", "# metadata:",
                             "# allowed-tools:"})
        EXPECT_NE(t.find(part), std::string::npos) << part;
}

// A successful tool result for the fake next handler, carrying the same call id and tool name the
// middleware sees.
ToolResult answered(const std::string& text) {
    return ToolOutput(text).to_result("call-1", "execute");
}

TEST(ShellAllowListMiddleware, AdmitsListedCommandsAndAnswersTheRest) {
    // Only commands whose program is ls or cat pass.
    ShellAllowListMiddleware mw(ShellAllowList(std::vector<std::string>{"ls", "cat"}));
    int ran = 0;
    // The next handler counts its calls, so ran shows whether the middleware let a call through.
    ToolHandler next = [&](const ToolCallRequest&) {
        ++ran;
        return answered("ran");
    };
    auto call = [&](const std::string& tool, const std::string& command) {
        ToolCallRequest req;
        req.call = ToolCall{"call-1", tool, Value{{"command", command}}};
        return mw.wrap_tool_call(req, next);
    };
    call("execute", "ls -la /tmp");
    EXPECT_EQ(ran, 1);
    // A refused call returns an error tool message and never calls next.
    ToolResult refused = call("execute", "rm -rf /tmp/x");
    EXPECT_EQ(ran, 1);
    Value msg = refused.message->to_json();
    EXPECT_EQ(msg["content"], "Shell command rejected: `rm -rf /tmp/x` is not in the allow-list. Allowed commands: "
                              "ls, cat. Please use an allowed command or try another approach.");
    EXPECT_EQ(msg["status"], "error");
    call("execute", "ls; rm -rf /");  // a second command hidden behind an allowed one
    EXPECT_EQ(ran, 1);
    call("read_file", "rm");  // not a shell tool
    EXPECT_EQ(ran, 2);

    // An empty list is rejected in the constructor with the message below.
    EXPECT_THROW(
        {
            try {
                ShellAllowListMiddleware bad(ShellAllowList(std::vector<std::string>{}));
            } catch (const ShellAllowListError& e) {
                EXPECT_STREQ(e.what(), "allow_list must not be empty; disable shell access instead");
                throw;
            }
        },
        ShellAllowListError);
    // SHELL_ALLOW_ALL is refused by the constructor as well.
    EXPECT_THROW(ShellAllowListMiddleware{ShellAllowList{SHELL_ALLOW_ALL}}, ShellAllowListError);
}

TEST(StandalonePrompt, FillsEveryPlaceholderAndWarnsAboutTheRest) {
    // Every known placeholder plus an unknown one; the unknown {left_over} stays in the output and
    // is named in a log warning.
    const std::string tmpl =
        "{mode_description}|{interactive_preamble}|{ambiguity_guidance}|{todo_guidance}|{model_identity_section}|"
        "{working_dir_section}|{skills_path}|{left_over}";
    AgentLogCapture log;
    // The arguments are the agent name, the sandbox kind or nullopt, the interactive flag, the
    // work directory and the template.
    std::string interactive = get_system_prompt("ops", std::nullopt, true, "/srv/work", tmpl);
    std::string headless = get_system_prompt("ops", std::nullopt, false, "/srv/work", tmpl);
    EXPECT_NE(interactive, headless);
    EXPECT_NE(headless.find("Never ask questions"), std::string::npos);
    EXPECT_NE(interactive.find("ask the user to confirm the plan"), std::string::npos);
    EXPECT_NE(interactive.find("The working directory is `/srv/work`. Use absolute paths"), std::string::npos);
    // The skills path is the per-agent user directory under HOME, followed directly by the next
    // template field.
    EXPECT_NE(interactive.find("/.vxdiag/agent/ops/skills|"), std::string::npos);
    EXPECT_NE(interactive.find("{left_over}"), std::string::npos);
    EXPECT_TRUE(log.contains("{left_over}")) << log.text();

    // With a sandbox named, the text tells the agent that local files cannot be reached.
    std::string sandboxed = get_system_prompt("ops", "modal", false, "/workspace", tmpl);
    EXPECT_NE(sandboxed.find("remote modal sandbox"), std::string::npos);
    EXPECT_NE(sandboxed.find("local files are not reachable"), std::string::npos);

    // The installed template leaves nothing unfilled.
    AgentLogCapture clean;
    // Without a template argument, the installed template is used.
    std::string real = get_system_prompt("agent", std::nullopt, true, "/srv");
    EXPECT_NE(real.find("### Working Directory"), std::string::npos) << real;
    EXPECT_FALSE(clean.contains("placeholders")) << clean.text();
}

TEST(AsyncSubagents, ReadsValidEntriesAndSkipsTheRest) {
    cli_test::CliSandbox box;
    const std::string path = box.home + "/agent.yml";
    // researcher is complete, broken lacks a graph_id, and plain is not a mapping; only the first
    // is kept, and the other two are named in the log.
    cli_test::write_file(path,
                         "async_subagents:\n"
                         "  researcher:\n    description: Looks things up\n    graph_id: research\n"
                         "    url: https://graphs.example\n    headers:\n      x-team: ops\n"
                         "  broken:\n    description: no graph\n"
                         "  plain: just text\n");
    AgentLogCapture log;
    auto agents = load_async_subagents(path);
    ASSERT_EQ(agents.size(), 1u);
    EXPECT_EQ(agents[0].name, "researcher");
    EXPECT_EQ(agents[0].graph_id, "research");
    EXPECT_EQ(agents[0].url, "https://graphs.example");
    EXPECT_EQ(agents[0].headers, (Value{{"x-team", "ops"}}));
    EXPECT_TRUE(log.contains("broken")) << log.text();
    EXPECT_TRUE(log.contains("plain")) << log.text();

    // Unparsable YAML and a missing file both yield an empty list.
    cli_test::write_file(path, "async_subagents: [unclosed\n");
    EXPECT_TRUE(load_async_subagents(path).empty());
    EXPECT_TRUE(load_async_subagents(box.home + "/missing.yml").empty());
}

}  // namespace agent_standalone_pieces_test
