// Appending to a transcript: the 10,000th entry of an anchored ScrollView's
// stream against the 100th (target: within 1.5x). One append is mounting
// the entry and drawing the next frame, which follows the end. Each
// iteration times the two alternately and the median of the paired ratios
// is reported as `ratio`.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/termui/app.hpp"
#include "common/termui/scroll_view.hpp"

using namespace vxdiag::termui;

namespace {

// A driver with a fixed 100x40 true-colour size that only counts the bytes written to it, so
// frames are drawn without a real terminal.
class NullTerminal : public Driver {
public:
    Size size() const override { return {100, 40}; }
    ColorDepth color_depth() const override { return ColorDepth::TrueColor; }
    void write(std::string_view bytes) override { written += bytes.size(); }
    void set_title(std::string_view) override {}
    void suspend() override {}
    void resume() override {}
    size_t written = 0;
};

class InlineExecutor : public Executor {
public:
    // Runs each job at once on the calling thread, so it has finished when `submit` returns.
    void submit(std::function<void()> job) override { job(); }
};

class Transcript {
public:
    // The view is anchored and the app started before the entries are added. The final `turn`
    // draws the built transcript, so the first timed append does not also pay for the initial
    // frame.
    explicit Transcript(int entries) : app_(AppOptions{&clock_, &executor_}) {
        view_ = app_.mount(std::make_unique<ScrollView>(Widget::Props{.id = "chat"}));
        stream_ = view_->mount(std::make_unique<Stream>(Widget::Props{.id = "messages"}));
        app_.stylesheet().add("Static", StyleRules().margin({0, 0, 1, 0}).padding({0, 1}).border_left(BorderKind::Wide, "$primary"));
        view_->anchor();
        app_.start(terminal_);
        for (int i = 0; i < entries; ++i) append();
        turn();
    }
    ~Transcript() { app_.stop(); }

    // Every third entry has two lines (entries 3, 6, 9, ...). `n_` only grows, even after
    // `drop_last`, so ids such as msg-100 are never reused.
    void append() {
        ++n_;
        std::string text = "entry " + std::to_string(n_) + ": a line of the transcript";
        if (n_ % 3 == 0) text += "\nand a second line";
        stream_->mount(std::make_unique<Static>(std::move(text), Widget::Props{.id = "msg-" + std::to_string(n_)}));
    }
    // One loop iteration with a zero timeout: the pending work and the next frame.
    void turn() { app_.loop().run_once(0.0); }
    // Removes the newest entry and redraws, bringing the stream back to its starting count so the
    // next timed append is again the 100th or the 10,000th.
    void drop_last() {
        stream_->children().back()->remove();
        turn();
    }
    int virtual_height() const { return view_->virtual_height(); }

private:
    // The clock, executor and terminal are declared before `app_`, so they exist when its options
    // take their addresses and are destroyed after it.
    FakeClock clock_;
    InlineExecutor executor_;
    NullTerminal terminal_;
    App app_;
    ScrollView* view_ = nullptr;
    Stream* stream_ = nullptr;
    int n_ = 0;
};

double seconds_of(const std::function<void()>& fn) {
    auto t = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Sorts a copy; for an even count it takes the upper middle, e.g. 4 values give index 2.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void BM_TenThousandthAgainstHundredthAppend(benchmark::State& state) {
    // Prefilled with 99 and 9999 entries so that each timed append is the 100th and the 10,000th.
    Transcript small(99), large(9999);
    std::vector<double> ratios, small_times, large_times;
    for (auto _ : state) {
        double a = seconds_of([&] {
            small.append();
            small.turn();
        });
        double b = seconds_of([&] {
            large.append();
            large.turn();
        });
        // The removals run outside the timed lambdas, so they do not enter either side of a ratio.
        small.drop_last();
        large.drop_last();
        small_times.push_back(a);
        large_times.push_back(b);
        // Each ratio pairs two runs from the same iteration, e.g. 36 us against 30 us gives 1.2.
        ratios.push_back(b / a);
    }
    state.counters["ratio"] = median(ratios);
    state.counters["append_100th_us"] = median(small_times) * 1e6;
    state.counters["append_10000th_us"] = median(large_times) * 1e6;
    // Taken after the last `drop_last`, so it is the height with 9999 entries.
    state.counters["virtual_height_10000"] = large.virtual_height();
}
BENCHMARK(BM_TenThousandthAgainstHundredthAppend)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
