#pragma once
// The standalone console entry `zorvane`: the agent as a command of its own,
// with a one-shot run, sub-commands for agents, skills and threads, and the
// default-model options. The `agent` command of vxdiag never starts it.
#include <string>
#include <vector>

namespace vxdiag::agent {

// The graph server's role (the words after its role name); returns the exit status.
using ServerRole = int (*)(const std::vector<std::string>& args);

// Runs the entry over the arguments (without the program name); returns the
// exit status. `server_role` serves the graph server's role; without it that
// role is handed to the server program beside this one, so `zorvane` itself
// never loads the HTTP server's libraries.
int cli_main(const std::vector<std::string>& args, ServerRole server_role = nullptr);

// "zorvane-cli <version>" and "zorvane (SDK) <runtime version>".
void print_version_lines();

}  // namespace vxdiag::agent
