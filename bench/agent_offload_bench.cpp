// Conversation offload of a 2000-message thread against the scripted model
// server answering at once: the whole offload (model made from its
// specification, cut-off, token counts, summary call, history file appended,
// event built) against the summary call alone on the same older messages.
// Target: the offload adds under 50 ms to the model call.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "handler/agent/backends/backends.hpp"
#include "handler/agent/session/agent_settings_file.hpp"
#include "handler/agent/model/model_config.hpp"
#include "handler/agent/graph/offload.hpp"
#include "handler/agent/model/openai_chat_model.hpp"
#include "handler/agent/session/settings.hpp"
#include "handler/agent/graph/summarization.hpp"
#include "scripted_model_server.hpp"

using namespace vxdiag;
using namespace vxdiag::agent;
using vxdiag::testing_util::ScriptedModelServer;
using Json = ScriptedModelServer::Json;

namespace {

// The thread repeats a cycle of four messages, so 2000 gives 500 cycles of human text, tool call,
// tool answer and model text.
constexpr int kMessages = 2000;

// Built once for both benchmarks: a started scripted model server, a fresh temporary home
// directory and the message thread.
struct Setup {
    ScriptedModelServer server{Json{{"turns", Json::array({Json{{"reply", Json{{"text", "A short summary."}}}}})}}};
    std::string dir;
    std::vector<MessagePtr> messages;

    Setup() {
        server.start();
        // mkdtemp replaces the trailing XXXXXX in the buffer itself, so the returned path is the
        // edited template.
        std::string tmpl = (std::filesystem::temp_directory_path() / "vxdiag-offload-bench-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        ::setenv("HOME", dir.c_str(), 1);
        ::unsetenv("VXDIAG_HOME");
        ::setenv("OPENAI_API_KEY", "sk-bench", 1);
        ::setenv("OPENAI_BASE_URL", server.base_url().c_str(), 1);
        // These resets come after the environment changes, so they act with the new HOME and the
        // bench server's OpenAI variables.
        reset_user_home_dir_for_tests();
        reset_settings_for_tests();
        clear_caches();
        for (int i = 0; i < kMessages; ++i) {
            std::string text = "message " + std::to_string(i) + ": " + std::string(200, 'x');
            // The call id pairs each tool answer with the call just before it: i = 5 asks for
            // "c5", and i = 6 answers "c" + (6 - 1) = "c5".
            if (i % 4 == 1) {
                messages.push_back(ai_message("", {ToolCall{"c" + std::to_string(i), "ls", Value{{"path", "/var/log"}}}},
                                              new_message_id()));
            } else if (i % 4 == 2) {
                messages.push_back(tool_message(text, "c" + std::to_string(i - 1), "ls", "success", new_message_id()));
            } else {
                messages.push_back(i % 4 == 0 ? human_message(text, new_message_id())
                                              : ai_message(text, {}, new_message_id()));
            }
        }
    }
    ~Setup() {
        // The error_code overload keeps a failed removal from throwing.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

Setup& setup() {
    // Created on first use and kept for the whole process.
    static Setup* s = new Setup();
    return *s;
}

void BM_SummaryCallAlone(benchmark::State& state) {
    auto model = std::make_shared<OpenAIChatModel>(
        "gpt-bench", Value{{"base_url", setup().server.base_url()}, {"api_key", "sk-bench"}});
    Summarizer summarizer(model);
    // Cut-off and older slice are found once, outside the timed loop, so only the summary call is
    // measured.
    size_t cut = summarizer.cutoff_index(setup().messages);
    std::vector<MessagePtr> older(setup().messages.begin(), setup().messages.begin() + static_cast<std::ptrdiff_t>(cut));
    for (auto _ : state) benchmark::DoNotOptimize(summarizer.summarize(older));
}
BENCHMARK(BM_SummaryCallAlone)->Unit(benchmark::kMillisecond);

void BM_Offload2000(benchmark::State& state) {
    // One backend for every round, so each appended history shares the same directory.
    auto backend = std::make_shared<FileBackend>(setup().dir + "/history", true);
    int round = 0;
    for (auto _ : state) {
        OffloadRequest r;
        // The full 2000-message copy is part of each timed round.
        r.messages = setup().messages;
        // A new thread id each round, so no two rounds share a thread.
        r.thread_id = "bench-" + std::to_string(round++);
        // Built from this spec, the model reaches the bench server through OPENAI_BASE_URL and
        // OPENAI_API_KEY set in Setup.
        r.model_spec = "openai:gpt-bench";
        r.backend = backend;
        benchmark::DoNotOptimize(perform_offload(r));
    }
}
BENCHMARK(BM_Offload2000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
