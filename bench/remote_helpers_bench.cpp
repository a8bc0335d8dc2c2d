// The remote command helpers and the connection pool over a real sshd
// (bench/remote_helpers.sh starts a private one that logs every login and
// names it in VXDIAG_BENCH_SSH_ADDR / VXDIAG_BENCH_SSH_PORT; without them the
// test sshd of scripts/services on 127.0.0.2:2222 is used).
//  - log-file selection over 200 rotated files: host commands and wall time;
//  - 6 threads x 100 commands through the pool, against one login per task.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/command_helpers.hpp"
#include "common/ssh_client/ssh_client.hpp"
#include "common/ssh_connection_manager.hpp"

using namespace vxdiag;
namespace fs = std::filesystem;

namespace {

// An empty variable counts as unset and gives def.
std::string env_or(const char* name, const std::string& def) {
    const char* v = std::getenv(name);
    return v && *v ? v : def;
}

fs::path sshd_dir() { return fs::path(env_or("VXDIAG_SERVICES_DIR", "/tmp/vxdiag-services")) / "sshd"; }

// The user name is the first whitespace-separated word of test_user. The key is bench_key in the
// same directory. stoi throws if the port variable is not a number.
Value bench_node() {
    std::ifstream in(sshd_dir() / "test_user");
    std::string user;
    in >> user;
    return Value{{"ip", env_or("VXDIAG_BENCH_SSH_ADDR", "127.0.0.2")},
                 {"ssh_port", std::stoi(env_or("VXDIAG_BENCH_SSH_PORT", "2222"))},
                 {"ssh_username", user},
                 {"ssh_key_file", (sshd_dir() / "bench_key").string()}};
}

// A console that keeps every verbose line, so host commands can be counted.
struct CountingIO {
    // A single temporary file takes both streams, so every console line lands in one place to be
    // searched.
    FILE* f = std::tmpfile();
    IOPtr io = IO::create_root(DEBUG, false, 0, f, f);
    // Flushes the IO object and the FILE, rereads the whole file from the start and counts
    // matches, resuming one character past each hit. The file is never truncated, so counts are
    // cumulative and callers subtract an earlier count.
    size_t count(const std::string& needle) {
        io->flush();
        fflush(f);
        rewind(f);
        std::string s;
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
        size_t c = 0;
        for (size_t p = s.find(needle); p != std::string::npos; p = s.find(needle, p + 1)) ++c;
        return c;
    }
    ~CountingIO() { fclose(f); }
};

// 200 rotated server logs, one a minute from 08:00, each opening with its time.
struct RotatedLogs {
    fs::path dir;
    std::string names;
    RotatedLogs() {
        std::string t = (fs::temp_directory_path() / "vxdiag_bench_logs_XXXXXX").string();
        dir = ::mkdtemp(t.data());
        // Group and others get read and execute so users other than the owner can list and read
        // the logs.
        fs::permissions(dir, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec |
                                 fs::perms::group_read | fs::perms::group_exec);
        for (int i = 0; i < 200; ++i) {
            char stamp[32], line[64];
            // File i is stamped at hour 8 + i/60 and minute i%60. For example, i=0 gives 08:00 and
            // i=199 gives 11:19, matching the first of the two identical lines written into it.
            std::snprintf(stamp, sizeof stamp, "20250108%02d%02d00", 8 + i / 60, i % 60);
            std::snprintf(line, sizeof line, "[2025-01-08 %02d:%02d:00.000] line\n", 8 + i / 60, i % 60);
            std::string name = std::string("vxserver.log.") + stamp;
            std::ofstream(dir / name) << line << line;
            names += name + "\n";
        }
        // The live log's times lie after every rotated file. names lists all 201 names, one per
        // line.
        std::ofstream(dir / "vxserver.log") << "[2025-01-08 11:20:00.000] live\n[2025-01-08 11:30:00.000] live\n";
        names += "vxserver.log\n";
    }
    ~RotatedLogs() { fs::remove_all(dir); }
};

void BM_LogFileSelection200(benchmark::State& state) {
    RotatedLogs logs;
    CountingIO cap;
    // Verbose output is switched on so host command lines reach the captured console. It is reset
    // to 0 after the loop.
    IO::set_verbose_level(IO::VERBOSE_ALL);
    HandlerContext ctx("bench", "bench");
    ctx.stdio = cap.io;
    std::unique_ptr<SshClient> client;
    try {
        client = std::make_unique<SshClient>(ctx, bench_node());
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    // Counted after connecting, so lines from the login itself are left out of the per-selection
    // figure.
    size_t before = cap.count("Execute Shell command on server");
    size_t selected = 0;
    for (auto _ : state)
        selected = command::get_logfile_name_list(*client, "2025-01-08 09:00:00", "2025-01-08 10:00:00",
                                                  logs.dir.string(), logs.names, cap.io)
                       .size();
    IO::set_verbose_level(0);
    // The average number of host commands per selection over the iterations.
    state.counters["host_commands_per_selection"] =
        double(cap.count("Execute Shell command on server") - before) / double(state.iterations());
    state.counters["files_selected"] = double(selected);
}
BENCHMARK(BM_LogFileSelection200)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// Six threads of 100 commands each: 600 commands per iteration.
constexpr int kThreads = 6, kCommands = 100;

void BM_Pool6x100(benchmark::State& state) {
    for (auto _ : state) {
        auto ctx = std::make_shared<HandlerContext>("bench", "bench");
        ctx->stdio = IO::fake();
        SSHConnectionManager pool(ctx, 6);
        Value node = bench_node();
        std::atomic<int> failed{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < kCommands; ++i) {
                    auto c = pool.get_connection(node);
                    // A command fails when no connection is handed out or its output is not
                    // exactly "ok".
                    if (!c || c->exec_cmd("echo ok") != "ok") ++failed;
                    pool.release_connection(c);
                }
            });
        for (auto& t : threads) t.join();
        // The pool's count for this node after all threads have joined.
        state.counters["facades"] = pool.count(node);
        state.counters["failed"] = failed.load();
        pool.close_all();
    }
}
BENCHMARK(BM_Pool6x100)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoginPerTask6x100(benchmark::State& state) {
    for (auto _ : state) {
        HandlerContext ctx("bench", "bench");
        ctx.stdio = IO::fake();
        Value node = bench_node();
        std::atomic<int> failed{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < kCommands; ++i) {
                    try {
                        // Each command makes its own client and login and closes it explicitly. A
                        // throwing constructor or exec counts as a failure instead of ending the
                        // thread.
                        SshClient c(ctx, node);
                        if (c.exec_cmd("echo ok") != "ok") ++failed;
                        c.client()->close_connection();
                    } catch (const std::exception&) {
                        ++failed;
                    }
                }
            });
        for (auto& t : threads) t.join();
        state.counters["failed"] = failed.load();
    }
}
BENCHMARK(BM_LoginPerTask6x100)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
