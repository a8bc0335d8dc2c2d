#pragma once
// The standalone console entry `zorvane`: the agent as a command of its own,
// with a one-shot run, sub-commands for agents, skills and threads, and the
// default-model options. The `agent` command of vxdiag never starts it.
#include <string>
#include <vector>

namespace vxdiag::agent {

// Runs the entry over the arguments (without the program name); returns the
// exit status.
int cli_main(const std::vector<std::string>& args);

// "zorvane-cli <version>" and "zorvane (SDK) <runtime version>".
void print_version_lines();

}  // namespace vxdiag::agent
