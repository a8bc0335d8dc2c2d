/*
 * Checks how memory files, skills, local context and subagents reach the model's system prompt.
 * Two tests drive MemoryMiddleware and SkillsMiddleware directly: before_agent loads their sources
 * into state channels, and wrap_model_call renders those channels from the request's state into
 * the prompt. Two more tests run a scripted chat model through whole graphs, one from
 * create_deep_agent and one from create_cli_agent, and then inspect the requests the model
 * received.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "handler/agent/backends/backends.hpp"
#include "handler/agent/tools/builtin_tools.hpp"
#include "handler/agent/runtime/agent_graph.hpp"
#include "handler/agent/runtime/checkpoint.hpp"
#include "handler/agent/graph/cli_agent.hpp"
#include "handler/agent/session/agent_settings_file.hpp"
#include "handler/agent/graph/local_context.hpp"
#include "handler/agent/session/settings.hpp"
#include "handler/agent/graph/memory_middleware.hpp"
#include "handler/agent/skills/skill_crypto.hpp"
#include "handler/agent/skills/skills_middleware.hpp"
#include "handler/agent/graph/subagents.hpp"
#include "env_guard.hpp"
#include "scripted_chat_model.hpp"
#include "temp_dir.hpp"

namespace agent_memory_skills_test {

using namespace vxdiag;
using namespace vxdiag::agent;
using testing_util::ScriptedChatModel;
using testing_util::ScriptedReply;
using testing_util::EnvGuard;
using testing_util::TempDir;
namespace fs = std::filesystem;

// Shorthand for the tool calls that the scripted replies return.
ToolCall tc(std::string id, std::string name, Value args) { return ToolCall{std::move(id), std::move(name), std::move(args)}; }

// Runs the middleware's model-call wrapper with a handler that only records the system prompt it
// is handed and returns an empty response. The prompt can then be checked after the middleware has
// changed it, with no model involved.
std::string prompt_of(const ModelRequest& req, const std::shared_ptr<AgentMiddleware>& m) {
    std::string seen;
    m->wrap_model_call(req, [&](const ModelRequest& r) {
        seen = r.system_prompt_text();
        return ModelResponse{};
    });
    return seen;
}

TEST(MemoryMiddleware, ExistingSourcesInOrderWithPaths) {
    TempDir t;
    std::string user = t.write("agent/AGENTS.md", "Always answer in English.\n");
    std::string project = t.write("repo/AGENTS.md", "This repo is the payments cluster.\n");
    std::string empty = t.write("repo/.zorvane/AGENTS.md", "");
    // Four sources in this order: the user file, a path never written, an empty file, and the
    // project file.
    auto m = std::make_shared<MemoryMiddleware>(std::make_shared<FileBackend>(t.path()),
                                                std::vector<std::string>{user, t.file("missing/AGENTS.md"), empty, project});
    Runtime rt("t", nullptr, Value::object(), {}, {}, nullptr);
    AgentState st;
    auto u = m->before_agent(st, rt);
    ASSERT_TRUE(u);
    const Value& contents = u->channels["memory_contents"];
    // The missing file is dropped and the empty one kept, so 4 − 1 = 3 entries remain. They are
    // keyed by path and stay in the listed order.
    ASSERT_EQ(contents.size(), 3u);
    EXPECT_EQ(contents.begin().key(), user);
    EXPECT_EQ((++contents.begin()).key(), empty);
    // Once the loaded contents sit in state, a second before_agent finds nothing new and returns
    // no update.
    st.set("memory_contents", contents);
    EXPECT_FALSE(m->before_agent(st, rt));  // unchanged: no update

    ModelRequest req;
    req.system_prompt = "BASE";
    req.state = Value{{"memory_contents", contents}};
    std::string p = prompt_of(req, m);
    // rfind(x, 0) == 0 is a prefix test: the memory section follows the base prompt after a blank
    // line.
    EXPECT_EQ(p.rfind("BASE\n\n## Memory\n\n", 0), 0u) << p;
    size_t a = p.find("### `" + user + "`\n\nAlways answer in English.");
    // An empty file is rendered as "(empty)", and the offsets a < b < c check that the headings
    // keep the source order.
    size_t b = p.find("### `" + empty + "`\n\n(empty)");
    size_t c = p.find("### `" + project + "`\n\nThis repo is the payments cluster.");
    EXPECT_TRUE(a != std::string::npos && b != std::string::npos && c != std::string::npos && a < b && b < c) << p;
    // The prompt points at the user file's path as the place to add memories.
    EXPECT_NE(p.find("add it to `" + user + "`"), std::string::npos) << p;
}

TEST(SkillsMiddleware, LaterSourceWinsAndPromptNamesEverySkill) {
    TempDir t;
    t.write("builtin/a/SKILL.md", "---\nname: a\ndescription: built-in a\n---\nA\n");
    // This copy of skill a is encrypted; the decrypting backend around the file backend lets it
    // load like the plain ones.
    t.write("user/a/SKILL.md", encrypt_skill_content("---\nname: a\ndescription: user a\n---\nsecret A\n"));
    t.write("user/b/SKILL.md", "---\nname: b\ndescription: user b\n---\nB\n");
    auto backend = std::make_shared<DecryptingFilesystemBackend>(std::make_shared<FileBackend>(t.path()));
    // Sources are listed as builtin, user, project; the project directory is never created.
    auto m = std::make_shared<SkillsMiddleware>(
        backend, std::vector<std::string>{t.file("builtin"), t.file("user"), t.file("project")});
    auto skills = m->load();
    // Skill a appears in two sources but is kept once, from the later user source. b is the second
    // entry, and the missing project directory adds nothing.
    ASSERT_EQ(skills.size(), 2u);
    EXPECT_EQ(skills[0].description, "user a");
    EXPECT_EQ(skills[0].path, t.file("user/a/SKILL.md"));

    Runtime rt("t", nullptr, Value::object(), {}, {}, nullptr);
    AgentState st;
    auto u = m->before_agent(st, rt);
    ASSERT_TRUE(u);
    ModelRequest req;
    req.system_prompt = "BASE";
    // Using the update's channels as the request state gives the prompt exactly what before_agent
    // loaded.
    req.state = u->channels;
    std::string p = prompt_of(req, m);
    EXPECT_NE(p.find("- **a**: user a\n  Read `" + t.file("user/a/SKILL.md") + "` before using it."), std::string::npos)
        << p;
    EXPECT_NE(p.find("- **b**: user b"), std::string::npos) << p;
    EXPECT_NE(p.find("read the skill's SKILL.md file in full"), std::string::npos) << p;
    // Each source directory is listed, including the project one that doesn't exist.
    EXPECT_NE(p.find("- `" + t.file("project") + "`"), std::string::npos) << p;

    // The rendered list comes from state, not from load: an empty skills_metadata array yields the
    // no-skills text even though two skills were loaded above.
    req.state = Value{{"skills_metadata", Value::array()}};
    EXPECT_NE(prompt_of(req, m).find("No skills are installed."), std::string::npos);
}

// The whole chain on one graph: the model's system prompt holds the memory
// file, the skill list and the local context; it reads an encrypted skill
// in plain text and hands a task to a subagent defined in a file, which runs
// with the file's prompt.
TEST(AgentWithMemorySkillsAndSubagents, ScriptedRun) {
    TempDir t;
    std::string work = t.file("work");
    fs::create_directories(work);
    std::string memory = t.write("home/agent/AGENTS.md", "Remember: cluster prod is read-only.\n");
    std::string skill = t.write("home/skills/triage/SKILL.md",
                                encrypt_skill_content("---\nname: triage\ndescription: Log triage\n---\n"
                                                      "Count the errors by code.\n"));
    t.write("home/agent/agents/rev/AGENTS.md",
            "---\nname: reviewer\ndescription: Reviews findings\n---\nYou are the reviewer of findings.\n");

    // The reply depends on the conversation. A request whose first message isn't "go" belongs to
    // the subagent and gets "reviewed: fine". In the main thread, a human last message asks to
    // read the skill file, and a tool result holding the skill's text asks for the task tool.
    // Anything else ends the run with "done: " plus the last message's text.
    auto model = std::make_shared<ScriptedChatModel>([&](const ModelRequest& r, size_t) {
        const auto& last = r.messages.back();
        if (r.messages.front()->text() != "go") return ScriptedReply::text({"reviewed: fine"});
        if (last->type == MessageType::Human)
            return ScriptedReply::calls({tc("r1", "read_file", Value{{"file_path", skill}})});
        if (last->type == MessageType::Tool && last->text().find("Count the errors") != std::string::npos)
            return ScriptedReply::calls(
                {tc("t1", "task", Value{{"description", "review this"}, {"subagent_type", "reviewer"}})});
        return ScriptedReply::text({"done: " + last->text()});
    });

    // Tools work in the work directory through a backend that decrypts what they read, so
    // read_file returns the skill in plain text.
    auto main = std::make_shared<DecryptingFilesystemBackend>(std::make_shared<LocalShellBackend>(work));
    DeepAgentOptions o;
    o.model = model;
    o.system_prompt = "You are the diagnostic agent.";
    o.backend = composite_with_result_routes(main);
    o.checkpointer = std::make_shared<InMemoryCheckpointStore>();
    // Memory is read through a plain FileBackend on the same directory. Skills get their own
    // decrypting wrapper because the skill file is stored encrypted.
    auto real_files = std::make_shared<FileBackend>(work);
    o.middleware = {
        std::make_shared<MemoryMiddleware>(real_files, std::vector<std::string>{memory}),
        std::make_shared<SkillsMiddleware>(std::make_shared<DecryptingFilesystemBackend>(real_files),
                                           std::vector<std::string>{t.file("home/skills")}),
        std::make_shared<LocalContextMiddleware>(main),
    };
    // Each subagent found under the agents directory becomes a spec; the reviewer from
    // rev/AGENTS.md is the one the task call names.
    for (const auto& s : list_subagents(t.file("home/agent/agents"), std::nullopt))
        o.subagents.push_back(to_subagent_spec(s));
    AgentGraph g = create_deep_agent(o);

    RunConfig cfg;
    cfg.thread_id = "p";
    auto s = g.stream(StreamInput::of_text("go"), cfg);
    // Draining the stream runs the graph to its end.
    while (s.next()) {
    }
    // The subagent's "reviewed: fine" came back as the task tool's result, and the main model then
    // prefixed it with "done: ".
    EXPECT_EQ(g.get_state("p").values.messages().back()->text(), "done: reviewed: fine");

    auto reqs = model->requests();
    // At least four requests are expected: the read call, the task call, the subagent's answer and
    // the final answer.
    ASSERT_GE(reqs.size(), 4u);
    // The first request of the main thread carries every section: the base prompt, then memory,
    // the skill list and the local context.
    std::string first = reqs[0].system_prompt.get<std::string>();
    EXPECT_EQ(first.rfind("You are the diagnostic agent.\n\n## Memory", 0), 0u) << first;
    EXPECT_NE(first.find("Remember: cluster prod is read-only."), std::string::npos) << first;
    EXPECT_NE(first.find("- **triage**: Log triage\n  Read `" + skill + "`"), std::string::npos) << first;
    EXPECT_NE(first.find("## Local Context\n\n**Current Directory**: `" + work + "`"), std::string::npos) << first;
    // The model read the encrypted skill in plain text.
    EXPECT_NE(reqs[1].messages.back()->text().find("Count the errors by code."), std::string::npos);
    // The subagent ran with its file's prompt.
    bool sub_seen = false;
    for (const auto& r : reqs)
        if (r.messages.front()->text() == "review this") {
            sub_seen = true;
            EXPECT_EQ(r.system_prompt, "You are the reviewer of findings.");
        }
    EXPECT_TRUE(sub_seen);
    // The local context is kept in the thread's state.
    StateSnapshot snap = g.get_state("p");
    const Value* ctx = snap.values.get("local_context");
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->get<std::string>().rfind("## Local Context", 0), 0u);
}

// The graph of the agent command picks up the user's memory file, skills
// and subagents and the local context.
TEST(CliAgentContext, MemorySkillsSubagentsAndLocalContextAreWired) {
    EnvGuard env{{"HOME", "VXDIAG_HOME", "ZORVANE_CLI_EXTRA_SKILLS_DIRS", "ZORVANE_CLI_SHELL_ALLOW_LIST"}};
    TempDir home;
    // These variables are unset so that only HOME decides where the agent's files are looked up.
    for (const char* n : {"VXDIAG_HOME", "ZORVANE_CLI_EXTRA_SKILLS_DIRS", "ZORVANE_CLI_SHELL_ALLOW_LIST"})
        EnvGuard::set(n, std::nullopt);
    EnvGuard::set("HOME", home.path());
    fs::path old_cwd = fs::current_path();
    std::string work = home.file("work");
    fs::create_directories(work);
    // The working directory is moved to work so the local context reports it; the old one is
    // restored at the end.
    fs::current_path(work);
    // Both resets run before the files are written and again at the end, so this test's HOME does
    // not carry over into other tests.
    reset_user_home_dir_for_tests();
    reset_settings_for_tests();
    // Memory and subagents sit under the vxdiag directory, matching the name passed to
    // create_cli_agent, while skills sit beside it.
    home.write(".vxdiag/agent/vxdiag/AGENTS.md", "Prefer short answers.\n");
    std::string skill = home.write(".vxdiag/agent/skills/triage/SKILL.md",
                                   encrypt_skill_content("---\nname: triage\ndescription: Log triage\n---\nCount codes.\n"));
    home.write(".vxdiag/agent/vxdiag/agents/rev/AGENTS.md",
               "---\nname: reviewer\ndescription: Reviews findings\n---\nYou review.\n");

    // The model has only two turns: a human last message asks to read the skill, and anything else
    // gets "ok". That is why exactly two requests are expected.
    auto model = std::make_shared<ScriptedChatModel>([&](const ModelRequest& r, size_t) {
        if (r.messages.back()->type == MessageType::Human)
            return ScriptedReply::calls({tc("r1", "read_file", Value{{"file_path", skill}})});
        return ScriptedReply::text({"ok"});
    });
    CliAgentOptions o;
    o.system_prompt = "BASE";
    // Auto approval and non-interactive mode, with ask_user off, let the read_file call run
    // without waiting on a user.
    o.auto_approve = true;
    o.interactive = false;
    o.enable_ask_user = false;
    o.checkpointer = std::make_shared<InMemoryCheckpointStore>();
    CliAgent agent = create_cli_agent(model, "vxdiag", std::move(o));
    RunConfig cfg;
    cfg.thread_id = "t";
    auto s = agent.graph.stream(StreamInput::of_text("go"), cfg);
    while (s.next()) {
    }
    auto reqs = model->requests();
    ASSERT_EQ(reqs.size(), 2u);
    std::string p = reqs[0].system_prompt.get<std::string>();
    EXPECT_NE(p.find("Prefer short answers."), std::string::npos) << p;
    EXPECT_NE(p.find("- **triage**: Log triage"), std::string::npos) << p;
    EXPECT_NE(p.find("**Current Directory**: `" + work + "`"), std::string::npos) << p;
    EXPECT_NE(reqs[1].messages.back()->text().find("Count codes."), std::string::npos);  // read in plain text
    bool listed = false;
    // The subagent shows up only in the task tool's description, which must name the reviewer;
    // listed keeps the result for the last tool named task.
    for (const auto& t : agent.graph.tools())
        if (t->name == "task") listed = t->description.find("reviewer") != std::string::npos;
    EXPECT_TRUE(listed);

    fs::current_path(old_cwd);
    reset_settings_for_tests();
    reset_user_home_dir_for_tests();
}

}  // namespace agent_memory_skills_test
