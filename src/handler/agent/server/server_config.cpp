/*
 * Converts a ServerConfig between three forms: command-line arguments, a set of environment
 * changes under the server prefix, and an environment read back through a lookup. from_cli_args
 * resolves file paths against the project's working directory, or the process's if there is none.
 * to_env writes every key, using nullopt to mean "remove this variable", and apply_env_changes
 * applies such a set to a map. from_env parses the keys back, with a default for each flag. Both
 * builders end in checked(), so every config they return is normalized the same way.
 */
#include "handler/agent/server/server_config.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "common/tool/string_utils.hpp"
#include "handler/agent/session/agent_settings_file.hpp"
#include "handler/agent/session/env_vars.hpp"


namespace fs = std::filesystem;

namespace vxdiag::agent {

namespace {

// At most this many bytes of a value that fails to parse as JSON are quoted in the error message.
constexpr size_t kQuotedValueLimit = 200;

std::string text_flag(bool value) { return value ? "true" : "false"; }

// Only a case-insensitive "true" reads as true, and any other text that is set reads as false. For
// example, INTERACTIVE="1" gives false even though its fallback is true, and the fallback applies
// only when the variable is unset.
bool read_flag(const std::optional<std::string>& raw, bool fallback) {
    if (!raw) return fallback;
    std::string lower(*raw);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower == "true";
}

// Splits on commas, trims each item and drops empty ones, so " a, ,b," gives {"a","b"}. Letting
// start reach size() handles a trailing comma or an empty string. An input with no items gives
// nullopt (no allow-list) rather than the empty list that checked() would reject.
std::optional<std::vector<std::string>> read_list(const std::optional<std::string>& raw) {
    if (!raw) return std::nullopt;
    std::vector<std::string> items;
    size_t start = 0;
    while (start <= raw->size()) {
        size_t comma = raw->find(',', start);
        if (comma == std::string::npos) comma = raw->size();
        std::string item(StringUtils::trim(std::string_view(*raw).substr(start, comma - start)));
        if (!item.empty()) items.push_back(std::move(item));
        start = comma + 1;
    }
    if (items.empty()) return std::nullopt;
    return items;
}

// A value that parses but is not a JSON object (for example "[1]") fails with its type name. A
// value that does not parse fails with at most kQuotedValueLimit bytes of it quoted, masked and
// UTF-8-cleaned.
std::optional<Value> read_map(const std::string& suffix, const std::optional<std::string>& raw) {
    if (!raw) return std::nullopt;
    try {
        Value v = Value::parse(*raw);
        if (!v.is_object())
            throw ServerConfigError(server_env_name(suffix) + " must hold a JSON object, not " + v.type_name());
        return v;
    } catch (const Value::parse_error& e) {
        std::string head = raw->size() > kQuotedValueLimit ? raw->substr(0, kQuotedValueLimit) : *raw;
        // The cut may split a character: the quoted form shows whole ones.
        head = mask_secret_text(StringUtils::drop_invalid_utf8(head));
        throw ServerConfigError("Failed to parse " + server_env_name(suffix) + " as JSON: " + e.what() +
                                ". Value was: " + quoted_repr(head));
    }
}

// A nullopt value is still recorded so that apply_env_changes erases the variable instead of
// leaving a stale one.
void put(EnvChanges& env, const char* suffix, const std::optional<std::string>& value) {
    env[server_env_name(suffix)] = value;
}

// An absolute path that exists, with links resolved.
std::string resolve_path(const std::string& path, const std::string& base, const char* label) {
    // Expands the home directory first, then joins a relative path to base. canonical() fails on a
    // missing path, which turns into a ServerConfigError naming the path as given.
    fs::path p(expand_home(path));
    if (p.is_relative()) p = fs::path(base) / p;
    std::error_code ec;
    fs::path resolved = fs::canonical(p, ec);
    if (ec)
        throw ServerConfigError(std::string("Could not resolve ") + label + " path " + quoted_repr(path) + ": " +
                                ec.message() + ". Ensure the path exists and is accessible.");
    return resolved.string();
}

// Falls back to "/" when the current directory cannot be read.
std::string process_cwd() {
    std::error_code ec;
    fs::path p = fs::current_path(ec);
    return ec ? std::string("/") : p.string();
}

}  // namespace

std::string server_env_name(const std::string& suffix) { return std::string(env_vars::SERVER_ENV_PREFIX) + suffix; }

// Erasing on nullopt lets a to_env result clear keys left over from an earlier config in the same
// map.
void apply_env_changes(const EnvChanges& changes, std::map<std::string, std::string>& env) {
    for (const auto& [name, value] : changes) {
        if (value) env[name] = *value;
        else env.erase(name);
    }
}

// "none" as a sandbox type means no sandbox, and an empty assistant id becomes "agent". An empty
// allow-list is refused because it cannot be told apart from an unset one once written to the
// environment.
ServerConfig ServerConfig::checked(ServerConfig c) {
    if (c.sandbox_type && *c.sandbox_type == "none") c.sandbox_type.reset();
    if (c.shell_allow_list && c.shell_allow_list->empty())
        throw ServerConfigError("shell_allow_list must not be empty; leave it unset for no allow-list");
    if (c.assistant_id.empty()) c.assistant_id = "agent";
    return c;
}

ServerConfig ServerConfig::from_cli_args(const ServerCliArgs& a) {
    // Relative paths given on the command line are resolved against this base.
    const std::string base = a.project_context ? a.project_context->user_cwd() : process_cwd();
    ServerConfig c;
    c.model = a.model_name;
    c.model_params = a.model_params;
    c.profile_override = a.profile_override;
    c.assistant_id = a.assistant_id;
    c.auto_approve = a.auto_approve;
    c.interrupt_shell_only = a.interrupt_shell_only;
    c.shell_allow_list = a.shell_allow_list;
    c.interactive = a.interactive;
    c.enable_shell = a.enable_shell;
    c.enable_ask_user = a.enable_ask_user;
    c.sandbox_type = a.sandbox_type;
    c.sandbox_id = a.sandbox_id;
    // Stored absolute, so the value means the same file whatever directory its reader runs in.
    if (a.sandbox_setup) c.sandbox_setup = resolve_path(*a.sandbox_setup, base, "sandbox setup");
    if (a.project_context) {
        c.cwd = a.project_context->user_cwd();
        c.project_root = a.project_context->project_root();
    }
    if (a.mcp_config_path) c.mcp_config_path = resolve_path(*a.mcp_config_path, base, "MCP config");
    c.no_mcp = a.no_mcp;
    c.trust_project_mcp = a.trust_project_mcp;
    return checked(std::move(c));
}

EnvChanges ServerConfig::to_env() const {
    EnvChanges env;
    put(env, "MODEL", model);
    // Maps travel as JSON text, and read_map parses them back.
    put(env, "MODEL_PARAMS", model_params ? std::optional(json_dumps(*model_params)) : std::nullopt);
    put(env, "PROFILE_OVERRIDE", profile_override ? std::optional(json_dumps(*profile_override)) : std::nullopt);
    put(env, "ASSISTANT_ID", assistant_id);
    put(env, "SYSTEM_PROMPT", system_prompt);
    // Flags are always written as "true" or "false", so from_env's fallbacks apply only to
    // variables that are absent altogether.
    put(env, "AUTO_APPROVE", text_flag(auto_approve));
    put(env, "INTERRUPT_SHELL_ONLY", text_flag(interrupt_shell_only));
    std::optional<std::string> list;
    if (shell_allow_list) {
        list = "";
        // Items are joined with commas, and read_list splits and trims them back.
        for (const auto& item : *shell_allow_list) *list += (list->empty() ? "" : ",") + item;
    }
    put(env, "SHELL_ALLOW_LIST", list);
    put(env, "INTERACTIVE", text_flag(interactive));
    put(env, "ENABLE_SHELL", text_flag(enable_shell));
    put(env, "ENABLE_ASK_USER", text_flag(enable_ask_user));
    put(env, "ENABLE_MEMORY", text_flag(enable_memory));
    put(env, "ENABLE_SKILLS", text_flag(enable_skills));
    put(env, "SANDBOX_TYPE", sandbox_type && *sandbox_type != "none" ? sandbox_type : std::nullopt);
    put(env, "SANDBOX_ID", sandbox_id);
    put(env, "SANDBOX_SETUP", sandbox_setup);
    put(env, "CWD", cwd);
    put(env, "PROJECT_ROOT", project_root);
    put(env, "MCP_CONFIG_PATH", mcp_config_path);
    put(env, "NO_MCP", text_flag(no_mcp));
    // Left unset when unset, so from_env keeps the difference between unset and false.
    put(env, "TRUST_PROJECT_MCP", trust_project_mcp ? std::optional(text_flag(*trust_project_mcp)) : std::nullopt);
    return env;
}

ServerConfig ServerConfig::from_env(const EnvLookup& lookup) {
    auto get = [&](const char* suffix) { return lookup(server_env_name(suffix)); };
    ServerConfig c;
    c.model = get("MODEL");
    c.model_params = read_map("MODEL_PARAMS", get("MODEL_PARAMS"));
    c.profile_override = read_map("PROFILE_OVERRIDE", get("PROFILE_OVERRIDE"));
    auto assistant = get("ASSISTANT_ID");
    // An assistant id that is unset or empty reads as "agent".
    c.assistant_id = assistant && !assistant->empty() ? *assistant : "agent";
    c.system_prompt = get("SYSTEM_PROMPT");
    c.auto_approve = read_flag(get("AUTO_APPROVE"), false);
    c.interrupt_shell_only = read_flag(get("INTERRUPT_SHELL_ONLY"), false);
    c.shell_allow_list = read_list(get("SHELL_ALLOW_LIST"));
    // Interactive mode, shell, memory and skills default to on, while the other flags default to
    // off.
    c.interactive = read_flag(get("INTERACTIVE"), true);
    c.enable_shell = read_flag(get("ENABLE_SHELL"), true);
    c.enable_ask_user = read_flag(get("ENABLE_ASK_USER"), false);
    c.enable_memory = read_flag(get("ENABLE_MEMORY"), true);
    c.enable_skills = read_flag(get("ENABLE_SKILLS"), true);
    c.sandbox_type = get("SANDBOX_TYPE");
    c.sandbox_id = get("SANDBOX_ID");
    c.sandbox_setup = get("SANDBOX_SETUP");
    c.cwd = get("CWD");
    c.project_root = get("PROJECT_ROOT");
    c.mcp_config_path = get("MCP_CONFIG_PATH");
    c.no_mcp = read_flag(get("NO_MCP"), false);
    if (auto trust = get("TRUST_PROJECT_MCP")) c.trust_project_mcp = read_flag(trust, false);
    return checked(std::move(c));
}

ServerConfig ServerConfig::from_env(const std::map<std::string, std::string>& env) {
    // Looks names up in the given map, where a missing key counts as unset.
    return from_env([&](const std::string& name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    });
}

ServerConfig ServerConfig::from_env() {
    // Reads the process environment.
    return from_env([](const std::string& name) -> std::optional<std::string> {
        const char* v = std::getenv(name.c_str());
        if (!v) return std::nullopt;
        return std::string(v);
    });
}

}  // namespace vxdiag::agent
