// The MCP test server on standard input and output (one JSON message per
// line), for the tests of the stdio transport. Options: --page-size N,
// --die-on-list (end when the tool list is asked for), --stderr TEXT (write
// TEXT to standard error at start).
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "mcp_test_server.hpp"

int main(int argc, char** argv) {
    vxdiag::testing_util::McpTestCore::Options options;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--page-size" && i + 1 < argc) {
            options.page_size = std::strtoul(argv[++i], nullptr, 10);
        } else if (a == "--die-on-list") {
            options.die_on_list = true;
        } else if (a == "--stderr" && i + 1 < argc) {
            std::cerr << argv[++i] << std::endl;
        }
    }
    vxdiag::testing_util::McpTestCore core(options);
    std::string line;
    while (std::getline(std::cin, line)) {
        auto msg = nlohmann::ordered_json::parse(line, nullptr, false);
        if (msg.is_discarded()) continue;
        auto reply = core.handle(msg);
        if (!reply.is_null()) std::cout << reply.dump() << "\n" << std::flush;
    }
    return 0;
}
