// What very large input costs the chat, at two sizes 10x apart, run
// alternately (paired median of the ratios, min and max):
//   - a `write_file` call whose 400 KB and 4 MB arguments stream from the
//     scripted model server in 16-byte pieces, through one turn of the stream
//     adapter, to its approval menu and previews (the arguments read on a
//     worker thread, as the application does); besides the time, the
//     longest the loop went without answering (a 5 ms interval timer's worst
//     lateness) and the time the menu took on the loop;
//   - a pasted prompt of 500 KB and 5 MB shown in the transcript, then the
//     terminal resized, headless; and a keystroke in the chat input holding
//     such a text;
//   - a history entry of 6 MB and 60 MB recalled with Up, then a keystroke
//     and a resize; a prompt of that size submitted with Enter;
//   - an `ask_user` call with 1,000 and 10,000 choices: its transcript entry
//     and question menu shown, then paged from the keyboard;
//   - an approval of three `write_file` calls of 400 KB and 4 MB each, shown,
//     then scrolled until the third preview shows;
//   - a reply of 5 MB and 50 MB streamed in 4 KB pieces, a frame drawn every
//     64 pieces, then its end and a resize; once more at the end with freed
//     memory kept mapped, which tells the page faults apart;
//   - an `edit_file` preview of a 5 MB and a 50 MB text, with one line
//     changed in the middle, and rewritten whole.
// Growth is the ratio of the large run to the small one: 10 is linear, 1
// constant. A key's answer is the time a key takes to be handled and drawn
// (headless, one frame); goal: within 100 ms throughout (printed, never
// asserted). Fifteen pairs per row.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "handler/agent/model/openai_chat_model.hpp"
#include "handler/agent/runtime/agent_graph.hpp"
#include "handler/agent/runtime/checkpoint.hpp"
#include "handler/agent/tools/builtin_tools.hpp"
#include "handler/agent/tui/app_themes.hpp"
#include "handler/agent/tui/widgets/approval_menu.hpp"
#include "handler/agent/tui/widgets/ask_user_menu.hpp"
#include "handler/agent/tui/widgets/chat_input.hpp"
#include "handler/agent/tui/widgets/messages.hpp"
#include "handler/agent/tui/widgets/tool_call_message.hpp"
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

constexpr int kPairs = 15;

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
    // As the application asks: the arguments read on a worker thread, then
    // the menu and its previews made on the loop (timed).
    host.adapter.request_approval = [&](std::vector<ActionRequest> requests,
                                        std::optional<std::string>) -> termui::Task<termui::OnceFuture<Value>> {
        host.approvals_asked.push_back(requests);
        auto shared = std::make_shared<std::vector<ActionRequest>>(std::move(requests));
        auto preparing = termui::to_thread([shared] { return prepare_approval(std::as_const(*shared)); });
        ApprovalPreparation prepared = co_await preparing;
        const auto t = Clock::now();
        std::vector<std::unique_ptr<ToolApprovalWidget>> previews;
        for (auto& [kind, data] : prepared.previews)
            previews.push_back(make_approval_widget(kind, std::move(data), &UNICODE_GLYPHS));
        prepared.previews.clear();
        ApprovalMenu menu(std::move(*shared), std::move(prepared), std::nullopt, &UNICODE_GLYPHS);
        benchmark::DoNotOptimize(previews.data());
        out.menu_ms = ms_since(t);
        termui::OnceFuture<Value> decided;
        decided.resolve(Value{{"type", "reject"}});
        co_return decided;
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
    std::printf("400 KB call to its menu: %.0f ms; 4 MB: %.0f ms; longest unanswered loop gap %.1f ms, menu on the "
                "loop at most %.1f ms (goal 100)\n",
                a.total_ms, b.total_ms, worst, worst_menu);
    paired.print("streamed write_file 4 MB / 400 KB to the approval menu (linear: 10)");
}
BENCHMARK(BM_StreamedCallToApprovalMenu)->Unit(benchmark::kMillisecond)->Iterations(kPairs);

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
BENCHMARK(BM_PasteThenResize)->Unit(benchmark::kMillisecond)->Iterations(kPairs);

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
BENCHMARK(BM_KeystrokeInALargeInput)->Unit(benchmark::kMillisecond)->Iterations(kPairs);

// Runs a pair of measured runs, the order alternating from pair to pair, and
// adds their results (milliseconds) to `paired`.
void measured_pair(vxbench::PairedRatio& paired, const std::function<double()>& large,
                   const std::function<double()>& small) {
    double a = 0, b = 0;
    if (paired.pairs() % 2 == 0) {
        b = large();
        a = small();
    } else {
        a = small();
        b = large();
    }
    paired.add(b / 1000, a / 1000);
}

// The worst and the median of a row's key answers, for both sizes.
struct KeyTimes {
    std::vector<double> small, large;
    void print(const char* what, const char* small_size, const char* large_size) const {
        auto median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v.empty() ? 0.0 : v[v.size() / 2];
        };
        auto worst = [](const std::vector<double>& v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); };
        std::printf("%s: a key answered in %.2f ms median, %.2f ms worst at %s; %.2f ms median, %.2f ms worst at %s "
                    "(goal: within 100)\n",
                    what, median(small), worst(small), small_size, median(large), worst(large), large_size);
    }
};

// A history entry recalled with Up, then a keystroke and a resize: the
// loop's time for each (the Up's own handling, and the recalled text swapped in and drawn).
// An entry of megabytes is split and wrapped on a worker thread (here the
// manual executor, released outside the measured time); that time goes to
// `worker`.
std::pair<double, double> recall_then_key(const std::string& entry, std::vector<double>& worker,
                                          std::vector<double>& resize) {
    ScratchDir dir;
    termui::testing::Pilot pilot(120, 40);
    ThemedApp app(pilot.options());
    auto* input = app.mount(std::make_unique<ChatInput>(dir.path, dir.path + "/history.jsonl"));
    pilot.attach(app);
    input->history().add(entry);
    pilot.settle();
    pilot.release_threads();
    pilot.settle();
    auto t = Clock::now();
    pilot.press("up");
    double recall = ms_since(t);
    t = Clock::now();
    pilot.release_threads();
    worker.push_back(ms_since(t));
    t = Clock::now();
    pilot.settle();
    recall += ms_since(t);
    if (input->value().size() != entry.size()) std::fprintf(stderr, "the entry was not recalled\n");
    t = Clock::now();
    pilot.type("x");
    double key = ms_since(t);
    pilot.release_threads();  // what the input held before, freed
    t = Clock::now();
    pilot.resize(80, 30);
    pilot.settle();
    resize.push_back(ms_since(t));
    return {recall, key};
}

void BM_RecalledHistoryEntry(benchmark::State& state) {
    std::string small = file_text(6 * 1000 * 1000), large = file_text(60 * 1000 * 1000);
    // The history keeps an entry without its surrounding white space.
    small.pop_back();
    large.pop_back();
    vxbench::PairedRatio paired;
    KeyTimes recall, keys, worker, resize;
    for (auto _ : state) {
        paired.run(
            [&] {
                auto [r, k] = recall_then_key(large, worker.large, resize.large);
                recall.large.push_back(r);
                keys.large.push_back(k);
            },
            [&] {
                auto [r, k] = recall_then_key(small, worker.small, resize.small);
                recall.small.push_back(r);
                keys.small.push_back(k);
            });
    }
    state.counters["growth"] = paired.median_ratio();
    recall.print("Up recalling a history entry (the loop's part)", "6 MB", "60 MB");
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    std::printf("its text split and wrapped on a worker thread meanwhile (keys wait): %.1f ms median at 6 MB, "
                "%.1f ms at 60 MB\n",
                median(worker.small), median(worker.large));
    keys.print("then a keystroke", "6 MB", "60 MB");
    resize.print("then a resize (the text wrapped again)", "6 MB", "60 MB");
    paired.print("60 MB / 6 MB history entry stored, recalled, then a keystroke: the whole run (linear: 10)");
}
BENCHMARK(BM_RecalledHistoryEntry)->Unit(benchmark::kMillisecond)->Iterations(kPairs);

// An ask_user call with `n` choices: its transcript entry and the question
// menu shown, then paged; the worst key.
double many_choices(int n, std::vector<double>& keys) {
    termui::testing::Pilot pilot(120, 40);
    ThemedApp app(pilot.options());
    auto* box = app.mount(std::make_unique<termui::Vertical>());
    pilot.attach(app);
    std::vector<Choice> choices;
    Value args{{"questions", Value::array({Value{{"question", "Pick one"}, {"type", "multiple_choice"}}})}};
    for (int i = 0; i < n; ++i) {
        choices.push_back(Choice{"choice " + std::to_string(i)});
        args["questions"][0]["choices"].push_back(Value{{"value", "choice " + std::to_string(i)}});
    }
    const auto t = Clock::now();
    box->mount(std::make_unique<ToolCallMessage>("ask_user", std::move(args)));
    auto* menu = box->mount(std::make_unique<AskUserMenu>(
        std::vector<Question>{Question{"Pick one", "multiple_choice", std::move(choices), std::nullopt}}, &UNICODE_GLYPHS));
    menu->focus_active();
    pilot.settle();
    const double shown = ms_since(t);
    for (const char* key : {"pagedown", "pagedown", "end", "pageup", "home", "down"}) {
        const auto k = Clock::now();
        pilot.press(key);
        keys.push_back(ms_since(k));
    }
    return shown;
}

void BM_QuestionWithManyChoices(benchmark::State& state) {
    vxbench::PairedRatio paired;
    KeyTimes keys;
    double a = 0, b = 0;
    for (auto _ : state) {
        measured_pair(paired, [&] { return b = many_choices(10000, keys.large); },
                      [&] { return a = many_choices(1000, keys.small); });
    }
    state.counters["growth"] = paired.median_ratio();
    std::printf("ask_user with 1,000 choices shown in %.1f ms; 10,000: %.1f ms\n", a, b);
    keys.print("the question menu paged", "1,000 choices", "10,000");
    paired.print("ask_user 10,000 / 1,000 choices to the shown menu (linear: 10)");
}
BENCHMARK(BM_QuestionWithManyChoices)->Unit(benchmark::kMillisecond)->Iterations(kPairs);

// An approval of three write_file calls of `bytes` each: shown, then Page
// Down until the third call shows; the worst key.
double three_call_approval(size_t bytes, std::vector<double>& keys) {
    termui::testing::Pilot pilot(120, 40);
    ThemedApp app(pilot.options());
    auto* box = app.mount(std::make_unique<termui::Vertical>());
    pilot.attach(app);
    std::vector<ActionRequest> requests;
    for (const char* name : {"first", "second", "third"})
        requests.push_back(ActionRequest{
            "write_file", Value{{"file_path", std::string("/tmp/") + name + ".txt"}, {"content", file_text(bytes)}},
            std::nullopt});
    const auto t = Clock::now();
    box->mount(std::make_unique<ApprovalMenu>(std::move(requests), std::nullopt, &UNICODE_GLYPHS));
    pilot.settle();
    pilot.settle();
    const double shown = ms_since(t);
    for (int pages = 0; pages < 40 && pilot.snapshot().text().find("3. write_file") == std::string::npos; ++pages) {
        const auto k = Clock::now();
        pilot.press("pagedown");
        keys.push_back(ms_since(k));
    }
    if (pilot.snapshot().text().find("3. write_file") == std::string::npos)
        std::fprintf(stderr, "the third call was not reached\n");
    return shown;
}

void BM_ThreeCallApproval(benchmark::State& state) {
    vxbench::PairedRatio paired;
    KeyTimes keys;
    double a = 0, b = 0;
    for (auto _ : state) {
        measured_pair(paired, [&] { return b = three_call_approval(4000 * 1000, keys.large); },
                      [&] { return a = three_call_approval(400 * 1000, keys.small); });
    }
    state.counters["growth"] = paired.median_ratio();
    std::printf("three 400 KB write_file calls shown for approval in %.1f ms; 4 MB each: %.1f ms\n", a, b);
    keys.print("Page Down to the third preview", "400 KB", "4 MB");
    paired.print("approval of three 4 MB / 400 KB calls shown (constant: 1)");
}
BENCHMARK(BM_ThreeCallApproval)->Unit(benchmark::kMillisecond)->Iterations(kPairs);

// A reply of `bytes` streamed in 4 KB pieces, a frame every 64 pieces (the
// frames are the key answers), then its end and a resize.
double streamed_reply(const std::string& reply, std::vector<double>& frames) {
    termui::testing::Pilot pilot(120, 40);
    ThemedApp app(pilot.options());
    auto* box = app.mount(std::make_unique<termui::Vertical>());
    pilot.attach(app);
    auto* message = box->mount(std::make_unique<AssistantMessage>());
    pilot.settle();
    const auto t = Clock::now();
    size_t pieces = 0;
    for (size_t at = 0; at < reply.size(); at += 4096) {
        message->append_content(std::string_view(reply).substr(at, 4096));
        if (++pieces % 64 == 0) {
            const auto f = Clock::now();
            pilot.settle();
            frames.push_back(ms_since(f));
        }
    }
    auto f = Clock::now();
    message->stop_stream();
    pilot.settle();
    frames.push_back(ms_since(f));
    f = Clock::now();
    pilot.resize(80, 30);
    pilot.settle();
    frames.push_back(ms_since(f));
    return ms_since(t);
}

void streamed_reply_row(benchmark::State& state, const char* label) {
    std::string small = file_text(5 * 1000 * 1000), large = file_text(50 * 1000 * 1000);
    vxbench::PairedRatio paired;
    KeyTimes frames;
    double a = 0, b = 0;
    for (auto _ : state) {
        measured_pair(paired, [&] { return b = streamed_reply(large, frames.large); },
                      [&] { return a = streamed_reply(small, frames.small); });
    }
    state.counters["growth"] = paired.median_ratio();
    std::printf("a 5 MB reply streamed, ended and resized in %.1f ms; 50 MB: %.1f ms\n", a, b);
    frames.print("frames while it streams, its end, a resize", "5 MB", "50 MB");
    paired.print(label);
}

void BM_StreamedLargeReply(benchmark::State& state) {
    streamed_reply_row(state, "50 MB / 5 MB streamed reply (linear: 10)");
}
BENCHMARK(BM_StreamedLargeReply)->Unit(benchmark::kMillisecond)->Iterations(kPairs);

// A prompt of `text` submitted with Enter: the loop's time (the Enter, and
// the submission once its text is joined); a text of megabytes is joined
// and copied for the history on a worker thread (here the manual executor,
// released outside the measured time), the history file written and the old
// text freed on other threads.
double submitted_prompt(const std::string& text) {
    ScratchDir dir;
    termui::testing::Pilot pilot(120, 40);
    ThemedApp app(pilot.options());
    auto* input = app.mount(std::make_unique<ChatInput>(dir.path, dir.path + "/history.jsonl"));
    pilot.attach(app);
    input->set_value(text);
    pilot.settle();
    auto t = Clock::now();
    pilot.press("enter");
    double ms = ms_since(t);
    pilot.release_threads();
    t = Clock::now();
    pilot.settle();
    ms += ms_since(t);
    if (input->history().entries().size() != 1) std::fprintf(stderr, "the prompt was not submitted\n");
    pilot.release_threads();
    input->history().flush();
    return ms;
}

void BM_SubmittedLargePrompt(benchmark::State& state) {
    std::string small = file_text(6 * 1000 * 1000), large = file_text(60 * 1000 * 1000);
    vxbench::PairedRatio paired;
    KeyTimes keys;
    for (auto _ : state) {
        measured_pair(
            paired,
            [&] {
                keys.large.push_back(submitted_prompt(large));
                return keys.large.back();
            },
            [&] {
                keys.small.push_back(submitted_prompt(small));
                return keys.small.back();
            });
    }
    state.counters["growth"] = paired.median_ratio();
    keys.print("Enter submitting a prompt", "6 MB", "60 MB");
    paired.print("60 MB / 6 MB prompt submitted, the loop's time (linear: 10)");
}
BENCHMARK(BM_SubmittedLargePrompt)->Unit(benchmark::kMillisecond)->Iterations(kPairs);

// The same with freed memory kept mapped (registered last: the setting is the
// process's). The reply's text is kept whole, and a text of 50 MB grows past
// the size the allocator always maps afresh, so each run of it faults its
// pages in again while the 5 MB one reuses memory already mapped; with the
// memory kept, what remains is the work itself.
void BM_StreamedLargeReplyMemoryKept(benchmark::State& state) {
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_MMAP_THRESHOLD, 512 << 20);
    streamed_reply_row(state, "50 MB / 5 MB streamed reply, freed memory kept mapped (linear: 10)");
}

// The edit_file preview of `old_text` edited: its data and widget made and
// drawn (the approval menu does this on the loop).
double edit_preview(const Value& args) {
    termui::testing::Pilot pilot(120, 40);
    ThemedApp app(pilot.options());
    auto* box = app.mount(std::make_unique<termui::Vertical>());
    pilot.attach(app);
    const auto t = Clock::now();
    auto [kind, data] = get_renderer("edit_file").get_approval_widget(args);
    box->mount(make_approval_widget(kind, std::move(data), &UNICODE_GLYPHS));
    pilot.settle();
    return ms_since(t);
}

Value edit_args(size_t bytes, bool rewrite) {
    std::string old_text = file_text(bytes), new_text = old_text;
    if (rewrite) {
        std::replace(new_text.begin(), new_text.end(), 'l', 'L');
    } else {
        const size_t at = new_text.find('\n', new_text.size() / 2) + 1;
        new_text.insert(at, "an inserted line\n");
    }
    return Value{{"file_path", "/tmp/edited.txt"}, {"old_string", std::move(old_text)}, {"new_string", std::move(new_text)}};
}

void edit_row(benchmark::State& state, bool rewrite) {
    const Value small = edit_args(5 * 1000 * 1000, rewrite), large = edit_args(50 * 1000 * 1000, rewrite);
    vxbench::PairedRatio paired;
    KeyTimes shown;
    for (auto _ : state) {
        measured_pair(
            paired, [&] { return shown.large.emplace_back(edit_preview(large)); },
            [&] { return shown.small.emplace_back(edit_preview(small)); });
    }
    state.counters["growth"] = paired.median_ratio();
    shown.print(rewrite ? "edit_file preview, text rewritten whole" : "edit_file preview, one line inserted", "5 MB",
                "50 MB");
    paired.print(rewrite ? "edit preview 50 MB / 5 MB rewritten (linear: 10)"
                         : "edit preview 50 MB / 5 MB, one line inserted (linear: 10)");
}

void BM_EditPreviewOneLine(benchmark::State& state) { edit_row(state, false); }
void BM_EditPreviewRewritten(benchmark::State& state) { edit_row(state, true); }
BENCHMARK(BM_EditPreviewOneLine)->Unit(benchmark::kMillisecond)->Iterations(kPairs);
BENCHMARK(BM_EditPreviewRewritten)->Unit(benchmark::kMillisecond)->Iterations(kPairs);
BENCHMARK(BM_StreamedLargeReplyMemoryKept)->Unit(benchmark::kMillisecond)->Iterations(kPairs);

}  // namespace
BENCHMARK_MAIN();
