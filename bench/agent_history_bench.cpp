// Loading the chat input's history (HistoryManager over history.jsonl): a
// 100,000-line file, of which only the newest 100 lines are decoded. Run
// with `--load FILE` it loads FILE once and prints the number of entries,
// the command that bench/history_load.sh times against `wc -l` on the same
// file (target: within 2x, and peak memory flat as the file grows).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "handler/agent/tui/history.hpp"

using namespace vxdiag::agent;

namespace {

// A history file of `lines` prompts of the lengths people type.
std::string history_file(size_t lines) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vxdiag-history-bench-XXXXXX").string();
    std::string dir = ::mkdtemp(tmpl.data());
    std::string path = dir + "/history.jsonl";
    std::ofstream out(path, std::ios::binary);
    for (size_t i = 0; i < lines; ++i)
        out << encode_history_line("why is tenant " + std::to_string(i % 97) +
                                   " slow since the upgrade? check the plan cache and " +
                                   (i % 3 ? "the merge \xC3\xA9tat" : "!vxdiag gather log --since 30m"))
            << '\n';
    return path;
}

std::string& bench_file() {
    static std::string path;
    return path;
}

void BM_LoadHistory100k(benchmark::State& state) {
    if (bench_file().empty()) bench_file() = history_file(100000);
    const std::string& path = bench_file();
    for (auto _ : state) {
        HistoryManager h(path);
        if (h.entries().size() != 100) state.SkipWithError("wrong entry count");
        benchmark::DoNotOptimize(h);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(std::filesystem::file_size(path)));
}
BENCHMARK(BM_LoadHistory100k)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--load") == 0) {
        HistoryManager h(argv[2]);
        std::printf("%zu\n", h.entries().size());
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!bench_file().empty()) std::filesystem::remove_all(std::filesystem::path(bench_file()).parent_path());
    return 0;
}
