// The chat application's transcript window, headless: the heap the
// application holds after 2,000 entries were mounted against after 50
// (target: within 2x; only 50 entry widgets stay, older entries are light
// records), and resuming a thread of 1,000 stored messages (start to the
// "Resumed thread" note drawn) against starting on a fresh thread (target:
// within 2x). Both sides run alternately; the median of the paired ratios
// is reported.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "lib/paired.hpp"
#include "common/termui/app.hpp"
#include "handler/agent/tui/app.hpp"
#include "handler/agent/tui/widgets/messages.hpp"

using namespace vxdiag;
using namespace vxdiag::agent;

namespace {

class NullTerminal : public termui::Driver {
public:
    termui::Size size() const override { return {100, 40}; }
    termui::ColorDepth color_depth() const override { return termui::ColorDepth::TrueColor; }
    void write(std::string_view) override {}
    void set_title(std::string_view) override {}
    void suspend() override {}
    void resume() override {}
};

class InlineExecutor : public termui::Executor {
public:
    void submit(std::function<void()> job) override { job(); }
};

void scratch_home() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/vx_app_transcript_bench_XXXXXX";
        std::string d = ::mkdtemp(tmpl);
        ::setenv("HOME", d.c_str(), 1);
        return d;
    }();
    (void)dir;
}

size_t heap_in_use() { return ::mallinfo2().uordblks; }

// A started application on a null terminal; `run` turns its loop.
struct Headless {
    termui::FakeClock clock;
    InlineExecutor executor;
    NullTerminal terminal;
    std::unique_ptr<ZorvaneApp> app;
    Headless() {
        scratch_home();
        ZorvaneAppOptions o;
        o.thread_id = "bench-thread";
        o.toolkit = termui::AppOptions{&clock, &executor};
        app = std::make_unique<ZorvaneApp>(std::move(o));
        app->start(terminal);
        run();
    }
    ~Headless() { app->stop(); }
    void run() {
        for (int i = 0; i < 5; ++i) app->loop().run_once(0.0);
    }
};

std::string reply(size_t i) {
    std::string text = "Entry " + std::to_string(i) + ": the plan cache of tenant 1004 was flushed; ";
    while (text.size() < 300) text += "the hit ratio stays low and hard parses dominate. ";
    return text;
}

// Heap growth of an application while `n` entries are mounted.
double heap_after(size_t n) {
    ::malloc_trim(0);
    const size_t before = heap_in_use();
    double grown = 0;
    {
        Headless h;
        for (size_t i = 0; i < n; ++i) h.app->mount_message(std::make_unique<AppMessage>(reply(i)));
        h.run();
        grown = static_cast<double>(heap_in_use() - before);
        benchmark::DoNotOptimize(h.app->message_store().total_count());
    }
    return grown;
}

void BM_TranscriptHeap2000Against50(benchmark::State& state) {
    vxbench::PairedRatio heap;
    for (auto _ : state) {
        double a = 0, b = 0;
        if (heap.pairs() % 2 == 0) {
            a = heap_after(2000);
            b = heap_after(50);
        } else {
            b = heap_after(50);
            a = heap_after(2000);
        }
        heap.add(a, b);
    }
    state.counters["heap_ratio_2000_to_50"] = heap.median_ratio();
    heap.print("heap after entries: 2,000 / 50 (A, B: bytes)");
}
BENCHMARK(BM_TranscriptHeap2000Against50)->Iterations(vxbench::pairs(15))->Unit(benchmark::kMillisecond);

std::vector<MessagePtr> stored_thread(size_t n) {
    std::vector<MessagePtr> messages;
    for (size_t i = 0; i < n; ++i) {
        Message m;
        m.type = i % 2 ? agent::MessageType::Ai : agent::MessageType::Human;
        m.content = i % 2 ? reply(i) : "why is tenant 1004 slow since the upgrade? (" + std::to_string(i) + ")";
        messages.push_back(std::make_shared<const Message>(std::move(m)));
    }
    return messages;
}

// Start to the first frame; with a stored thread, its conversion and load
// to the "Resumed thread" note drawn.
double start_seconds(const std::vector<MessagePtr>* thread) {
    const auto t0 = std::chrono::steady_clock::now();
    {
        Headless h;
        if (thread) {
            ThreadHistoryPayload payload{convert_messages_to_data(*thread), 0};
            h.app->run_worker(h.app->load_thread_history(std::string("bench-thread"), std::move(payload)), "bench");
            h.run();
            if (h.app->message_store().total_count() == 0) std::abort();
        }
        h.app->loop().run_once(0.0);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_Resume1000Against_Fresh(benchmark::State& state) {
    const std::vector<MessagePtr> thread = stored_thread(1000);
    vxbench::PairedRatio resume;
    for (auto _ : state) resume.run([&] { start_seconds(&thread); }, [&] { start_seconds(nullptr); });
    state.counters["resume_ratio_1000_to_fresh"] = resume.median_ratio();
    resume.print("start: resumed 1,000 messages / fresh thread");
}
BENCHMARK(BM_Resume1000Against_Fresh)->Iterations(vxbench::pairs(15))->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
