// One interactive turn through the stream adapter, on the real agent runtime
// with in-process scripted models and a headless host that records what the
// turn mounts: tool-call buffering, reply entries around tool calls, token
// figures, approvals and their decisions, ask-user answers and failures,
// invalid interrupts, mentioned files and media, a subagent's events, and a
// turn cancelled while the model writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "agent_log_capture.hpp"
#include "env_guard.hpp"
#include "handler/agent/backends/backends.hpp"
#include "handler/agent/graph/token_state_middleware.hpp"
#include "handler/agent/runtime/agent_graph.hpp"
#include "handler/agent/runtime/checkpoint.hpp"
#include "handler/agent/tools/ask_user.hpp"
#include "handler/agent/tools/builtin_tools.hpp"
#include "handler/agent/tui/input_parsing.hpp"
#include "handler/agent/tui/textual_adapter.hpp"
#include "handler/agent/tui/widgets/diff.hpp"
#include "handler/agent/tools/file_ops.hpp"
#include "scripted_chat_model.hpp"
#include "temp_dir.hpp"
#include "textual_turn_host.hpp"

namespace agent_textual_adapter_test {

using namespace vxdiag;
using namespace vxdiag::agent;
using vxdiag::testing_util::AgentLogCapture;
using vxdiag::testing_util::ScriptedChatModel;
using vxdiag::testing_util::ScriptedReply;
using vxdiag::testing_util::TempDir;
using Host = vxdiag::testing_util::TextualTurnHost;
using Kind = TranscriptWidget::Kind;

// Builds one plain text content block, the shape a model streams for reply text.
Value text_block(const std::string& t) { return Value{{"type", "text"}, {"text", t}}; }
// Builds one streamed tool-call fragment. The id and name are set only when non-empty, so the
// later fragments of a call carry just the index and an args slice, and the buffers have to join
// them by index.
Value chunk_block(int index, const std::string& args, const std::string& id = "", const std::string& name = "") {
    Value b{{"type", "tool_call_chunk"}, {"index", index}, {"args", args}};
    if (!id.empty()) b["id"] = id;
    if (!name.empty()) b["name"] = name;
    return b;
}
// Builds a usage map with the three token fields a scripted reply reports. For example,
// usage(1000, 200, 1200) stands for one response of 1000 input and 200 output tokens.
Value usage(int in, int out, int total) {
    return Value{{"input_tokens", in}, {"output_tokens", out}, {"total_tokens", total}};
}
// Puts each block in a one-element array of its own, so the model delivers the blocks one piece at
// a time. A null use means the reply reports no usage at all.
ScriptedReply pieces(std::vector<Value> blocks_per_piece, Value use = nullptr) {
    ScriptedReply r;
    for (auto& b : blocks_per_piece) r.pieces.push_back(Value::array({b}));
    r.usage = std::move(use);
    return r;
}

// Makes a tool whose schema accepts any object and that ignores its arguments. The lambda captures
// the answer and the fail flag by value, so it stays valid after this call returns. With fail set,
// it returns the answer as an error output.
ToolPtr tool(const std::string& name, std::string answer, bool fail = false) {
    return make_tool(name, "Test tool.", Value{{"type", "object"}, {"additionalProperties", true}},
                     [answer, fail](const Value&, ToolContext&) {
                         return fail ? ToolOutput::error(answer) : ToolOutput(answer);
                     });
}

// Keeps the scripted model next to the graph, so a test can still read calls() and requests()
// after the run.
struct Graph {
    std::shared_ptr<ScriptedChatModel> model;
    std::unique_ptr<AgentGraph> graph;
};

// The caller's middleware comes first and TokenStateMiddleware is appended last. The in-memory
// checkpointer lets get_state read the thread and lets a turn stop at an approval interrupt and
// resume from it. The gates become interrupt_on, so every tool named in them needs a decision
// before it runs.
Graph make_graph(std::shared_ptr<ScriptedChatModel> model, std::vector<ToolPtr> tools, ApprovalTable gates = {},
                 std::vector<MiddlewarePtr> extra = {}) {
    AgentOptions o;
    o.model = model;
    o.tools = std::move(tools);
    o.middleware = std::move(extra);
    o.middleware.push_back(std::make_shared<TokenStateMiddleware>());
    o.checkpointer = std::make_shared<InMemoryCheckpointStore>();
    o.interrupt_on = std::move(gates);
    return Graph{model, std::make_unique<AgentGraph>(std::move(o))};
}

// Reads the checkpointed state of one thread and renders each message as "type:text". For example,
// a human message "explain" becomes "human:explain".
std::vector<std::string> message_texts(const AgentRunner& g, const std::string& thread) {
    std::vector<std::string> out;
    const StateSnapshot snapshot = g.get_state(thread);
    for (const auto& m : snapshot.values.messages())
        out.push_back(std::string(message_type_name(m->type)) + ":" + m->text());
    return out;
}

// ---- tool-call buffering ------------------------------------------------------------

TEST(ToolCallBuffering, FragmentsAreShownOnceTheirArgumentsParse) {
    // One block fed to the buffers, and the arguments expected back from that block, or nullopt
    // while the call is not ready yet.
    struct Step {
        Value block;
        std::optional<Value> shown;  // the arguments when the call is ready
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // In the first case, "{\"comm" does not parse, and adding "and\": \"ls\"}" completes
    // {"command": "ls"}. In the repeated case, with no delivery numbers, "0" + "00" + "00" is kept
    // as five zeros. A bare list is wrapped under "value". Parsed arguments still wait until a
    // name arrives. A whole tool_call block is ready at once.
    const std::vector<Case> cases = {
        {"split inside a key",
         {{chunk_block(0, "{\"comm", "c1", "execute"), std::nullopt},
          {chunk_block(0, "and\": \"ls\"}"), Value{{"command", "ls"}}}}},
        {"a fragment repeated in a new delivery is new text",
         {{chunk_block(0, "{\"a\": \"0", "c1", "t"), std::nullopt},
          {chunk_block(0, "00"), std::nullopt},
          {chunk_block(0, "00"), std::nullopt},
          {chunk_block(0, "\"}"), Value{{"a", "00000"}}}}},
        {"a list becomes a map with value",
         {{chunk_block(0, "[1, 2]", "c1", "t"), Value{{"value", Value::array({1, 2})}}}}},
        {"arguments wait for the name",
         {{chunk_block(0, "{}", "c1"), std::nullopt}, {chunk_block(0, "", "", "late"), Value::object()}}},
        {"a whole call with map arguments",
         {{Value{{"type", "tool_call"}, {"id", "c9"}, {"name", "t"}, {"args", {{"x", "y"}}}}, Value{{"x", "y"}}}}},
    };
    // Each case starts with empty buffers. open() returning zero after the last step shows that a
    // call is released once its arguments are shown.
    for (const auto& c : cases) {
        ToolCallBuffers buffers;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            auto ready = buffers.add(c.steps[i].block);
            ASSERT_EQ(ready.has_value(), c.steps[i].shown.has_value()) << c.name << " step " << i;
            if (ready) {
                EXPECT_EQ(ready->args, *c.steps[i].shown) << c.name;
            }
        }
        EXPECT_EQ(buffers.open(), 0u) << c.name;
    }

    // The same block twice in one delivery counts once.
    ToolCallBuffers same;
    // The second argument is the delivery number. The "1" sent twice in delivery 2 is taken once,
    // so "{\"a\": " + "1" + "}" parses to {"a": 1} and not to 11.
    EXPECT_FALSE(same.add(chunk_block(0, "{\"a\": ", "c1", "t"), 1));
    EXPECT_FALSE(same.add(chunk_block(0, "1"), 2));
    EXPECT_FALSE(same.add(chunk_block(0, "1"), 2));
    auto once = same.add(chunk_block(0, "}"), 3);
    ASSERT_TRUE(once);
    EXPECT_EQ(once->args, (Value{{"a", 1}}));

    // Without index and id, each block opens a buffer of its own.
    ToolCallBuffers loose;
    // With neither an index nor an id, each block opens its own buffer. Two unfinished "{" blocks
    // stay open, and a third block "{}" parses by itself.
    EXPECT_FALSE(loose.add(Value{{"type", "tool_call_chunk"}, {"name", "t"}, {"args", "{"}}));
    EXPECT_FALSE(loose.add(Value{{"type", "tool_call_chunk"}, {"name", "t"}, {"args", "{"}}));
    EXPECT_EQ(loose.open(), 2u);
    auto ready = loose.add(Value{{"type", "tool_call_chunk"}, {"name", "t"}, {"args", "{}"}});
    ASSERT_TRUE(ready);
    EXPECT_FALSE(ready->id);  // a call without an id is never shown
}

// ---- replies, tool calls and tokens -----------------------------------------------------

TEST(TextualTurn, TextAroundAToolCallMakesTwoRepliesWithTheCallBetween) {
    // The first reply streams text, the probe call in two fragments, and more text. The second
    // reply streams "Done" and "." as two pieces that join into one entry.
    auto model = std::make_shared<ScriptedChatModel>(std::vector<ScriptedReply>{
        pieces({text_block("Let me look."), chunk_block(0, "{\"pa", "c1", "probe"), chunk_block(0, "th\": \"/x\"}"),
                text_block("Looking now.")}),
        ScriptedReply::text({"Done", "."})});
    Graph g = make_graph(model, {tool("probe", "probed")});
    Host host;
    auto out = host.run(*g.graph, "check it");
    ASSERT_FALSE(out.error) << out.error_text();

    // The text before the call gets its own entry. The call's entry follows, then the text after
    // the call opens a new assistant entry, and the second model reply mounts a third one.
    EXPECT_EQ(host.lines("mount"), (std::vector<std::string>{"mount assistant", "mount tool probe", "mount assistant",
                                                             "mount assistant"}));
    auto replies = host.of(Kind::Assistant);
    EXPECT_EQ(replies[0]->content, "Let me look.");
    EXPECT_EQ(replies[1]->content, "Looking now.");
    EXPECT_EQ(replies[2]->content, "Done.");
    // Every reply id starts with "asst-" and is 13 characters long. Each entry is stopped exactly
    // once.
    for (const auto& r : replies) {
        EXPECT_EQ(r->widget.id.rfind("asst-", 0), 0u);
        EXPECT_EQ(r->widget.id.size(), 13u);
        EXPECT_EQ(r->stops, 1);
    }
    auto calls = host.of(Kind::ToolCall);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]->widget.args, (Value{{"path", "/x"}}));
    EXPECT_EQ(calls[0]->status, "success");
    EXPECT_EQ(calls[0]->output, "probed");
    // The open-call map is empty once the probe call has been closed with its output.
    EXPECT_TRUE(host.adapter.current_tool_messages.empty());
    // Every reply's text reaches the store, and the streaming mark is cleared.
    ASSERT_EQ(host.synced.size(), 3u);
    EXPECT_EQ(host.synced[2], (std::pair<std::string, std::string>{replies[2]->widget.id, "Done."}));
    // None of the scripted replies carries usage, so the turn's last log line is the cached count.
    // The spinner starts the turn.
    EXPECT_EQ(host.log.back(), "tokens cached");
    EXPECT_EQ(host.log.front(), "spinner Thinking");
}

// The usages below trace the sums. In the second case, input is 1000 + 1500 = 2500 and output is
// 200 + 300 = 500, while the report shows the larger total, 1800. In the first case, the lone
// total of 1200 is expected as input. In the last case, no usage gives zero requests.
TEST(TextualTurn, TokenFiguresOfTheTurn) {
    struct Case {
        const char* name;
        std::vector<Value> usages;  // one model response each
        int64_t requests, input, output;
        std::string report;  // the last log line
    };
    const std::vector<Case> cases = {
        {"only a total", {usage(0, 0, 1200)}, 1, 1200, 0, "tokens 1200"},
        {"the larger of two responses", {usage(1000, 200, 1200), usage(1500, 300, 1800)}, 2, 2500, 500, "tokens 1800"},
        {"no usage shows the cached count", {Value(nullptr)}, 0, 0, 0, "tokens cached"},
    };
    for (const auto& c : cases) {
        std::vector<ScriptedReply> replies;
        // Every reply except the last is a probe call, which forces one more model request. So the
        // turn makes one request per usage, and the final text reply ends it.
        for (size_t i = 0; i < c.usages.size(); ++i) {
            ScriptedReply r = i + 1 < c.usages.size() ? ScriptedReply::calls({ToolCall{"c" + std::to_string(i), "probe", Value::object()}})
                                                      : ScriptedReply::text({"ok"});
            r.usage = c.usages[i];
            replies.push_back(r);
        }
        Graph g = make_graph(std::make_shared<ScriptedChatModel>(replies), {tool("probe", "p")});
        Host host;
        SessionStats held;
        TurnOptions options;
        // The run fills the caller's stats through this pointer as well as returning them in
        // out.stats. Both are checked.
        options.turn_stats = &held;
        auto out = host.run(*g.graph, "go", options);
        ASSERT_TRUE(out.stats) << c.name << ": " << out.error_text();
        EXPECT_EQ(held.request_count, c.requests) << c.name;
        EXPECT_EQ(held.input_tokens, c.input) << c.name;
        EXPECT_EQ(held.output_tokens, c.output) << c.name;
        EXPECT_EQ(out.stats->request_count, c.requests) << c.name;
        EXPECT_GT(held.wall_time_seconds, 0.0) << c.name;
        EXPECT_EQ(host.log.back(), c.report) << c.name;
        // The count is kept in the thread's state for a resume.
        const StateSnapshot snapshot = g.graph->get_state("host-thread");
        const Value* kept = snapshot.values.get("_context_tokens");
        if (c.requests) {
            ASSERT_TRUE(kept) << c.name;
            // substr(7) drops "tokens ", so "tokens 1800" expects 1800 in the state. The check
            // runs only when a request was counted, because the no-usage case keeps nothing.
            EXPECT_EQ(*kept, std::stoll(c.report.substr(7))) << c.name;
        }
    }
}

TEST(TextualTurn, PartlyWiredTokenCallbacksAreWarnedAbout) {
    AgentLogCapture logs;
    Graph g = make_graph(std::make_shared<ScriptedChatModel>(std::vector<ScriptedReply>{ScriptedReply::text({"hi"})}), {});
    Host host(true, false);
    // Only the update callback is set and the other two are left empty. The adapter logs a warning
    // that names which of the three callbacks are wired.
    host.adapter.on_tokens_update = [](int64_t, bool) {};
    auto out = host.run(*g.graph, "go");
    ASSERT_TRUE(out.stats) << out.error_text();
    EXPECT_TRUE(logs.contains("Token callbacks partially wired (update=True, hide=False, show=False); token display "
                              "may behave inconsistently"))
        << logs.text();
}

// ---- approvals ---------------------------------------------------------------------------

// The call shown in the transcript, the one the approval menu asks about and
// the one that runs are the same, however the arguments were cut: at every
// position, in pieces of one character (runs of equal pieces) and in
// repeated pieces.
TEST(TextualTurn, ShownApprovedAndRunArgumentsAreTheSameHoweverStreamed) {
    // The runs of zeros and the repeated "../" let equal pieces follow one another, which the last
    // cut relies on.
    const std::string command = "echo 000000000 ../../ x";
    const std::string json = json_dumps(Value{{"command", command}});
    std::vector<std::vector<std::string>> cuts;
    // The first group cuts the JSON at every inner position into two pieces. The single-character
    // list and the hand-made list add runs of identical pieces, such as "000" three times in a
    // row.
    for (size_t at = 1; at < json.size(); ++at) cuts.push_back({json.substr(0, at), json.substr(at)});
    std::vector<std::string> singles;
    for (char c : json) singles.push_back(std::string(1, c));
    cuts.push_back(singles);
    cuts.push_back({"{\"command\": \"echo ", "000", "000", "000", " ", "../", "../", " x\"}"});
    for (const auto& pieces_of : cuts) {
        std::vector<Value> blocks;
        // Only the first piece carries the id and the name. Every later piece has just the index
        // and its text.
        for (size_t i = 0; i < pieces_of.size(); ++i)
            blocks.push_back(i == 0 ? chunk_block(0, pieces_of[i], "c1", "execute") : chunk_block(0, pieces_of[i]));
        auto model = std::make_shared<ScriptedChatModel>(
            std::vector<ScriptedReply>{pieces(blocks), ScriptedReply::text({"done"})});
        std::vector<Value> ran;
        // Records the arguments the tool actually received, so they can be compared with what was
        // shown and what was approved.
        auto run = make_tool("execute", "Runs.", Value{{"type", "object"}, {"additionalProperties", true}},
                             [&ran](const Value& args, ToolContext&) {
                                 ran.push_back(args);
                                 return ToolOutput("ok");
                             });
        ApprovalTable gates;
        gates["execute"] = ApprovalEntry{};
        Graph g = make_graph(model, {run}, gates);
        Host host;
        host.approve = [](const auto&) { return Value{{"type", "approve"}}; };
        auto out = host.run(*g.graph, "go");
        // A label for failure messages: the first piece for a two-piece cut, otherwise the count
        // of pieces.
        const std::string name = pieces_of.size() > 2 ? "pieces of " + std::to_string(pieces_of.size()) : pieces_of[0];
        ASSERT_TRUE(out.stats) << name << ": " << out.error_text();
        auto calls = host.of(Kind::ToolCall);
        ASSERT_EQ(calls.size(), 1u) << name;
        ASSERT_EQ(host.approvals_asked.size(), 1u) << name;
        ASSERT_EQ(ran.size(), 1u) << name;
        EXPECT_EQ(calls[0]->widget.args["command"], command) << name;
        EXPECT_EQ(host.approvals_asked[0][0].args["command"], command) << name;
        EXPECT_EQ(ran[0]["command"], command) << name;
    }
}


TEST(TextualTurn, ApprovalDecisions) {
    struct Case {
        Value decision;
        bool resumed;
        std::string status;  // the gated call's entry at the end
    };
    // Both approve and auto_approve_all let the gated call run. A reject, an unknown type or a
    // value that is not a map leaves the call rejected and the turn stopped.
    const std::vector<Case> cases = {
        {Value{{"type", "approve"}}, true, "success"},
        {Value{{"type", "auto_approve_all"}}, true, "success"},
        {Value{{"type", "reject"}}, false, "rejected"},
        {Value{{"type", "maybe"}}, false, "rejected"},
        {Value(42), false, "rejected"},
    };
    for (const auto& c : cases) {
        // The first reply reports 10 input and 5 output tokens, so "tokens 15" would be the report
        // if the turn went on. A second gated call follows, then the closing text.
        auto model = std::make_shared<ScriptedChatModel>(std::vector<ScriptedReply>{
            ScriptedReply::calls({ToolCall{"c1", "danger", {{"n", 1}}}}).with_usage(10, 5),
            ScriptedReply::calls({ToolCall{"c2", "danger", {{"n", 2}}}}), ScriptedReply::text({"done"})});
        ApprovalTable gates;
        gates["danger"] = ApprovalEntry{};
        Graph g = make_graph(model, {tool("danger", "boom")}, gates);
        Host host;
        host.approve = [&](const auto&) { return c.decision; };
        AgentLogCapture logs;
        auto out = host.run(*g.graph, "go");
        const std::string name = json_dumps(c.decision);
        ASSERT_TRUE(out.stats) << name << ": " << out.error_text();
        auto calls = host.of(Kind::ToolCall);
        ASSERT_FALSE(calls.empty()) << name;
        EXPECT_EQ(calls[0]->status, c.status) << name;
        if (c.resumed) {
            EXPECT_EQ(model->calls(), 3u) << name;
            EXPECT_EQ(calls.size(), 2u) << name;
            EXPECT_EQ(host.lines("tool danger running").size(), 2u) << name;
        } else {
            // After a rejection the model is not called again, no token report is logged, no call
            // stays open, and the approval interrupt is still pending in the thread's state.
            EXPECT_EQ(model->calls(), 1u) << name;  // never resumed
            EXPECT_EQ(host.log.back(), std::string("mount app ") + TURN_REJECTED_TEXT) << name;
            EXPECT_TRUE(host.lines("tokens 15").empty()) << name;  // no token report
            EXPECT_TRUE(host.adapter.current_tool_messages.empty()) << name;
            EXPECT_EQ(g.graph->get_state("host-thread").interrupts.size(), 1u) << name;
        }
        // auto_approve_all turns on the session flag and logs it once. The second danger call then
        // runs without being asked.
        if (c.decision == Value{{"type", "auto_approve_all"}}) {
            EXPECT_TRUE(host.session.auto_approve);
            EXPECT_EQ(host.lines("auto-approve on").size(), 1u);
            EXPECT_EQ(host.approvals_asked.size(), 1u);  // the second call was not asked
        } else if (c.resumed) {
            EXPECT_EQ(host.approvals_asked.size(), 2u);
        }
        if (c.decision == Value{{"type", "maybe"}}) {
            EXPECT_TRUE(logs.contains("Unexpected HITL decision type: maybe"));
        }
        if (c.decision == Value(42)) {
            EXPECT_TRUE(logs.contains("HITL decision was not a dict: 42"));
        }
    }
}

// An approved write and edit change their file only after the text before
// them was read (off the loop), and each shows the diff of its change.
TEST(TextualTurn, ApprovedFileChangesShowTheirDiffs) {
    TempDir dir;
    const std::string path = dir.write("notes.txt", "one\ntwo\n");
    // The tool rewrites the whole file when content is given. Otherwise it replaces the first
    // occurrence of old_string with new_string.
    auto change = [](const std::string& name) {
        return make_tool(name, "Changes a file.", Value{{"type", "object"}, {"additionalProperties", true}},
                         [](const Value& args, ToolContext&) {
                             const std::string p = args["file_path"].get<std::string>();
                             std::string text = TempDir::read(p);
                             if (args.contains("content")) text = args["content"].get<std::string>();
                             else text.replace(text.find(args["old_string"].get<std::string>()),
                                               args["old_string"].get<std::string>().size(),
                                               args["new_string"].get<std::string>());
                             std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
                             return ToolOutput("Updated " + p);
                         });
    };
    // The write turns "one\ntwo\n" into "one\nTWO\nthree\n", giving hunk -1,2 +1,3. The edit then
    // changes three to 3, giving -1,3 +1,3.
    auto model = std::make_shared<ScriptedChatModel>(std::vector<ScriptedReply>{
        ScriptedReply::calls({ToolCall{"w1", "write_file", {{"file_path", path}, {"content", "one\nTWO\nthree\n"}}}}),
        ScriptedReply::calls({ToolCall{"e1", "edit_file",
                                       {{"file_path", path}, {"old_string", "three"}, {"new_string", "3"}}}}),
        ScriptedReply::text({"done"})});
    ApprovalTable gates;
    gates["write_file"] = ApprovalEntry{};
    gates["edit_file"] = ApprovalEntry{};
    Graph g = make_graph(model, {change("write_file"), change("edit_file")}, gates);
    Host host;
    auto out = host.run(*g.graph, "change it");
    ASSERT_FALSE(out.error) << out.error_text();
    auto diffs = host.of(Kind::Diff);
    ASSERT_EQ(diffs.size(), 2u) << ::testing::PrintToString(host.log);
    // The entry names the file as "notes.txt", although the tool received the full path.
    EXPECT_EQ(diffs[0]->widget.file_path, "notes.txt");
    EXPECT_EQ(diffs[0]->widget.diff,
              "--- notes.txt (before)\n+++ notes.txt (after)\n@@ -1,2 +1,3 @@\n one\n-two\n+TWO\n+three");
    EXPECT_EQ(diffs[1]->widget.diff,
              "--- notes.txt (before)\n+++ notes.txt (after)\n@@ -1,3 +1,3 @@\n one\n TWO\n-three\n+3");
    EXPECT_EQ(host.lines("mount diff notes.txt").size(), 2u);
    EXPECT_TRUE(host.adapter.current_tool_messages.empty());
}

// A rewrite far longer than the diff kept for the view: the view counts the
// whole change, as the approval preview does, and says how much it leaves
// out; sizes 10x apart.
TEST(TextualTurn, TheDiffAfterALongApprovedRewriteCountsTheWholeChange) {
    // Every line differs between before and after, so the whole change is +n -n. The three sizes
    // are each 10x apart.
    for (int n : {150, 1000, 10000}) {
        TempDir dir;
        std::string before, after;
        for (int i = 0; i < n; ++i) {
            before += "old " + std::to_string(i) + "\n";
            after += "new " + std::to_string(i) + "\n";
        }
        const std::string path = dir.write("big.txt", before);
        auto write = make_tool("write_file", "Writes.", Value{{"type", "object"}, {"additionalProperties", true}},
                               [](const Value& args, ToolContext&) {
                                   std::ofstream(args["file_path"].get<std::string>(), std::ios::binary | std::ios::trunc)
                                       << args["content"].get<std::string>();
                                   return ToolOutput("Updated");
                               });
        auto model = std::make_shared<ScriptedChatModel>(std::vector<ScriptedReply>{
            ScriptedReply::calls({ToolCall{"w1", "write_file", {{"file_path", path}, {"content", after}}}}),
            ScriptedReply::text({"done"})});
        ApprovalTable gates;
        gates["write_file"] = ApprovalEntry{};
        Graph g = make_graph(model, {write}, gates);
        Host host;
        auto out = host.run(*g.graph, "rewrite it");
        ASSERT_FALSE(out.error) << out.error_text();
        auto diffs = host.of(Kind::Diff);
        ASSERT_EQ(diffs.size(), 1u);
        const std::string& diff = diffs[0]->widget.diff;
        // The counts equal n although only 99 lines are kept in the diff text, so the full change
        // is counted, not just the kept lines.
        const DiffCounts shown = count_diff_lines(diff);
        EXPECT_EQ(shown.added, n) << n;
        EXPECT_EQ(shown.removed, n) << n;
        // What is left out is said in numbers: 2n changed lines and the headers, less the 99 kept.
        const std::string hidden = std::to_string(2 * n + 3 - 99);
        EXPECT_NE(diff.find("... (" + hidden + " more lines not shown; whole change +" + std::to_string(n) + " -" +
                            std::to_string(n) + ")"),
                  std::string::npos)
            << diff.substr(diff.rfind('\n') + 1);
    }
}

// ---- ask-user -----------------------------------------------------------------------------

TEST(TextualTurn, AskUserAnswersAndFailuresResumeTheGraph) {
    // One free-text question. Each case fixes what the callback returns and the text the model
    // should read back in the tool result.
    const Value questions = Value::array({Value{{"question", "Which tenant?"}, {"type", "text"}}});
    struct Case {
        const char* name;
        bool with_callback;
        std::optional<Value> result;
        std::string answer_text;  // what the model reads back
        std::string entry_status;
    };
    // Only "answered" closes the entry with success. Every failure, cancelled, missing or
    // malformed, still resumes the graph with an explanatory text for the model.
    const std::vector<Case> cases = {
        {"answered", true, Value{{"type", "answered"}, {"answers", {"sys"}}}, "A: sys", "success"},
        {"cancelled", true, Value{{"type", "cancelled"}}, "(cancelled)", "pending"},
        {"no callback", false, std::nullopt, "ask_user not supported by this UI", "pending"},
        {"no future", true, std::nullopt, "ask_user callback returned no response", "pending"},
        {"not a map", true, Value("yes"), "invalid ask_user widget result", "pending"},
        {"answers not a list", true, Value{{"type", "answered"}, {"answers", "sys"}}, "invalid ask_user answers payload",
         "pending"},
        {"an error with its text", true, Value{{"type", "error"}, {"error", "menu broke"}}, "menu broke", "pending"},
    };
    for (const auto& c : cases) {
        auto model = std::make_shared<ScriptedChatModel>(std::vector<ScriptedReply>{
            ScriptedReply::calls({ToolCall{"ask1", "ask_user", {{"questions", questions}}}}),
            ScriptedReply::text({"thanks"})});
        Graph g = make_graph(model, {}, {}, {std::make_shared<AskUserMiddleware>()});
        // The constructor flag decides whether an ask-user callback is offered. The no-callback
        // case expects no question to be asked.
        Host host(c.with_callback);
        host.answer = [&](const auto&) { return c.result; };
        auto out = host.run(*g.graph, "go");
        ASSERT_TRUE(out.stats) << c.name << ": " << out.error_text();
        ASSERT_EQ(model->calls(), 2u) << c.name;  // the turn goes on in every case
        // The second request's last message is the tool result handed back after the ask_user
        // call.
        const std::string tool_answer = model->requests()[1].messages.back()->text();
        EXPECT_NE(tool_answer.find(c.answer_text), std::string::npos) << c.name << ": " << tool_answer;
        auto calls = host.of(Kind::ToolCall);
        ASSERT_EQ(calls.size(), 1u) << c.name;
        // Only an answer closes the call's entry here; otherwise the tool's
        // own result does, once the graph resumes.
        if (c.entry_status == "success") {
            EXPECT_EQ(calls[0]->output, "User answered") << c.name;
        }
        // No ask-user outcome mounts an application notice. Each one is handled within the call's
        // entry and the tool result.
        EXPECT_EQ(host.lines("mount app").size(), 0u) << c.name;
        EXPECT_EQ(host.questions_asked.size(), c.with_callback ? 1u : 0u) << c.name;
    }
}

TEST(TextualTurn, AnInvalidInterruptValueEndsTheTurnWithItsError) {
    struct Case {
        Value value;
        std::string error_part;
    };
    // The first value is an ask_user payload whose questions are not a list. The second is not a
    // map at all, so any error text matches the empty part. The third has action_requests that are
    // not a list.
    const std::vector<Case> cases = {
        {Value{{"type", "ask_user"}, {"questions", "which?"}}, "questions"},
        {Value(42), ""},
        {Value{{"action_requests", "none"}, {"review_configs", Value::array()}}, "action_requests"},
    };
    for (const auto& c : cases) {
        // The tool raises its captured value as an interrupt from inside the call. The tool body
        // never returns, because the turn fails first.
        auto raise = make_tool("raise", "Raises.", Value(), [v = c.value](const Value&, ToolContext& ctx) {
            return ToolOutput(value_text(ctx.interrupt(v)));
        });
        auto model = std::make_shared<ScriptedChatModel>(std::vector<ScriptedReply>{
            ScriptedReply::calls({ToolCall{"r1", "raise", Value::object()}}), ScriptedReply::text({"never"})});
        Graph g = make_graph(model, {raise});
        Host host;
        AgentLogCapture logs;
        auto out = host.run(*g.graph, "go");
        const std::string name = json_dumps(c.value);
        // The turn ends with an error and no stats, and the model is called only once. The error
        // text is expected to name the part of the payload that is wrong.
        ASSERT_TRUE(out.error) << name;
        EXPECT_FALSE(out.stats) << name;
        EXPECT_NE(out.error_text().find(c.error_part), std::string::npos) << name << ": " << out.error_text();
        EXPECT_EQ(model->calls(), 1u) << name;
        if (c.value.is_object() && c.value.contains("type")) {
            EXPECT_TRUE(logs.contains("Invalid ask_user interrupt payload")) << name;
        }
        // The application then closes the calls left open.
        host.adapter.finalize_pending_tools_with_error("Agent error: " + out.error_text());
        auto calls = host.of(Kind::ToolCall);
        ASSERT_EQ(calls.size(), 1u);
        // finalize_pending_tools_with_error closes the call with error status and the given text,
        // empties the open-call map, and logs "active none" last.
        EXPECT_EQ(calls[0]->status, "error");
        EXPECT_EQ(calls[0]->output, "Agent error: " + out.error_text());
        EXPECT_TRUE(host.adapter.current_tool_messages.empty());
        EXPECT_EQ(host.log.back(), "active none");
    }
}

// ---- summarization -------------------------------------------------------------------------

// Streams a summary of its own before each model call, as the conversation
// summarizer does.
class SummarizingMiddleware : public AgentMiddleware {
public:
    std::string name() const override { return "SummarizingMiddleware"; }
    // Before passing the request on, emits two chunks under the id "sum-1", tagged with the
    // summarization source, through the runtime. This is the same path a streamed reply takes.
    ModelResponse wrap_model_call(const ModelRequest& request, const ModelHandler& next) override {
        for (const char* piece : {"summary ", "of the past"})
            request.runtime->emit_message(ai_chunk(Value::array({text_block(piece)}), "sum-1"),
                                          Value{{"vu_source", "summarization"}});
        return next(request);
    }
};

TEST(TextualTurn, TheSummarizersPiecesAreHiddenAndANoticeFollowsThem) {
    auto model = std::make_shared<ScriptedChatModel>(std::vector<ScriptedReply>{ScriptedReply::text({"answer"})});
    Graph g = make_graph(model, {}, {}, {std::make_shared<SummarizingMiddleware>()});
    Host host;
    auto out = host.run(*g.graph, "go");
    ASSERT_TRUE(out.stats) << out.error_text();
    // The two summary pieces mount no assistant entry. A single summarization notice appears in
    // their place, and the real reply follows.
    EXPECT_EQ(host.lines("mount"), (std::vector<std::string>{"mount summarization", "mount assistant"}));
    EXPECT_EQ(host.of(Kind::Assistant)[0]->content, "answer");
    // Returns the index of a log line, or the log's size when the line is missing.
    auto at = [&](const std::string& line) {
        return std::find(host.log.begin(), host.log.end(), line) - host.log.begin();
    };
    // The spinner switches to offloading before the notice appears, and back to thinking right
    // after it.
    EXPECT_LT(at("spinner Offloading"), at("mount summarization"));
    EXPECT_EQ(host.log[at("mount summarization") + 1], "spinner Thinking");
}

// ---- subagents -----------------------------------------------------------------------------

TEST(TextualTurn, ASubagentsTextIsNotShownButItsApprovalIsAsked) {
    TempDir dir;
    // The same model serves both: the subagent's request starts with the task's description.
    auto model = std::make_shared<ScriptedChatModel>([](const ModelRequest& r, size_t) {
        std::string first;
        for (const auto& m : r.messages)
            if (m->type == MessageType::Human) {
                first = m->text();
                break;
            }
        const bool fresh = r.messages.back()->type == MessageType::Human;
        if (first == "go")
            return fresh ? ScriptedReply::calls({ToolCall{
                               "t1", "task", {{"description", "look around"}, {"subagent_type", "general-purpose"}}}})
                         : ScriptedReply::text({"parent done"});
        // The subagent's call carries the text "secret subagent words". The test checks that this
        // text never reaches an assistant entry.
        return fresh ? ScriptedReply::calls({ToolCall{"s1", "danger", {{"n", 1}}}}, "secret subagent words")
                     : ScriptedReply::text({"subagent done"});
    });
    DeepAgentOptions o;
    o.model = model;
    o.tools = {tool("danger", "boom")};
    // The deep agent's files go under the temp directory through a file backend.
    o.backend = composite_with_result_routes(std::make_shared<FileBackend>(dir.path()));
    o.checkpointer = std::make_shared<InMemoryCheckpointStore>();
    o.middleware = {std::make_shared<TokenStateMiddleware>()};
    o.interrupt_on["danger"] = ApprovalEntry{};
    AgentGraph graph = create_deep_agent(std::move(o));

    Host host;
    auto out = host.run(graph, "go");
    ASSERT_TRUE(out.stats) << out.error_text();
    // The danger call made inside the subagent still raises exactly one approval in the parent
    // turn.
    ASSERT_EQ(host.approvals_asked.size(), 1u);
    EXPECT_EQ(host.approvals_asked[0][0].name, "danger");
    for (const auto& e : host.of(Kind::Assistant)) EXPECT_EQ(e->content.find("secret"), std::string::npos);
    EXPECT_EQ(host.of(Kind::Assistant).back()->content, "parent done");
    auto calls = host.of(Kind::ToolCall);
    ASSERT_EQ(calls.size(), 1u);  // only the main agent's call
    EXPECT_EQ(calls[0]->widget.tool_name, "task");
    EXPECT_EQ(calls[0]->status, "success");
}

// ---- the model input -------------------------------------------------------------------------

TEST(TextualTurn, MentionedFilesAndMediaFormTheUserMessage) {
    TempDir dir;
    // exact.txt is 262144 bytes and over.txt is one byte more. blob.bin holds bytes that are not
    // valid UTF-8, including 0xff.
    const std::string exact = dir.path() + "/exact.txt", over = dir.path() + "/over.txt", bin = dir.path() + "/blob.bin";
    std::ofstream(exact) << std::string(262144, 'a');
    std::ofstream(over) << std::string(262145, 'b');
    std::ofstream(bin, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n\xff\xfe", 10);

    auto model = std::make_shared<ScriptedChatModel>(std::vector<ScriptedReply>{ScriptedReply::text({"seen"})});
    Graph g = make_graph(model, {});
    Host host;
    MediaTracker media;
    // One image is placed in the tracker; the text refers to it as "[image 1]".
    ImageData image;
    image.base64_data = "iVBORw0KGgo=";
    image.format = "png";
    media.add_image(image);
    TurnOptions options;
    // The additional_kwargs given here are expected to appear on the message sent to the model.
    options.message_kwargs = Value{{"additional_kwargs", {{"skill", "triage"}}}};
    // The empty argument leaves out a cancel condition. The tracker is passed so its images join
    // the message.
    auto out = host.run(*g.graph, "read @" + exact + " @" + over + " @" + bin + " [image 1]", options, {}, &media);
    ASSERT_TRUE(out.stats) << out.error_text();

    ASSERT_EQ(model->requests().size(), 1u);
    const MessagePtr sent = model->requests()[0].messages.back();
    const std::string text = sent->text();
    // The file of exactly 262144 bytes is embedded whole in a fenced block. One byte more gets
    // only a size line, so the limit includes 262144 bytes.
    EXPECT_NE(text.find("\n\n## Referenced Files\n\n### exact.txt\nPath: `" + exact + "`\n```\n" + std::string(262144, 'a') +
                        "\n```"),
              std::string::npos);
    EXPECT_NE(text.find("\n### over.txt\nPath: `" + over + "`\nSize: 256KB (too large to embed, use read_file tool to view)"),
              std::string::npos);
    // An unreadable file gets an error line in place of its contents. None of its raw bytes reach
    // the text.
    EXPECT_NE(text.find("\n### blob.bin\n[Error reading file: not valid UTF-8 text]"), std::string::npos);
    EXPECT_EQ(text.find("\xff"), std::string::npos);
    // The image travels as a content block after the text; the tracker is cleared.
    ASSERT_TRUE(sent->content.is_array());
    // The image is the content block that follows the text. The skill kwarg is carried over from
    // message_kwargs.
    EXPECT_EQ(sent->content.back()["type"], "image_url");
    EXPECT_TRUE(media.get_images().empty());
    EXPECT_EQ(sent->additional_kwargs["skill"], "triage");
}

// ---- cancellation ----------------------------------------------------------------------------

// Writes part of a reply, then waits until the run is cancelled.
class HangingModel : public ChatModel {
public:
    std::string provider() const override { return "scripted"; }
    std::string model_name() const override { return "hanging"; }
    // The first call streams a partial reply that reports 910 tokens, waits for the stop token and
    // then throws RunCancelled. Every later call returns "fresh start" at once.
    MessagePtr stream(const ModelRequest& request, const ChunkCallback& on_chunk, std::stop_token stop) override {
        if (++calls_ > 1) {
            auto c = ai_chunk(Value::array({text_block("fresh start")}), "", true);
            on_chunk(c);
            AiMessageBuilder b;
            b.add(*c);
            return make_message(b.build());
        }
        (void)request;
        on_chunk(ai_chunk(Value::array({text_block("  Partial answer")}), "", false, usage(900, 10, 910)));
        testing_util::wait_for_stop(stop);
        throw RunCancelled();
    }
    // Counts the calls to stream, which tells the first, hanging call apart from later ones.
    std::atomic<int> calls_{0};
};

TEST(TextualTurn, CancellingWhileTheModelWritesKeepsThePartialReplyInTheThread) {
    auto model = std::make_shared<HangingModel>();
    AgentOptions o;
    o.model = model;
    o.middleware = {std::make_shared<TokenStateMiddleware>()};
    o.checkpointer = std::make_shared<InMemoryCheckpointStore>();
    AgentGraph graph(std::move(o));
    Host host;
    // Once the host sees the partial reply mounted, the condition holds and the run is cancelled.
    // cancel_sent then confirms that the cancel went out.
    auto out = host.run(graph, "explain", {}, [&] {
        auto replies = host.of(Kind::Assistant);
        return !replies.empty() && replies[0]->content == "  Partial answer";
    });
    ASSERT_TRUE(out.cancel_sent);
    ASSERT_TRUE(out.stats) << out.error_text();
    EXPECT_EQ(out.stats->request_count, 1);

    // Cancelling still returns stats and counts one request. Exactly one application notice is
    // mounted, the interrupted text.
    EXPECT_EQ(host.lines("mount app"), (std::vector<std::string>{std::string("mount app ") + TURN_INTERRUPTED_TEXT}));
    EXPECT_EQ(host.log.back(), "tokens 910+");  // approximate: the partial reply is not counted
    // The thread keeps the partial reply with its leading spaces trimmed, then an extra human
    // message marking the interruption.
    EXPECT_EQ(message_texts(graph, "host-thread"),
              (std::vector<std::string>{"human:explain", "ai:Partial answer", std::string("human:") + INTERRUPTED_STATE_TEXT}));
    // The token state keeps the 910 reported by the partial chunk's usage.
    EXPECT_EQ(TokenState::read(graph.get_state("host-thread").values.values()), 910);

    // The thread stays usable: the next turn sees the whole history.
    Host next;
    auto again = next.run(graph, "go on");
    ASSERT_TRUE(again.stats) << again.error_text();
    EXPECT_EQ(next.of(Kind::Assistant).back()->content, "fresh start");
}

}  // namespace agent_textual_adapter_test
