// The tsar reply parser of `tool io_performance`. With VXDIAG_TSAR_FILE set,
// the file is read and parsed in each iteration (bench/tools.sh compares it
// with awk printing the same column); otherwise a 1 000 000-line reply made
// in memory is parsed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "handler/tools/io_performance_handler.hpp"

using namespace vxdiag;

namespace {

std::string make_reply(size_t lines) {
    std::string s = "Time           ----------------------sdb----------------------\n"
                    "Time           rrqms   wrqms      rs      ws   await   util\n";
    char buf[160];
    for (size_t i = 0; i < lines; ++i) {
        snprintf(buf, sizeof buf, "08/08/25-%02zu:%02zu   0.00    1.00   12.00   30.00   %6.2f   4.00\n", i / 60 % 24,
                 i % 60, static_cast<double>(i % 2000) / 100.0);
        s += buf;
    }
    return s;
}

void BM_TsarParseInMemory(benchmark::State& state) {
    static const std::string reply = make_reply(1000000);
    size_t samples = 0;
    for (auto _ : state) samples += IoPerformanceHandler::parse_tsar_await(reply).size();
    benchmark::DoNotOptimize(samples);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_TsarParseInMemory)->Unit(benchmark::kMillisecond);

void BM_TsarParseFile(benchmark::State& state) {
    const char* path = std::getenv("VXDIAG_TSAR_FILE");
    if (!path) {
        state.SkipWithError("VXDIAG_TSAR_FILE is not set");
        return;
    }
    size_t samples = 0;
    for (auto _ : state) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        samples += IoPerformanceHandler::parse_tsar_await(ss.str()).size();
    }
    benchmark::DoNotOptimize(samples);
}
BENCHMARK(BM_TsarParseFile)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
