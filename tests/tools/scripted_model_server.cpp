// The scripted chat-completions endpoint of tests/support as a program, for
// tests that run the built binary and for benchmark scripts:
//
//   scripted_model_server --script FILE [--port-file PATH]
//                         [--cert PEM --key PEM] [--model NAME]
//
// It prints its base address ("http://127.0.0.1:PORT/v1") as its first output
// line, writes the port to --port-file when given, and serves until SIGINT
// or SIGTERM. The script format is described in scripted_model_server.hpp.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "scripted_model_server.hpp"

int main(int argc, char** argv) {
    std::string script_file, port_file;
    vxdiag::testing_util::ScriptedModelServer::Options options;
    auto usage = [&] {
        std::fprintf(stderr, "usage: %s --script FILE [--port-file PATH] [--cert PEM --key PEM] [--model NAME]\n", argv[0]);
        return 2;
    };
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) return usage();
        if (a == "--script") script_file = argv[++i];
        else if (a == "--port-file") port_file = argv[++i];
        else if (a == "--cert") options.cert_file = argv[++i];
        else if (a == "--key") options.key_file = argv[++i];
        else if (a == "--model") options.model = argv[++i];
        else return usage();
    }
    if (script_file.empty()) return usage();
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Blocked before the server's threads start, so only sigwait sees them.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    try {
        std::ifstream in(script_file);
        if (!in) throw std::runtime_error("cannot read " + script_file);
        std::stringstream text;
        text << in.rdbuf();
        auto script = vxdiag::testing_util::ScriptedModelServer::Json::parse(text.str());
        vxdiag::testing_util::ScriptedModelServer server(std::move(script), options);
        server.start();
        std::printf("%s\n", server.base_url().c_str());
        std::fflush(stdout);
        if (!port_file.empty()) server.write_port_file(port_file);
        int sig = 0;
        sigwait(&set, &sig);
        server.stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "scripted_model_server: %s\n", e.what());
        return 1;
    }
    return 0;
}
