#pragma once
// The environment every child the agent starts gets (shell commands, the
// diagnostic commands, hooks, the detection script, "!" commands, the
// editor, the clipboard helper): the process's own, minus the names
// registered here, plus the caller's extra variables. A graph server child
// starts the agent anew: it is handed the registered names
// (hidden_names_for_server) and keeps them from its own children in turn
// (adopt_hidden_names), so both entries hide the same credentials.
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vxdiag::agent {

// Keeps `name` out of every child environment built from now on (a secret
// the agent process holds for itself).
void hide_from_children(const std::string& name);
bool hidden_from_children(const std::string& name);

// Whether `name` can name a variable of a child's environment: not empty,
// and without "=" (it would end the name and start the value) or NUL.
bool is_environment_name(std::string_view name);

// "NAME=value" entries for a child: the current environment without the
// hidden names, with `extra` laid over it (an extra name is never hidden).
std::vector<std::string> child_environment(const std::map<std::string, std::string>& extra = {});

// The hidden names as a graph server child receives them (in
// ZORVANE_CLI_SERVER_HIDDEN_ENV): joined by ",", empty when there are none.
std::string hidden_names_for_server();
// In the graph server child: hides the names of such a list.
void adopt_hidden_names(const std::string& list);

}  // namespace vxdiag::agent
