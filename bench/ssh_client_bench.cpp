// SshClient over one SSH connection to the test sshd (scripts/services):
// many small commands, and an SFTP download of the file named by
// VXDIAG_BENCH_SFTP_FILE into VXDIAG_BENCH_SFTP_DEST (bench/ssh_vs_openssh.sh
// sets both and compares with OpenSSH).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "common/ssh_client/ssh_client.hpp"

using namespace vxdiag;
namespace fs = std::filesystem;

namespace {

// Returns the variable's value only when it is set and non-empty; an empty setting falls back to
// `def` just as an unset one does.
std::string env_or(const char* name, const std::string& def) {
    const char* v = std::getenv(name);
    return v && *v ? v : def;
}

fs::path sshd_dir() { return fs::path(env_or("VXDIAG_SERVICES_DIR", "/tmp/vxdiag-services")) / "sshd"; }

// Builds a client from the user name the test sshd wrote to its directory and the bench key beside
// it. On a missing or empty user file, or a throwing constructor, it marks the benchmark skipped
// and returns null, so callers just return on null.
std::unique_ptr<SshClient> connect(benchmark::State& state) {
    fs::path d = sshd_dir();
    std::ifstream in(d / "test_user");
    std::string user;
    in >> user;
    if (user.empty()) {
        state.SkipWithError("sshd not running: run scripts/services start");
        return nullptr;
    }
    HandlerContext ctx("bench", "bench");
    ctx.stdio = IO::fake();
    Value node{{"ip", "127.0.0.2"}, {"ssh_port", 2222}, {"ssh_username", user},
               {"ssh_key_file", (d / "bench_key").string()}};
    try {
        return std::make_unique<SshClient>(ctx, node);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return nullptr;
    }
}

// Peak resident memory of this process, in MiB.
double peak_rss_mib() {
    std::ifstream in("/proc/self/status");
    std::string key;
    // Reads the status file a word at a time; any other key has the rest of its line discarded so
    // the next read starts at the next key. Returns 0 when the field is absent.
    while (in >> key) {
        if (key == "VmHWM:") {
            double kb = 0;
            in >> kb;
            // The field is in kB: 2048 kB gives 2.0.
            return kb / 1024.0;
        }
        std::string rest;
        std::getline(in, rest);
    }
    return 0;
}

void BM_ExecTrue(benchmark::State& state) {
    auto c = connect(state);
    if (!c) return;
    // One connection serves all 1000 iterations, so the time is per command, not per connection.
    for (auto _ : state) benchmark::DoNotOptimize(c->exec_cmd("true"));
}
BENCHMARK(BM_ExecTrue)->Iterations(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SftpDownload(benchmark::State& state) {
    std::string src = env_or("VXDIAG_BENCH_SFTP_FILE", "");
    std::string dst = env_or("VXDIAG_BENCH_SFTP_DEST", "");
    if (src.empty() || dst.empty()) {
        state.SkipWithError("set VXDIAG_BENCH_SFTP_FILE and VXDIAG_BENCH_SFTP_DEST (see bench/ssh_vs_openssh.sh)");
        return;
    }
    auto c = connect(state);
    if (!c) return;
    for (auto _ : state) c->download(src, dst);
    // The size is read from `src` on the local filesystem and multiplied by the iteration count.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(src)));
    // Read after the loop, so it covers the process up to and including the download.
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_SftpDownload)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
