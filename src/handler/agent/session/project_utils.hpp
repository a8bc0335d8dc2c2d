#pragma once
// The project the user works in: its root (the nearest directory upwards that
// holds a ".git" entry), its memory files and its skills and agents
// directories, and the pair of working directory and project root that a
// server process receives through ZORVANE_CLI_SERVER_CWD and
// ZORVANE_CLI_SERVER_PROJECT_ROOT.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.hpp"

namespace vxdiag::agent {

// "~" and "~/..." expanded with $HOME.
std::string expand_home(const std::string& path);

// The nearest directory from `start` (the current directory when absent or
// empty; "~" expanded, made absolute with links resolved) upwards that holds
// an entry ".git" (directory or file); nullopt when there is none.
std::optional<std::string> find_project_root(const std::optional<std::string>& start = std::nullopt);

// The existing files among ROOT/.zorvane/AGENTS.md and ROOT/AGENTS.md, in
// that order.
std::vector<std::string> find_project_agent_md(const std::string& project_root);

class ProjectContextError : public VXDIAGException {
public:
    using VXDIAGException::VXDIAGException;
    const char* kind() const override { return "ValueError"; }
};

class ProjectContext {
public:
    // Both paths must be absolute: "user_cwd must be absolute, got '...'" /
    // "project_root must be absolute, got '...'" otherwise.
    ProjectContext(std::string user_cwd, std::optional<std::string> project_root);
    // From a directory: "~" expanded, resolved, its project root found.
    static ProjectContext from_user_cwd(const std::string& dir);

    const std::string& user_cwd() const { return user_cwd_; }
    const std::optional<std::string>& project_root() const { return project_root_; }

    // "~" expanded; an absolute path resolved, a relative one under user_cwd.
    std::string resolve_user_path(const std::string& path) const;
    std::vector<std::string> project_agent_md_paths() const;
    std::optional<std::string> project_skills_dir() const;        // ROOT/.zorvane/skills
    std::optional<std::string> project_agents_dir() const;        // ROOT/.zorvane/agents
    std::optional<std::string> project_agent_skills_dir() const;  // ROOT/.agents/skills

    bool operator==(const ProjectContext&) const = default;

private:
    std::string user_cwd_;
    std::optional<std::string> project_root_;
};

// The context handed to a server process through the environment (`env`,
// or the process environment when absent); nullopt when ZORVANE_CLI_SERVER_CWD
// is missing or empty, or cannot be resolved (with a warning).
std::optional<ProjectContext> get_server_project_context(
    const std::optional<std::map<std::string, std::string>>& env = std::nullopt);

}  // namespace vxdiag::agent
