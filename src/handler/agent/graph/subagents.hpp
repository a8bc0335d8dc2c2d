#pragma once
// Subagents defined in files: AGENTS.md in each sub-directory of the user's
// and the project's agents directories, a YAML front matter (`name`,
// `description`, optional `model`) and the subagent's instructions as body.
// The graph turns them into subagents the model reaches through `task`.
#include <optional>
#include <string>
#include <vector>

#include "handler/agent/tools/builtin_tools.hpp"

namespace vxdiag::agent {

struct SubagentMetadata {
    std::string name;
    std::string description;
    std::string system_prompt;         // the body, trimmed
    std::optional<std::string> model;  // "provider:model"
    std::string source;                // "user" or "project"
    std::string path;                  // the AGENTS.md file
};

// The subagent of one file, or nullopt when the file cannot be read, has no
// front matter, broken YAML, or a `name`, `description` or `model` of the
// wrong kind (skipped without a message).
std::optional<SubagentMetadata> parse_subagent_file(const std::string& path, const std::string& source);

// The user's subagents, then the project's; a project subagent replaces a
// user subagent of the same front-matter name.
std::vector<SubagentMetadata> list_subagents(const std::optional<std::string>& user_agents_dir,
                                             const std::optional<std::string>& project_agents_dir);

// The graph's subagent specification of a record (no middleware).
SubAgentSpec to_subagent_spec(const SubagentMetadata& record);

}  // namespace vxdiag::agent
