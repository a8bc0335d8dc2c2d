#pragma once
// `zorvane agents list|reset`: the agent directories under ~/.vxdiag/agent/
// (each with its memory file AGENTS.md), on the console or as JSON envelopes
// ("agents list", "agents reset").
#include <optional>
#include <string>
#include <vector>

namespace vxdiag::agent {

// Exit status 0.
int list_agents(const std::string& output_format = "text");
// Deletes the agent's directory and writes its AGENTS.md afresh from the
// default instructions or from `source_agent`'s file. Exit status 0, or 1
// with an error on standard error (invalid name, unknown source agent,
// file-system failure). An existing directory is deleted only with `force`
// or after the user, shown its contents on a terminal, says yes; without a
// terminal (or with JSON output) and without `force` it is refused.
int reset_agent(const std::string& agent_name, const std::optional<std::string>& source_agent, bool dry_run,
                bool force = false, const std::string& output_format = "text");

// `agents` with its words.
int run_agents_command(const std::vector<std::string>& words, const std::string& output_format);

}  // namespace vxdiag::agent
