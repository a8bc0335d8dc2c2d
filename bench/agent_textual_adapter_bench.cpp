// A 10,000-chunk reply from the scripted model server on loopback, streamed
// through one interactive turn of the stream adapter (event loop, pump
// thread, a headless host that keeps every appended piece) against the same
// reply through the one-shot loop of `agent -n` (answer to /dev/null), on
// the same graph, run alternately (paired median of the ratios).
// Target: the adapter within 1.5x of the one-shot loop.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "handler/agent/cli/non_interactive.hpp"
#include "handler/agent/display/console.hpp"
#include "handler/agent/graph/token_state_middleware.hpp"
#include "handler/agent/model/openai_chat_model.hpp"
#include "handler/agent/runtime/checkpoint.hpp"
#include "handler/agent/session/settings.hpp"
#include "lib/paired.hpp"
#include "scripted_model_server.hpp"
#include "textual_turn_host.hpp"

using namespace vxdiag;
using namespace vxdiag::agent;
using vxdiag::testing_util::ScriptedModelServer;
using Json = ScriptedModelServer::Json;

namespace {

constexpr int kChunks = 10000;

ScriptedModelServer& server() {
    static ScriptedModelServer* s = [] {
        Json pieces = Json::array();
        for (int i = 0; i < kChunks; ++i) pieces.push_back("word" + std::to_string(i % 10) + " ");
        auto* srv = new ScriptedModelServer(
            Json{{"turns", Json::array({Json{{"text", pieces}, {"usage", {{"prompt_tokens", 50}, {"completion_tokens", kChunks}}}}})}});
        srv->start();
        return srv;
    }();
    return *s;
}

void BM_AdapterTurnAgainstOneShot(benchmark::State& state) {
    AgentOptions o;
    o.model = std::make_shared<OpenAIChatModel>("bench", Value{{"base_url", server().base_url()}, {"api_key", "k"}});
    o.middleware = {std::make_shared<TokenStateMiddleware>()};
    o.checkpointer = std::make_shared<InMemoryCheckpointStore>();
    AgentGraph graph(std::move(o));
    FILE* sink = std::fopen("/dev/null", "w");
    Console console(sink, false);
    vxbench::PairedRatio paired;
    int n = 0;
    size_t shown = 0;
    for (auto _ : state) {
        const std::string id = std::to_string(++n);
        paired.run(
            [&] {
                testing_util::TextualTurnHost host;
                host.session.thread_id = "adapter-" + id;
                auto out = host.run(graph, "stream");
                if (!out.stats) state.SkipWithError(out.error_text().c_str());
                shown = host.of(TranscriptWidget::Kind::Assistant).at(0)->content.size();
            },
            [&] {
                AgentLoopOptions lo;
                lo.quiet = true;
                lo.answer_out = sink;
                run_agent_loop(graph, "stream", build_stream_config("oneshot-" + id, std::string("vxdiag")), console, lo);
            });
    }
    std::fclose(sink);
    state.counters["ratio_to_oneshot"] = paired.median_ratio();
    state.counters["text_bytes"] = static_cast<double>(shown);
    paired.print("adapter turn / agent -n loop, 10,000 chunks");
}
BENCHMARK(BM_AdapterTurnAgainstOneShot)->Unit(benchmark::kMillisecond)->Iterations(vxbench::pairs(15));

}  // namespace

BENCHMARK_MAIN();
