// The OpenAI-compatible client reading a long streamed reply: 100 000 chunk
// events (about 5 MB) from the scripted model server on loopback, parsed into
// text pieces and the assembled message, against `curl -sN` fetching the same
// stream into /dev/null (the floor: transfer without parsing). Target: the
// client within 1.5x of curl. Also the time from the request to the first
// chunk handed to the caller.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

#include "handler/agent/model/openai_chat_model.hpp"
#include "scripted_model_server.hpp"

using namespace vxdiag;
using namespace vxdiag::agent;
using vxdiag::testing_util::ScriptedModelServer;
using Json = ScriptedModelServer::Json;

namespace {

constexpr int kChunks = 100000;

ScriptedModelServer& server() {
    static ScriptedModelServer* s = [] {
        // Compact chunks as many servers send them: about 50 bytes each.
        Json raw = Json::array();
        for (int i = 0; i < kChunks; ++i)
            raw.push_back(R"({"choices":[{"index":0,"delta":{"content":"tok)" + std::to_string(i % 10) + R"( "}}]})");
        raw.push_back(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})");
        raw.push_back("[DONE]");
        auto* srv = new ScriptedModelServer(Json{{"turns", Json::array({Json{{"raw", raw}}})}});
        srv->start();
        return srv;
    }();
    return *s;
}

ModelRequest request() {
    ModelRequest r;
    r.messages = {human_message("stream")};
    return r;
}

void BM_ClientStream(benchmark::State& state) {
    OpenAIChatModel model("bench", Value{{"base_url", server().base_url()}, {"api_key", "k"}});
    size_t chunks = 0, bytes = 0;
    double first_ms = 0;
    for (auto _ : state) {
        chunks = 0;
        auto start = std::chrono::steady_clock::now();
        bool first = true;
        MessagePtr m = model.stream(
            request(),
            [&](const MessagePtr&) {
                if (first) {
                    first_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
                    first = false;
                }
                ++chunks;
            },
            {});
        bytes = m->text().size();
        benchmark::DoNotOptimize(m);
    }
    state.counters["chunks"] = static_cast<double>(chunks);
    state.counters["text_bytes"] = static_cast<double>(bytes);
    state.counters["first_chunk_ms"] = first_ms / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ClientStream)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_CurlToDevNull(benchmark::State& state) {
    std::string cmd = "curl -sN -X POST -H 'Content-Type: application/json' -d '{\"messages\": [{\"role\": \"user\", "
                      "\"content\": \"stream\"}]}' -o /dev/null '" +
                      server().base_url() + "/chat/completions'";
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("curl failed");
    }
}
BENCHMARK(BM_CurlToDevNull)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
