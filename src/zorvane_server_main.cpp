// Entry point of `zorvane-server`, the graph server that `zorvane` starts as a
// child of its own. Only this program links the HTTP server's libraries.
#include <string>
#include <vector>

#include "common/child_process.hpp"
#include "handler/agent/cli/cli_main.hpp"
#include "handler/agent/server/graph_server.hpp"

int main(int argc, char** argv) {
    // Descendants whose parent ends are ours to reap and to end with us.
    vxdiag::enable_child_subreaper();
    return vxdiag::agent::cli_main(std::vector<std::string>(argv + 1, argv + argc), &vxdiag::agent::run_graph_server);
}
