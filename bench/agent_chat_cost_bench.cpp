// What very large input costs the chat, at two sizes 10x apart, run
// alternately (paired median of the ratios, min and max):
//   - a `write_file` call whose 400 KB and 4 MB arguments stream from the
//     scripted model server in 16-byte pieces, through one turn of the stream
//     adapter, to its approval menu and previews; besides the time, the
//     longest the loop went without answering (a 5 ms interval timer's worst
//     lateness) and the menu's build time;
//   - a pasted prompt of 500 KB and 5 MB shown in the transcript, then the
//     terminal resized, headless; and a keystroke in the chat input holding
//     such a text.
// Growth is the ratio of the large run to the small one: 10 is linear. Goal:
// the loop answers within 100 ms throughout (printed, never asserted).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "handler/agent/model/openai_chat_model.hpp"
#include "handler/agent/runtime/agent_graph.hpp"
#include "handler/agent/runtime/checkpoint.hpp"
#include "handler/agent/tools/builtin_tools.hpp"
#include "handler/agent/tui/app_themes.hpp"
#include "handler/agent/tui/widgets/approval_menu.hpp"
#include "handler/agent/tui/widgets/chat_input.hpp"
#include "handler/agent/tui/widgets/messages.hpp"
#include "handler/agent/tui/widgets/tool_renderers.hpp"
#include "lib/paired.hpp"
#include "scripted_model_server.hpp"
#include "termui/pilot.hpp"
#include "textual_turn_host.hpp"

using namespace vxdiag;
using namespace vxdiag::agent;
using vxdiag::testing_util::ScriptedModelServer;
using Json = ScriptedModelServer::Json;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

std::string file_text(size_t bytes) {
    std::string out;
    for (int i = 0; out.size() < bytes; ++i) out += "line " + std::to_string(i) + " of the generated file, \"quoted\"\n";
    return out;
}

// A reply calling write_file with `bytes` of content, in 16-byte pieces.
Json streamed_call(size_t bytes) {
    const std::string args = Value{{"file_path", "/tmp/generated.txt"}, {"content", file_text(bytes)}}.dump();
    Json pieces = Json::array();
    for (size_t at = 0; at < args.size(); at += 16) pieces.push_back(args.substr(at, 16));
    return Json{{"tool_calls", Json::array({Json{{"id", "call-1"}, {"name", "write_file"}, {"args", pieces}}})}};
}

struct StreamedRun {
    double total_ms = 0, worst_gap_ms = 0, menu_ms = 0;
};

// One turn to its approval menu; the approval is refused, so the turn ends
// there.
StreamedRun stream_to_menu(ScriptedModelServer& server, int run) {
    AgentOptions o;
    o.model = std::make_shared<OpenAIChatModel>("bench", Value{{"base_url", server.base_url()}, {"api_key", "k"}});
    o.tools = {make_tool("write_file", "Writes a file.", Value{{"type", "object"}, {"additionalProperties", true}},
                         [](const Value&, ToolContext&) { return ToolOutput("written"); })};
    o.interrupt_on["write_file"] = ApprovalEntry{};
    o.checkpointer = std::make_shared<InMemoryCheckpointStore>();
    AgentGraph graph(std::move(o));

    StreamedRun out;
    testing_util::TextualTurnHost host;
    host.session.thread_id = "bench-" + std::to_string(run);
    host.approve = [&](const std::vector<ActionRequest>& requests) {
        const auto t = Clock::now();
        ApprovalMenu menu(requests, std::nullopt, &UNICODE_GLYPHS);
        for (const auto& r : requests) {
            auto [kind, data] = get_renderer(r.name).get_approval_widget(r.args);
            benchmark::DoNotOptimize(make_approval_widget(kind, std::move(data), &UNICODE_GLYPHS));
        }
        out.menu_ms = ms_since(t);
        return Value{{"type", "reject"}};
    };
    // The loop's worst lateness: a 5 ms interval timer notes how late each
    // of its ticks runs.
    auto last = Clock::now();
    host.loop.set_interval(0.005, [&] {
        out.worst_gap_ms = std::max(out.worst_gap_ms, ms_since(last) - 5.0);
        last = Clock::now();
    });
    const auto t = Clock::now();
    auto result = host.run(graph, "write it");
    out.total_ms = ms_since(t);
    if (!result.stats || host.approvals_asked.size() != 1) std::fprintf(stderr, "the turn did not reach its menu\n");
    return out;
}

void BM_StreamedCallToApprovalMenu(benchmark::State& state) {
    ScriptedModelServer small(Json{{"turns", Json::array({streamed_call(400 * 1000)})}});
    ScriptedModelServer large(Json{{"turns", Json::array({streamed_call(4000 * 1000)})}});
    small.start();
    large.start();
    vxbench::PairedRatio paired;
    StreamedRun a, b;
    double worst = 0, worst_menu = 0;
    int run = 0;
    for (auto _ : state) {
        paired.run([&] { b = stream_to_menu(large, ++run); }, [&] { a = stream_to_menu(small, ++run); });
        worst = std::max({worst, a.worst_gap_ms, b.worst_gap_ms});
        worst_menu = std::max({worst_menu, a.menu_ms, b.menu_ms});
    }
    state.counters["growth"] = paired.median_ratio();
    state.counters["worst_loop_gap_ms"] = worst;
    state.counters["worst_menu_build_ms"] = worst_menu;
    std::printf("400 KB call to its menu: %.0f ms; 4 MB: %.0f ms; longest unanswered loop gap %.1f ms (goal 100)\n",
                a.total_ms, b.total_ms, worst);
    paired.print("streamed write_file 4 MB / 400 KB to the approval menu (linear: 10)");
}
BENCHMARK(BM_StreamedCallToApprovalMenu)->Unit(benchmark::kMillisecond)->Iterations(5);

// A pasted prompt in the transcript, drawn, then the terminal resized.
double paste_then_resize(const std::string& prompt) {
    termui::testing::Pilot pilot(120, 40);
    ThemedApp app(pilot.options());
    auto* box = app.mount(std::make_unique<termui::Vertical>());
    pilot.attach(app);
    const auto t = Clock::now();
    box->mount(std::make_unique<UserMessage>(prompt));
    pilot.settle();
    pilot.resize(80, 30);
    pilot.settle();
    return ms_since(t);
}

void BM_PasteThenResize(benchmark::State& state) {
    std::string small = file_text(500 * 1000), large = file_text(5000 * 1000);
    vxbench::PairedRatio paired;
    double a = 0, b = 0;
    for (auto _ : state) paired.run([&] { b = paste_then_resize(large); }, [&] { a = paste_then_resize(small); });
    state.counters["growth"] = paired.median_ratio();
    std::printf("500 KB prompt shown and resized: %.1f ms; 5 MB: %.1f ms (goal: under 100)\n", a, b);
    paired.print("5 MB / 500 KB pasted prompt shown, then a resize (linear: 10)");
}
BENCHMARK(BM_PasteThenResize)->Unit(benchmark::kMillisecond)->Iterations(5);

// A private directory for the input's history file, removed afterwards.
struct ScratchDir {
    std::string path;
    ScratchDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vxdiag-chat-bench-XXXXXX").string();
        path = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
    }
    ~ScratchDir() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
};

// A keystroke at the end of the chat input holding a large text (a pasted
// message, or a recalled history entry).
double keystroke_in(const std::string& text) {
    ScratchDir dir;
    termui::testing::Pilot pilot(120, 40);
    ThemedApp app(pilot.options());
    auto* input = app.mount(std::make_unique<ChatInput>(dir.path, dir.path + "/history.jsonl"));
    pilot.attach(app);
    input->set_value(text);
    pilot.settle();
    const auto t = Clock::now();
    pilot.type("x");
    pilot.press("backspace");
    return ms_since(t) / 2;
}

void BM_KeystrokeInALargeInput(benchmark::State& state) {
    std::string small = file_text(600 * 1000), large = file_text(6000 * 1000);
    // A history entry of one line: the worst case for wrapping.
    std::replace(large.begin(), large.end(), '\n', ' ');
    std::replace(small.begin(), small.end(), '\n', ' ');
    vxbench::PairedRatio paired;
    double a = 0, b = 0;
    for (auto _ : state) paired.run([&] { b = keystroke_in(large); }, [&] { a = keystroke_in(small); });
    state.counters["growth"] = paired.median_ratio();
    std::printf("a keystroke in a 600 KB input: %.2f ms; 6 MB: %.2f ms (goal: under 100)\n", a, b);
    paired.print("keystroke in a 6 MB / 600 KB one-line input (constant: 1)");
}
BENCHMARK(BM_KeystrokeInALargeInput)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
