#pragma once
// Process-wide settings of the agent: provider credentials, tracing projects,
// the active model's facts, the project root, the shell allow-list, extra
// skill directories and the standard directories of agents and skills; the
// one-time bootstrap that loads ".env" files; the run configuration of one
// turn; the links into the tracing service.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/value.hpp"
#include "handler/agent/safety/shell_allow_list.hpp"
#include "handler/agent/session/env_vars.hpp"

namespace vxdiag::agent {

// Variables of the tracing service, as it documents them for its clients;
// the alternative names are our ZORVANE_CLI_ twins of the same variables.
inline constexpr const char* TRACING_PROJECT_VAR = "LANGSMITH_PROJECT";
inline constexpr const char* TRACING_KEY_VAR = "LANGSMITH_API_KEY";
inline constexpr const char* TRACING_KEY_ALT_VAR = env_vars::LANGSMITH_API_KEY.data();
inline constexpr const char* TRACING_SWITCH_VAR = "LANGSMITH_TRACING";
inline constexpr const char* TRACING_SWITCH_ALT_VAR = env_vars::LANGSMITH_TRACING.data();
inline constexpr const char* TRACING_ENDPOINT_VAR = "LANGSMITH_ENDPOINT";
inline constexpr const char* TRACING_ENDPOINT_ALT_VAR = env_vars::LANGSMITH_ENDPOINT.data();

// A project ".env" may not set these: they would let shell commands run
// unasked, send the API key to another host, or widen where skill files are
// read from. The global ".env" and the environment may.
extern const std::vector<std::string> PROJECT_DOTENV_REFUSED;
// What a project ".env" may set at all: the agent's own ZORVANE_CLI_
// settings and the model-provider keys of the settings (with their twins),
// less PROJECT_DOTENV_REFUSED. Loader, shell start-up, proxy, git and locale
// variables, and every other name, are skipped with the refusal warning.
// A credential the user already has (in the environment or the global
// ".env", under either of its two names) is not replaced by a project file
// either: the warning names the file and the key.
bool project_dotenv_may_set(const std::string& name);
// A variable that holds a credential (the one secret rule, is_secret_name):
// loaded from a file, it is kept out of the agent's children, as is one whose
// value holds a URL with a password.
bool is_credential_name(const std::string& name);

struct Settings {
    std::optional<std::string> openai_api_key;
    std::optional<std::string> anthropic_api_key;
    std::optional<std::string> google_api_key;
    std::optional<std::string> nvidia_api_key;
    std::optional<std::string> tavily_api_key;
    std::optional<std::string> google_cloud_project;
    std::optional<std::string> zorvane_brindle_project;  // tracing project of the agent's own runs
    std::optional<std::string> user_brindle_project;     // the user's tracing project before ours replaced it
    std::optional<std::string> model_name;               // set when a model is created
    std::optional<std::string> model_provider;
    std::optional<int64_t> model_context_limit;
    std::set<std::string> model_unsupported_modalities;
    std::optional<std::string> project_root;
    std::optional<ShellAllowList> shell_allow_list;
    std::optional<std::vector<std::string>> extra_skills_dirs;

    // A new object from the environment; `start_path` (default: the current
    // directory) is where the project root search starts. Throws
    // ShellAllowListError for an invalid allow-list.
    static Settings from_environment(const std::optional<std::string>& start_path = std::nullopt);
    // Re-reads the ".env" files and the ten reloadable fields; returns one
    // "field: old -> new" line per change (API keys as "set"/"unset").
    std::vector<std::string> reload_from_environment(const std::optional<std::string>& start_path = std::nullopt);

    bool has_openai() const { return openai_api_key.has_value(); }
    bool has_anthropic() const { return anthropic_api_key.has_value(); }
    bool has_google() const { return google_api_key.has_value(); }
    bool has_nvidia() const { return nvidia_api_key.has_value(); }
    bool has_tavily() const { return tavily_api_key.has_value(); }
    bool has_vertex_ai() const { return google_cloud_project.has_value() && !google_api_key.has_value(); }

    // Standard directories ("~" is the user's home directory).
    std::string user_zorvane_dir() const;                                   // ~/.vxdiag/agent
    std::string get_user_agent_md_path(const std::string& agent) const;     // ~/.vxdiag/agent/AGENT/AGENTS.md
    std::vector<std::string> get_project_agent_md_path() const;
    std::string get_agent_dir(const std::string& agent) const;              // throws AgentNameError
    std::string ensure_agent_dir(const std::string& agent) const;
    std::string get_user_skills_dir(const std::string& agent) const;
    std::string ensure_user_skills_dir(const std::string& agent) const;
    std::optional<std::string> get_project_skills_dir() const;
    std::optional<std::string> ensure_project_skills_dir() const;
    std::string get_user_agents_dir(const std::string& agent) const;
    std::optional<std::string> get_project_agents_dir() const;
    std::string user_agents_dir() const;                                    // ~/.agents
    std::string get_user_agent_skills_dir() const;                          // ~/.agents/skills
    std::optional<std::string> get_project_agent_skills_dir() const;
    std::string get_user_claude_skills_dir() const;                         // ~/.claude/skills
    std::optional<std::string> get_project_claude_skills_dir() const;
    std::string get_built_in_skills_dir() const;
    std::vector<std::string> get_extra_skills_dirs() const;
};

class AgentNameError : public VXDIAGException {
public:
    using VXDIAGException::VXDIAGException;
    const char* kind() const override { return "ValueError"; }
};
// Not blank, and only ASCII letters, digits, "_", "-" and white space.
bool is_valid_agent_name(const std::string& name);
// A name whose directory would be one of the standard directories under
// ~/.vxdiag/agent ("skills": the user skills of the vxdiag assistant);
// compared trimmed and in any case. get_agent_dir refuses it.
bool is_reserved_agent_name(const std::string& name);

// The process-wide settings, made on first access (after the bootstrap)
// under a lock. A failure is logged and thrown; nothing is kept, so the next
// access tries again.
Settings& settings();

// The bootstrap: loads the project and global ".env" files (first writer
// wins), remembers the user's tracing project and applies the ZORVANE_CLI_
// tracing overrides. Runs once per process; never fails.
void bootstrap_environment();
// Its start directory (a server project context's working directory).
std::optional<std::string> bootstrap_start_dir();
// Loads the ".env" files by the bootstrap rule, starting the project file
// search at `start` (or the current directory).
void load_env_files(const std::optional<std::string>& start);
// A credential the user names after the bootstrap (agent.yml's `llm.api_key`
// for `name`, given as its place `where`): what the project ".env" set under
// either of its two names is taken back, with the refusal warning.
void refuse_project_key(const std::string& name, const std::string& where);
// Forgets the bootstrap and the settings object (tests only).
void reset_settings_for_tests();

// The nearest ".env" file from `start` (or the current directory) upwards.
std::optional<std::string> find_project_dotenv(const std::optional<std::string>& start);

// The run configuration attached to the agent graph.
inline constexpr int RECURSION_LIMIT = 1000;
Value run_config();

// The current git branch of the current directory, cached per directory.
std::optional<std::string> get_git_branch();
// The branch as `git rev-parse --abbrev-ref HEAD` would print it in `dir`,
// read from the repository's files in the plain case (a local branch checked
// out in a repository of this user's, no variable moving it); nullopt when git must
// be asked (get_git_branch then starts it).
std::optional<std::string> git_branch_from_files(const std::string& dir);
// Starts that look-up on its own thread, so a later get_git_branch() finds it
// done or waits only for the rest of it.
void prefetch_git_branch();
void clear_git_branch_cache();

// The run configuration of one turn: {"configurable": {"thread_id"},
// "metadata": {versions, ls_integration, user_id?, cwd?, assistant_id?,
// agent_name?, updated_at?, git_branch?, sandbox_type?}}.
Value build_stream_config(const std::string& thread_id, const std::optional<std::string>& assistant_id,
                          const std::optional<std::string>& sandbox_type = std::nullopt);
// The current time in UTC as "YYYY-MM-DDTHH:MM:SS.ffffff+00:00".
std::string utc_now_iso();

// Tracing links: the project name when tracing is on; the project's web
// address from the tracing service (the caller waits at most 2 s; cached
// once found); a thread's address.
std::optional<std::string> get_langsmith_project_name();
std::optional<std::string> fetch_langsmith_project_url(const std::string& project_name);
std::optional<std::string> build_langsmith_thread_url(const std::string& thread_id);
void clear_langsmith_url_cache();
// The tracing service's API address when no variable names one: the inner
// setting vxdiag.services.tracing_endpoint, which the agent command hands
// over here (other entries read the inner configuration file). Empty: no
// look-up is made.
void set_tracing_endpoint_setting(const std::string& address);

// The pages the chat's /docs, /changelog and /feedback open: the inner
// settings vxdiag.services.docs_url, changelog_url and feedback_url, handed
// over by the agent command (other entries read the inner configuration
// file once). Empty: none published.
struct CommandUrls {
    std::string docs;
    std::string changelog;
    std::string feedback;
};
void set_command_urls(CommandUrls urls);
CommandUrls command_urls();

// The text of "default_agent_prompt.md" installed beside the program
// ("" when missing).
std::string get_default_coding_instructions();

}  // namespace vxdiag::agent
