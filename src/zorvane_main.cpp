// Entry point of `zorvane`, the agent's standalone console entry.
#include <string>
#include <vector>

#include "handler/agent/cli/cli_main.hpp"

int main(int argc, char** argv) {
    return vxdiag::agent::cli_main(std::vector<std::string>(argv + 1, argv + argc));
}
