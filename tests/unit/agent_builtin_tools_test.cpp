/*
 * Tests for the built-in agent tools and the deep-agent wiring around them. The filesystem tools
 * are called directly through `call`, which checks and completes the arguments and then runs the
 * tool in a fresh Runtime and context. Whole agent runs use a ScriptedChatModel whose reply
 * depends on the request index or on the first message. Those runs cover offloading large tool
 * results into /large_tool_results, subagents reached through the task tool, and approval
 * interrupts raised inside a subagent that pause the top-level stream and resume it.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "handler/agent/tools/builtin_tools.hpp"
#include "handler/agent/runtime/approval.hpp"
#include "handler/agent/runtime/checkpoint.hpp"
#include "scripted_chat_model.hpp"

namespace agent_builtin_tools_test {

using namespace vxdiag;
using namespace vxdiag::agent;
using testing_util::ScriptedChatModel;
using testing_util::ScriptedReply;
namespace fs = std::filesystem;

// Unlike TempTree, the root is not normalized, files are written in text mode and parent
// directories are not created. Tests therefore write only top-level files.
struct TempDir {
    fs::path root;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "vxdiag-builtin-XXXXXX").string();
        root = fs::path(::mkdtemp(tmpl.data()));
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    std::string path(const std::string& rel) const { return (root / rel).string(); }
    void put(const std::string& rel, const std::string& text) const { std::ofstream(root / rel) << text; }
    std::string get(const std::string& rel) const {
        std::ifstream f(root / rel);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
};

// Holds the tool message text and its status, either "success" or "error", as the model would see
// them.
struct Answer {
    std::string text;
    std::string status;
};

// Returns null when no tool has the name, which is how the tests check that a tool is absent.
ToolPtr find(const std::vector<ToolPtr>& tools, const std::string& name) {
    for (const auto& t : tools)
        if (t->name == name) return t;
    return nullptr;
}

// Arguments are checked first. On failure the text is prefixed "args: ", the status is "error" and
// the tool never runs. Otherwise the tool receives the completed arguments.
Answer call(const ToolPtr& tool, const Value& args) {
    Value completed;
    auto problem = check_tool_args(tool->parameters, args, &completed);
    if (problem) return {"args: " + *problem, "error"};
    // A fresh Runtime and AgentState for each call, so nothing carries over between calls.
    Runtime rt("t", nullptr, Value::object(), {}, {}, nullptr);
    AgentState st;
    ToolContext ctx(rt, st, "c1", tool->name);
    ToolResult r = tool->func(completed, ctx).to_result("c1", tool->name);
    return {r.message->text(), r.message->status};
}

ToolCall tc(std::string id, std::string name, Value args) { return ToolCall{std::move(id), std::move(name), std::move(args)}; }

// Runs that share a thread id share checkpointed state, and get_state looks it up by the same id.
RunConfig thread(const std::string& id) {
    RunConfig c;
    c.thread_id = id;
    return c;
}

// Pulls events until next() returns empty, which means the run has finished or paused.
std::vector<StreamEvent> drain(RunStream& s) {
    std::vector<StreamEvent> out;
    while (auto e = s.next()) out.push_back(std::move(*e));
    return out;
}

// Returns the payload of the first "updates" event that has __interrupt__, or an empty array, so
// empty() means no pause.
Value interrupts_of(const std::vector<StreamEvent>& events) {
    for (const auto& e : events)
        if (e.mode == "updates" && e.data.contains("__interrupt__")) return e.data["__interrupt__"];
    return Value::array();
}

// With FileBackend's default mode, the tools take real absolute paths and report them back
// unchanged.
TEST(AgentFileTools, ReadWriteEditThroughTheTools) {
    TempDir d;
    auto tools = make_filesystem_tools(std::make_shared<FileBackend>(d.root.string()));
    EXPECT_FALSE(find(tools, "execute"));  // a plain file backend runs nothing

    d.put("f.txt", "one\ntwo\nthree\n");
    Answer a = call(find(tools, "read_file"), Value{{"file_path", d.path("f.txt")}, {"offset", 1}, {"limit", 5}});
    // Lines come back 1-based, right-aligned to 6 columns and followed by a tab. Offset 1
    // therefore starts at "     2\ttwo".
    EXPECT_EQ(a.text, "     2\ttwo\n     3\tthree");
    a = call(find(tools, "read_file"), Value{{"file_path", d.path("f.txt")}, {"offset", 2}, {"limit", 1}});
    EXPECT_EQ(a.text, "     3\tthree");
    a = call(find(tools, "read_file"), Value{{"file_path", d.path("f.txt")}, {"offset", 3}});
    EXPECT_EQ(a.status, "error");

    a = call(find(tools, "write_file"), Value{{"file_path", d.path("new.txt")}, {"content", "A"}});
    EXPECT_EQ(a.status, "success");
    EXPECT_EQ(d.get("new.txt"), "A");
    call(find(tools, "write_file"), Value{{"file_path", d.path("new.txt")}, {"content", "B"}});
    EXPECT_EQ(d.get("new.txt"), "B");  // overwritten, not appended

    struct EditCase {
        Value args;
        std::string status, text_start, file_after;
    };
    d.put("e.txt", "x y x");
    const std::vector<EditCase> cases = {
        {Value{{"old_string", "zzz"}, {"new_string", "q"}}, "error", "Error: old_string was not found", "x y x"},
        {Value{{"old_string", "x"}, {"new_string", "q"}}, "error", "Error: old_string occurs 2 times", "x y x"},
        {Value{{"old_string", "y"}, {"new_string", "Y"}}, "success", "Replaced 1 occurrence in", "x Y x"},
        {Value{{"old_string", "x"}, {"new_string", "Z"}, {"replace_all", true}}, "success", "Replaced 2 occurrences",
         "Z Y Z"},
    };
    // Taken by value because file_path is added to the args. The cases run in order on the same
    // file, so each failed edit must leave the file unchanged for the next case.
    for (auto c : cases) {
        c.args["file_path"] = d.path("e.txt");
        Answer e = call(find(tools, "edit_file"), c.args);
        EXPECT_EQ(e.status, c.status) << e.text;
        EXPECT_EQ(e.text.substr(0, c.text_start.size()), c.text_start);
        EXPECT_EQ(d.get("e.txt"), c.file_after);
    }
    EXPECT_EQ(call(find(tools, "edit_file"), Value{{"file_path", d.path("none")}, {"old_string", "a"}, {"new_string", "b"}})
                  .status,
              "error");

    // grep answers "path:line:text". glob answers sorted paths, one per line.
    a = call(find(tools, "grep"), Value{{"pattern", "Y"}, {"path", d.root.string()}});
    EXPECT_EQ(a.text, d.path("e.txt") + ":1:Z Y Z");
    a = call(find(tools, "glob"), Value{{"pattern", "*.txt"}, {"path", d.root.string()}});
    EXPECT_EQ(a.text, d.path("e.txt") + "\n" + d.path("f.txt") + "\n" + d.path("new.txt"));
}

TEST(AgentFileTools, ExecuteReportsExitCodeAndTimeLimit) {
    TempDir d;
    auto tools = make_filesystem_tools(std::make_shared<LocalShellBackend>(d.root.string()));
    ToolPtr exec = find(tools, "execute");
    ASSERT_TRUE(exec);
    Answer a = call(exec, Value{{"command", "echo hi; echo oops >&2; exit 4"}});
    // The merged stdout and stderr come first, then "[Exit code: N]" on its own line.
    EXPECT_EQ(a.text, "hi\noops\n[Exit code: 4]");
    // The timeout argument is in seconds. Running out of time turns the answer into an error.
    a = call(exec, Value{{"command", "sleep 100"}, {"timeout", 1}});
    EXPECT_EQ(a.status, "error");
    EXPECT_NE(a.text.find("timed out after 1 seconds"), std::string::npos);
    a = call(exec, Value{{"command", "yes | head -c 3M"}});
    EXPECT_NE(a.text.find("[Output cut at 1000000 bytes"), std::string::npos);
}

TEST(AgentFileTools, WriteTodosSetsTheChannel) {
    Runtime rt("t", nullptr, Value::object(), {}, {}, nullptr);
    AgentState st;
    ToolContext ctx(rt, st, "c9", "write_todos");
    ToolPtr t = make_write_todos_tool();
    Value todos = Value::array({Value{{"content", "gather logs"}, {"status", "in_progress"}}});
    EXPECT_TRUE(check_tool_args(t->parameters, Value{{"todos", todos}}) == std::nullopt);
    // A status outside the accepted set yields a problem message, so the optional tests true.
    EXPECT_TRUE(check_tool_args(t->parameters, Value{{"todos", {{{"content", "x"}, {"status", "maybe"}}}}}));
    ToolResult r = t->func(Value{{"todos", todos}}, ctx).to_result("c9", "write_todos");
    EXPECT_EQ(r.update.channels["todos"], todos);
    EXPECT_EQ(r.message->text(), "Updated the to-do list:\n- [in_progress] gather logs");
}

TEST(AgentLargeResults, TheModelSeesTheHeadAndReadsTheRestFromThePath) {
    TempDir d;
    auto backend = composite_with_result_routes(std::make_shared<FileBackend>(d.root.string()));
    std::string big;
    // Each row is "row NNNNN " (10 bytes), 89 'v' and a newline, 100 bytes in all; 2000 rows give
    // 200000 bytes.
    for (int i = 0; i < 2000; ++i) big += fmt::format("row {:05} {}\n", i, std::string(89, 'v'));
    ASSERT_EQ(big.size(), 200000u);
    auto big_tool = make_tool("dump", "Dumps.", Value(), [&](const Value&, ToolContext&) { return ToolOutput(big); });

    std::string seen, read_back;
    auto model = std::make_shared<ScriptedChatModel>([&](const ModelRequest& r, size_t i) {
        if (i == 0) return ScriptedReply::calls({tc("big/1", "dump", Value::object())});
        if (i == 1) {
            seen = r.messages.back()->text();
            return ScriptedReply::calls(
                {tc("r1", "read_file", Value{{"file_path", "/large_tool_results/big_1"}, {"offset", 1900}, {"limit", 100}})});
        }
        read_back = r.messages.back()->text();
        return ScriptedReply::text({"done"});
    });
    DeepAgentOptions o;
    o.model = model;
    o.tools = {big_tool};
    o.backend = backend;
    AgentGraph g = create_deep_agent(o);
    auto s = g.stream(StreamInput::of_text("go"), thread("large"));
    drain(s);
    // The model gets only the head, under 12000 bytes, with the stored path and a hint to continue
    // from offset 100. The call id "big/1" becomes the file name big_1.
    EXPECT_LT(seen.size(), 12000u);
    EXPECT_EQ(seen.substr(0, 20), big.substr(0, 20));
    EXPECT_NE(seen.find("/large_tool_results/big_1"), std::string::npos);
    EXPECT_NE(seen.find("offset 100"), std::string::npos);
    // A later piece comes back with its line numbers.
    EXPECT_EQ(read_back.substr(0, 7 + 9), "  1901\trow 01900");
    EXPECT_NE(read_back.find("  2000\trow 01999"), std::string::npos);
}

// The parent asks for a task; the subagent runs `execute` and reports.
std::shared_ptr<ScriptedChatModel> task_model(const std::string& subagent_type) {
    // A parent request is recognized by its first message, "go". The subagent starts from the task
    // text instead. On each side, a human last message starts a tool call, and any later message
    // is echoed, so the parent's final text carries the subagent's result.
    return std::make_shared<ScriptedChatModel>([subagent_type](const ModelRequest& r, size_t) {
        const bool parent = r.messages.front()->text() == "go";
        const auto& last = r.messages.back();
        if (parent) {
            if (last->type == MessageType::Human)
                return ScriptedReply::calls(
                    {tc("t1", "task", Value{{"description", "count files"}, {"subagent_type", subagent_type}})});
            return ScriptedReply::text({"parent saw: " + last->text()});
        }
        if (last->type == MessageType::Human) return ScriptedReply::calls({tc("x1", "execute", Value{{"command", "echo 42"}})});
        return ScriptedReply::text({"sub result " + last->text()});
    });
}

// The composite backend over a shell adds execute to the tool list. The task call id t1 gives the
// subagent's events the namespace "task:t1".
TEST(AgentSubagents, GeneralPurposeTaskWithNamespacedEvents) {
    TempDir d;
    DeepAgentOptions o;
    o.model = task_model("general-purpose");
    o.backend = composite_with_result_routes(std::make_shared<LocalShellBackend>(d.root.string()));
    o.checkpointer = std::make_shared<InMemoryCheckpointStore>();
    AgentGraph g = create_deep_agent(o);
    std::vector<std::string> names;
    for (const auto& t : g.tools()) names.push_back(t->name);
    EXPECT_EQ(names, (std::vector<std::string>{"write_todos", "ls", "read_file", "write_file", "edit_file", "glob",
                                               "grep", "execute", "task"}));

    auto s = g.stream(StreamInput::of_text("go"), thread("p"));
    auto events = drain(s);
    bool nested_tool_message = false;
    for (const auto& e : events) {
        // Keeps the result of the last matching event.
        if (e.ns == Namespace{"task:t1"} && e.mode == "messages" && e.message && e.message->type == MessageType::Tool)
            nested_tool_message = e.message->text() == "42\n[Exit code: 0]";
    }
    EXPECT_TRUE(nested_tool_message);
    EXPECT_EQ(g.get_state("p").values.messages().back()->text(), "parent saw: sub result 42\n[Exit code: 0]");
    // The subagent is offered the same tools but task.
    auto reqs = std::static_pointer_cast<ScriptedChatModel>(o.model)->requests();
    for (const auto& r : reqs) {
        if (r.messages.front()->text() == "go") continue;
        EXPECT_EQ(std::count(r.tools.begin(), r.tools.end(), "task"), 0);
        EXPECT_EQ(std::count(r.tools.begin(), r.tools.end(), "execute"), 1);
    }
}

// The backend cannot execute, so the call fails at the parent. The error lists general-purpose
// first, then the configured subagents in order.
TEST(AgentSubagents, UnknownTypeIsAnErrorListingTheTypes) {
    TempDir d;
    DeepAgentOptions o;
    o.model = task_model("wizard");
    o.backend = std::make_shared<FileBackend>(d.root.string());
    o.subagents = {SubAgentSpec{"checker", "Checks.", "You check.", std::nullopt, {}}};
    o.checkpointer = std::make_shared<InMemoryCheckpointStore>();
    AgentGraph g = create_deep_agent(o);
    auto s = g.stream(StreamInput::of_text("go"), thread("u"));
    drain(s);
    EXPECT_EQ(g.get_state("u").values.messages().back()->text(),
              "parent saw: Error: unknown subagent type 'wizard'; the types are: general-purpose, checker");
}

// Gating execute in the subagent surfaces as a single interrupt on the top-level stream, carrying
// the subagent's namespace. The checkpointer lets the same thread resume from it.
TEST(AgentSubagents, AGatedExecuteInASubagentPausesTheTopAndResumes) {
    TempDir d;
    DeepAgentOptions o;
    o.model = task_model("general-purpose");
    o.backend = std::make_shared<LocalShellBackend>(d.root.string());
    o.checkpointer = std::make_shared<InMemoryCheckpointStore>();
    o.interrupt_on["execute"] = ApprovalEntry{};
    AgentGraph g = create_deep_agent(o);
    auto s = g.stream(StreamInput::of_text("go"), thread("gate"));
    Value ints = interrupts_of(drain(s));
    ASSERT_EQ(ints.size(), 1u);
    EXPECT_EQ(ints[0]["ns"], Value::array({"task:t1"}));
    auto req = validate_approval_request(ints[0]["value"]);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->action_requests.at(0).name, "execute");

    // The resume value is keyed by the interrupt's id. After approval the run finishes just as it
    // does without the gate.
    auto r = g.stream(StreamInput::of_resume(Value{{ints[0]["id"].get<std::string>(), approval_resume(ApprovalChoice::Approve, 1)}}),
                      thread("gate"));
    EXPECT_TRUE(interrupts_of(drain(r)).empty());
    EXPECT_EQ(g.get_state("gate").values.messages().back()->text(), "parent saw: sub result 42\n[Exit code: 0]");
}

}  // namespace agent_builtin_tools_test
