// Cost of the plug-in host on the redaction path: a 4 MB text through an
// identity plug-in and through an address-masking gsub, and the start of a
// worker's state.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/plugin/plugin_host.hpp"

namespace fs = std::filesystem;
using namespace vxdiag;

namespace {

// Holds two Lua redaction modules written into a fresh temporary directory, and a text of just
// over 4 MiB made of one repeated log line.
struct Fixture {
    fs::path dir;
    PluginModulePtr identity, mask_ip;
    std::string text;

    Fixture() {
        char tmpl[] = "/tmp/vxdiag_plugin_bench_XXXXXX";
        dir = mkdtemp(tmpl);
        write("identity.lua", "identity = {}\nfunction identity.redact(text) return text end\n");
        write("mask_ip.lua",
              "mask_ip = {}\nfunction mask_ip.redact(text)\n"
              "  return (text:gsub('%d+%.%d+%.%d+%.%d+', 'x.x.x.x'))\nend\n");
        identity = PluginModule::read((dir / "identity.lua").string());
        mask_ip = PluginModule::read((dir / "mask_ip.lua").string());
        const std::string line =
            "[2024-05-01 10:00:00.123456] INFO  [RPC] handle (rpc.cpp:42) [1234][T1][Y0-0] peer=10.1.2.3:2882 ok\n";
        while (text.size() < (4u << 20)) text += line;
    }
    ~Fixture() { fs::remove_all(dir); }
    void write(const std::string& name, const std::string& body) {
        std::ofstream(dir / name) << body;
        fs::permissions(dir / name, fs::perms(0644));
    }
};

Fixture& fixture() {
    // The fixture is built on first use and shared by every benchmark. Its destructor removes the
    // directory at program exit.
    static Fixture f;
    return f;
}

void run_redact(benchmark::State& state, const PluginModulePtr& module) {
    // The host and the loaded plug-in are set up outside the timed loop, so only the `redact` call
    // is measured.
    PluginHost host;
    LuaPlugin& p = host.load(module);
    Value text = fixture().text;
    for (auto _ : state) benchmark::DoNotOptimize(p.call("redact", {text}));
    // Bytes processed are the text size times the iteration count.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fixture().text.size()));
}

void BM_IdentityRedact4MB(benchmark::State& state) { run_redact(state, fixture().identity); }
void BM_MaskIpRedact4MB(benchmark::State& state) { run_redact(state, fixture().mask_ip); }

void BM_WorkerStateStart(benchmark::State& state) {
    // Each iteration builds a new host and loads `mask_ip`, so the figure is the full cost of
    // starting a worker's state.
    for (auto _ : state) {
        PluginHost host;
        benchmark::DoNotOptimize(&host.load(fixture().mask_ip));
    }
}

}  // namespace

BENCHMARK(BM_IdentityRedact4MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MaskIpRedact4MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WorkerStateStart)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
