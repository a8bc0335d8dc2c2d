// Trace-log throughput: records per second through the file writer alone and
// through a console, from one and from eight threads sharing one log.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "common/io/io.hpp"
#include "common/io/trace_logger.hpp"

using namespace vxdiag;

namespace {

// One log directory for the whole program, removed at exit.
const std::string& log_dir() {
    static const std::string* dir = [] {
        char tmpl[] = "/tmp/vxdiag_trace_bench_XXXXXX";
        auto* d = new std::string(mkdtemp(tmpl));  // kept alive for the exit handler
        atexit([] {
            std::string cmd = "rm -rf '" + log_dir() + "'";
            if (system(cmd.c_str()) != 0) {
            }
        });
        return d;
    }();
    return *dir;
}

const std::string kMessage = "- ssh 10.0.0.17:22 exec: find /home/admin/vxserver/log -name 'vxserver.log*' -newer x";

void BM_TraceLoggerWrite(benchmark::State& state) {
    static TraceLogger logger(log_dir() + "/writer.log", "7d2c9a10-0000-11ef-8000-000000000000");
    for (auto _ : state) logger.write(DEBUG, kMessage);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TraceLoggerWrite)->Threads(1)->Threads(8)->UseRealTime();

void BM_ConsoleVerbose(benchmark::State& state) {
    static IOPtr io = [] {
        IOPtr root = IO::create_root(DEBUG, false, 0, stdout, stdout, false);
        root->init_trace_logger(log_dir() + "/console.log", "vxdiag", "7d2c9a10-0000-11ef-8000-000000000000");
        return root;
    }();
    IOPtr sub = io->sub_io();
    for (auto _ : state) sub->verbose(kMessage);  // not printed without -v, always logged
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConsoleVerbose)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
