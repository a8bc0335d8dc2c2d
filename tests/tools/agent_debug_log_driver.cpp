// Drives the agent's debug log the way the agent's components do: each
// component configures its log once, then writes lines. Used by the debug-log
// tests through a real process (environment, standard error, exit status).
//
//   agent_debug_log_driver <components> <threads> <lines per thread> [message]
//
// Exit status 0 whether or not the file could be opened.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "handler/agent/session/debug_log.hpp"

int main(int argc, char** argv) {
    using namespace vxdiag::agent;
    int components = argc > 1 ? std::atoi(argv[1]) : 1;
    int threads = argc > 2 ? std::atoi(argv[2]) : 1;
    int lines = argc > 3 ? std::atoi(argv[3]) : 1;
    std::string message = argc > 4 ? argv[4] : "line";
    std::vector<AgentLogger*> logs;
    for (int c = 0; c < components; ++c) {
        AgentLogger& log = agent_logger("zorvane_cli.component" + std::to_string(c));
        configure_debug_logging(log);
        logs.push_back(&log);
    }
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            AgentLogger& log = *logs[static_cast<size_t>(t) % logs.size()];
            for (int i = 0; i < lines; ++i) log.debug(message + " t" + std::to_string(t) + " n" + std::to_string(i));
        });
    }
    for (auto& w : workers) w.join();
    std::puts("done");
    return 0;
}
