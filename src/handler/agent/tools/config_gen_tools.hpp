#pragma once
// The agent's configuration generator: writes the work directory's
// config.yml from the cluster's connection and nodes, after a time-stamped
// backup of the old file, and answers with the document, secrets masked.
#include <string>
#include <vector>

#include "common/io/io.hpp"
#include "common/value.hpp"
#include "handler/agent/runtime/tools.hpp"

namespace vxdiag::agent {

// `generate_vxdiag_config`. `stdio` may be null.
std::vector<ToolPtr> create_config_gen_tools(IOPtr stdio);

// The tool's work on already checked arguments (a map of the argument names);
// returns the text for the model.
std::string generate_vxdiag_config(const Value& args, const IOPtr& stdio);

}  // namespace vxdiag::agent
