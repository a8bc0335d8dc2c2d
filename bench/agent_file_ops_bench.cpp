// The unified diff behind every file write and edit of the agent: a
// 20 000-line source-like file (blank lines and lone braces included) with 1%
// of its lines changed, against `diff -u` on the same pair of files (goal:
// within 3x, the other program's start included). Counter ratio_to_diff.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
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

}  // namespace

BENCHMARK_MAIN();
