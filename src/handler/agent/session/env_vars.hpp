#pragma once
// Every environment variable of the agent's own that begins "ZORVANE_CLI_" is
// named here once; readers take the name from this registry instead of
// spelling it out.
#include <optional>
#include <string>
#include <string_view>

namespace vxdiag::agent::env_vars {

// Prefix of every variable of the registry; a credential or other outside
// variable given with this prefix in front of its usual name wins over the
// plain one (resolve_env_var).
inline constexpr std::string_view PREFIX = "ZORVANE_CLI_";

// Any non-empty value switches the debug file log on.
inline constexpr std::string_view DEBUG = "ZORVANE_CLI_DEBUG";
// Path of the debug log file; "/tmp/zorvane_debug.log" when unset.
inline constexpr std::string_view DEBUG_FILE = "ZORVANE_CLI_DEBUG_FILE";
// Extra directories (colon-separated) from which skill files may be read.
inline constexpr std::string_view EXTRA_SKILLS_DIRS = "ZORVANE_CLI_EXTRA_SKILLS_DIRS";
// Tracing project for the agent's own runs.
inline constexpr std::string_view LANGSMITH_PROJECT = "ZORVANE_CLI_LANGSMITH_PROJECT";
// The tracing service's key, enable switch and API address under our own
// names: each wins over the service's plain variable of the same name.
inline constexpr std::string_view LANGSMITH_API_KEY = "ZORVANE_CLI_LANGSMITH_API_KEY";
inline constexpr std::string_view LANGSMITH_TRACING = "ZORVANE_CLI_LANGSMITH_TRACING";
inline constexpr std::string_view LANGSMITH_ENDPOINT = "ZORVANE_CLI_LANGSMITH_ENDPOINT";
// Shell commands that may run without approval.
inline constexpr std::string_view SHELL_ALLOW_LIST = "ZORVANE_CLI_SHELL_ALLOW_LIST";
// Base address of the web-search service (https only); its documented
// address when unset.
inline constexpr std::string_view TAVILY_BASE_URL = "ZORVANE_CLI_TAVILY_BASE_URL";
// User id added to the metadata of every run.
inline constexpr std::string_view USER_ID = "ZORVANE_CLI_USER_ID";
// Variables that carry the configuration of a server process.
inline constexpr std::string_view SERVER_ENV_PREFIX = "ZORVANE_CLI_SERVER_";
// The user's working directory and project root handed to a server process.
inline constexpr std::string_view SERVER_CWD = "ZORVANE_CLI_SERVER_CWD";
inline constexpr std::string_view SERVER_PROJECT_ROOT = "ZORVANE_CLI_SERVER_PROJECT_ROOT";
// Path of the checkpoint database the server process keeps its threads in.
inline constexpr std::string_view SERVER_DB_PATH = "ZORVANE_CLI_SERVER_DB_PATH";
// The bearer token of one start of a server process: every request but the
// health check must carry it. Only the parent that started the server and
// the server itself know it.
inline constexpr std::string_view SERVER_TOKEN = "ZORVANE_CLI_SERVER_TOKEN";
// The names the parent keeps from the agent's children (credentials loaded
// from ".env" files or agent.yml), joined by ","; the server keeps them from
// its own children too.
inline constexpr std::string_view SERVER_HIDDEN_ENV = "ZORVANE_CLI_SERVER_HIDDEN_ENV";

// Default debug log file.
inline constexpr std::string_view DEFAULT_DEBUG_FILE = "/tmp/zorvane_debug.log";

}  // namespace vxdiag::agent::env_vars

namespace vxdiag::agent {

// The value of an environment variable, its ZORVANE_CLI_ twin taking
// precedence; an empty value counts as absent (an empty twin hides a set
// plain variable).
std::optional<std::string> resolve_env_var(std::string_view name);

}  // namespace vxdiag::agent
