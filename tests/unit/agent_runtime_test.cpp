// The agent runtime: messages, tool argument checks, the agent loop, its
// middleware chain, its event stream and its checkpoints, driven by the
// in-process scripted model.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "handler/agent/runtime/agent_graph.hpp"
#include "scripted_chat_model.hpp"

namespace agent_runtime_test {

using namespace vxdiag;
using namespace vxdiag::agent;
using vxdiag::testing_util::ScriptedChatModel;
using vxdiag::testing_util::ScriptedReply;

namespace {

// Every wait on another thread is bounded by this, so a broken run fails instead of hanging the
// test.
constexpr auto kLimit = std::chrono::seconds(20);  // generous bound for waits on other threads

// Reads until next() returns nothing; an error from the run is thrown out of next() and so out of
// drain, which is what the EXPECT_THROW calls rely on.
std::vector<StreamEvent> drain(RunStream& s) {
    std::vector<StreamEvent> out;
    while (auto e = s.next()) out.push_back(std::move(*e));
    return out;
}

// The schema requires a string text argument; check_tool_args uses it to word the error answers
// checked later.
ToolPtr echo_tool() {
    return make_tool("echo", "Returns its text.",
                     Value{{"type", "object"},
                           {"properties", {{"text", {{"type", "string"}}}}},
                           {"required", {"text"}}},
                     [](const Value& args, ToolContext&) { return ToolOutput(args["text"].get<std::string>()); });
}

ToolCall call(std::string id, std::string name, Value args) { return ToolCall{std::move(id), std::move(name), std::move(args)}; }

// Each graph gets its own in-memory store unless a test replaces the checkpointer, so separate
// tests never share threads.
AgentOptions options_with(std::shared_ptr<ChatModel> model, std::vector<ToolPtr> tools = {}) {
    AgentOptions o;
    o.model = std::move(model);
    o.tools = std::move(tools);
    o.checkpointer = std::make_shared<InMemoryCheckpointStore>();
    return o;
}

RunConfig thread(const std::string& id) {
    RunConfig c;
    c.thread_id = id;
    return c;
}

std::vector<std::string> types_of(const std::vector<MessagePtr>& msgs) {
    std::vector<std::string> out;
    for (const auto& m : msgs) out.push_back(message_type_name(m->type));
    return out;
}

}  // namespace

// ---------------------------------------------------------------- messages

TEST(AgentMessages, StoredFormRoundTripsAndReadsChatRecords) {
    Message ai;
    ai.type = MessageType::Ai;
    ai.id = "a1";
    ai.content = "looking";
    ai.tool_calls = {call("c1", "ls", {{"path", "/"}})};
    ai.invalid_tool_calls = {InvalidToolCall{"c2", "grep", "{bad", "not JSON"}};
    ai.usage_metadata = Value{{"input_tokens", 3}, {"output_tokens", 4}, {"total_tokens", 7}};
    // The stored JSON form is tagged ai, and reading it back then writing it again gives the same
    // JSON, including invalid calls and usage.
    Value j = ai.to_json();
    EXPECT_EQ(j["type"], "ai");
    Message back = Message::from_json(j);
    EXPECT_EQ(back.to_json(), j);

    // Chat records with a role are accepted too: user reads as a human message, and extra fields
    // under additional_kwargs are kept.
    Message user = Message::from_json(Value{{"role", "user"}, {"content", "hi"}, {"additional_kwargs", {{"k", 1}}}});
    EXPECT_EQ(user.type, MessageType::Human);
    EXPECT_EQ(user.to_json()["type"], "human");
    EXPECT_EQ(user.additional_kwargs["k"], 1);

    Message tool = Message::from_json(Value{{"type", "tool"}, {"content", "x"}, {"tool_call_id", "c1"}});
    // A tool message without a status reads as success.
    EXPECT_EQ(tool.status, "success");
    // An unknown type and non-text content (a number) are both refused with invalid_argument.
    EXPECT_THROW(Message::from_json(Value{{"type", "robot"}}), std::invalid_argument);
    EXPECT_THROW(Message::from_json(Value{{"type", "ai"}, {"content", 5}}), std::invalid_argument);
}

TEST(AgentMessages, TextAndContentBlocks) {
    // The content mixes a text block, an image block and a bare string, and the message also
    // carries one tool call.
    auto m = ai_message(Value::array({Value{{"type", "text"}, {"text", "a"}},
                                      Value{{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,AA"}}}},
                                      "b"}),
                        {call("c1", "ls", Value::object())});
    // text() joins only the text parts (a and b), skipping the image.
    EXPECT_EQ(m->text(), "ab");
    Value blocks = m->content_blocks();
    // Four blocks: the three content parts, with the bare string turned into a text block, then
    // one tool_call block added for the call.
    ASSERT_EQ(blocks.size(), 4u);
    EXPECT_EQ(blocks[1]["type"], "image_url");
    EXPECT_EQ(blocks[2], (Value{{"type", "text"}, {"text", "b"}}));
    EXPECT_EQ(blocks[3]["type"], "tool_call");
    EXPECT_EQ(blocks[3]["id"], "c1");
    // Empty text content gives no blocks at all, not one empty text block.
    EXPECT_EQ(human_message("")->content_blocks(), Value::array());
}

TEST(AgentMessages, BuilderJoinsFragmentsPerIndexAndKeepsBadArgumentsInvalid) {
    AiMessageBuilder b;
    b.add(*ai_chunk(Value::array({Value{{"type", "text"}, {"text", "Hel"}}}), "r1"));
    // Chunks with the same index belong to one call: index 0 starts c1 with the first piece of its
    // arguments.
    b.add(*ai_chunk(Value::array({Value{{"type", "text"}, {"text", "lo"}},
                                  Value{{"type", "tool_call_chunk"}, {"index", 0}, {"id", "c1"}, {"name", "ls"}, {"args", "{\"pa"}}}),
                    "r1"));
    // Fragments of one index join even when another index comes between them: the two pieces of
    // index 0 make {"path": "/"}.
    b.add(*ai_chunk(Value::array({Value{{"type", "tool_call_chunk"}, {"index", 1}, {"id", "c2"}, {"name", "grep"}, {"args", "[1, 2]"}},
                                  Value{{"type", "tool_call_chunk"}, {"index", 0}, {"args", "th\": \"/\"}"}}}),
                    "r1"));
    // Index 2's arguments are cut off, and index 3's are empty; empty arguments become an empty
    // object, as pwd shows below.
    b.add(*ai_chunk(Value::array({Value{{"type", "tool_call_chunk"}, {"index", 2}, {"id", "c3"}, {"name", "cat"}, {"args", "{\"a\": 1,"}},
                                  Value{{"type", "tool_call_chunk"}, {"index", 3}, {"id", "c4"}, {"name", "pwd"}, {"args", ""}}}),
                    "r1", true, Value{{"input_tokens", 10}, {"output_tokens", 2}}));
    Message m = b.build();
    EXPECT_EQ(m.id, "r1");
    EXPECT_EQ(m.text(), "Hello");
    // Only complete JSON objects become tool calls, ls and pwd in index order; the array and the
    // truncated text are kept as invalid calls with their raw text.
    ASSERT_EQ(m.tool_calls.size(), 2u);
    EXPECT_EQ(m.tool_calls[0].name, "ls");
    EXPECT_EQ(m.tool_calls[0].args, (Value{{"path", "/"}}));
    EXPECT_EQ(m.tool_calls[1].name, "pwd");
    EXPECT_EQ(m.tool_calls[1].args, Value::object());
    ASSERT_EQ(m.invalid_tool_calls.size(), 2u);
    EXPECT_EQ(m.invalid_tool_calls[0].args, "[1, 2]");  // JSON, but not an object
    EXPECT_EQ(m.invalid_tool_calls[1].args, "{\"a\": 1,");
    EXPECT_EQ(m.usage_metadata["input_tokens"], 10);
}

// ---------------------------------------------------------------- argument checks

TEST(AgentToolArgs, CheckTable) {
    const Value schema = Value{
        {"type", "object"},
        {"properties",
         {{"path", {{"type", "string"}}},
          {"count", {{"type", "integer"}, {"default", 5}}},
          {"ratio", {{"type", "number"}}},
          {"grep", {{"anyOf", Value::array({Value{{"type", "string"}},
                                            Value{{"type", "array"}, {"items", {{"type", "string"}}}}})}}},
          {"mode", {{"type", "string"}, {"enum", {"fast", "full"}}}},
          {"node", {{"type", "object"},
                    {"properties", {{"ip", {{"type", "string"}}}}},
                    {"required", {"ip"}}}},
          {"opt", {{"type", {"string", "null"}}}}}},
        {"required", {"path"}}};
    struct Case {
        Value args;
        std::string problem;  // "" = accepted
    };
    // Expected answers: 2.0 counts as an integer and 1 as a number, null is allowed for opt, a
    // nested missing field is named node.ip, and several problems are joined with "; " in the
    // order the last case shows.
    const std::vector<Case> cases = {
        {{{"path", "/"}}, ""},
        {{{"path", "/"}, {"count", 2.0}, {"ratio", 1}, {"grep", {"a", "b"}}, {"mode", "fast"}, {"opt", nullptr}}, ""},
        {{{"path", "/"}, {"grep", "x"}, {"node", {{"ip", "10.0.0.1"}}}}, ""},
        {Value::object(), "missing required argument 'path'"},
        {{{"path", "/"}, {"colour", "red"}}, "unknown argument 'colour'"},
        {{{"path", 7}}, "argument 'path' must be string, got integer"},
        {{{"path", "/"}, {"count", "5"}}, "argument 'count' must be integer, got string"},
        {{{"path", "/"}, {"count", 2.5}}, "argument 'count' must be integer, got number"},
        {{{"path", "/"}, {"grep", 3}}, "argument 'grep' matches none of the allowed forms (string, array)"},
        {{{"path", "/"}, {"grep", {"a", 1}}}, "argument 'grep' matches none of the allowed forms (string, array)"},
        {{{"path", "/"}, {"mode", "slow"}}, "argument 'mode' must be one of \"fast\", \"full\""},
        {{{"path", "/"}, {"node", Value::object()}}, "missing required argument 'node.ip'"},
        {{{"path", "/"}, {"opt", 1}}, "argument 'opt' must be string or null, got integer"},
        {{{"count", true}, {"x", 1}},
         "missing required argument 'path'; argument 'count' must be integer, got boolean; unknown argument 'x'"},
    };
    for (const auto& c : cases) {
        auto problem = check_tool_args(schema, c.args);
        // An empty optional means accepted, shown here as "".
        EXPECT_EQ(problem.value_or(""), c.problem) << json_dumps(c.args);
    }
    // The completed arguments turn 3.0 into the integer 3 and fill an absent count with its schema
    // default of 5.
    Value completed;
    ASSERT_FALSE(check_tool_args(schema, Value{{"path", "/"}, {"count", 3.0}}, &completed));
    EXPECT_EQ(completed, (Value{{"path", "/"}, {"count", 3}}));
    ASSERT_FALSE(check_tool_args(schema, Value{{"path", "/"}}, &completed));
    EXPECT_EQ(completed["count"], 5);
    // Arguments that are not an object are refused before any property is checked.
    EXPECT_EQ(check_tool_args(schema, Value::array()).value_or(""), "the arguments must be a JSON object, got array");
}

// ---------------------------------------------------------------- the loop

TEST(AgentGraphRun, StreamsTextAndCheckpointsTheTurn) {
    auto model = std::make_shared<ScriptedChatModel>(
        std::vector<ScriptedReply>{ScriptedReply::text({"Hel", "lo"}).with_usage(12, 3)});
    auto opts = options_with(model);
    opts.system_prompt = "You help.";
    AgentGraph graph(opts);
    RunConfig cfg = thread("t1");
    cfg.metadata = Value{{"agent_name", "vxdiag"}};
    auto s = graph.stream(StreamInput::of_text("hi"), cfg);
    auto events = drain(s);

    // One messages event per streamed piece, then one updates event when the model node ends.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].mode, "messages");
    EXPECT_TRUE(events[0].main_agent());
    EXPECT_TRUE(events[0].message->chunk);
    EXPECT_EQ(events[0].message->content_blocks()[0]["text"], "Hel");
    EXPECT_FALSE(events[0].message->last_chunk);
    // Only the last piece is marked last_chunk, and it carries the usage.
    EXPECT_TRUE(events[1].message->last_chunk);
    EXPECT_EQ(events[1].message->usage_metadata["input_tokens"], 12);
    // Both pieces share one message id, which is also the id of the stored message in the update.
    EXPECT_EQ(events[0].message->id, events[1].message->id);
    EXPECT_EQ(events[2].mode, "updates");
    // Update data is keyed by node name, here model, and holds the joined text.
    EXPECT_EQ(events[2].data["model"]["messages"][0]["content"], "Hello");
    EXPECT_EQ(events[2].data["model"]["messages"][0]["id"], events[0].message->id);

    auto snap = graph.get_state("t1");
    ASSERT_TRUE(snap.exists);
    EXPECT_EQ(types_of(snap.values.messages()), (std::vector<std::string>{"human", "ai"}));
    EXPECT_EQ(snap.values.messages()[1]->text(), "Hello");
    // The run's metadata is stored with the checkpoint and comes back in the snapshot.
    EXPECT_EQ(snap.metadata["agent_name"], "vxdiag");
    EXPECT_EQ(model->requests()[0].system_prompt, "You help.");
    // With no tools the request lists none.
    EXPECT_EQ(model->requests()[0].tools, std::vector<std::string>{});
}

TEST(AgentGraphRun, ToolRoundTripAndResumeFromTheCheckpoint) {
    auto store = std::make_shared<InMemoryCheckpointStore>();
    auto model = std::make_shared<ScriptedChatModel>(std::vector<ScriptedReply>{
        ScriptedReply::calls({call("c1", "echo", {{"text", "pong"}})}, "checking"),
        ScriptedReply::text({"done"}),
        ScriptedReply::text({"again"}),
    });
    auto opts = options_with(model, {echo_tool()});
    // The store is shared so the second graph below finds this thread.
    opts.checkpointer = store;
    {
        AgentGraph graph(opts);
        auto s = graph.stream(StreamInput::from_value(Value{{"messages", {{{"role", "user"}, {"content", "ping"}}}}}),
                              thread("t"));
        auto events = drain(s);
        std::vector<std::string> shape;
        // Update events are named by their node (the first key); message events by type, with
        // -chunk added for streamed pieces.
        for (const auto& e : events) {
            shape.push_back(e.mode == "updates" ? e.data.begin().key()
                                                : std::string(message_type_name(e.message->type)) +
                                                      (e.message->chunk ? "-chunk" : ""));
        }
        // The model streams a text piece and a tool-call piece, the model update follows, then the
        // tool answer is streamed before the tools update, and the last turn streams one piece.
        EXPECT_EQ(shape, (std::vector<std::string>{"ai-chunk", "ai-chunk", "model", "tool", "tools", "ai-chunk", "model"}));
        EXPECT_EQ(events[1].message->content_blocks()[0]["type"], "tool_call_chunk");
        EXPECT_EQ(events[3].message->text(), "pong");
        EXPECT_EQ(events[3].message->tool_call_id, "c1");
        EXPECT_EQ(events[3].message->name, "echo");
        // The tool answer's event records the tools node in its metadata.
        EXPECT_EQ(events[3].metadata["node"], "tools");
    }
    // A new graph object over the same store goes on with the thread.
    AgentGraph again(opts);
    auto s = again.stream(StreamInput::of_text("once more"), thread("t"));
    drain(s);
    auto reqs = model->requests();
    // The second request sees the tool answer and offers echo; the third, from the new graph, sees
    // the whole first run plus the new input.
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(types_of(reqs[1].messages), (std::vector<std::string>{"human", "ai", "tool"}));
    EXPECT_EQ(reqs[1].tools, std::vector<std::string>{"echo"});
    EXPECT_EQ(types_of(reqs[2].messages), (std::vector<std::string>{"human", "ai", "tool", "ai", "human"}));
    // One checkpoint per run, the second having the first as its parent.
    EXPECT_EQ(store->history("t").size(), 2u);
    EXPECT_EQ(store->history("t")[1].parent_id, store->history("t")[0].id);
}

TEST(AgentGraphRun, ParallelCallsStreamAsTheyEndAndAreStoredInCallOrder) {
    // Call i may finish only once the reader has seen the answer of call i+1:
    // they end in reverse order, which works only when all three run at once
    // and each answer is streamed as soon as its call ends.
    std::promise<void> seen[3];
    auto wait_tool = make_tool(
        "wait", "Waits for its successor.",
        Value{{"type", "object"}, {"properties", {{"n", {{"type", "integer"}}}}}, {"required", {"n"}}},
        [&](const Value& args, ToolContext&) -> ToolOutput {
            int n = args["n"].get<int>();
            // Call 2 ends at once; calls 0 and 1 wait for the reader to see their successor's
            // answer, and give an error answer rather than hang if it never comes.
            if (n < 2 && seen[n + 1].get_future().wait_for(kLimit) != std::future_status::ready) {
                return ToolOutput::error("timed out");
            }
            return ToolOutput("finished " + std::to_string(n));
        });
    auto model = std::make_shared<ScriptedChatModel>(std::vector<ScriptedReply>{
        ScriptedReply::calls({call("c0", "wait", {{"n", 0}}), call("c1", "wait", {{"n", 1}}), call("c2", "wait", {{"n", 2}})}),
        ScriptedReply::text({"ok"}),
    });
    AgentGraph graph(options_with(model, {wait_tool}));
    auto s = graph.stream(StreamInput::of_text("go"), thread("p"));
    std::vector<std::string> streamed;
    while (auto e = s.next()) {
        if (e->mode != "messages" || e->message->type != MessageType::Tool) continue;
        streamed.push_back(e->message->tool_call_id);
        // The last character of the call id (c0 to c2) picks the promise; each call's answer is
        // streamed once, so no promise is set twice.
        seen[e->message->tool_call_id.back() - '0'].set_value();
    }
    EXPECT_EQ(streamed, (std::vector<std::string>{"c2", "c1", "c0"}));
    auto msgs = graph.get_state("p").values.messages();
    // Six messages: the input, the ai turn, three answers and the final reply; the answers are
    // stored in call order even though they ended in reverse.
    ASSERT_EQ(msgs.size(), 6u);
    EXPECT_EQ(msgs[2]->tool_call_id, "c0");
    EXPECT_EQ(msgs[3]->tool_call_id, "c1");
    EXPECT_EQ(msgs[4]->tool_call_id, "c2");
    EXPECT_EQ(msgs[4]->text(), "finished 2");
}

TEST(AgentGraphRun, FailedCallsBecomeErrorAnswersAndTheRunGoesOn) {
    auto boom = make_tool("boom", "Fails.", Value(), [](const Value&, ToolContext&) -> ToolOutput {
        throw std::runtime_error("disk on fire");
    });
    // The model is a function of the call index: 0 gives the bad calls, 1 a broken call, and later
    // calls a plain reply.
    auto model = std::make_shared<ScriptedChatModel>([&](const ModelRequest&, size_t i) {
        if (i == 0) {
            // Three kinds of failure in one turn: a wrong argument name, a tool that does not
            // exist, and a tool that throws.
            return ScriptedReply::calls({call("c1", "echo", {{"txt", "x"}}), call("c2", "nope", Value::object()),
                                         call("c3", "boom", Value::object())});
        }
        if (i == 1) {
            ScriptedReply r;
            // This call's arguments are cut off, so the builder keeps it as an invalid call; it
            // still gets an error answer (message 6).
            r.pieces.push_back(Value::array({Value{{"type", "tool_call_chunk"}, {"index", 0}, {"id", "c4"}, {"name", "echo"}, {"args", "{\"text\": "}}}));
            return r;
        }
        return ScriptedReply::text({"recovered"});
    });
    AgentGraph graph(options_with(model, {echo_tool(), boom}));
    auto s = graph.stream(StreamInput::of_text("go"), thread("e"));
    drain(s);
    auto msgs = graph.get_state("e").values.messages();
    ASSERT_EQ(types_of(msgs), (std::vector<std::string>{"human", "ai", "tool", "tool", "tool", "ai", "tool", "ai"}));
    for (int i : {2, 3, 4, 6}) {
        EXPECT_EQ(msgs[i]->status, "error") << i;
        EXPECT_EQ(msgs[i]->text().rfind("Error:", 0), 0u) << msgs[i]->text();
    }
    // The argument problems come from check_tool_args, joined after the tool's name.
    EXPECT_EQ(msgs[2]->text(),
              "Error: invalid arguments for tool 'echo': missing required argument 'text'; unknown argument 'txt'");
    // The error lists the graph's tools in the order they were given.
    EXPECT_EQ(msgs[3]->text(), "Error: nope is not a valid tool, try one of [echo, boom].");
    // A thrown exception's text becomes the answer after "Error: ".
    EXPECT_EQ(msgs[4]->text(), "Error: disk on fire");
    EXPECT_EQ(msgs[5]->invalid_tool_calls.size(), 1u);
    EXPECT_EQ(msgs[6]->tool_call_id, "c4");
    EXPECT_EQ(msgs[7]->text(), "recovered");
}

namespace {

// Records the order in which hooks run, and adds one tool and two channels.
class Recorder : public AgentMiddleware {
public:
    Recorder(std::string tag, std::vector<std::string>& log, std::mutex& mu) : tag_(std::move(tag)), log_(log), mu_(mu) {}
    std::string name() const override { return tag_; }
    // Only B adds a tool; it answers with the _secret channel read from the state, or none when
    // the channel is absent.
    std::vector<ToolPtr> tools() const override {
        if (tag_ != "B") return {};
        return {make_tool("b_tool", "B's tool.", Value(), [](const Value&, ToolContext& ctx) {
            return ToolOutput(ctx.state().get("_secret") ? ctx.state().get("_secret")->get<std::string>() : "none");
        })};
    }
    // Only A declares channels: the flag set on _secret keeps it from the model, while note is
    // passed on, as the checks in the test show.
    std::vector<ChannelSpec> channels() const override {
        if (tag_ != "A") return {};
        return {{"_secret", true}, {"note", false}};
    }
    // Every recorder logs its before hook, but only A returns an update, filling both of its
    // channels.
    std::optional<StateUpdate> before_agent(const AgentState&, const Runtime&) override {
        add("before " + tag_);
        if (tag_ != "A") return std::nullopt;
        StateUpdate u;
        u.channels = Value{{"_secret", "s3cret"}, {"note", "visible"}};
        return u;
    }
    // Logging before and after next makes the nesting of the wrappers visible in the log; the
    // suffix shows whether the request state holds _secret.
    ModelResponse wrap_model_call(const ModelRequest& r, const ModelHandler& next) override {
        add(tag_ + ">model" + (r.state.contains("_secret") ? " sees secret" : ""));
        auto resp = next(r);
        add("model<" + tag_);
        return resp;
    }
    ToolResult wrap_tool_call(const ToolCallRequest& r, const ToolHandler& next) override {
        add(tag_ + ">tool");
        auto res = next(r);
        add("tool<" + tag_);
        return res;
    }

private:
    // The lock guards the shared log, since the test treats hooks as able to run on other threads.
    void add(std::string s) {
        std::lock_guard lock(mu_);
        log_.push_back(std::move(s));
    }
    std::string tag_;
    // The log and mutex belong to the test and must outlive the recorder.
    std::vector<std::string>& log_;
    std::mutex& mu_;
};

// Answers every call of the echo tool itself, without running it.
class Refuser : public AgentMiddleware {
public:
    std::string name() const override { return "refuser"; }
    // Calls of other tools go on to next; an echo call gets an error answer and next is never
    // called, so the tool does not run.
    ToolResult wrap_tool_call(const ToolCallRequest& r, const ToolHandler& next) override {
        if (r.call.name != "echo") return next(r);
        return ToolResult{tool_message("Error: refused", r.call.id, r.call.name, "error"), {}};
    }
};

}  // namespace

TEST(AgentGraphRun, MiddlewareOrderToolsAndPrivateChannels) {
    std::vector<std::string> log;
    std::mutex mu;
    auto model = std::make_shared<ScriptedChatModel>(std::vector<ScriptedReply>{
        ScriptedReply::calls({call("c1", "b_tool", Value::object())}),
        ScriptedReply::text({"fine"}),
    });
    auto opts = options_with(model);
    // A is listed first, so its before hook runs first and its wrappers enclose B's.
    opts.middleware = {std::make_shared<Recorder>("A", log, mu), std::make_shared<Recorder>("B", log, mu)};
    AgentGraph graph(opts);
    // The graph's tools include those added by middleware: here only b_tool.
    ASSERT_EQ(graph.tools().size(), 1u);
    auto s = graph.stream(StreamInput::of_text("go"), thread("m"));
    auto events = drain(s);
    // Each wrapper nests inside the one before it, so the calls enter A, then B, and return
    // through B, then A; the model is wrapped twice because the run makes two model calls.
    EXPECT_EQ(log, (std::vector<std::string>{"before A", "before B", "A>model sees secret", "B>model sees secret",
                                             "model<B", "model<A", "A>tool", "B>tool", "tool<B", "tool<A",
                                             "A>model sees secret", "B>model sees secret", "model<B", "model<A"}));
    // The first event is A's before_agent update, keyed by middleware name and hook, and it shows
    // the public note.
    EXPECT_EQ(events[0].data["A.before_agent"]["note"], "visible");
    // The model is never handed a private channel; tools and the stored state see it.
    for (const auto& r : model->requests()) {
        EXPECT_FALSE(r.state.contains("_secret"));
        EXPECT_EQ(r.state["note"], "visible");
    }
    auto snap = graph.get_state("m");
    // The tool answered with the private value, and the stored state still holds it.
    EXPECT_EQ(snap.values.messages()[2]->text(), "s3cret");
    EXPECT_EQ(*snap.values.get("_secret"), "s3cret");
    // Updating a channel no middleware declared is refused.
    EXPECT_THROW(graph.update_state("m", StateUpdate{{}, Value{{"unknown", 1}}}), AgentRuntimeError);
}

TEST(AgentGraphRun, MiddlewareMayAnswerACallWithoutRunningIt) {
    std::atomic<int> ran{0};
    auto counting_echo = make_tool("echo", "", Value(), [&](const Value&, ToolContext&) {
        ++ran;
        return ToolOutput("ran");
    });
    auto model = std::make_shared<ScriptedChatModel>(std::vector<ScriptedReply>{
        ScriptedReply::calls({call("c1", "echo", Value::object())}), ScriptedReply::text({"ok"})});
    auto opts = options_with(model, {counting_echo});
    opts.middleware = {std::make_shared<Refuser>()};
    AgentGraph graph(opts);
    auto s = graph.stream(StreamInput::of_text("go"), thread("r"));
    drain(s);
    // The counter stays at 0 because the refuser answered the call without running the tool.
    EXPECT_EQ(ran.load(), 0);
    auto msgs = graph.get_state("r").values.messages();
    EXPECT_EQ(msgs[2]->text(), "Error: refused");
    EXPECT_EQ(msgs[2]->status, "error");
}

TEST(AgentGraphRun, UnansweredCallsAreAnsweredBeforeNewInput) {
    auto model = std::make_shared<ScriptedChatModel>(std::vector<ScriptedReply>{ScriptedReply::text({"ok"})});
    AgentGraph graph(options_with(model, {echo_tool()}));
    // An interrupted turn left an ai message whose calls never got answers.
    StateUpdate left;
    // c1 has an answer but c2 does not, and the turn was followed by an interrupt notice.
    left.messages = {human_message("first"),
                     ai_message("", {call("c1", "echo", {{"text", "a"}}), call("c2", "echo", {{"text", "b"}})}),
                     tool_message("a", "c1", "echo"),
                     human_message("[SYSTEM] Task interrupted by user. Previous operation was cancelled.")};
    // update_state seeds thread d directly, without a run.
    graph.update_state("d", left);
    auto s = graph.stream(StreamInput::of_text("next"), thread("d"));
    auto events = drain(s);
    ASSERT_FALSE(events.empty());
    // Before the new input is handled, a patch_tool_calls step adds an answer for c2, and that is
    // the first event of the run.
    EXPECT_EQ(events[0].data["patch_tool_calls"]["messages"][0]["tool_call_id"], "c2");
    auto msgs = model->requests()[0].messages;
    // The patched answer is placed right after c1's answer and before the interrupt notice, and
    // then the new input follows.
    ASSERT_EQ(types_of(msgs), (std::vector<std::string>{"human", "ai", "tool", "tool", "human", "human"}));
    EXPECT_EQ(msgs[3]->tool_call_id, "c2");
    EXPECT_EQ(msgs[3]->text(), "Tool call was cancelled");
    EXPECT_EQ(msgs[3]->status, "error");
}

TEST(AgentGraphRun, RecursionLimitFailsAndKeepsTheStepsBeforeIt) {
    // Every reply asks for echo again, so the run never reaches a stop condition by itself.
    auto model = std::make_shared<ScriptedChatModel>([](const ModelRequest&, size_t i) {
        return ScriptedReply::calls({call("c" + std::to_string(i), "echo", {{"text", "again"}})});
    });
    AgentGraph graph(options_with(model, {echo_tool()}));
    RunConfig cfg = thread("loop");
    // A limit of 10 steps allows five model and five tool steps, which the message count below
    // shows.
    cfg.recursion_limit = 10;
    auto s = graph.stream(StreamInput::of_text("spin"), cfg);
    try {
        drain(s);
        FAIL() << "no error";
    } catch (const GraphRecursionError& e) {
        EXPECT_STREQ(e.what(), "Recursion limit of 10 reached without hitting a stop condition.");
    }
    EXPECT_FALSE(s.next());  // the error is given once
    auto msgs = graph.get_state("loop").values.messages();
    EXPECT_EQ(msgs.size(), 11u);  // the input, then 5 model and 5 tool steps
    EXPECT_EQ(msgs.back()->type, MessageType::Tool);
}

TEST(AgentGraphRun, AFailingModelCallKeepsTheStateBeforeIt) {
    auto model = std::make_shared<ScriptedChatModel>(std::vector<ScriptedReply>{
        ScriptedReply::calls({call("c1", "echo", {{"text", "x"}})})});  // the second call has no reply
    AgentGraph graph(options_with(model, {echo_tool()}));
    auto s = graph.stream(StreamInput::of_text("go"), thread("f"));
    EXPECT_THROW(drain(s), std::runtime_error);
    // The steps before the failure stay stored: the input, the ai turn and the tool answer.
    EXPECT_EQ(types_of(graph.get_state("f").values.messages()), (std::vector<std::string>{"human", "ai", "tool"}));
}

TEST(AgentGraphRun, CancelStopsAPausedReplyAndARunningTool) {
    {
        ScriptedReply stuck = ScriptedReply::text({"never"});
        // The reply waits in its before hook until the run is stopped, so it can never finish on
        // its own.
        stuck.before = testing_util::wait_for_stop;
        auto model = std::make_shared<ScriptedChatModel>(std::vector<ScriptedReply>{stuck});
        AgentGraph graph(options_with(model));
        auto s = graph.stream(StreamInput::of_text("wait"), thread("c1"));
        // Cancelling at once ends the stream with no events, and the stream reports that it was
        // cancelled.
        s.cancel();
        EXPECT_FALSE(s.next());
        EXPECT_TRUE(s.cancelled());
        // The turn's input is kept; no reply was stored.
        EXPECT_EQ(types_of(graph.get_state("c1").values.messages()), std::vector<std::string>{"human"});
    }
    std::promise<void> started;
    std::atomic<bool> saw_stop{false};
    auto slow = make_tool("slow", "", Value(), [&](const Value&, ToolContext& ctx) {
        started.set_value();
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        // The predicate is always false, so only the stop token or kLimit ends the wait; the
        // result then comes from stop_requested, which is true only after a stop.
        saw_stop = cv.wait_for(lock, ctx.stop_token(), kLimit, [] { return false; }) || ctx.stop_requested();
        return ToolOutput("stopped");
    });
    auto model = std::make_shared<ScriptedChatModel>(std::vector<ScriptedReply>{
        ScriptedReply::calls({call("c1", "slow", Value::object())}), ScriptedReply::text({"unused"})});
    AgentGraph graph(options_with(model, {slow}));
    auto s = graph.stream(StreamInput::of_text("go"), thread("c2"));
    ASSERT_EQ(started.get_future().wait_for(kLimit), std::future_status::ready);
    s.cancel();
    EXPECT_FALSE(s.next());
    EXPECT_TRUE(saw_stop.load());
    // The model was called only once: after the stop the run asks for no further reply, but the
    // tool's answer is still stored.
    EXPECT_EQ(model->calls(), 1u);
    EXPECT_EQ(types_of(graph.get_state("c2").values.messages()), (std::vector<std::string>{"human", "ai", "tool"}));
}

// Counts the loads of a thread's newest checkpoint (every pass starts with one).
class CountingStore : public InMemoryCheckpointStore {
public:
    // Atomic because the model's before hook reads it while passes of the graph load checkpoints.
    std::atomic<int> loads{0};
    std::optional<Checkpoint> latest(const std::string& thread_id) override {
        ++loads;
        return InMemoryCheckpointStore::latest(thread_id);
    }
};

std::vector<std::string> transcript_of(const AgentGraph& graph, const std::string& thread_id) {
    std::vector<std::string> out;
    const StateSnapshot state = graph.get_state(thread_id);
    for (const auto& m : state.values.messages())
        out.push_back(std::string(message_type_name(m->type)) + ":" + m->text());
    return out;
}

// Runs of one thread asked for at once: each starts from what the one before
// it stored, in the order they were asked for; none is lost to a later save.
// The first reply is held until every pass has loaded, or (as passes of one
// thread take turns and no other can load) for a second at most.
TEST(AgentGraphRun, RunsOfOneThreadTakeTurnsInTheOrderAsked) {
    auto store = std::make_shared<CountingStore>();
    auto model = std::make_shared<ScriptedChatModel>([&](const ModelRequest& r, size_t i) {
        // Each answer quotes the last message it was given, so the transcript shows which input
        // each pass saw.
        ScriptedReply reply = ScriptedReply::text({"answer to " + r.messages.back()->text()});
        if (i == 0)
            reply.before = [&](std::stop_token) {
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
                while (store->loads < 3 && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            };
        return reply;
    });
    AgentOptions o = options_with(model);
    o.checkpointer = store;
    AgentGraph graph(o);
    std::vector<RunStream> runs;
    // All three runs are started before any is read.
    for (const char* prompt : {"p1", "p2", "p3"}) runs.push_back(graph.stream(StreamInput::of_text(prompt), thread("one")));
    for (auto& r : runs) EXPECT_NO_THROW(drain(r));

    EXPECT_EQ(transcript_of(graph, "one"),
              (std::vector<std::string>{"human:p1", "ai:answer to p1", "human:p2", "ai:answer to p2", "human:p3",
                                        "ai:answer to p3"}));
    const auto history = store->history("one");
    ASSERT_EQ(history.size(), 3u);
    // Each checkpoint's parent is the one before it, so no save overtook another and none was
    // lost.
    for (size_t i = 1; i < history.size(); ++i) EXPECT_EQ(history[i].parent_id, history[i - 1].id);
    // Another thread does not wait for this one.
    auto other = graph.stream(StreamInput::of_text("elsewhere"), thread("two"));
    EXPECT_NO_THROW(drain(other));
}

// A run stopped while it waits for the thread's running one ends having done
// nothing; the runs around it go on.
TEST(AgentGraphRun, ARunStoppedWhileWaitingItsTurnStoresNothing) {
    testing_util::ReplyGate gate;
    auto model = std::make_shared<ScriptedChatModel>([&](const ModelRequest& r, size_t i) {
        ScriptedReply reply = ScriptedReply::text({"answer to " + r.messages.back()->text()});
        // Only the first reply is held, so the first run stays busy while the others queue behind
        // it.
        if (i == 0) reply.before = gate.hold();
        return reply;
    });
    AgentGraph graph(options_with(model));
    auto first = graph.stream(StreamInput::of_text("p1"), thread("t"));
    ASSERT_EQ(gate.arrived.wait_for(kLimit), std::future_status::ready);
    auto second = graph.stream(StreamInput::of_text("p2"), thread("t"));
    auto third = graph.stream(StreamInput::of_text("p3"), thread("t"));
    // Stopping the second run while it waits for its turn leaves it with no events and nothing
    // stored.
    second.cancel();
    EXPECT_TRUE(drain(second).empty());
    gate.open();
    drain(first);
    drain(third);
    EXPECT_EQ(transcript_of(graph, "t"),
              (std::vector<std::string>{"human:p1", "ai:answer to p1", "human:p3", "ai:answer to p3"}));
    // The model is called only for p1 and p3; the stopped run never reached the model.
    EXPECT_EQ(model->calls(), 2u);
}

TEST(AgentGraphRun, AnEventLoopThreadTakesEventsWhenTold) {
    auto model = std::make_shared<ScriptedChatModel>(std::vector<ScriptedReply>{
        ScriptedReply::calls({call("c1", "echo", {{"text", "a"}}), call("c2", "echo", {{"text", "b"}})}),
        ScriptedReply::text({"x", "y", "z"})});
    AgentGraph graph(options_with(model, {echo_tool()}));
    // A minimal event loop: woken by on_ready, it takes what is there with
    // poll. What the callback uses must outlive the stream.
    std::mutex m;
    std::condition_variable cv;
    int wakeups = 0;
    auto s = graph.stream(StreamInput::of_text("go"), thread("loop"));
    // The callback only counts wake-ups and wakes the loop; it takes no events itself.
    s.on_ready([&] {
        {
            std::lock_guard lock(m);
            ++wakeups;
        }
        cv.notify_one();
    });
    std::vector<StreamEvent> got;
    std::thread loop([&] {
        for (;;) {
            {
                std::unique_lock lock(m);
                // If no wake-up comes within kLimit, the loop ends and the counts below fail.
                if (!cv.wait_for(lock, kLimit, [&] { return wakeups > 0; })) return;
                // The count is reset before polling, so a wake-up that arrives while polling is
                // seen on the next round.
                wakeups = 0;
            }
            StreamEvent e;
            RunStream::Poll p;
            while ((p = s.poll(e)) == RunStream::Poll::Event) got.push_back(std::move(e));
            if (p == RunStream::Poll::End) return;
        }
    });
    loop.join();
    size_t text_chunks = 0, tool_messages = 0, updates = 0;
    for (const auto& e : got) {
        if (e.mode == "updates") ++updates;
        else if (e.message->type == MessageType::Tool) ++tool_messages;
        else if (!e.message->text().empty()) ++text_chunks;
    }
    // The three text pieces of the last reply are counted; the tool-call turn streams only pieces
    // with empty text, which are skipped. Two tool answers, and three updates: model, tools,
    // model.
    EXPECT_EQ(text_chunks, 3u);
    EXPECT_EQ(tool_messages, 2u);
    EXPECT_EQ(updates, 3u);
    EXPECT_EQ(graph.get_state("loop").values.messages().back()->text(), "xyz");
}

TEST(AgentGraphRun, ConstructionAndInputErrors) {
    auto model = std::make_shared<ScriptedChatModel>(std::vector<ScriptedReply>{});
    // Options without a model are refused when the graph is built.
    EXPECT_THROW(AgentGraph(AgentOptions{}), AgentRuntimeError);
    // Two tools with the same name are refused too.
    EXPECT_THROW(AgentGraph(options_with(model, {echo_tool(), echo_tool()})), AgentRuntimeError);
    AgentGraph graph(options_with(model));
    // A missing thread id fails only when the stream is read, not when stream is called.
    auto no_thread = graph.stream(StreamInput::of_text("x"), RunConfig{});
    EXPECT_THROW(drain(no_thread), AgentRuntimeError);
    // A thread that was never used reports that it does not exist rather than throwing.
    EXPECT_FALSE(graph.get_state("never").exists);
    RunConfig parsed = RunConfig::from_value(
        Value{{"configurable", {{"thread_id", "abc"}}}, {"metadata", {{"agent_name", "vxdiag"}}}, {"recursion_limit", 1000}});
    EXPECT_EQ(parsed.thread_id, "abc");
    EXPECT_EQ(parsed.metadata["agent_name"], "vxdiag");
    EXPECT_EQ(parsed.recursion_limit, 1000);
}

}  // namespace agent_runtime_test
