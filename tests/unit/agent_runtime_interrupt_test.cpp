// The agent runtime's pauses: approval of gated tool calls, interrupts raised
// inside tools (also on behalf of a nested run), resume maps, and the helpers
// that read approval requests and decisions.
#include <gtest/gtest.h>

#include <atomic>

#include "handler/agent/runtime/agent_graph.hpp"
#include "scripted_chat_model.hpp"

namespace agent_runtime_interrupt_test {

using namespace vxdiag;
using namespace vxdiag::agent;
using vxdiag::testing_util::ScriptedChatModel;
using vxdiag::testing_util::ScriptedReply;

namespace {

std::vector<StreamEvent> drain(RunStream& s) {
    std::vector<StreamEvent> out;
    while (auto e = s.next()) out.push_back(std::move(*e));
    return out;
}

// The interrupts of the pass's "__interrupt__" update, or an empty list.
Value interrupts_of(const std::vector<StreamEvent>& events) {
    for (const auto& e : events) {
        if (e.mode == "updates" && e.data.contains("__interrupt__")) return e.data["__interrupt__"];
    }
    return Value::array();
}

ToolCall call(std::string id, std::string name, Value args = Value::object()) {
    return ToolCall{std::move(id), std::move(name), std::move(args)};
}

RunConfig thread(const std::string& id) {
    RunConfig c;
    c.thread_id = id;
    return c;
}

// Tools that count how often they ran.
struct Counters {
    std::atomic<int> danger{0}, safe{0};
    std::vector<ToolPtr> tools() {
        return {make_tool("danger", "Risky.", Value{{"type", "object"}, {"properties", {{"n", {{"type", "integer"}}}}}},
                          [this](const Value&, ToolContext& ctx) {
                    ++danger;
                    return ToolOutput("danger ran " + ctx.tool_call_id());
                }),
                make_tool("safe", "Harmless.", Value(), [this](const Value&, ToolContext&) {
                    ++safe;
                    return ToolOutput("safe ran");
                })};
    }
};

std::vector<ScriptedReply> gated_script() {
    return {ScriptedReply::calls({call("c1", "danger", {{"n", 1}}), call("c2", "safe"), call("c3", "danger", {{"n", 3}})}),
            ScriptedReply::text({"all done"})};
}

struct Fixture {
    Counters counters;
    std::shared_ptr<ScriptedChatModel> model = std::make_shared<ScriptedChatModel>(gated_script());
    std::shared_ptr<InMemoryCheckpointStore> store = std::make_shared<InMemoryCheckpointStore>();
    AgentOptions opts;
    Fixture() {
        opts.model = model;
        opts.tools = counters.tools();
        opts.checkpointer = store;
        opts.interrupt_on["danger"] = ApprovalEntry{};
    }
};

std::vector<std::string> texts(const std::vector<MessagePtr>& msgs) {
    std::vector<std::string> out;
    for (const auto& m : msgs) out.push_back(std::string(message_type_name(m->type)) + ":" + m->text());
    return out;
}

}  // namespace

TEST(AgentApproval, GatedCallsPauseWithOneRequestAndApprovalRunsEveryCall) {
    Fixture f;
    AgentGraph graph(f.opts);
    auto s = graph.stream(StreamInput::of_text("go"), thread("a"));
    auto events = drain(s);
    Value ints = interrupts_of(events);
    ASSERT_EQ(ints.size(), 1u);
    EXPECT_TRUE(events.back().main_agent());
    const Value& req = ints[0]["value"];
    ASSERT_EQ(req["action_requests"].size(), 2u);
    EXPECT_EQ(req["action_requests"][0]["name"], "danger");
    EXPECT_EQ(req["action_requests"][0]["args"], (Value{{"n", 1}}));
    EXPECT_EQ(req["action_requests"][1]["args"], (Value{{"n", 3}}));
    EXPECT_EQ(req["action_requests"][0]["description"],
              "Tool 'danger' needs approval to run with the arguments {\"n\": 1}");
    EXPECT_EQ(req["review_configs"],
              (Value::array({Value{{"action_name", "danger"}, {"allowed_decisions", {"approve", "reject"}}}})));
    EXPECT_EQ(f.counters.danger + f.counters.safe, 0);  // nothing runs before the decision

    auto snap = graph.get_state("a");
    ASSERT_EQ(snap.interrupts.size(), 1u);
    EXPECT_EQ(snap.interrupts[0]["id"], ints[0]["id"]);
    EXPECT_EQ(snap.values.messages().back()->type, MessageType::Ai);

    std::string id = ints[0]["id"];
    auto r = graph.stream(StreamInput::of_resume(Value{{id, approval_resume(ApprovalChoice::Approve, 2)}}), thread("a"));
    EXPECT_TRUE(interrupts_of(drain(r)).empty());
    EXPECT_EQ(f.counters.danger, 2);
    EXPECT_EQ(f.counters.safe, 1);
    snap = graph.get_state("a");
    EXPECT_TRUE(snap.interrupts.empty());
    EXPECT_EQ(texts(snap.values.messages()),
              (std::vector<std::string>{"human:go", "ai:", "tool:danger ran c1", "tool:safe ran", "tool:danger ran c3",
                                        "ai:all done"}));
}

TEST(AgentApproval, RejectionsAnswerTheGatedCallsAndTheUngatedCallStillRuns) {
    for (bool with_message : {true, false}) {
        Fixture f;
        AgentGraph graph(f.opts);
        auto s = graph.stream(StreamInput::of_text("go"), thread("r"));
        std::string id = interrupts_of(drain(s))[0]["id"];
        Value resume = with_message ? approval_resume(ApprovalChoice::Reject, 2, "use the read-only tool")
                                    : approval_resume_for_record(Value{{"type", "reject"}}, 2);
        auto r = graph.stream(StreamInput::of_resume(Value{{id, resume}}), thread("r"));
        auto events = drain(r);
        EXPECT_EQ(f.counters.danger, 0);
        EXPECT_EQ(f.counters.safe, 1);
        auto msgs = graph.get_state("r").values.messages();
        ASSERT_EQ(msgs.size(), 6u);
        std::string expected = with_message ? "use the read-only tool"
                                             : "The user rejected the call of tool 'danger'; it did not run.";
        for (int i : {2, 4}) {
            EXPECT_EQ(msgs[i]->text(), expected);
            EXPECT_EQ(msgs[i]->status, "error");
        }
        EXPECT_EQ(msgs[3]->text(), "safe ran");
        // The rejections are streamed like any tool answer.
        int tool_events = 0;
        for (const auto& e : events) tool_events += e.mode == "messages" && e.message->type == MessageType::Tool;
        EXPECT_EQ(tool_events, 3);
    }
}

TEST(AgentApproval, ResumeMapsThatDoNotFitFailAndLeaveTheThreadWaiting) {
    Fixture f;
    AgentGraph graph(f.opts);
    auto s = graph.stream(StreamInput::of_text("go"), thread("m"));
    std::string id = interrupts_of(drain(s))[0]["id"];
    struct Case {
        Value resume;
        std::string error;
    };
    const std::vector<Case> cases = {
        {Value::object(), "missing resume value for interrupt " + id},
        {Value{{id, approval_resume(ApprovalChoice::Approve, 1)}},
         "approval interrupt " + id + " asked about 2 tool calls but the resume value holds 1 decisions"},
        {Value{{id, "yes"}}, "the resume value of approval interrupt " + id + " must be a map with a 'decisions' list"},
        {Value{{id, {{"decisions", {{{"type", "approve"}}, {{"type", "edit"}}}}}}},
         "decision 2 of approval interrupt " + id + ": type 'edit' is not allowed for tool 'danger'"},
        {Value::array(), "a resume value must be a map from interrupt id to value"},
    };
    for (const auto& c : cases) {
        auto r = graph.stream(StreamInput::of_resume(c.resume), thread("m"));
        try {
            drain(r);
            ADD_FAILURE() << "accepted " << json_dumps(c.resume);
        } catch (const AgentRuntimeError& e) {
            EXPECT_EQ(e.what(), c.error);
        }
        EXPECT_EQ(graph.get_state("m").interrupts.size(), 1u);
    }
    EXPECT_EQ(f.store->history("m").size(), 1u);
    auto none = graph.stream(StreamInput::of_resume(Value::object()), thread("other"));
    EXPECT_THROW(drain(none), AgentRuntimeError);
}

TEST(AgentApproval, DescriptionFunctionSeesCallStateAndRun) {
    Fixture f;
    f.opts.interrupt_on["danger"].describe = [](const ToolCall& c, const AgentState& st, const Runtime& rt) {
        return c.name + " n=" + json_dumps(c.args["n"]) + " after " + std::to_string(st.messages().size()) +
               " messages for " + rt.context().value("user", "?") + " on " + rt.thread_id();
    };
    f.opts.interrupt_on["safe"] = ApprovalEntry{{"approve"}, "Runs a harmless check.", nullptr};
    AgentGraph graph(f.opts);
    auto s = graph.stream(StreamInput::of_text("go"), thread("d"), Value{{"user", "ops"}});
    Value ints = interrupts_of(drain(s));
    Value req = ints[0]["value"];
    ASSERT_EQ(req["action_requests"].size(), 3u);
    EXPECT_EQ(req["action_requests"][0]["description"], "danger n=1 after 2 messages for ops on d");
    EXPECT_EQ(req["action_requests"][1]["description"], "Runs a harmless check.");
    EXPECT_EQ(req["review_configs"][1], (Value{{"action_name", "safe"}, {"allowed_decisions", {"approve"}}}));
    // "reject" is not among the harmless check's decisions.
    std::string id = ints[0]["id"];
    Value decisions = Value{{"decisions", {{{"type", "approve"}}, {{"type", "reject"}}, {{"type", "approve"}}}}};
    auto r = graph.stream(StreamInput::of_resume(Value{{id, decisions}}), thread("d"));
    try {
        drain(r);
        ADD_FAILURE() << "accepted";
    } catch (const AgentRuntimeError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "decision 2 of approval interrupt " + id + ": type 'reject' is not allowed for tool 'safe'");
    }
}

TEST(AgentApproval, NewInputDropsThePendingApproval) {
    Fixture f;
    f.model = std::make_shared<ScriptedChatModel>(std::vector<ScriptedReply>{gated_script()[0], ScriptedReply::text({"ok"})});
    f.opts.model = f.model;
    AgentGraph graph(f.opts);
    auto s = graph.stream(StreamInput::of_text("go"), thread("n"));
    drain(s);
    auto t = graph.stream(StreamInput::of_text("never mind"), thread("n"));
    drain(t);
    EXPECT_EQ(f.counters.danger + f.counters.safe, 0);
    auto snap = graph.get_state("n");
    EXPECT_TRUE(snap.interrupts.empty());
    EXPECT_EQ(texts(snap.values.messages()),
              (std::vector<std::string>{"human:go", "ai:", "tool:Tool call was cancelled", "tool:Tool call was cancelled",
                                        "tool:Tool call was cancelled", "human:never mind", "ai:ok"}));
}

TEST(AgentApproval, ANewGraphObjectResumesThePausedThreadToTheSameEnd) {
    std::vector<std::vector<std::string>> endings;
    for (bool fresh_graph : {false, true}) {
        Fixture f;
        auto first = std::make_unique<AgentGraph>(f.opts);
        auto s = first->stream(StreamInput::of_text("go"), thread("g"));
        std::string id = interrupts_of(drain(s))[0]["id"];
        if (fresh_graph) first = std::make_unique<AgentGraph>(f.opts);
        auto r = first->stream(StreamInput::of_resume(Value{{id, approval_resume(ApprovalChoice::Approve, 2)}}),
                               thread("g"));
        drain(r);
        endings.push_back(texts(first->get_state("g").values.messages()));
    }
    EXPECT_EQ(endings[0], endings[1]);
    EXPECT_EQ(endings[1].back(), "ai:all done");
}

TEST(AgentApproval, PausingNeedsACheckpointStore) {
    Fixture f;
    f.opts.checkpointer = nullptr;
    AgentGraph graph(f.opts);
    auto s = graph.stream(StreamInput::of_text("go"), RunConfig{});
    EXPECT_THROW(drain(s), AgentRuntimeError);
}

// ---------------------------------------------------------------- interrupts inside tools

namespace {

// A tool that asks twice, and a sibling that counts its runs.
struct AskingTools {
    std::atomic<int> asked{0}, counted{0};
    std::vector<ToolPtr> tools() {
        return {make_tool("ask", "Asks the user.", Value(), [this](const Value&, ToolContext& ctx) {
                    ++asked;
                    Value first = ctx.interrupt(Value{{"type", "ask_user"}, {"question", "tenant?"}});
                    Value second = ctx.interrupt(Value{{"type", "ask_user"}, {"question", "scope?"}});
                    return ToolOutput("tenant=" + value_text(first) + " scope=" + value_text(second));
                }),
                make_tool("count", "Counts.", Value(), [this](const Value&, ToolContext&) {
                    ++counted;
                    return ToolOutput("counted");
                })};
    }
    // An agent whose model calls both tools in one message, then ends with `last`.
    AgentGraph graph(const std::string& last) {
        AgentOptions o;
        o.model = std::make_shared<ScriptedChatModel>(std::vector<ScriptedReply>{
            ScriptedReply::calls({call("q", "ask"), call("k", "count")}), ScriptedReply::text({last})});
        o.tools = tools();
        o.checkpointer = std::make_shared<InMemoryCheckpointStore>();
        return AgentGraph(o);
    }
};

}  // namespace

TEST(AgentToolInterrupt, AToolAsksTheSiblingRunsOnceAndEachAnswerComesBack) {
    AskingTools t;
    AgentGraph graph = t.graph("thanks");

    auto s = graph.stream(StreamInput::of_text("go"), thread("i"));
    auto events = drain(s);
    Value ints = interrupts_of(events);
    ASSERT_EQ(ints.size(), 1u);
    EXPECT_EQ(ints[0]["value"]["question"], "tenant?");
    EXPECT_EQ(t.counted, 1);
    int sibling_streamed = 0;
    for (const auto& e : events) sibling_streamed += e.mode == "messages" && e.message->type == MessageType::Tool;
    EXPECT_EQ(sibling_streamed, 1);
    // Paused before the tool step's answers are stored.
    EXPECT_EQ(graph.get_state("i").values.messages().back()->type, MessageType::Ai);

    auto r1 = graph.stream(StreamInput::of_resume(Value{{ints[0]["id"].get<std::string>(), "sys"}}), thread("i"));
    Value second = interrupts_of(drain(r1));
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0]["value"]["question"], "scope?");
    EXPECT_NE(second[0]["id"], ints[0]["id"]);

    auto r2 = graph.stream(StreamInput::of_resume(Value{{second[0]["id"].get<std::string>(), "all"}}), thread("i"));
    drain(r2);
    EXPECT_EQ(t.counted, 1);  // never run again
    EXPECT_EQ(t.asked, 3);    // called anew on each resume
    EXPECT_EQ(texts(graph.get_state("i").values.messages()),
              (std::vector<std::string>{"human:go", "ai:", "tool:tenant=sys scope=all", "tool:counted", "ai:thanks"}));
}

TEST(AgentToolInterrupt, NewInputKeepsTheSiblingsAnswerAndCancelsTheAskingCall) {
    AskingTools t;
    AgentGraph graph = t.graph("fine");
    auto s = graph.stream(StreamInput::of_text("go"), thread("x"));
    drain(s);
    auto n = graph.stream(StreamInput::of_text("skip it"), thread("x"));
    drain(n);
    EXPECT_EQ(t.counted, 1);
    EXPECT_EQ(texts(graph.get_state("x").values.messages()),
              (std::vector<std::string>{"human:go", "ai:", "tool:counted", "tool:Tool call was cancelled",
                                        "human:skip it", "ai:fine"}));
}

TEST(AgentToolInterrupt, AnApprovalOfANestedRunAndAQuestionPauseOnePassAndOneMapResumesBoth) {
    // The nested run: its own agent whose one tool is gated.
    std::atomic<int> nested_ran{0};
    auto nested_store = std::make_shared<InMemoryCheckpointStore>();
    AgentOptions sub;
    sub.model = std::make_shared<ScriptedChatModel>([](const ModelRequest& r, size_t) {
        if (r.messages.back()->type == MessageType::Human) return ScriptedReply::calls({call("s1", "wipe")});
        return ScriptedReply::text({"nested finished: " + r.messages.back()->text()});
    });
    sub.tools = {make_tool("wipe", "Wipes.", Value(), [&](const Value&, ToolContext&) {
        ++nested_ran;
        return ToolOutput("wiped");
    })};
    sub.checkpointer = nested_store;
    sub.interrupt_on["wipe"] = ApprovalEntry{};
    AgentGraph nested(sub);

    // Runs the nested agent; its interrupts pause the parent's call, and the
    // parent's resume values are handed back to it.
    auto delegate = make_tool("delegate", "Hands work to a helper.", Value(), [&](const Value&, ToolContext& ctx) {
        const std::string sub_thread = "sub-" + ctx.tool_call_id();
        RunStream s = ctx.saved().is_null()
                          ? nested.stream(StreamInput::of_text("clean up"), thread(sub_thread))
                          : [&] {
                                Value map = Value::object();
                                for (const auto& i : nested.get_state(sub_thread).interrupts) {
                                    const Value* v = ctx.resume_value(i["id"]);
                                    map[i["id"].get<std::string>()] = v ? *v : Value();
                                }
                                return nested.stream(StreamInput::of_resume(map), thread(sub_thread));
                            }();
        Value raised = interrupts_of(drain(s));
        if (!raised.empty()) {
            std::vector<Interrupt> up;
            for (const auto& i : raised) up.push_back(Interrupt{i["id"], i["value"], {"task:" + ctx.tool_call_id()}});
            ctx.pause(std::move(up), Value{{"thread", sub_thread}});
        }
        return ToolOutput(nested.get_state(sub_thread).values.messages().back()->text());
    });
    auto ask = make_tool("ask", "Asks.", Value(), [](const Value&, ToolContext& ctx) {
        return ToolOutput("answer " + value_text(ctx.interrupt(Value{{"type", "ask_user"}, {"question", "sure?"}})));
    });
    auto model = std::make_shared<ScriptedChatModel>(std::vector<ScriptedReply>{
        ScriptedReply::calls({call("d", "delegate"), call("a", "ask")}), ScriptedReply::text({"both done"})});
    AgentOptions o;
    o.model = model;
    o.tools = {delegate, ask};
    o.checkpointer = std::make_shared<InMemoryCheckpointStore>();
    AgentGraph graph(o);

    auto s = graph.stream(StreamInput::of_text("go"), thread("p"));
    Value ints = interrupts_of(drain(s));
    ASSERT_EQ(ints.size(), 2u);
    std::string approval_id, question_id;
    for (const auto& i : ints) {
        std::string err;
        if (validate_approval_request(i["value"], &err)) {
            approval_id = i["id"];
            EXPECT_EQ(i["ns"], Value::array({"task:d"}));
        } else {
            question_id = i["id"];
        }
    }
    ASSERT_FALSE(approval_id.empty());
    ASSERT_FALSE(question_id.empty());
    EXPECT_EQ(nested_ran, 0);

    auto r = graph.stream(
        StreamInput::of_resume(Value{{approval_id, approval_resume(ApprovalChoice::Approve, 1)}, {question_id, "yes"}}),
        thread("p"));
    EXPECT_TRUE(interrupts_of(drain(r)).empty());
    EXPECT_EQ(nested_ran, 1);
    EXPECT_EQ(texts(graph.get_state("p").values.messages()),
              (std::vector<std::string>{"human:go", "ai:", "tool:nested finished: wiped", "tool:answer yes",
                                        "ai:both done"}));
}

// ---------------------------------------------------------------- reading requests and decisions

TEST(AgentApprovalHelpers, ValidationTable) {
    struct Case {
        Value value;
        std::string error;  // "" = valid
    };
    const Value reviews = Value::array();
    const std::vector<Case> cases = {
        {Value{{"action_requests", {{{"name", "execute"}, {"args", {{"command", "ls"}}}, {"description", "d"}}}},
               {"review_configs", reviews}},
         ""},
        {Value{{"action_requests", {{{"args", Value::object()}}}}, {"review_configs", reviews}}, ""},
        {Value{{"review_configs", reviews}}, "approval request has no 'action_requests'"},
        {Value{{"action_requests", "x"}, {"review_configs", reviews}}, "approval request 'action_requests' is not a list"},
        {Value{{"action_requests", {{{"name", "x"}, {"args", "ls"}}}}, {"review_configs", reviews}},
         "action request 0: 'args' is not a map"},
        {Value{{"action_requests", {{{"name", "x"}}}}, {"review_configs", reviews}}, "action request 0: 'args' is missing"},
        {Value{{"action_requests", {{{"name", 7}, {"args", Value::object()}}}}, {"review_configs", reviews}},
         "action request 0: 'name' is not text"},
        {Value{{"action_requests", {5}}, {"review_configs", reviews}}, "action request 0 is not a map"},
        {Value{{"action_requests", Value::array()}}, "approval request has no 'review_configs'"},
        {Value{{"action_requests", Value::array()}, {"review_configs", 1}}, "approval request 'review_configs' is not a list"},
        {"ask", "approval request is not a map"},
    };
    for (const auto& c : cases) {
        std::string error;
        auto req = validate_approval_request(c.value, &error);
        EXPECT_EQ(req.has_value(), c.error.empty()) << json_dumps(c.value);
        if (!req) EXPECT_EQ(error, c.error);
    }
    auto req = validate_approval_request(cases[1].value);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->action_requests[0].name, "unknown");
    EXPECT_FALSE(req->action_requests[0].description);
}

TEST(AgentApprovalHelpers, DecisionRecordTable) {
    const Value approve2 = Value{{"decisions", {{{"type", "approve"}}, {{"type", "approve"}}}}};
    const Value reject2 = Value{{"decisions", {{{"type", "reject"}}, {{"type", "reject"}}}}};
    struct Case {
        Value record;
        ApprovalChoice choice;
        Value resume;
    };
    const std::vector<Case> cases = {
        {Value{{"type", "approve"}}, ApprovalChoice::Approve, approve2},
        {Value{{"type", "auto_approve_all"}}, ApprovalChoice::AutoApproveAll, approve2},
        {Value{{"type", "reject"}}, ApprovalChoice::Reject, reject2},
        {Value{{"type", "maybe"}}, ApprovalChoice::Reject, reject2},
        {Value::object(), ApprovalChoice::Reject, reject2},
        {"approve", ApprovalChoice::Reject, reject2},
        {nullptr, ApprovalChoice::Reject, reject2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_decision_record(c.record), c.choice) << json_dumps(c.record);
        EXPECT_EQ(approval_resume_for_record(c.record, 2), c.resume) << json_dumps(c.record);
    }
    EXPECT_EQ(approval_resume(ApprovalChoice::Reject, 1, "Malformed interrupt"),
              (Value{{"decisions", {{{"type", "reject"}, {"message", "Malformed interrupt"}}}}}));
}

}  // namespace agent_runtime_interrupt_test
