// The terminal renderer: a one-cell change against a full repaint of a
// 200x60 screen of text (targets: under 64 bytes and under 1 % of the
// repaint's time). Each iteration times the two alternately and the median
// of the paired ratios is reported as `time_ratio_percent`.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/termui/renderer.hpp"

using namespace vxdiag::termui;

namespace {

Screen text_screen(int w, int h) {
    Screen s({w, h});
    Style st;
    for (int y = 0; y < h; ++y) {
        std::string line;
        while (static_cast<int>(line.size()) < w) line += "lorem ipsum dolor " + std::to_string(y) + " ";
        st.fg = Color::rgb(static_cast<uint8_t>(y * 4), 200, 100);
        s.put(0, y, line.substr(0, static_cast<size_t>(w)), st);
    }
    return s;
}

double seconds_of(const std::function<void()>& fn) {
    auto t = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void BM_OneCellAgainstFullRepaint(benchmark::State& state) {
    Screen screen = text_screen(200, 60);
    Renderer full_r(ColorDepth::TrueColor), cell_r(ColorDepth::TrueColor);
    Screen cell_screen = screen;
    std::string out;
    cell_r.render(cell_screen, out);
    std::vector<double> ratios;
    size_t full_bytes = 0, cell_bytes = 0;
    int n = 0;
    for (auto _ : state) {
        double full = seconds_of([&] {
            out.clear();
            full_r.invalidate();
            full_r.render(screen, out);
        });
        full_bytes = out.size();
        double one = seconds_of([&] {
            out.clear();
            cell_screen.put(100, 30, (++n % 2) ? "#" : "@", Style{}.with_fg(Color::rgb(255, 0, 0)));
            cell_r.render(cell_screen, out);
        });
        cell_bytes = out.size();
        benchmark::DoNotOptimize(out.data());
        ratios.push_back(one / full);
    }
    std::sort(ratios.begin(), ratios.end());
    state.counters["full_repaint_bytes"] = static_cast<double>(full_bytes);
    state.counters["one_cell_bytes"] = static_cast<double>(cell_bytes);
    state.counters["time_ratio_percent"] = ratios.empty() ? 0 : ratios[ratios.size() / 2] * 100;
}
BENCHMARK(BM_OneCellAgainstFullRepaint)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
