#pragma once
// What the standalone entry hands to its graph server process: the agent's
// whole configuration, carried in ZORVANE_CLI_SERVER_ variables (one per
// field), and read back by the server with from_env.
//
// Encoding: an absent value removes the variable; flags are "true"/"false"
// and read true only for "true" in any case (a missing one reads its
// default); lists are joined with "," and read back split at commas, trimmed,
// empty items dropped (nothing left reads absent); maps are JSON.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/value.hpp"
#include "handler/agent/session/project_utils.hpp"

namespace vxdiag::agent {

class ServerConfigError : public VXDIAGException {
public:
    using VXDIAGException::VXDIAGException;
    const char* kind() const override { return "ValueError"; }
};

// Variables to set (a value) or remove (nullopt), by name.
using EnvChanges = std::map<std::string, std::optional<std::string>>;
// Looks a variable up; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The named arguments of ServerConfig::from_cli_args.
struct ServerCliArgs {
    std::optional<ProjectContext> project_context;
    std::optional<std::string> model_name;
    std::optional<Value> model_params;
    std::optional<Value> profile_override;
    std::string assistant_id = "agent";
    bool auto_approve = false;
    bool interrupt_shell_only = false;
    std::optional<std::vector<std::string>> shell_allow_list;
    std::optional<std::string> sandbox_type;
    std::optional<std::string> sandbox_id;
    std::optional<std::string> sandbox_setup;
    bool enable_shell = true;
    bool enable_ask_user = false;
    std::optional<std::string> mcp_config_path;
    bool no_mcp = false;
    std::optional<bool> trust_project_mcp;
    bool interactive = true;
};

struct ServerConfig {
    std::optional<std::string> model;
    std::optional<Value> model_params;  // a map
    // The --profile-override map: the server creates the model, so it needs
    // the same fields the entry was given.
    std::optional<Value> profile_override;
    std::string assistant_id = "agent";
    std::optional<std::string> system_prompt;
    bool auto_approve = false;
    bool interrupt_shell_only = false;
    std::optional<std::vector<std::string>> shell_allow_list;  // never empty
    bool interactive = true;
    bool enable_shell = true;
    bool enable_ask_user = false;
    bool enable_memory = true;
    bool enable_skills = true;
    std::optional<std::string> sandbox_type;  // never "none"
    std::optional<std::string> sandbox_id;
    std::optional<std::string> sandbox_setup;  // absolute
    std::optional<std::string> cwd;            // absolute
    std::optional<std::string> project_root;   // absolute
    std::optional<std::string> mcp_config_path;  // absolute
    bool no_mcp = false;
    std::optional<bool> trust_project_mcp;  // yes, no or unset

    // The record as it may be handed on: sandbox "none" becomes absent; an
    // empty allow-list is refused (ServerConfigError).
    static ServerConfig checked(ServerConfig config);

    // From the entry's options. The MCP configuration and sandbox set-up
    // paths are made absolute against the project context's working
    // directory (else the process's) and must exist: "Could not resolve
    // {label} path '...': reason. Ensure the path exists and is accessible."
    static ServerConfig from_cli_args(const ServerCliArgs& args);

    // Every field's variable, set or removed.
    EnvChanges to_env() const;
    // Reads the fields back; a map variable that is not JSON fails with
    // "Failed to parse ZORVANE_CLI_SERVER_{suffix} as JSON: ...".
    static ServerConfig from_env(const EnvLookup& lookup);
    static ServerConfig from_env(const std::map<std::string, std::string>& env);
    static ServerConfig from_env();  // the process environment

    bool operator==(const ServerConfig&) const = default;
};

// The variable of a field: ZORVANE_CLI_SERVER_ + suffix.
std::string server_env_name(const std::string& suffix);

// `changes` applied to `env` (set or erase).
void apply_env_changes(const EnvChanges& changes, std::map<std::string, std::string>& env);

}  // namespace vxdiag::agent
