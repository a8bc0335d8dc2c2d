// Redaction throughput: 300 files of 4 MB through an identity plug-in with 3
// workers, against `find | xargs -P3 -n1 sed -e 's/a/a/'` writing copies of
// the same files (target: redaction within 1.5 times the sed run), and the
// peak memory one worker needs. The files lie directly in the pack
// directory, so no node directory is packed again: only the rewrite is timed.
// REDACT_BENCH_FILES and REDACT_BENCH_MB change the data set.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/tool/shell_quote.hpp"
#include "handler/gather/gather_log/redact.hpp"
#include "lib/paired.hpp"

namespace fs = std::filesystem;
using namespace vxdiag;

namespace {

int env_int(const char* name, int def) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : def;
}

long vm_hwm_kb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

struct Data {
    fs::path root, pack, plugins;
    Redact::FileMap files;
    size_t bytes = 0;
    double redact_s = 0, sed_s = 0;

    Data() {
        char tmpl[] = "/tmp/vxdiag_redact_bench_XXXXXX";
        root = mkdtemp(tmpl);
        ::setenv("HOME", root.c_str(), 1);
        plugins = root / ".vxdiag" / "gather" / "redact";
        fs::create_directories(plugins);
        std::ofstream(plugins / "identity.lua") << "identity = {}\nfunction identity.redact(text) return text end\n";
        fs::permissions(plugins / "identity.lua", fs::perms(0644));
        pack = root / "pack";
        fs::create_directories(pack);
        const std::string line =
            "[2024-05-01 10:00:00.123456] INFO  [RPC] handle a request (rpc.cpp:42) [1234][T1][Y0-0] "
            "peer=10.1.2.3:2882 status=available latency=12ms\n";
        std::string text;
        size_t size = size_t(env_int("REDACT_BENCH_MB", 4)) << 20;
        while (text.size() + line.size() <= size) text += line;
        int n = env_int("REDACT_BENCH_FILES", 300);
        auto& list = files[(pack / "node.tar.gz").string()];
        for (int i = 0; i < n; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "f%03d.log", i);
            std::ofstream(pack / name, std::ios::binary) << text;
            list.push_back((pack / name).string());
            bytes += text.size();
        }
        // Both runs read from the page cache.
        std::system(("cat " + shell_quote(pack.string()) + "/*.log > /dev/null").c_str());
    }
    ~Data() { fs::remove_all(root); }
};

Data& data() {
    static Data d;
    return d;
}

// One redaction of the pack by three workers; its peak worker memory.
size_t redact_once(Data& d) {
    HandlerContext ctx("gather_log", "gather");
    ctx.stdio = IO::fake();
    ctx.inner_config = Value{{"gather", {{"redact_processing_num", 3}}}};
    fs::path out = d.root / "pack_redact";
    Redact r(ctx, d.pack.string(), out.string());
    r.redact_files({"identity"}, d.files);
    size_t peak = r.peak_worker_memory();
    fs::remove_all(out);
    return peak;
}

// The same files through sed by three xargs workers.
bool sed_once(Data& d) {
    fs::path out = d.root / "sed_out";
    fs::create_directories(out);
    std::string cmd = "cd " + shell_quote(d.pack.string()) +
                      " && find . -name '*.log' -print0 | xargs -0 -P3 -n1 sh -c "
                      "'sed -e s/a/a/ \"$1\" > " +
                      shell_quote(out.string()) + "/\"$1\"' _";
    bool ok = std::system(cmd.c_str()) == 0;
    fs::remove_all(out);
    return ok;
}

void BM_RedactIdentity3Workers(benchmark::State& state) {
    Data& d = data();
    size_t peak = 0;
    for (auto _ : state) peak = redact_once(d);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.bytes));
    state.counters["peak_MB_per_worker"] = double(peak) / (1 << 20);
    state.counters["process_hwm_MB"] = double(vm_hwm_kb()) / 1024;
}

void BM_SedXargs3Workers(benchmark::State& state) {
    Data& d = data();
    for (auto _ : state)
        if (!sed_once(d)) state.SkipWithError("sed run failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.bytes));
}

}  // namespace

BENCHMARK(BM_SedXargs3Workers)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedactIdentity3Workers)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // The comparison: the two alternately, median of the per-pair ratios.
    vxbench::PairedRatio paired;
    bool ok = true;
    for (int i = 0; i < vxbench::pairs(15) && ok; ++i) paired.run([&] { redact_once(data()); }, [&] { ok = sed_once(data()); });
    if (ok) paired.print("redact, 3 workers / sed | xargs -P3 (<= 1.5)");
    else vxbench::PairedRatio::refuse("redact, 3 workers / sed | xargs -P3 (<= 1.5)", "the sed run failed");
    benchmark::Shutdown();
    return 0;
}
