// Server mode against what it replaces, each pair run alternately in one
// call so both sides see the same machine load; the median of the paired
// ratios (and of the differences) is reported.
//  1. Start of the graph server (zorvane in its server role) until GET /ok
//     answers, against `vxdiag --version`. Target: under 1 s above it.
//  2. Streamed reply pieces per second through the server (RemoteAgent over
//     server-sent events) against the same graph in process, on the same
//     scripted model. Target: within 1.2x.
// Pairs: AGENT_SERVER_BENCH_PAIRS (default 15). Arguments are ignored, so
// bench/run may pass its own.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "handler/agent/runtime/sqlite_checkpoint.hpp"
#include "handler/agent/server/remote_agent.hpp"
#include "handler/agent/server/server_graph.hpp"
#include "lib/paired.hpp"
#include "handler/agent/server/server_process.hpp"
#include "handler/agent/session/env_vars.hpp"
#include "scripted_model_server.hpp"

extern char** environ;

using namespace vxdiag;
using namespace vxdiag::agent;
using vxdiag::testing_util::ScriptedModelServer;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int kPieces = 20000; // reply pieces per run of the stream benchmark

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Runs the program with its arguments, output discarded; the wall time in ms.
double time_process(const std::vector<std::string>& args) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    auto t = Clock::now();
    pid_t pid;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) return -1;
    int st = 0;
    waitpid(pid, &st, 0);
    posix_spawn_file_actions_destroy(&fa);
    return ms_since(t);
}

// Text pieces of the main agent's reply, read to the end of the run.
size_t pieces_of(RunStream run) {
    size_t n = 0;
    while (auto e = run.next())
        if (e->main_agent() && e->mode == "messages" && e->message && e->message->type == MessageType::Ai &&
            !e->message->text().empty())
            ++n;
    return n;
}

ServerConfig bench_config() {
    ServerConfig c;
    c.model = "openai:gpt-bench";
    c.auto_approve = true;
    c.interactive = false;
    c.no_mcp = true;
    c.enable_shell = false;
    c.enable_memory = false;
    c.enable_skills = false;
    return c;
}

}  // namespace

int main() {
    int pairs = 15;
    if (const char* p = std::getenv("AGENT_SERVER_BENCH_PAIRS")) pairs = std::max(1, std::atoi(p));
    pairs = vxbench::pairs(pairs);
    const std::string vxdiag_bin = VXDIAG_BINARY;
    const std::string zorvane_bin = (fs::path(vxdiag_bin).parent_path() / "zorvane").string();

    std::string tmpl = (fs::temp_directory_path() / "vxdiag-server-bench-XXXXXX").string();
    const std::string home = ::mkdtemp(tmpl.data());
    fs::create_directories(home + "/.vxdiag/config");
    fs::create_directories(home + "/work");
    const std::string db = home + "/.vxdiag/config/sessions.db";

    ScriptedModelServer::Json fragments = ScriptedModelServer::Json::array();
    for (int i = 0; i < 8; ++i) fragments.push_back("tok" + std::to_string(i) + " ");
    ScriptedModelServer model(ScriptedModelServer::Json{
        {"turns", {{{"text", fragments}, {"repeat", kPieces / 8}, {"usage", {{"prompt_tokens", 10}, {"completion_tokens", kPieces}}}}}}});
    model.start();

    // Both graphs see the same settings: this process's environment for the
    // one in process, the overlay for the child.
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("OPENAI_BASE_URL", model.base_url().c_str(), 1);
    ::setenv("OPENAI_API_KEY", "sk-bench", 1);
    fs::current_path(home + "/work");
    ServerConfig config = bench_config();
    config.cwd = home + "/work";
    ServerProcessOptions options;
    options.port = 0;
    options.program = zorvane_bin;
    options.env = config.to_env();
    options.env[std::string(env_vars::SERVER_DB_PATH)] = db;

    // 1. start to healthy against vxdiag --version
    std::vector<double> starts, versions, ratios, diffs;
    for (int i = 0; i < pairs; ++i) {
        double a = 0, b = 0;
        auto start_server = [&] {
            ServerProcess p(options);
            auto t = Clock::now();
            p.start();
            a = ms_since(t);
            p.stop();
        };
        auto version = [&] { b = time_process({vxdiag_bin, "--version"}); };
        if (i % 2 == 0) {
            start_server();
            version();
        } else {
            version();
            start_server();
        }
        starts.push_back(a);
        versions.push_back(b);
        ratios.push_back(a / b);
        diffs.push_back(a - b);
    }
    std::printf("agent_server_start: server start to healthy median %.1f ms, vxdiag --version median %.1f ms, "
                "paired difference median %.1f ms (target under 1000 ms), ratio median %.2fx, %d pairs\n",
                median(starts), median(versions), median(diffs), median(ratios), pairs);

    // 2. streamed pieces per second: through the server against in process
    ServerProcess server(options);
    server.start();
    RemoteAgent remote(server.address());
    ::setenv(std::string(env_vars::SERVER_CWD).c_str(), config.cwd->c_str(), 1);
    ServerGraph local = build_server_graph(config, home + "/local.db");
    std::vector<double> rate_ratio, remote_rates, local_rates;
    int thread = 0;
    for (int i = 0; i < pairs; ++i) {
        double remote_rate = 0, local_rate = 0;
        auto through_server = [&] {
            RunConfig rc;
            rc.thread_id = "bench-remote-" + std::to_string(++thread);
            auto t = Clock::now();
            size_t n = pieces_of(remote.stream(StreamInput::of_text("stream"), rc));
            remote_rate = n / (ms_since(t) / 1000.0);
        };
        auto in_process = [&] {
            RunConfig rc;
            rc.thread_id = "bench-local-" + std::to_string(++thread);
            auto t = Clock::now();
            size_t n = pieces_of(local.graph.stream(StreamInput::of_text("stream"), rc));
            local_rate = n / (ms_since(t) / 1000.0);
        };
        if (i % 2 == 0) {
            through_server();
            in_process();
        } else {
            in_process();
            through_server();
        }
        remote_rates.push_back(remote_rate);
        local_rates.push_back(local_rate);
        rate_ratio.push_back(local_rate / remote_rate);
    }
    server.stop();
    if (local.store) local.store->close();
    std::printf("agent_server_stream: %d reply pieces per run, in process median %.0f pieces/s, through the server "
                "median %.0f pieces/s, paired ratio (in process / server) median %.2fx (target 1.2x or less), %d pairs\n",
                kPieces, median(local_rates), median(remote_rates), median(rate_ratio), pairs);
    std::error_code ec;
    fs::remove_all(home, ec);
    return 0;
}
