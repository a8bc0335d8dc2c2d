// Cost of the agent loop itself: 1000 rounds of a zero-delay scripted model
// asking for a no-op tool, then a final answer (2001 steps, about 2000
// messages), against the same model and tool calls made in a plain loop.
// Counters: time per step of each, the loop's extra time per step, the
// stored thread's size and the process's peak memory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include "handler/agent/runtime/agent_graph.hpp"
#include "scripted_chat_model.hpp"

using namespace vxdiag;
using namespace vxdiag::agent;
using vxdiag::testing_util::ScriptedChatModel;
using vxdiag::testing_util::ScriptedReply;

namespace {

constexpr int kRounds = 1000;

std::shared_ptr<ScriptedChatModel> make_model() {
    return std::make_shared<ScriptedChatModel>([](const ModelRequest&, size_t i) {
        if (i >= static_cast<size_t>(kRounds)) return ScriptedReply::text({"done"});
        return ScriptedReply::calls({ToolCall{"c" + std::to_string(i), "noop", Value::object()}});
    });
}

ToolPtr noop_tool() {
    return make_tool("noop", "Does nothing.", Value(), [](const Value&, ToolContext&) { return ToolOutput("ok"); });
}

long peak_rss_kb() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// The same calls without the runtime: build the request, stream the reply,
// run the tool, append both answers.
double plain_loop_seconds() {
    auto model = make_model();
    auto tool = noop_tool();
    auto start = std::chrono::steady_clock::now();
    std::vector<MessagePtr> messages{human_message("go", new_message_id())};
    for (;;) {
        ModelRequest r;
        r.model = model;
        r.messages = messages;
        r.tools = {tool};
        MessagePtr ai = model->stream(r, [](const MessagePtr&) {}, std::stop_token());
        messages.push_back(ai);
        if (ai->tool_calls.empty()) break;
        for (const auto& c : ai->tool_calls) {
            Runtime rt("t", nullptr, Value::object(), {}, {}, nullptr);
            AgentState st;
            ToolContext ctx(rt, st, c.id, c.name);
            messages.push_back(tool->func(c.args, ctx).to_result(c.id, c.name).message);
        }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_AgentLoop2000Steps(benchmark::State& state) {
    double agent_total = 0, plain_total = 0;
    size_t stored_bytes = 0;
    const double steps = 2 * kRounds + 1;
    for (auto _ : state) {
        auto store = std::make_shared<InMemoryCheckpointStore>();
        AgentOptions o;
        o.model = make_model();
        o.tools = {noop_tool()};
        o.checkpointer = store;
        o.recursion_limit = 3 * kRounds;
        AgentGraph graph(o);
        RunConfig cfg;
        cfg.thread_id = "bench";
        auto start = std::chrono::steady_clock::now();
        auto s = graph.stream(StreamInput::of_text("go"), cfg);
        size_t events = 0;
        while (s.next()) ++events;
        agent_total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(events);
        auto cp = store->latest("bench");
        stored_bytes = json_dumps(cp->to_json()).size();
        plain_total += plain_loop_seconds();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["agent_us_per_step"] = agent_total / n / steps * 1e6;
    state.counters["plain_us_per_step"] = plain_total / n / steps * 1e6;
    state.counters["extra_us_per_step"] = (agent_total - plain_total) / n / steps * 1e6;
    state.counters["stored_thread_KB"] = static_cast<double>(stored_bytes) / 1024.0;
    state.counters["peak_rss_MB"] = static_cast<double>(peak_rss_kb()) / 1024.0;
}

}  // namespace

BENCHMARK(BM_AgentLoop2000Steps)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
