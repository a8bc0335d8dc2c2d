#pragma once
// Remote asynchronous subagents named in agent.yml (`async_subagents`): each
// entry, keyed by its name, describes a graph on a remote graph service.
// This reads and checks the section; the tools that talk to such a service
// are server/async_subagent_tools.hpp.
#include <optional>
#include <string>
#include <vector>

#include "common/value.hpp"

namespace vxdiag::agent {

struct AsyncSubAgent {
    std::string name;
    std::string description;
    std::string graph_id;
    std::optional<std::string> url;
    Value headers = Value::object();
};

// The valid entries of `config_path` (default: the user's agent.yml). Entries
// that are not maps with `description` and `graph_id` are skipped with a
// logged warning; a file that cannot be read gives a printed warning and no
// subagents.
std::vector<AsyncSubAgent> load_async_subagents(const std::optional<std::string>& config_path = std::nullopt);

}  // namespace vxdiag::agent
