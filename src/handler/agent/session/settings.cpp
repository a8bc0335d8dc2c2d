/*
 * Loads the process environment from .env files once per process, builds the Settings snapshot
 * from it, and answers path, git-branch and tracing-link questions for the agent. settings() runs
 * bootstrap_environment before the first Settings::from_environment, so the project .env (found by
 * walking up from the server's user directory or the current one) and then the global
 * ~/.vxdiag/config/.env fill only variables that are still unset, and a project credential is held
 * back when the user already has that key. reload_from_environment rereads the files, recomputes
 * every field and reports what changed, naming keys only as set or unset. The git branch comes
 * from the repository's files where they are plain enough, else from git, and is cached per
 * directory; the tracing project address is fetched on a detached thread with a two-second wait
 * and cached by project name. Shared state lives in namespace-scope globals, each guarded by its
 * own mutex.
 */
#include "handler/agent/session/settings.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "common/config/inner_config_manager.hpp"
#include "common/service_settings.hpp"
#include "common/ssh_client/shell_process.hpp"
#include "common/tool/dotenv.hpp"
#include "common/tool/file_util.hpp"
#include "common/tool/http_client.hpp"
#include "common/tool/secret_mask.hpp"
#include "common/tool/string_utils.hpp"
#include "handler/agent/backends/child_env.hpp"
#include "handler/agent/session/agent_settings_file.hpp"
#include "handler/agent/session/debug_log.hpp"
#include "handler/agent/session/env_vars.hpp"
#include "handler/agent/session/project_utils.hpp"
#include "handler/agent/session/session_stats.hpp"

namespace fs = std::filesystem;

// The process's NAME=value block, scanned whole by branch_from_files so that any variable is
// caught by prefix, whatever its value.
extern char** environ;

namespace vxdiag::agent {

// Names a project .env may never set; project_dotenv_may_set checks this list before any allow
// rule, so the prefixed OPENAI_BASE_URL is refused even though prefixed provider keys are allowed.
const std::vector<std::string> PROJECT_DOTENV_REFUSED = {
    std::string(env_vars::SHELL_ALLOW_LIST),
    "OPENAI_BASE_URL",
    std::string(env_vars::PREFIX) + "OPENAI_BASE_URL",
    std::string(env_vars::EXTRA_SKILLS_DIRS),
    // Where a key or a file write would go.
    std::string(env_vars::TAVILY_BASE_URL),
    std::string(env_vars::LANGSMITH_ENDPOINT),
    std::string(env_vars::DEBUG_FILE),
    std::string(env_vars::SERVER_CWD),
    std::string(env_vars::SERVER_PROJECT_ROOT),
};

// Credential detection defers wholly to is_secret_name, so every name it flags gets the user-key
// protection in apply_dotenv_file and the record kept for refuse_project_key.
bool is_credential_name(const std::string& name) { return is_secret_name(name); }

// Allow list for project .env files, checked in order: the refused list wins, then the program's
// own debug, tracing and user-id variables, then the provider names in plain or prefixed form; any
// other name, such as PATH, gives false.
bool project_dotenv_may_set(const std::string& name) {
    if (std::find(PROJECT_DOTENV_REFUSED.begin(), PROJECT_DOTENV_REFUSED.end(), name) != PROJECT_DOTENV_REFUSED.end())
        return false;
    static const std::string_view kOwn[] = {env_vars::DEBUG,             env_vars::LANGSMITH_PROJECT,
                                            env_vars::LANGSMITH_API_KEY, env_vars::LANGSMITH_TRACING,
                                            env_vars::USER_ID};
    for (auto own : kOwn)
        if (name == own) return true;
    // GOOGLE_CLOUD_PROJECT is allowed alongside the keys; each name passes both as written and
    // with env_vars::PREFIX in front.
    static const char* const kProviderKeys[] = {"OPENAI_API_KEY", "ANTHROPIC_API_KEY", "GOOGLE_API_KEY",
                                                "NVIDIA_API_KEY", "TAVILY_API_KEY",    "GOOGLE_CLOUD_PROJECT"};
    for (const char* key : kProviderKeys)
        if (name == key || name == std::string(env_vars::PREFIX) + key) return true;
    return false;
}

namespace {

AgentLogger& logger() { return agent_logger("agent.settings"); }

// Empty values count as unset here, unlike env_raw below, so a variable exported as empty falls
// through to the next source.
std::optional<std::string> env_opt(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (v && *v) return std::string(v);
    return std::nullopt;
}

// Keeps an empty value as a value; used where an empty setting must differ from an absent one, as
// for the shell allow list and the tracing twins.
std::optional<std::string> env_raw(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (v) return std::string(v);
    return std::nullopt;
}

// ---- .env files ----

// Largest ".env" file read.
constexpr size_t kMaxDotenvBytes = 1 << 20;

// A credential's two names: the plain one and its ZORVANE_CLI_ twin (which
// resolve_env_var prefers).
std::pair<std::string, std::string> key_names(const std::string& name) {
    // A leading prefix is stripped first, so either spelling of a name yields the same pair: the
    // plain name and the prefixed name.
    const std::string prefix(env_vars::PREFIX);
    std::string plain = name.rfind(prefix, 0) == 0 ? name.substr(prefix.size()) : name;
    return {plain, prefix + plain};
}

// The credentials the last project file set, and the file (a key the user
// names later, in agent.yml, takes them back: refuse_project_key).
std::mutex g_project_keys_mu;
// Names, spelled as the file spelled them, that the most recent project file actually set;
// refuse_project_key erases an entry and unsets its variable.
std::set<std::string> g_project_keys;
// Only the latest project file's path is kept; it appears in the warnings of refuse_project_key.
std::string g_project_keys_file;

// The credentials the user already has: the environment as the program
// found it (agent.yml's key injected already), then the global file.
struct UserKeys {
    // Shown as the source in warnings when the user's key comes from the global file.
    std::string global_path;
    std::map<std::string, std::string> global;  // the global file's credentials

    // The value in force for `name` (the twin first) and where it comes
    // from, or nullopt when the user has none.
    std::optional<std::pair<std::string, std::string>> find(const std::string& name) const {
        // In each source the twin is tried before the plain name, and the environment before the
        // global file; an empty value in either source does not count, so an empty global entry
        // does not block a project key.
        auto [plain, twin] = key_names(name);
        for (const auto& n : {twin, plain})
            if (auto v = env_opt(n)) return std::make_pair(*v, "the environment (" + n + ")");
        for (const auto& n : {twin, plain})
            if (auto it = global.find(n); it != global.end() && !it->second.empty())
                return std::make_pair(it->second, global_path);
        return std::nullopt;
    }
};

// Sets the file's variables that are not set yet. A project file sets only
// what project_dotenv_may_set allows, and never a credential that would
// replace one the user has (`user`); others are skipped with a warning.
// Credentials it loads are hidden from children. Throws when the file
// cannot be read.
void apply_dotenv_file(const std::string& path, bool project, const UserKeys* user = nullptr) {
    // The read is capped at kMaxDotenvBytes and throws when the file cannot be read;
    // load_env_files catches that per file.
    std::string text = FileUtil::read_file(path, kMaxDotenvBytes);
    DotenvParse parsed = parse_dotenv(text);
    // Unparsable lines are reported and skipped; the entries that did parse still apply.
    for (int line : parsed.bad_lines)
        logger().warning(fmt::format("Could not parse line {} of {}; the line is ignored", line, path));
    for (const auto& e : parsed.entries) {
        // Policy comes first: a refused name is dropped even when nothing else sets it.
        if (project && !project_dotenv_may_set(e.name)) {
            logger().warning(fmt::format("Ignoring {} in the project file {}: only the global .env file or the "
                                         "environment may set it",
                                         e.name, path));
            continue;
        }
        // The user-key check runs only for project files given a UserKeys, and only for credential
        // names.
        if (project && user && is_credential_name(e.name)) {
            // A project's key would run the session on someone else's account.
            if (auto mine = user->find(e.name)) {
                // An identical value is skipped silently, a different one with a warning naming
                // the source of the user's key; in both cases the project value is not applied.
                if (mine->first != e.value)
                    logger().warning(fmt::format("Ignoring {} in the project file {}: it would replace the key set in "
                                                 "{}",
                                                 e.name, path, mine->second));
                continue;
            }
        }
        // Any existing variable wins, an empty one too since getenv then returns non-null; because
        // the project file is applied before the global one, the project file beats the global
        // file on shared names and neither replaces the environment.
        if (std::getenv(e.name.c_str())) continue;  // the first writer wins
        ::setenv(e.name.c_str(), e.value.c_str(), 0);
        // A loaded secret is passed to hide_from_children, which keeps it from child processes.
        if (is_secret_entry(e.name, e.value)) hide_from_children(e.name);
        // Only credentials set by a project file are recorded, so refuse_project_key can withdraw
        // them later; the global file's keys are never recorded.
        if (is_credential_name(e.name)) {
            if (project) {
                std::lock_guard lock(g_project_keys_mu);
                g_project_keys.insert(e.name);
                g_project_keys_file = path;
            }
        }
    }
}

// An empty home, or the /nonexistent home of accounts without one, maps the global file under
// /nonexistent instead of a relative path.
std::string global_dotenv_path() {
    const std::string& home = user_home_dir();
    if (home.empty() || home == "/nonexistent") return "/nonexistent/.vxdiag/config/.env";
    return home + "/.vxdiag/config/.env";
}

// ---- bootstrap state ----

std::mutex g_bootstrap_mu;
// Set once per process, or again after reset_settings_for_tests, by bootstrap_environment, also
// when the bootstrap fails.
bool g_bootstrapped = false;
// The user's directory from the server project context, when there is one; it starts the project
// .env search and project-root detection.
std::optional<std::string> g_start_dir;
// The tracing project variable as it stood after the .env files but before
// apply_tracing_overrides; reload_from_environment restores it when the program's own project name
// goes away.
std::optional<std::string> g_user_brindle_project;

// Guards g_settings, the process-wide Settings that settings() builds lazily and only
// reset_settings_for_tests discards.
std::mutex g_singleton_mu;
std::unique_ptr<Settings> g_settings;

// The program's own project name overwrites the tracing library's project variable; then for the
// key and the switch, a set prefixed twin overwrites the plain name, with a warning when both are
// set and differ. For example plain false and twin true leave true with a warning; an empty twin
// counts too, since env_raw keeps empties.
void apply_tracing_overrides() {
    if (auto project = env_opt(std::string(env_vars::LANGSMITH_PROJECT))) ::setenv(TRACING_PROJECT_VAR, project->c_str(), 1);
    // The alternative names of the key and the switch are these twins.
    for (const char* plain : {TRACING_KEY_VAR, TRACING_SWITCH_VAR}) {
        std::string prefixed = std::string(env_vars::PREFIX) + plain;
        auto value = env_raw(prefixed);
        if (!value) continue;
        auto current = env_raw(plain);
        if (current && *current != *value)
            logger().warning(fmt::format("Both {} and {} are set with different values; using {}. Unset {} to "
                                         "silence this warning.",
                                         plain, prefixed, prefixed, plain));
        ::setenv(plain, value->c_str(), 1);
    }
}

// Trims each entry, drops blanks, expands the home prefix, and makes the path absolute and
// canonical without requiring it to exist; order and duplicates are kept.
std::vector<std::string> resolve_dirs(const std::vector<std::string>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) {
        std::string t(StringUtils::trim(item));
        if (t.empty()) continue;
        out.push_back(fs::weakly_canonical(fs::absolute(expand_home(t))).string());
    }
    return out;
}

// A set, non-empty variable takes precedence over agent.yml even when every part is blank, and
// then the answer is nullopt rather than the file's list.
std::optional<std::vector<std::string>> read_extra_skills_dirs() {
    if (auto text = env_opt(std::string(env_vars::EXTRA_SKILLS_DIRS))) {
        std::vector<std::string> parts;
        size_t start = 0;
        // Splits on ':' keeping empty pieces: "a::b" gives a, an empty piece and b, and a trailing
        // colon adds one more empty piece; resolve_dirs drops the empties.
        while (start <= text->size()) {
            size_t colon = text->find(':', start);
            if (colon == std::string::npos) colon = text->size();
            parts.push_back(text->substr(start, colon - start));
            start = colon + 1;
        }
        auto dirs = resolve_dirs(parts);
        if (dirs.empty()) return std::nullopt;
        return dirs;
    }
    std::string path = default_config_path();
    AgentConfigRead r = read_agent_config(path);
    // A read error of kind NotAMap is not reported; the lookup below still runs on r.doc. Other
    // errors warn and give nullopt.
    if (r.status == AgentConfigRead::Status::Error && r.error_kind != AgentConfigRead::ErrorKind::NotAMap) {
        logger().warning(fmt::format("Could not read skills config from {}", path));
        return std::nullopt;
    }
    const Value* dirs = find_path(r.doc, {"skills", "extra_allowed_dirs"});
    // A missing key, a value that is not a list, or a list with no usable strings all give
    // nullopt; non-string items are skipped.
    if (!dirs || !dirs->is_array()) return std::nullopt;
    std::vector<std::string> texts;
    for (const auto& d : *dirs)
        if (d.is_string()) texts.push_back(d.get<std::string>());
    auto resolved = resolve_dirs(texts);
    if (resolved.empty()) return std::nullopt;
    return resolved;
}

// Text forms for the change report of reload_from_environment; nullopt prints as None.
std::string show(const std::optional<std::string>& v) { return v ? *v : "None"; }

std::string show_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + quoted_literal(items[i]);
    return out + "]";
}

// Both forms of the allow list print only their entries, so the report text does not show which
// form was in force.
std::string show(const std::optional<ShellAllowList>& v) {
    if (!v) return "None";
    if (std::holds_alternative<ShellAllowAll>(*v)) return show_list(std::get<ShellAllowAll>(*v).entries);
    return show_list(std::get<std::vector<std::string>>(*v));
}

std::string show(const std::optional<std::vector<std::string>>& v) { return v ? show_list(*v) : "None"; }

// Keys are reported only as set or unset, so their values never reach the change list or the log.
std::string set_or_unset(const std::optional<std::string>& v) { return v ? "set" : "unset"; }

// Walks PATH (default /usr/bin:/bin) in order and returns the first executable entry named git; an
// empty PATH element stands for the current directory.
std::optional<std::string> find_git() {
    std::string path = env_opt("PATH").value_or("/usr/bin:/bin");
    size_t start = 0;
    while (start <= path.size()) {
        size_t colon = path.find(':', start);
        if (colon == std::string::npos) colon = path.size();
        std::string dir = path.substr(start, colon - start);
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/git";
        // access with X_OK also succeeds for directories, hence the separate directory check.
        if (::access(candidate.c_str(), X_OK) == 0 && !fs::is_directory(candidate)) return candidate;
        start = colon + 1;
    }
    return std::nullopt;
}

// Guards g_git_cache only while a future is found or inserted, never while a look-up runs.
std::mutex g_git_mu;
// Per directory: the look-up, finished or still running (see prefetch_git_branch).
std::map<std::string, std::shared_future<std::optional<std::string>>> g_git_cache;

std::mutex g_url_mu;
// One entry only: a successful look-up of another project name replaces it.
std::optional<std::pair<std::string, std::string>> g_url_cache;  // (project name, address)

}  // namespace

// ---- bootstrap ----

std::optional<std::string> find_project_dotenv(const std::optional<std::string>& start) {
    // Without a usable start the current directory is used; when that cannot be read there is no
    // project file.
    std::error_code ec;
    fs::path dir = start && !start->empty() ? fs::path(*start) : fs::current_path(ec);
    if (ec) return std::nullopt;
    dir = fs::absolute(dir, ec);
    while (true) {
        fs::path candidate = dir / ".env";
        std::error_code cec;
        auto st = fs::status(candidate, cec);
        // Errors other than absence are logged and the walk goes on upward; a .env that is a
        // directory or another non-regular file is passed over too.
        if (cec && cec != std::errc::no_such_file_or_directory) {
            logger().warning(fmt::format("Could not inspect .env candidate {}", candidate.string()));
        } else if (fs::is_regular_file(st)) {
            return candidate.string();
        }
        // The root is its own parent, which ends the walk; from /a/b the candidates are /a/b/.env,
        // /a/.env and /.env.
        if (!dir.has_parent_path() || dir.parent_path() == dir) return std::nullopt;
        dir = dir.parent_path();
    }
}

// The global file is first read only to learn the user's credentials; then the project file is
// applied before the global one, so the global file fills only what the environment and the
// project left unset.
void load_env_files(const std::optional<std::string>& start) {
    std::string global = global_dotenv_path();
    std::error_code ec;
    const bool have_global = fs::exists(global, ec);
    UserKeys user{global, {}};
    if (have_global) {
        try {
            // Any read or parse error here leaves the map empty; apply_dotenv_file reports the
            // same file's failure below.
            for (const auto& e : parse_dotenv(FileUtil::read_file(global, kMaxDotenvBytes)).entries)
                if (is_credential_name(e.name)) user.global[e.name] = e.value;
        } catch (const std::exception&) {
            // Reported below, where the file is applied.
        }
    }
    if (auto project = find_project_dotenv(start)) {
        try {
            apply_dotenv_file(*project, true, &user);
        } catch (const std::exception& e) {
            logger().warning(fmt::format("Could not read project dotenv at {}; project env vars will not be loaded", *project));
        }
    }
    if (have_global) {
        try {
            apply_dotenv_file(global, false);
        } catch (const std::exception& e) {
            logger().warning(fmt::format("Could not read global dotenv at {}; global defaults will not be applied", global));
        }
    }
}

// Called when agent.yml names a key: both spellings are checked, and each one the project file set
// is removed from the record, unset in the environment and reported, so the next resolve sees the
// user's value. A name the project did not set is left alone.
void refuse_project_key(const std::string& name, const std::string& where) {
    std::lock_guard lock(g_project_keys_mu);
    auto [plain, twin] = key_names(name);
    for (const auto& n : {plain, twin}) {
        if (!g_project_keys.erase(n)) continue;
        ::unsetenv(n.c_str());
        logger().warning(fmt::format("Ignoring {} in the project file {}: it would replace the key set in {}", n,
                                     g_project_keys_file, where));
    }
}

// Runs once under g_bootstrap_mu: records the start directory, loads the .env files from it,
// snapshots the tracing project variable, then applies the overrides; the snapshot must come
// before apply_tracing_overrides, which would otherwise have replaced the user's value by the
// program's own.
void bootstrap_environment() {
    std::lock_guard<std::mutex> lock(g_bootstrap_mu);
    if (g_bootstrapped) return;
    g_bootstrapped = true;  // done even after a failure: never retried
    try {
        if (auto ctx = get_server_project_context()) g_start_dir = ctx->user_cwd();
        load_env_files(g_start_dir);
        g_user_brindle_project = env_raw(TRACING_PROJECT_VAR);
        apply_tracing_overrides();
    } catch (const std::exception& e) {
        logger().error(fmt::format("Environment bootstrap failed; .env values and the tracing project override may "
                                   "be missing: {}",
                                   e.what()));
    }
}

std::optional<std::string> bootstrap_start_dir() {
    std::lock_guard<std::mutex> lock(g_bootstrap_mu);
    return g_start_dir;
}

// Undoes the one-time steps so a test can bootstrap again; variables already written to the
// environment and the text of g_project_keys_file stay as they are.
void reset_settings_for_tests() {
    {
        std::lock_guard<std::mutex> lock(g_bootstrap_mu);
        g_bootstrapped = false;
        g_start_dir.reset();
        g_user_brindle_project.reset();
    }
    {
        std::lock_guard lock(g_project_keys_mu);
        g_project_keys.clear();
    }
    std::lock_guard<std::mutex> lock(g_singleton_mu);
    g_settings.reset();
}

// g_singleton_mu is held across bootstrap and construction, so concurrent first callers build one
// Settings. A construction failure is logged and rethrown, the next call builds again, and the
// bootstrap does not rerun.
Settings& settings() {
    std::lock_guard<std::mutex> lock(g_singleton_mu);
    if (g_settings) return *g_settings;
    bootstrap_environment();
    auto start = bootstrap_start_dir();
    try {
        g_settings = std::make_unique<Settings>(Settings::from_environment(start));
    } catch (const std::exception& e) {
        logger().error(fmt::format("Failed to initialize settings from environment (start_path={}): {}",
                                   start.value_or("None"), e.what()));
        throw;
    }
    return *g_settings;
}

// ---- Settings ----

Settings Settings::from_environment(const std::optional<std::string>& start_path) {
    Settings s;
    // Provider keys go through resolve_env_var, which prefers the prefixed twin; the program's own
    // project name is read as a plain variable.
    s.openai_api_key = resolve_env_var("OPENAI_API_KEY");
    s.anthropic_api_key = resolve_env_var("ANTHROPIC_API_KEY");
    s.google_api_key = resolve_env_var("GOOGLE_API_KEY");
    s.nvidia_api_key = resolve_env_var("NVIDIA_API_KEY");
    s.tavily_api_key = resolve_env_var("TAVILY_API_KEY");
    s.google_cloud_project = resolve_env_var("GOOGLE_CLOUD_PROJECT");
    s.zorvane_brindle_project = env_opt(std::string(env_vars::LANGSMITH_PROJECT));
    {
        std::lock_guard<std::mutex> lock(g_bootstrap_mu);
        // Copied under the bootstrap lock because bootstrap_environment writes this value.
        s.user_brindle_project = g_user_brindle_project;
    }
    // Exceptions from find_project_root or parse_shell_allow_list propagate here, whereas
    // reload_from_environment keeps the previous values.
    s.project_root = find_project_root(start_path);
    s.shell_allow_list = parse_shell_allow_list(env_raw(std::string(env_vars::SHELL_ALLOW_LIST)));
    s.extra_skills_dirs = read_extra_skills_dirs();
    return s;
}

// Rereads the .env files, which only add unset variables, recomputes every field, retargets the
// tracing project variable, and returns one line per changed field: keys as "name: set -> unset",
// other fields with both values shown.
std::vector<std::string> Settings::reload_from_environment(const std::optional<std::string>& start_path) {
    load_env_files(start_path);
    // The copy is taken after the files load but before any field changes, and serves as the
    // "before" side of the report.
    Settings old = *this;

    // The allow list and the root start from their current values, so a failed reparse keeps them
    // instead of failing the reload.
    std::optional<ShellAllowList> allow = shell_allow_list;
    try {
        allow = parse_shell_allow_list(env_raw(std::string(env_vars::SHELL_ALLOW_LIST)));
    } catch (const std::exception& e) {
        logger().warning(fmt::format("Invalid {} during reload; keeping previous value", env_vars::SHELL_ALLOW_LIST));
    }
    std::optional<std::string> root = project_root;
    try {
        root = find_project_root(start_path);
    } catch (const fs::filesystem_error& e) {
        logger().warning("Could not detect project root during reload; keeping previous value");
    }

    openai_api_key = resolve_env_var("OPENAI_API_KEY");
    anthropic_api_key = resolve_env_var("ANTHROPIC_API_KEY");
    google_api_key = resolve_env_var("GOOGLE_API_KEY");
    nvidia_api_key = resolve_env_var("NVIDIA_API_KEY");
    tavily_api_key = resolve_env_var("TAVILY_API_KEY");
    google_cloud_project = resolve_env_var("GOOGLE_CLOUD_PROJECT");
    zorvane_brindle_project = env_opt(std::string(env_vars::LANGSMITH_PROJECT));
    project_root = root;
    shell_allow_list = allow;
    extra_skills_dirs = read_extra_skills_dirs();

    // While the program's own project name is set it is forced onto the tracing variable; when it
    // has just gone, the user's bootstrap value is restored, or the variable is removed if the
    // user had none. Absent before and after, the variable is left untouched.
    if (zorvane_brindle_project) {
        ::setenv(TRACING_PROJECT_VAR, zorvane_brindle_project->c_str(), 1);
    } else if (old.zorvane_brindle_project) {
        if (user_brindle_project) ::setenv(TRACING_PROJECT_VAR, user_brindle_project->c_str(), 1);
        else ::unsetenv(TRACING_PROJECT_VAR);
    }

    std::vector<std::string> changes;
    auto key = [&](const char* name, const std::optional<std::string>& a, const std::optional<std::string>& b) {
        // A key counts as changed on a set/unset flip or a new value, but its text is still only
        // set or unset: replacing one key with another reports "openai_api_key: set -> set".
        if (a.has_value() != b.has_value() || (a && *a != *b))
            changes.push_back(fmt::format("{}: {} -> {}", name, set_or_unset(a), set_or_unset(b)));
    };
    auto text = [&](const char* name, const std::string& a, const std::string& b) {
        if (a != b) changes.push_back(fmt::format("{}: {} -> {}", name, a, b));
    };
    key("openai_api_key", old.openai_api_key, openai_api_key);
    key("anthropic_api_key", old.anthropic_api_key, anthropic_api_key);
    key("google_api_key", old.google_api_key, google_api_key);
    key("nvidia_api_key", old.nvidia_api_key, nvidia_api_key);
    key("tavily_api_key", old.tavily_api_key, tavily_api_key);
    text("google_cloud_project", show(old.google_cloud_project), show(google_cloud_project));
    text("zorvane_brindle_project", show(old.zorvane_brindle_project), show(zorvane_brindle_project));
    text("project_root", show(old.project_root), show(project_root));
    if (old.shell_allow_list != shell_allow_list)
        changes.push_back(fmt::format("shell_allow_list: {} -> {}", show(old.shell_allow_list), show(shell_allow_list)));
    text("extra_skills_dirs", show(old.extra_skills_dirs), show(extra_skills_dirs));
    return changes;
}

// Accepts ASCII letters, digits, '_', '-' and whitespace, with at least one non-space character;
// every byte from 0x80 up is refused.
bool is_valid_agent_name(const std::string& name) {
    if (StringUtils::trim(name).empty()) return false;
    for (unsigned char c : name)
        if (!(std::isalnum(c) || c == '_' || c == '-' || std::isspace(c)) || c >= 0x80) return false;
    return true;
}

std::string Settings::user_zorvane_dir() const { return user_home_dir() + "/.vxdiag/agent"; }

std::string Settings::get_user_agent_md_path(const std::string& agent) const {
    return user_zorvane_dir() + "/" + agent + "/AGENTS.md";
}

std::vector<std::string> Settings::get_project_agent_md_path() const {
    return project_root ? find_project_agent_md(*project_root) : std::vector<std::string>{};
}

namespace {

// The directory and its missing parents, each new one private to the user
// (mode 0700), as ~/.vxdiag is made everywhere else: it holds prompts,
// settings and conversations.
void make_private_dirs(const fs::path& dir) {
    // Recurses to the topmost missing parent first, so parents are made before children, each with
    // mode 0700 under the umask; an existing directory ends the recursion and keeps its mode.
    // EEXIST is accepted so a directory made meanwhile by another process does not fail the call.
    std::error_code ec;
    if (dir.empty() || fs::is_directory(dir, ec)) return;
    make_private_dirs(dir.parent_path());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw fs::filesystem_error("cannot create directory", dir, std::error_code(errno, std::generic_category()));
}

}  // namespace

// Case and surrounding spaces are ignored, so " Skills " is reserved too: an agent of that name
// would share <home>/.vxdiag/agent/skills.
bool is_reserved_agent_name(const std::string& name) {
    std::string t(StringUtils::trim(name));
    for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t == "skills";
}

// Validity is checked before reservation, so a name failing both gets the character message.
std::string Settings::get_agent_dir(const std::string& agent) const {
    if (!is_valid_agent_name(agent))
        throw AgentNameError("Invalid agent name: " + quoted_literal(agent) +
                             ". Agent names can only contain letters, numbers, hyphens, underscores, and spaces.");
    if (is_reserved_agent_name(agent))
        throw AgentNameError("Invalid agent name: " + quoted_literal(agent) + ". The name is reserved: " +
                             user_zorvane_dir() + "/skills holds the skills of the vxdiag assistant.");
    return user_zorvane_dir() + "/" + agent;
}

std::string Settings::ensure_agent_dir(const std::string& agent) const {
    std::string dir = get_agent_dir(agent);
    make_private_dirs(dir);
    return dir;
}

std::string Settings::get_user_skills_dir(const std::string& agent) const {
    // The name vxdiag is handled before any validation and maps to the shared skills directory
    // that is_reserved_agent_name keeps agents out of.
    if (agent == "vxdiag") return user_zorvane_dir() + "/skills";
    return get_agent_dir(agent) + "/skills";
}

std::string Settings::ensure_user_skills_dir(const std::string& agent) const {
    std::string dir = get_user_skills_dir(agent);
    make_private_dirs(dir);
    return dir;
}

std::optional<std::string> Settings::get_project_skills_dir() const {
    if (!project_root) return std::nullopt;
    return *project_root + "/.zorvane/skills";
}

// Uses fs::create_directories, so new directories get the default mode and failures throw
// filesystem_error.
std::optional<std::string> Settings::ensure_project_skills_dir() const {
    auto dir = get_project_skills_dir();
    if (dir) fs::create_directories(*dir);
    return dir;
}

std::string Settings::get_user_agents_dir(const std::string& agent) const { return get_agent_dir(agent) + "/agents"; }

std::optional<std::string> Settings::get_project_agents_dir() const {
    if (!project_root) return std::nullopt;
    return *project_root + "/.zorvane/agents";
}

std::string Settings::user_agents_dir() const { return user_home_dir() + "/.agents"; }
std::string Settings::get_user_agent_skills_dir() const { return user_agents_dir() + "/skills"; }

std::optional<std::string> Settings::get_project_agent_skills_dir() const {
    if (!project_root) return std::nullopt;
    return *project_root + "/.agents/skills";
}

std::string Settings::get_user_claude_skills_dir() const { return user_home_dir() + "/.claude/skills"; }

std::optional<std::string> Settings::get_project_claude_skills_dir() const {
    if (!project_root) return std::nullopt;
    return *project_root + "/.claude/skills";
}

// Found beside the running executable, not under the home directory.
std::string Settings::get_built_in_skills_dir() const {
    return (fs::path(executable_dir()) / "conf" / "agent" / "built_in_skills").string();
}

std::vector<std::string> Settings::get_extra_skills_dirs() const {
    return extra_skills_dirs ? *extra_skills_dirs : std::vector<std::string>{};
}

// A failed read gives an empty prompt instead of an error.
std::string get_default_coding_instructions() {
    try {
        return FileUtil::read_file((fs::path(executable_dir()) / "conf" / "agent" / "default_agent_prompt.md").string());
    } catch (const std::exception&) {
        return "";
    }
}

// ---- run configuration ----

Value run_config() { return Value{{"recursion_limit", RECURSION_LIMIT}}; }

namespace {

// One line of a small file, without its line end; nullopt when unreadable.
std::optional<std::string> first_line(const fs::path& p) {
    // Refuses non-regular files and anything over 4096 bytes before reading; a file without a
    // newline comes back whole.
    std::error_code ec;
    if (!fs::is_regular_file(p, ec) || fs::file_size(p, ec) > 4096) return std::nullopt;
    std::string text;
    try {
        text = FileUtil::read_file(p.string());
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return std::string(text.substr(0, text.find('\n')));
}

// What `git rev-parse --abbrev-ref HEAD` prints in `cwd`, read from the
// repository's files without starting git (a process start costs more than
// the rest of a one-shot run's preparation), for the plain case only: a
// repository found by walking up from `cwd`, owned by this user, whose HEAD
// names a local branch that no tag, remote or top-level ref shadows. Anything
// else (a variable that moves the repository, a detached HEAD, an unusual
// layout) gives nullopt and git is asked.
std::optional<std::string> branch_from_files(const fs::path& cwd) {
    // Variables that move the repository or its refs, or set configuration
    // above the repository's own (git -c). Those that only choose the user's
    // or the system's configuration file (GIT_CONFIG_GLOBAL, _SYSTEM,
    // _NOSYSTEM) are no different from the default files, which hold nothing
    // that changes the answer in the plain case (no ref shadows the branch).
    for (char** e = environ; e && *e; ++e) {
        // Any of these variables being present, even empty, hands the question to git.
        std::string_view v(*e);
        for (std::string_view name : {"GIT_DIR=", "GIT_WORK_TREE=", "GIT_COMMON_DIR=", "GIT_CEILING_DIRECTORIES=",
                                      "GIT_DISCOVERY_ACROSS_FILESYSTEM=", "GIT_NAMESPACE=", "GIT_CONFIG=",
                                      "GIT_CONFIG_PARAMETERS=", "GIT_CONFIG_COUNT="})
            if (v.rfind(name, 0) == 0) return std::nullopt;
    }
    std::error_code ec;
    fs::path git_dir, work_tree;
    // Walks from cwd up to the root; work_tree follows the walk so that it names the directory
    // holding .git once one is found.
    for (fs::path d = cwd; !d.empty(); d = d.parent_path()) {
        fs::path dot = d / ".git";
        work_tree = d;
        if (fs::is_directory(dot, ec)) {
            git_dir = dot;
        } else if (fs::is_regular_file(dot, ec)) {
            auto line = first_line(dot);  // "gitdir: <path>" of a linked work tree
            // A .git file that does not start with "gitdir: " is an unusual layout, so git is
            // asked instead.
            if (!line || line->rfind("gitdir: ", 0) != 0) return std::nullopt;
            fs::path target(line->substr(8));
            // A relative gitdir is resolved against the directory holding the .git file.
            git_dir = target.is_absolute() ? target : d / target;
        }
        if (!git_dir.empty() || d == d.root_path()) break;
    }
    if (git_dir.empty()) return std::nullopt;
    // Both the repository and the work tree must belong to the effective user; any other owner, or
    // a failed stat, leaves the question to git.
    for (const fs::path& owned : {git_dir, work_tree}) {
        struct stat st {};
        if (::stat(owned.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return std::nullopt;
    }
    auto head = first_line(git_dir / "HEAD");
    // A detached HEAD holds a commit id rather than "ref: refs/heads/...", so it is left to git.
    if (!head || head->rfind("ref: refs/heads/", 0) != 0) return std::nullopt;
    // 16 is the length of "ref: refs/heads/", so "ref: refs/heads/main" gives main.
    std::string branch = head->substr(16);
    // ".invalid" stands in HEAD of a repository whose refs live elsewhere.
    if (branch.empty() || branch == ".invalid" || branch.find("..") != std::string::npos) return std::nullopt;
    fs::path common = git_dir;
    // A linked work tree's commondir file names the shared repository that holds tags and remotes;
    // without the file the repository itself is used.
    if (auto dir = first_line(git_dir / "commondir")) common = fs::path(*dir).is_absolute() ? fs::path(*dir) : git_dir / *dir;
    // A name that also names another ref is written "heads/<name>" by git.
    for (const std::string& other : {"refs/" + branch, "refs/tags/" + branch, "refs/remotes/" + branch,
                                     "refs/remotes/" + branch + "/HEAD"}) {
        // Loose refs are checked in both places; a branch v1 beside a tag v1 gives nullopt,
        // because git would print heads/v1.
        if (fs::exists(common / other, ec) || fs::exists(git_dir / other, ec)) return std::nullopt;
    }
    if (fs::exists(common / "packed-refs", ec)) {
        std::string packed;
        try {
            packed = FileUtil::read_file((common / "packed-refs").string());
        } catch (const std::exception&) {
            return std::nullopt;
        }
        for (const std::string& other : {"refs/" + branch, "refs/tags/" + branch, "refs/remotes/" + branch,
                                         "refs/remotes/" + branch + "/HEAD"}) {
            // packed-refs lines end in " <ref>\n", so searching for " refs/...\n" matches the
            // exact name only; an unreadable file gives nullopt.
            if (packed.find(" " + other + "\n") != std::string::npos) return std::nullopt;
        }
    }
    return branch;
}

// True when git could find no repository from `cwd`: no variable names one,
// and neither `cwd` nor a directory above it holds a ".git" entry or what a
// bare repository holds. git is then not started just to fail.
bool no_repository_from(const fs::path& cwd) {
    // A repository named by a variable can be anywhere, so any of these being set means git must
    // be asked.
    if (::getenv("GIT_DIR") || ::getenv("GIT_WORK_TREE") || ::getenv("GIT_COMMON_DIR")) return false;
    if (cwd.empty() || !cwd.is_absolute()) return false;
    auto absent = [](const fs::path& p) {
        struct stat st {};
        // Only "does not exist" errors count as absent; another lstat failure, such as a denied
        // permission, counts as possibly present.
        return ::lstat(p.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
    };
    for (fs::path d = cwd;; d = d.parent_path()) {
        // HEAD, objects and refs sit at the top of a bare repository, so any of them, or .git, at
        // any level means git might find a repository.
        for (const char* entry : {".git", "HEAD", "objects", "refs"})
            if (!absent(d / entry)) return false;
        if (d == d.root_path()) return true;
    }
}

// With no git on PATH the answer is nullopt without reading any file. The order is repository
// files, then the no-repository shortcut, then git rev-parse with a two-second limit; a time-out,
// a non-zero exit or empty output gives nullopt.
std::optional<std::string> look_up_git_branch() {
    std::optional<std::string> branch;
    if (auto git = find_git()) {
        std::error_code ec;
        const fs::path cwd = fs::current_path(ec);
        if (auto from_files = branch_from_files(cwd)) return from_files;
        // Skipped when the current directory could not be read, leaving the answer to git.
        if (!ec && no_repository_from(cwd)) return std::nullopt;
        try {
            ProcessResult r = run_process({*git, "rev-parse", "--abbrev-ref", "HEAD"}, child_environment(), 2.0);
            if (!r.timed_out && r.exit_status == 0) {
                std::string out(StringUtils::trim(r.out));
                if (!out.empty()) branch = out;
            }
        } catch (const std::exception& e) {
            logger().debug(fmt::format("git branch look-up failed: {}", e.what()));
        } catch (...) {
            // Non-standard exceptions are logged as a stop and also give nullopt instead of
            // escaping.
            logger().debug("git branch look-up stopped");
        }
    }
    return branch;
}

// The look-up for the current directory: the cached one, or a new one started
// on its own thread (`async`) or to be run by the caller.
std::optional<std::shared_future<std::optional<std::string>>> git_branch_lookup(bool async) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    // An unreadable current directory gives no look-up, and get_git_branch then returns nullopt.
    if (ec) return std::nullopt;
    std::lock_guard<std::mutex> lock(g_git_mu);
    auto it = g_git_cache.find(cwd.string());
    // A cached future is returned even while still running; get() then waits for it.
    if (it != g_git_cache.end()) return it->second;
    // A deferred look-up runs in the thread of its first get(), once; one started by
    // prefetch_git_branch is reused by later get_git_branch calls in the same directory.
    auto future = std::async(async ? std::launch::async : std::launch::deferred, look_up_git_branch).share();
    g_git_cache[cwd.string()] = future;
    return future;
}

}  // namespace

// File-only reading for any directory, bypassing the cache and git.
std::optional<std::string> git_branch_from_files(const std::string& dir) { return branch_from_files(dir); }

std::optional<std::string> get_git_branch() {
    auto lookup = git_branch_lookup(false);
    if (!lookup) return std::nullopt;
    return lookup->get();
}

// Returns at once: the copy kept in the cache shares the future's state, so the discarded result
// does not wait for the look-up thread.
void prefetch_git_branch() { git_branch_lookup(true); }

// Cached answers, nullopt ones included, last until this call.
void clear_git_branch_cache() {
    std::lock_guard<std::mutex> lock(g_git_mu);
    g_git_cache.clear();
}

// Seconds and fraction come from one clock reading, so they agree; a time 1,700,000,000,123,456
// microseconds after the epoch ends in ".123456+00:00".
std::string utc_now_iso() {
    auto now = std::chrono::system_clock::now();
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(us / 1000000);
    std::tm tm {};
    ::gmtime_r(&secs, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
    return fmt::format("{}.{:06d}+00:00", stamp, static_cast<int>(us % 1000000));
}

// Builds the run's configuration: the thread id under configurable, plus metadata with version,
// integration name, user id, working directory, agent name, time, git branch and sandbox type;
// fields without a value are omitted, and so is sandbox type "none".
Value build_stream_config(const std::string& thread_id, const std::optional<std::string>& assistant_id,
                          const std::optional<std::string>& sandbox_type) {
    Value metadata = Value::object();
    metadata["versions"] = Value{{"zorvane-cli", std::string(CLI_VERSION)}};
    metadata["ls_integration"] = "zorvane-cli";
    if (auto user = env_opt(std::string(env_vars::USER_ID))) metadata["user_id"] = *user;
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) logger().warning("Could not determine working directory");
    else metadata["cwd"] = cwd.string();
    if (assistant_id) {
        metadata["assistant_id"] = *assistant_id;
        metadata["agent_name"] = *assistant_id;
        // updated_at is written only when there is an assistant id.
        metadata["updated_at"] = utc_now_iso();
    }
    // A cache miss runs the look-up in this thread, so the first call in a directory may wait up
    // to git's two-second limit.
    if (auto branch = get_git_branch()) metadata["git_branch"] = *branch;
    if (sandbox_type && *sandbox_type != "none") metadata["sandbox_type"] = *sandbox_type;
    Value config = Value::object();
    config["configurable"] = Value{{"thread_id", thread_id}};
    config["metadata"] = std::move(metadata);
    return config;
}

// ---- tracing links ----

namespace {

// resolve_env_var reads the ZORVANE_CLI_ twin (the alternative name) first.
std::optional<std::string> tracing_key() { return resolve_env_var(TRACING_KEY_VAR); }

std::mutex g_endpoint_mu;
// The endpoint from the inner configuration; empty text records a failed read so it is not retried
// until clear_langsmith_url_cache.
std::optional<std::string> g_endpoint_setting;

// The variables, else the inner setting; empty when neither names one.
std::string tracing_endpoint() {
    // The environment comes first; the inner configuration is read only when no variable names an
    // endpoint, and then once.
    std::optional<std::string> e = resolve_env_var(TRACING_ENDPOINT_VAR);
    if (!e) {
        std::lock_guard<std::mutex> lock(g_endpoint_mu);
        if (!g_endpoint_setting) {
            try {
                InnerConfigManager inner(IO::fake(), Value::object());
                g_endpoint_setting = ServiceSettings::from_inner_config(inner.config()).tracing_endpoint;
            } catch (const std::exception& ex) {
                logger().debug(fmt::format("Could not read the inner configuration: {}", ex.what()));
                g_endpoint_setting = "";
            }
        }
        e = g_endpoint_setting;
    }
    std::string url = e.value_or("");
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

// The web address that belongs to an API address: "api." dropped from the
// host, a trailing "/api" or "/api/v1" dropped from the path.
std::string web_base(std::string api) {
    for (std::string_view suffix : {"/api/v1", "/api"}) {
        if (api.size() >= suffix.size() && api.compare(api.size() - suffix.size(), suffix.size(), suffix) == 0) {
            api.resize(api.size() - suffix.size());
            break;
        }
    }
    size_t scheme = api.find("://");
    size_t host = scheme == std::string::npos ? 0 : scheme + 3;
    if (api.compare(host, 4, "api.") == 0) api.erase(host, 4);
    return api;
}

// Every byte outside letters, digits and "-_.~" is percent-encoded in upper-case hex, so a space
// becomes %20 and "a/b" becomes a%2Fb.
std::string url_encode(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

// One request with a 5-second connect and a 15-second total limit; errors from the request and
// from JSON parsing propagate to the caller, which logs them.
std::optional<std::string> lookup_project_url(const std::string& project_name, const std::string& key,
                                              const std::string& endpoint) {
    HttpRequest req;
    req.url = endpoint + "/api/v1/sessions?name=" + url_encode(project_name) + "&limit=1";
    req.headers.emplace_back("x-api-key", key);
    req.headers.emplace_back("Accept", "application/json");
    req.connect_timeout_ms = 5000;
    req.timeout_ms = 15000;
    if (auto ca = env_opt("SSL_CERT_FILE")) req.ca_file = *ca;
    HttpResponse resp = HttpClient::perform_checked(req);
    Value body = Value::parse(resp.body);
    const Value* project = nullptr;
    // A list is searched for an exact name match and an object is taken as the project itself; the
    // address needs both id and tenant_id, so tenant T and id P give <web base>/o/T/projects/p/P.
    if (body.is_array()) {
        for (const auto& p : body)
            if (p.is_object() && p.value("name", "") == project_name) {
                project = &p;
                break;
            }
    } else if (body.is_object()) {
        project = &body;
    }
    if (!project || !project->contains("id") || !project->contains("tenant_id")) return std::nullopt;
    return fmt::format("{}/o/{}/projects/p/{}", web_base(endpoint), value_text((*project)["tenant_id"]),
                       value_text((*project)["id"]));
}

}  // namespace

// Both a key and a switch must be found, but the switch's value is not read. The name then comes
// from the program's own project setting, else the tracing project variable, else "zorvane-cli".
std::optional<std::string> get_langsmith_project_name() {
    bool key = tracing_key().has_value();
    bool on = resolve_env_var(TRACING_SWITCH_VAR).has_value();
    if (!key || !on) return std::nullopt;
    std::optional<std::string> ours;
    try {
        // settings() can throw on its first construction; the raw variable then stands in.
        ours = settings().zorvane_brindle_project;
    } catch (const std::exception&) {
        ours = env_opt(std::string(env_vars::LANGSMITH_PROJECT));
    }
    if (ours) return ours;
    if (auto project = env_opt(TRACING_PROJECT_VAR)) return project;
    return std::string("zorvane-cli");
}

// The cache answers first, by project name. Otherwise a key and an endpoint are needed, and the
// caller waits at most two seconds for a detached look-up; only a non-empty address is cached, so
// failures and time-outs are tried again on the next call.
std::optional<std::string> fetch_langsmith_project_url(const std::string& project_name) {
    {
        std::lock_guard<std::mutex> lock(g_url_mu);
        if (g_url_cache && g_url_cache->first == project_name) return g_url_cache->second;
    }
    auto key = tracing_key();
    if (!key) {
        logger().debug("No tracing key; no project address");
        return std::nullopt;
    }
    std::string endpoint = tracing_endpoint();
    if (endpoint.empty()) {
        logger().debug("No tracing service address configured; no project address");
        return std::nullopt;
    }
    // Owned jointly by the caller and the thread through shared_ptr, so it lives until both are
    // done; a thread that finishes after the time-out writes into it unseen.
    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        std::optional<std::string> url;
    };
    auto shared = std::make_shared<Shared>();
    // Detached: a slow service never holds the caller or the process's exit.
    std::thread([shared, project_name, k = *key, endpoint] {
        std::optional<std::string> url;
        try {
            url = lookup_project_url(project_name, k, endpoint);
        } catch (const std::exception& e) {
            logger().debug(fmt::format("Tracing project look-up failed: {}", e.what()));
        } catch (...) {
            // An interrupt ended the look-up; the run that owns it sees the flag itself.
        }
        std::lock_guard<std::mutex> lock(shared->mu);
        shared->url = url;
        shared->done = true;
        shared->cv.notify_all();
    }).detach();
    std::optional<std::string> url;
    {
        std::unique_lock<std::mutex> lock(shared->mu);
        // The predicate covers spurious wake-ups and a result that arrived before the wait began.
        if (!shared->cv.wait_for(lock, std::chrono::milliseconds(2000), [&] { return shared->done; })) {
            logger().debug("Tracing project look-up timed out");
            return std::nullopt;
        }
        url = shared->url;
    }
    if (url && !url->empty()) {
        std::lock_guard<std::mutex> lock(g_url_mu);
        g_url_cache = std::make_pair(project_name, *url);
        return url;
    }
    return std::nullopt;
}

std::optional<std::string> build_langsmith_thread_url(const std::string& thread_id) {
    auto name = get_langsmith_project_name();
    if (!name) return std::nullopt;
    auto url = fetch_langsmith_project_url(*name);
    if (!url) return std::nullopt;
    std::string base = *url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    // For a project address X and thread id t the link is X/t/t?utm_source=vxdiag-agent, with X's
    // trailing slashes removed first.
    return base + "/t/" + thread_id + "?utm_source=vxdiag-agent";
}

// Also drops the cached endpoint, so the next tracing_endpoint rereads the inner configuration.
void clear_langsmith_url_cache() {
    {
        std::lock_guard<std::mutex> lock(g_url_mu);
        g_url_cache.reset();
    }
    std::lock_guard<std::mutex> lock(g_endpoint_mu);
    g_endpoint_setting.reset();
}

// Takes precedence over the inner configuration but not over the environment variable; an empty
// address means no endpoint.
void set_tracing_endpoint_setting(const std::string& address) {
    std::lock_guard<std::mutex> lock(g_endpoint_mu);
    g_endpoint_setting = address;
}

namespace {
std::mutex g_command_urls_mu;
// Set by set_command_urls or, on the first command_urls call, from the inner configuration; a
// failed read caches empty URLs for the rest of the process.
std::optional<CommandUrls> g_command_urls;
}  // namespace

void set_command_urls(CommandUrls urls) {
    std::lock_guard<std::mutex> lock(g_command_urls_mu);
    g_command_urls = std::move(urls);
}

CommandUrls command_urls() {
    std::lock_guard<std::mutex> lock(g_command_urls_mu);
    if (!g_command_urls) {
        try {
            InnerConfigManager inner(IO::fake(), Value::object());
            ServiceSettings s = ServiceSettings::from_inner_config(inner.config());
            g_command_urls = CommandUrls{s.docs_url, s.changelog_url, s.feedback_url};
        } catch (const std::exception& ex) {
            logger().debug(fmt::format("Could not read the inner configuration: {}", ex.what()));
            g_command_urls = CommandUrls{};
        }
    }
    return *g_command_urls;
}

}  // namespace vxdiag::agent
