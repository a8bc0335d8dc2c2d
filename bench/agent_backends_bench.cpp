// The agent's file search and shell backend.
// - grep over a 50 MB tree: our own search against `grep -rnF` (goal: within
//   2x) and the ripgrep path (process start and parsing included) against
//   `rg` alone (goal: within 1.2x). The other program's output goes through a
//   pipe, as ours does: GNU grep stops at the first match when writing to
//   /dev/null.
// - execute of `yes | head -c 100M`: the process's peak memory (goal: flat,
//   under 64 MB), as the counter peak_rss_mb.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "common/ssh_client/shell_process.hpp"
#include "handler/agent/backends/backends.hpp"
#include "lib/paired.hpp"

using namespace vxdiag;
using namespace vxdiag::agent;
namespace fs = std::filesystem;

namespace {

const std::string& tree() {
    static std::string root = [] {
        std::string tmpl = (fs::temp_directory_path() / "vxdiag-grep-bench-XXXXXX").string();
        std::string dir = ::mkdtemp(tmpl.data());
        std::string line(99, 'a');
        line += '\n';
        for (int f = 0; f < 500; ++f) {
            fs::create_directories(dir + "/d" + std::to_string(f % 20));
            std::ofstream out(dir + "/d" + std::to_string(f % 20) + "/f" + std::to_string(f) + ".log");
            for (int i = 0; i < 1000; ++i) {
                if (i % 97 == 0)
                    out << "some text with the needle in it " << i << '\n';
                else
                    out << line;
            }
        }
        return dir;
    }();
    return root;
}

void BM_GrepOwnAgainstGrep(benchmark::State& state) {
    FileBackend b(tree());
    vxbench::PairedRatio paired;
    size_t matches = 0;
    FileBackend::set_grep_engine("own");
    for (auto _ : state)
        paired.run([&] { matches = b.grep("needle", tree(), "").matches.size(); },
                   [&] { run_process({"/usr/bin/grep", "-rnF", "needle", tree()}); });
    FileBackend::set_grep_engine("");
    state.counters["matches"] = static_cast<double>(matches);
    state.counters["ratio_to_grep"] = paired.median_ratio();
    paired.print("grep tool, own engine / grep -rnF");
}
BENCHMARK(BM_GrepOwnAgainstGrep)->Unit(benchmark::kMillisecond)->Iterations(vxbench::pairs(15));

void BM_GrepRipgrepAgainstRg(benchmark::State& state) {
    FileBackend b(tree());
    vxbench::PairedRatio paired;
    FileBackend::set_grep_engine("rg");
    for (auto _ : state)
        paired.run([&] { b.grep("needle", tree(), ""); }, [&] {
            run_process({"/usr/bin/rg", "--no-config", "--hidden", "--no-ignore", "-nF", "needle", tree()});
        });
    FileBackend::set_grep_engine("");
    state.counters["ratio_to_rg"] = paired.median_ratio();
    paired.print("grep tool, rg engine / rg -nF");
}
BENCHMARK(BM_GrepRipgrepAgainstRg)->Unit(benchmark::kMillisecond)->Iterations(vxbench::pairs(15));

void BM_ExecuteLargeOutput(benchmark::State& state) {
    LocalShellBackend b(fs::temp_directory_path().string());
    for (auto _ : state) {
        auto r = b.execute("yes | head -c 100M", 300);
        benchmark::DoNotOptimize(r.output.size());
    }
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    state.counters["peak_rss_mb"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_ExecuteLargeOutput)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
