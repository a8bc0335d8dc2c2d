// File-mention suggestions for one keystroke over the cached list of a git
// repository of 1,000 files, against `git ls-files | grep -i <query>` in the
// same repository: a query that names files (the substring rules) and one
// that names none (every file goes through the similarity ratio). Target:
// under 5 ms per keystroke and faster than the pipeline.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/ssh_client/shell_process.hpp"
#include "handler/agent/tui/completion.hpp"
#include "lib/paired.hpp"

using namespace vxdiag;
using namespace vxdiag::agent;
namespace fs = std::filesystem;

namespace {

const std::string& repo() {
    static const std::string root = [] {
        std::string tmpl = (fs::temp_directory_path() / "vxdiag-completion-bench-XXXXXX").string();
        std::string dir = ::mkdtemp(tmpl.data());
        const char* parts[] = {"src", "tests", "docs", "handler", "common", "tool", "gather", "analyzer"};
        const char* names[] = {"config_loader", "util", "main", "sql_review", "log_parser", "node_gather",
                               "report", "scene", "ssh_client", "memory_chart"};
        const char* exts[] = {".cpp", ".hpp", ".md", ".yml"};
        for (int i = 0; i < 1000; ++i) {
            std::string rel = std::string(parts[i % 8]) + "/" + parts[(i / 8) % 8] + "/" + names[i % 10] + "_" +
                              std::to_string(i) + exts[i % 4];
            fs::create_directories(fs::path(dir + "/" + rel).parent_path());
            std::ofstream(dir + "/" + rel) << "x\n";
        }
        run_process({"/bin/sh", "-c", "cd '" + dir + "' && git init -q && git add -A"});
        return dir;
    }();
    return root;
}

void keystroke(benchmark::State& state, const std::string& query) {
    FuzzyFileController files(nullptr, repo());
    files.warm_cache();
    if (files.files().size() != 1000) state.SkipWithError("the repository does not list 1000 files");
    ProcessOptions grep;
    grep.cwd = repo();
    vxbench::PairedRatio paired;
    for (auto _ : state)
        paired.run([&] { benchmark::DoNotOptimize(files.suggestions_for(query)); },
                   [&] { run_process({"/bin/sh", "-c", "git ls-files | grep -i " + query}, grep); });
    state.counters["ratio_to_pipeline"] = paired.median_ratio();
    paired.print("suggestions for @" + query + " / git ls-files | grep -i");
}

void BM_MentionSubstringQuery(benchmark::State& state) { keystroke(state, "loader"); }
BENCHMARK(BM_MentionSubstringQuery)->Unit(benchmark::kMillisecond)->Iterations(21);

void BM_MentionTypoQuery(benchmark::State& state) { keystroke(state, "cnfgldr"); }
BENCHMARK(BM_MentionTypoQuery)->Unit(benchmark::kMillisecond)->Iterations(21);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(repo(), ec);
    return 0;
}
