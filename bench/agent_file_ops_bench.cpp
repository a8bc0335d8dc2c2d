// The unified diff behind every file write and edit of the agent: a
// 20 000-line source-like file (blank lines and lone braces included) with 1%
// of its lines changed, against `diff -u` on the same pair of files (goal:
// within 3x, the other program's start included). Counter ratio_to_diff.
//
// The chat loop's part of noting a write (start_operation with shared
// arguments) against the whole of it (arguments copied, the file read), for
// a 5 MB and a 50 MB write over a file as large: the loop's part should stay
// flat and small, the whole grow linearly. Then start and completion
// together, which should grow linearly too.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "common/ssh_client/shell_process.hpp"
#include "handler/agent/tools/file_ops.hpp"
#include "lib/paired.hpp"

using namespace vxdiag;
using namespace vxdiag::agent;
namespace fs = std::filesystem;

namespace {

struct Pair {
    std::string before, after, before_path, after_path;
};

const Pair& files() {
    static Pair p = [] {
        Pair out;
        for (int i = 0; i < 20000; ++i) {
            std::string line;
            if (i % 10 == 9)
                line = "";
            else if (i % 10 == 8)
                line = "}";
            else
                line = fmt::format("    value_{} = compute({}, \"entry {}\");", i, i * 7, i);
            out.before += line + "\n";
            // Every 100th line changed: 1% spread over the whole file.
            out.after += (i % 100 == 37 ? line + " // changed" : line) + "\n";
        }
        std::string tmpl = (fs::temp_directory_path() / "vxdiag-diff-bench-XXXXXX").string();
        std::string dir = ::mkdtemp(tmpl.data());
        out.before_path = dir + "/before.txt";
        out.after_path = dir + "/after.txt";
        std::ofstream(out.before_path) << out.before;
        std::ofstream(out.after_path) << out.after;
        return out;
    }();
    return p;
}

void BM_UnifiedDiffAgainstDiffU(benchmark::State& state) {
    const Pair& p = files();
    vxbench::PairedRatio paired;
    size_t lines = 0;
    for (auto _ : state)
        paired.run(
            [&] {
                auto diff = compute_unified_diff(p.before, p.after, "f", std::nullopt);
                lines = diff ? static_cast<size_t>(std::count(diff->begin(), diff->end(), '\n')) + 1 : 0;
            },
            [&] { run_process({"/usr/bin/diff", "-u", p.before_path, p.after_path}); });
    state.counters["diff_lines"] = static_cast<double>(lines);
    state.counters["ratio_to_diff"] = paired.median_ratio();
    paired.print("unified diff / diff -u");
}
BENCHMARK(BM_UnifiedDiffAgainstDiffU)->Unit(benchmark::kMillisecond)->Iterations(vxbench::pairs(15));

// A write of `mb` MB of lines over a file as large, in its own directory.
struct BigWrite {
    std::string dir, path;
    std::shared_ptr<const Value> args;
};

const BigWrite& big_write(int mb) {
    static std::map<int, BigWrite> made;
    auto it = made.find(mb);
    if (it != made.end()) return it->second;
    if (made.empty())
        std::atexit([] {
            for (const auto& [n, w] : made) fs::remove_all(w.dir);
        });
    BigWrite w;
    std::string tmpl = (fs::temp_directory_path() / "vxdiag-fileops-bench-XXXXXX").string();
    w.dir = ::mkdtemp(tmpl.data());
    w.path = w.dir + "/big.txt";
    const size_t size = static_cast<size_t>(mb) << 20;
    std::string text;
    text.reserve(size + 64);
    for (int i = 0; text.size() < size; ++i) text += fmt::format("    value_{} = compute({});\n", i, i * 7);
    std::ofstream(w.path, std::ios::binary) << text;
    text.replace(0, 5, "  // ");  // the write changes one line
    w.args = std::make_shared<const Value>(Value{{"file_path", w.path}, {"content", std::move(text)}});
    return made.emplace(mb, std::move(w)).first->second;
}

void BM_StartOperationOnTheLoop(benchmark::State& state) {
    const int mb = static_cast<int>(state.range(0));
    const BigWrite& w = big_write(mb);
    vxbench::PairedRatio paired;
    auto loop_part = [&] {
        FileOpTracker tracker(std::nullopt);
        const double t = vxbench::seconds_of([&] { tracker.start_operation("write_file", w.args, "w"); });
        tracker.wait_for_reads();
        return t;
    };
    auto whole = [&] {
        FileOpTracker tracker(std::nullopt);
        return vxbench::seconds_of([&] {
            tracker.start_operation("write_file", *w.args, "w");
            tracker.wait_for_reads();
        });
    };
    for (auto _ : state) {
        double a = 0, b = 0;
        if (paired.pairs() % 2 == 0) {
            a = loop_part();
            b = whole();
        } else {
            b = whole();
            a = loop_part();
        }
        paired.add(a, b);
    }
    state.counters["loop_part_ratio"] = paired.median_ratio();
    paired.print(fmt::format("start_operation {} MB: loop part / whole", mb));
}
BENCHMARK(BM_StartOperationOnTheLoop)->Arg(5)->Arg(50)->Unit(benchmark::kMillisecond)->Iterations(vxbench::pairs(15));

// Start and completion of the write (the file read twice and diffed), per
// MB: the same figure at 5 and 50 MB means linear growth.
void BM_WriteStartToCompletion(benchmark::State& state) {
    const int mb = static_cast<int>(state.range(0));
    const BigWrite& w = big_write(mb);
    for (auto _ : state) {
        FileOpTracker tracker(std::nullopt);
        tracker.start_operation("write_file", w.args, "w");
        auto done = tracker.complete_with_message(*tool_message("Updated", "w", "write_file"));
        benchmark::DoNotOptimize(done);
    }
    state.counters["ms_per_MB"] = benchmark::Counter(static_cast<double>(mb) * 1e-3,
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}
BENCHMARK(BM_WriteStartToCompletion)->Arg(5)->Arg(50)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
