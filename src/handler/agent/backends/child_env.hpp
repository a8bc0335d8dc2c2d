#pragma once
// The environment every child the agent starts gets (shell commands, the
// diagnostic commands, hooks, the detection script): the process's own,
// minus the names registered here, plus the caller's extra variables.
#include <map>
#include <string>
#include <vector>

namespace vxdiag::agent {

// Keeps `name` out of every child environment built from now on (a secret
// the agent process holds for itself).
void hide_from_children(const std::string& name);
bool hidden_from_children(const std::string& name);

// "NAME=value" entries for a child: the current environment without the
// hidden names, with `extra` laid over it (an extra name is never hidden).
std::vector<std::string> child_environment(const std::map<std::string, std::string>& extra = {});

}  // namespace vxdiag::agent
