/*
 * Locates the user's project by walking upwards from a resolved directory to the first one holding
 * a ".git" entry, and wraps the working directory and that root in a ProjectContext. Paths pass
 * through expand_home, fs::absolute and weakly_canonical, so existing links are resolved while a
 * missing tail is kept as written. The context derives memory files and the .zorvane and .agents
 * directories from the root, all empty without one. A server process rebuilds the same context
 * from its two environment variables.
 */
#include "handler/agent/session/project_utils.hpp"

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "handler/agent/session/agent_settings_file.hpp"
#include "handler/agent/session/debug_log.hpp"
#include "handler/agent/session/env_vars.hpp"

namespace fs = std::filesystem;

namespace vxdiag::agent {

namespace {

AgentLogger& logger() { return agent_logger("agent.project_utils"); }

// Absolute, with links resolved as far as the path exists.
std::string resolved(const std::string& path) {
    // fs::absolute joins a relative path to the process's current directory, not to any user_cwd.
    fs::path p = fs::absolute(expand_home(path));
    return fs::weakly_canonical(p).string();
}

bool has_entry(const fs::path& p) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling ".git" link still marks a root; an error
    // counts as no entry.
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

}  // namespace

std::string expand_home(const std::string& path) {
    if (path.empty() || path[0] != '~') return path;
    if (path.size() > 1 && path[1] != '/') return path;  // "~user" is left alone
    const char* home = std::getenv("HOME");
    // An unset or empty HOME falls back to user_home_dir; with HOME=/h, "~/x" gives "/h/x" and "~"
    // gives "/h".
    std::string h = home && *home ? home : user_home_dir();
    return h + path.substr(1);
}

std::optional<std::string> find_project_root(const std::optional<std::string>& start) {
    std::string from = start && !start->empty() ? *start : fs::current_path().string();
    fs::path dir = resolved(from);
    while (true) {
        if (has_entry(dir / ".git")) return dir.string();
        // At the filesystem root the parent equals the path itself, which ends the walk.
        if (!dir.has_parent_path() || dir.parent_path() == dir) return std::nullopt;
        dir = dir.parent_path();
    }
}

std::vector<std::string> find_project_agent_md(const std::string& project_root) {
    std::vector<std::string> out;
    for (fs::path candidate : {fs::path(project_root) / ".zorvane" / "AGENTS.md", fs::path(project_root) / "AGENTS.md"}) {
        std::error_code ec;
        // Unlike has_entry, exists follows links, so a dangling link is skipped.
        if (fs::exists(candidate, ec) && !ec) out.push_back(candidate.string());
    }
    return out;
}

ProjectContext::ProjectContext(std::string user_cwd, std::optional<std::string> project_root)
    : user_cwd_(std::move(user_cwd)), project_root_(std::move(project_root)) {
    // The members are checked, not the parameters, which have already been moved from.
    if (!fs::path(user_cwd_).is_absolute())
        throw ProjectContextError("user_cwd must be absolute, got " + quoted_literal(user_cwd_));
    if (project_root_ && !fs::path(*project_root_).is_absolute())
        throw ProjectContextError("project_root must be absolute, got " + quoted_literal(*project_root_));
}

ProjectContext ProjectContext::from_user_cwd(const std::string& dir) {
    std::string cwd = resolved(dir);
    return ProjectContext(cwd, find_project_root(cwd));
}

std::string ProjectContext::resolve_user_path(const std::string& path) const {
    fs::path p = expand_home(path);
    // A relative path joins user_cwd, not the process directory: "src/a.c" with user_cwd /w gives
    // /w/src/a.c.
    if (!p.is_absolute()) p = fs::path(user_cwd_) / p;
    return fs::weakly_canonical(p).string();
}

std::vector<std::string> ProjectContext::project_agent_md_paths() const {
    return project_root_ ? find_project_agent_md(*project_root_) : std::vector<std::string>{};
}

std::optional<std::string> ProjectContext::project_skills_dir() const {
    if (!project_root_) return std::nullopt;
    return (fs::path(*project_root_) / ".zorvane" / "skills").string();
}

std::optional<std::string> ProjectContext::project_agents_dir() const {
    if (!project_root_) return std::nullopt;
    return (fs::path(*project_root_) / ".zorvane" / "agents").string();
}

std::optional<std::string> ProjectContext::project_agent_skills_dir() const {
    if (!project_root_) return std::nullopt;
    return (fs::path(*project_root_) / ".agents" / "skills").string();
}

std::optional<ProjectContext> get_server_project_context(const std::optional<std::map<std::string, std::string>>& env) {
    // With `env` given only that map is read; a missing key and an unset variable both read as
    // empty.
    auto get = [&](std::string_view name) -> std::string {
        if (env) {
            auto it = env->find(std::string(name));
            return it == env->end() ? std::string() : it->second;
        }
        const char* v = std::getenv(std::string(name).c_str());
        return v ? v : "";
    };
    std::string cwd = get(env_vars::SERVER_CWD);
    if (cwd.empty()) return std::nullopt;
    try {
        std::string user_cwd = resolved(cwd);
        std::string root_text = get(env_vars::SERVER_PROJECT_ROOT);
        // An empty root variable means a search upwards from the working directory; a given root
        // is only resolved, not checked for ".git".
        std::optional<std::string> root = root_text.empty() ? find_project_root(user_cwd) : std::optional(resolved(root_text));
        return ProjectContext(user_cwd, root);
    } catch (const std::exception& e) {
        logger().warning(fmt::format("Could not resolve server project context from CWD={}", cwd));
        return std::nullopt;
    }
}

}  // namespace vxdiag::agent
