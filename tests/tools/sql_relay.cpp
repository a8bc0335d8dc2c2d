// The statement-rewriting relay of tests/support as a program, for
// benchmarks and manual runs against the local MariaDB service:
//
//   sql_relay [--version 4.2.1.0] [--upstream HOST:PORT] [--port-file PATH]
//             [--replace PATTERN REPLACEMENT]... [--rename FROM TO]...
//
// --version adds the Vexora rules of that version (relay_rules::vexora).
// It prints the port it listens on as its first output line (and writes it
// to --port-file when given), then relays until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "sql_relay.hpp"

int main(int argc, char** argv) {
    std::vector<vxtest::RelayRule> rules;
    vxtest::SqlRelay::Upstream upstream = vxtest::SqlRelay::Upstream::from_env();
    std::string port_file;
    auto usage = [&] {
        std::fprintf(stderr,
                     "usage: %s [--version V] [--upstream HOST:PORT] [--port-file PATH] "
                     "[--replace PATTERN REPLACEMENT]... [--rename FROM TO]...\n",
                     argv[0]);
        return 2;
    };
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto need = [&](int n) { return i + n < argc; };
        if (a == "--version" && need(1)) {
            for (auto& r : vxtest::relay_rules::vexora(argv[++i])) rules.push_back(std::move(r));
        } else if (a == "--upstream" && need(1)) {
            std::string hp = argv[++i];
            size_t colon = hp.rfind(':');
            if (colon == std::string::npos) return usage();
            upstream.host = hp.substr(0, colon);
            upstream.port = std::atoi(hp.c_str() + colon + 1);
        } else if (a == "--port-file" && need(1)) {
            port_file = argv[++i];
        } else if (a == "--replace" && need(2)) {
            rules.push_back(vxtest::relay_rules::replace(argv[i + 1], argv[i + 2]));
            i += 2;
        } else if (a == "--rename" && need(2)) {
            rules.push_back(vxtest::relay_rules::rename(argv[i + 1], argv[i + 2]));
            i += 2;
        } else {
            return usage();
        }
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Blocked before the relay's threads start, so only sigwait sees them.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    try {
        vxtest::SqlRelay relay(std::move(rules), upstream);
        std::printf("%d\n", relay.port());
        std::fflush(stdout);
        if (!port_file.empty()) {
            std::string tmp = port_file + ".tmp";
            std::ofstream(tmp) << relay.port() << "\n";
            std::rename(tmp.c_str(), port_file.c_str());
        }
        int sig = 0;
        sigwait(&set, &sig);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sql_relay: %s\n", e.what());
        return 1;
    }
    return 0;
}
