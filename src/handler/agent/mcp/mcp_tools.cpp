/*
 * Finds MCP configuration files, decides which of their servers may run, and loads their tools
 * into runtime tools. Discovery yields up to three candidate files, which are split into user and
 * project files by whether their real path lies under the user configuration directory.
 * resolve_and_load_mcp_tools loads user files as they are and admits project stdio servers only by
 * the trust flag or a stored fingerprint; otherwise it keeps just their sse/http servers. It then
 * adds an explicit file, merges with later files winning, validates, runs pre-flight checks and
 * opens every session under one deadline. Trust is a SHA-256 fingerprint of all project files kept
 * per project root in the agent settings, written when the user approves at the prompt of
 * check_mcp_project_trust; MCPSessionManager owns the opened sessions and closes them on cleanup
 * or destruction.
 */
#include "handler/agent/mcp/mcp_tools.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "common/io/prompt.hpp"
#include "common/tool/file_util.hpp"
#include "common/tool/find_program.hpp"
#include "common/tool/http_client.hpp"
#include "handler/agent/backends/child_env.hpp"
#include "handler/agent/session/agent_settings_file.hpp"
#include "handler/agent/session/debug_log.hpp"
#include "handler/agent/safety/unicode_security.hpp"

namespace fs = std::filesystem;

namespace vxdiag::agent {

namespace {

AgentLogger& log() { return agent_logger("zorvane_cli.mcp"); }

// Largest MCP configuration file read.
constexpr size_t kMaxMcpConfigBytes = 10 * 1024 * 1024;

// These build McpError with the kind strings that load_mcp_config_lenient and the callers tell
// failures apart by.
McpError value_error(const std::string& m) { return McpError("ValueError", m); }
McpError type_error(const std::string& m) { return McpError("TypeError", m); }
McpError runtime_error(const std::string& m) { return McpError("RuntimeError", m); }

// The parser's message without its "[json.exception...] " tag.
std::string json_error_text(const std::string& what) {
    // Example: "[x.y] bad token" becomes "bad token"; a text without a leading "[" or without "] "
    // comes back unchanged.
    if (!what.empty() && what[0] == '[') {
        size_t end = what.find("] ");
        if (end != std::string::npos) return what.substr(end + 2);
    }
    return what;
}

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

// A non-array gives an empty list; each element is turned to text with value_text, so numbers in
// "args" become their text too.
std::vector<std::string> text_list(const Value& v) {
    std::vector<std::string> out;
    if (v.is_array())
        for (const auto& item : v) out.push_back(value_text(item));
    return out;
}

// weakly_canonical resolves symlinks in the part of the path that exists; on any error the
// absolute path is only normalised lexically instead.
std::string resolved(const std::string& path) {
    std::error_code ec;
    fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
    return ec ? fs::absolute(path).lexically_normal().string() : p.string();
}

// An unreadable working directory (for example a removed one) gives "/" rather than an exception.
std::string current_dir() {
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    return ec ? std::string("/") : cwd.string();
}

// The project base: the project root, or the user's working directory.
std::string project_base(const std::optional<ProjectContext>& ctx) {
    // With a context: its project root, else its user working directory; without one: the found
    // project root, else the resolved working directory.
    if (ctx) return ctx->project_root() ? *ctx->project_root() : ctx->user_cwd();
    auto root = find_project_root();
    return root ? *root : resolved(current_dir());
}

// One line per skipped server for the warnings, e.g. "db: npx -y pkg".
std::string server_line(const StdioServerCommand& s) {
    std::string line = s.name + ": " + s.command;
    if (!s.args.empty()) line += " " + join(s.args, " ");
    return line;
}

// `config` without its stdio servers (nullopt when none is left); the skipped
// ones go to `skipped`.
std::optional<Value> without_stdio(const Value& config, std::vector<std::string>& skipped) {
    // Reads "mcpServers" without checking its shape, so `config` must have passed load_mcp_config;
    // the skipped list uses the same transport test, so kept and skipped servers never overlap.
    Value servers = Value::object();
    for (const auto& [name, server] : config["mcpServers"].items()) {
        if (mcp_server_transport(server) == "stdio") continue;
        servers[name] = server;
    }
    for (const auto& s : extract_stdio_server_commands(config)) skipped.push_back(server_line(s));
    if (servers.empty()) return std::nullopt;
    return Value{{"mcpServers", servers}};
}

bool has_stdio(const Value& config) { return !extract_stdio_server_commands(config).empty(); }

std::string settings_path(const std::optional<std::string>& p) { return p ? *p : default_config_path(); }

// A text from a project file shown on the terminal: no control characters or
// invisible Unicode that could hide what is being approved.
std::string shown(const std::string& text) {
    std::string clean = strip_dangerous_unicode(text);
    std::string out;
    for (size_t i = 0; i < clean.size(); ++i) {
        auto c = static_cast<unsigned char>(clean[i]);
        auto next = i + 1 < clean.size() ? static_cast<unsigned char>(clean[i + 1]) : 0;
        if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
        } else if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {  // C1 controls (U+0080 to U+009F)
            out += fmt::format("\\u{:04x}", next);
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The transport is decided once through mcp_server_transport, so any type other than "stdio" fills
// the URL fields; a missing command or url becomes an empty string, and env or headers that are
// not objects are ignored.
McpConnection connection_of(const Value& server) {
    McpConnection c;
    c.transport = mcp_server_transport(server);
    if (c.transport == "stdio") {
        c.command = server.contains("command") ? value_text(server["command"]) : "";
        if (server.contains("args")) c.args = text_list(server["args"]);
        if (server.contains("env") && server["env"].is_object())
            for (const auto& [k, v] : server["env"].items()) c.env[k] = value_text(v);
    } else {
        c.url = server.contains("url") ? value_text(server["url"]) : "";
        if (server.contains("headers") && server["headers"].is_object())
            for (const auto& [k, v] : server["headers"].items()) c.headers.emplace_back(k, value_text(v));
    }
    return c;
}

// The same hints are given whatever the transport of the failing server.
std::string load_error(const std::string& name, const std::string& error) {
    return "Failed to load tools from MCP server '" + name + "': " + error +
           "\nFor stdio servers: Check that the command and args are correct, and that the MCP server is installed "
           "(e.g., run 'npx -y <package>' manually to test)."
           "\nFor sse/http servers: Check that the URL is correct and the server is running.";
}

}  // namespace

// ---- session manager ----

MCPSessionManager::~MCPSessionManager() { cleanup(); }

// Sessions are kept in opening order; cleanup closes them newest first.
void MCPSessionManager::push(std::shared_ptr<McpSession> session) { sessions_.push_back(std::move(session)); }

void MCPSessionManager::cleanup() {
    while (!sessions_.empty()) {
        // Each session is taken out of the list before close, so the list shrinks even when close
        // throws; errors are only logged at debug level, so every session still gets its close.
        auto s = std::move(sessions_.back());
        sessions_.pop_back();
        try {
            s->close();
        } catch (const std::exception& e) {
            log().debug(fmt::format("closing MCP session '{}': {}", s->server_name(), e.what()));
        } catch (...) {
            log().debug(fmt::format("closing MCP session '{}' was interrupted", s->server_name()));
        }
    }
}

// ---- configuration ----

std::string mcp_server_transport(const Value& server) {
    // "type" wins over "transport", a null value counts as absent, and a non-object or neither key
    // means stdio. Example: {"type": null, "transport": "sse"} gives "sse".
    if (!server.is_object()) return "stdio";
    if (server.contains("type") && !server["type"].is_null()) return value_text(server["type"]);
    if (server.contains("transport") && !server["transport"].is_null()) return value_text(server["transport"]);
    return "stdio";
}

// Checks the shape of one server's entry; an unknown transport name is rejected, not treated as
// stdio.
void validate_server_config(const std::string& name, const Value& server) {
    if (!server.is_object()) throw type_error("Server '" + name + "' config must be a dictionary");
    std::string type = mcp_server_transport(server);
    if (type == "sse" || type == "http") {
        if (!server.contains("url"))
            throw value_error("Server '" + name + "' with type '" + type + "' missing required 'url' field");
        if (server.contains("headers") && !server["headers"].is_object())
            throw type_error("Server '" + name + "' 'headers' must be a dictionary");
    } else if (type == "stdio") {
        if (!server.contains("command")) throw value_error("Server '" + name + "' missing required 'command' field");
        if (server.contains("args") && !server["args"].is_array())
            throw type_error("Server '" + name + "' 'args' must be a list");
        if (server.contains("env") && !server["env"].is_object())
            throw type_error("Server '" + name + "' 'env' must be a dictionary");
        // A name holding "=" would set another variable than the one written.
        if (server.contains("env"))
            for (const auto& [key, value] : server["env"].items())
                if (!is_environment_name(key))
                    throw value_error("Server '" + name + "' 'env' name " + json_dumps(Value(key)) +
                                      " is no environment variable name (it must not be empty nor hold '=')");
    } else {
        throw value_error("Server '" + name + "' has unsupported transport type '" + type +
                          "'. Supported types: stdio, sse, http");
    }
}

// Each failure gets its own kind: directory, missing file, unreadable or larger than 10 MiB, bad
// JSON, and wrong shape. Every server is validated before returning, so one bad server rejects the
// whole file.
Value load_mcp_config(const std::string& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        if (fs::is_directory(path, ec)) throw McpError("IsADirectoryError", "MCP config path is a directory: " + path);
        throw McpError("FileNotFoundError", "MCP config file not found: " + path);
    }
    std::string text;
    try {
        text = FileUtil::read_file(path, kMaxMcpConfigBytes);
    } catch (const std::exception& e) {
        throw McpError("OSError", "Cannot read MCP config file " + path + ": " + e.what());
    }
    Value config;
    try {
        config = Value::parse(text);
    } catch (const Value::parse_error& e) {
        throw McpError("JSONDecodeError", "Invalid JSON in MCP config file: " + json_error_text(e.what()));
    }
    if (!config.is_object() || !config.contains("mcpServers"))
        throw value_error(
            "MCP config must contain 'mcpServers' field. Expected format: {\"mcpServers\": {\"server-name\": {...}}}");
    const Value& servers = config["mcpServers"];
    if (!servers.is_object()) throw type_error("'mcpServers' field must be a dictionary");
    if (servers.empty()) throw value_error("'mcpServers' field is empty - no servers configured");
    for (const auto& [name, server] : servers.items()) validate_server_config(name, server);
    return config;
}

// Only a missing file is passed over silently; unreadable and invalid files give a warning. Every
// McpError ends in nullopt, so one bad file never stops the others from loading.
std::optional<Value> load_mcp_config_lenient(const std::string& path) {
    try {
        return load_mcp_config(path);
    } catch (const McpError& e) {
        std::string kind = e.kind();
        if (kind == "FileNotFoundError") return std::nullopt;
        if (kind == "OSError" || kind == "IsADirectoryError")
            log().warning(fmt::format("Skipping unreadable MCP config {}: {}", path, e.what()));
        else
            log().warning(fmt::format("Skipping invalid MCP config {}: {}", path, e.what()));
        return std::nullopt;
    }
}

std::vector<std::string> discover_mcp_configs(const std::optional<ProjectContext>& project_context) {
    std::string base = project_base(project_context);
    std::vector<std::string> candidates = {(fs::path(default_config_dir()) / ".mcp.json").string(),
                                           (fs::path(base) / ".zorvane" / ".mcp.json").string(),
                                           (fs::path(base) / ".mcp.json").string()};
    std::vector<std::string> found;
    for (const auto& c : candidates) {
        std::error_code ec;
        bool exists = fs::is_regular_file(c, ec);
        // Missing files and a path through a non-directory simply count as absent; any other error
        // checking a candidate is logged and that candidate is skipped.
        if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
            log().warning(fmt::format("Could not check MCP config {}", c));
            continue;
        }
        if (exists) found.push_back(c);
    }
    return found;
}

std::pair<std::vector<std::string>, std::vector<std::string>> classify_discovered_configs(
    const std::vector<std::string>& paths) {
    std::error_code ec;
    // The user directory is canonicalised once; when that fails, every path is classed as project.
    fs::path user_dir = fs::canonical(default_config_dir(), ec);
    bool have_user_dir = !ec;
    std::vector<std::string> user, project;
    for (const auto& p : paths) {
        std::error_code pec;
        fs::path r = fs::canonical(p, pec);
        bool inside = false;
        if (have_user_dir && !pec) {
            // Inside the directory the relative path starts with a name, outside it with "..", and
            // it is empty when none can be formed. Example with a user dir /a/cfg:
            // /a/cfg/.mcp.json gives ".mcp.json" (user), /w/p/.mcp.json gives
            // "../../w/p/.mcp.json" (project); a path that cannot be canonicalised is project.
            auto rel = r.lexically_relative(user_dir);
            inside = !rel.empty() && *rel.begin() != "..";
        }
        (inside ? user : project).push_back(p);
    }
    return {user, project};
}

// Accepts any Value and gives an empty list for a malformed config; a null or missing command
// becomes an empty string.
std::vector<StdioServerCommand> extract_stdio_server_commands(const Value& config) {
    std::vector<StdioServerCommand> out;
    if (!config.is_object() || !config.contains("mcpServers") || !config["mcpServers"].is_object()) return out;
    for (const auto& [name, server] : config["mcpServers"].items()) {
        if (mcp_server_transport(server) != "stdio") continue;
        StdioServerCommand s{name, "", {}};
        if (server.is_object()) {
            if (server.contains("command") && !server["command"].is_null()) s.command = value_text(server["command"]);
            if (server.contains("args")) s.args = text_list(server["args"]);
        }
        out.push_back(std::move(s));
    }
    return out;
}

// A later config replaces a server of the same name as a whole; fields are never merged. Example:
// "db" in both the user file and the project file ends up as the project's entry.
Value merge_mcp_configs(const std::vector<Value>& configs) {
    Value servers = Value::object();
    for (const auto& c : configs)
        if (c.is_object() && c.contains("mcpServers") && c["mcpServers"].is_object())
            for (const auto& [name, server] : c["mcpServers"].items()) servers[name] = server;
    return Value{{"mcpServers", servers}};
}

// ---- trust store ----

std::string compute_config_fingerprint(const std::vector<std::string>& paths) {
    // Sorting makes the fingerprint independent of discovery order; the files' bytes are hashed
    // one after another, so changing any byte of any project file changes it. An unreadable file
    // is logged and adds nothing.
    std::vector<std::string> sorted = paths;
    std::sort(sorted.begin(), sorted.end());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    for (const auto& p : sorted) {
        std::string bytes;
        try {
            bytes = FileUtil::read_file(p, kMaxMcpConfigBytes);
        } catch (const std::exception&) {
            log().warning(fmt::format("Could not read {} for fingerprinting", p));
            continue;
        }
        EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size());
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &len);
    // The result is "sha256:" followed by the digest in lowercase hex, 64 characters for SHA-256.
    std::string out = "sha256:";
    for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
}

bool is_project_mcp_trusted(const std::string& project_root, const std::string& fingerprint,
                            const std::optional<std::string>& config_path) {
    // A settings file that cannot be read as Ok, a missing entry and a non-string entry all mean
    // not trusted; only the exact fingerprint counts.
    AgentConfigRead r = read_agent_config(settings_path(config_path));
    if (r.status != AgentConfigRead::Status::Ok) return false;
    const Value* projects = find_path(r.doc, {"mcp_trust", "projects"});
    if (!projects || !projects->is_object() || !projects->contains(project_root)) return false;
    const Value& stored = (*projects)[project_root];
    return stored.is_string() && stored.get<std::string>() == fingerprint;
}

bool trust_project_mcp(const std::string& project_root, const std::string& fingerprint,
                       const std::optional<std::string>& config_path) {
    std::string path = settings_path(config_path);
    std::string error;
    bool ok = update_agent_config(
        path,
        [&](Value& doc) {
            // The sections are created when missing; an earlier fingerprint for the same root is
            // overwritten, so one root holds one approval.
            Value& trust = ensure_section(doc, "mcp_trust");
            Value& projects = ensure_section(trust, "projects");
            projects[project_root] = fingerprint;
            return true;
        },
        &error);
    if (!ok) log().error(fmt::format("Failed to save config to {}: {}", path, error));
    return ok;
}

bool revoke_project_mcp_trust(const std::string& project_root, const std::optional<std::string>& config_path) {
    std::string path = settings_path(config_path);
    std::string error;
    bool ok = update_agent_config(
        path,
        [&](Value& doc) {
            // Each step reports no change when there is nothing to remove for this root.
            if (!doc.contains("mcp_trust") || !doc["mcp_trust"].is_object()) return false;
            Value& trust = doc["mcp_trust"];
            if (!trust.contains("projects") || !trust["projects"].is_object()) return false;
            Value& projects = trust["projects"];
            if (!projects.contains(project_root)) return false;
            projects.erase(project_root);
            return true;
        },
        &error, false);
    if (!ok) log().error(fmt::format("Failed to save config to {}: {}", path, error));
    return ok;
}

// ---- loading ----

namespace {

// Pre-flight checks of every server; all failures in one error.
void preflight(const Value& servers) {
    // Every server is checked before any is started, and all failures come back in one
    // RuntimeError. Stdio servers need their command on PATH; the others get a HEAD request
    // limited to 2 seconds.
    std::vector<std::string> failures;
    for (const auto& [name, server] : servers.items()) {
        std::string type = mcp_server_transport(server);
        if (type == "stdio") {
            std::string command = server.contains("command") ? value_text(server["command"]) : "";
            if (command.empty()) {
                failures.push_back("MCP server '" + name + "': missing 'command' in config.");
            } else if (!find_on_path(command)) {
                failures.push_back("MCP server '" + name + "': command '" + command +
                                   "' not found on PATH. Install it or check your MCP config.");
            }
        } else {
            std::string url = server.contains("url") ? value_text(server["url"]) : "";
            if (url.empty()) {
                failures.push_back("MCP server '" + name + "': missing 'url' in config.");
                // Without a URL there is nothing to probe, so the server is listed as failed and
                // skipped.
                continue;
            }
            HttpRequest req;
            req.method = "HEAD";
            req.url = url;
            req.connect_timeout_ms = 2000;
            req.timeout_ms = 2000;
            try {
                HttpClient::perform(req);  // any answer, error statuses included, is reachable
            } catch (const HttpError& e) {
                failures.push_back("MCP server '" + name + "': URL '" + url + "' is unreachable: " + e.what() +
                                   ". Check that the URL is correct and the server is running.");
            }
        }
    }
    if (failures.empty()) return;
    std::string msg = "Pre-flight health check(s) failed:";
    for (const auto& f : failures) msg += "\n  - " + f;
    throw runtime_error(msg);
}

// Loads every server's tools, all of it by `deadline` (each step within its
// own limit too), so that a server that never answers ends the loading with
// its name in the error.
McpLoadResult load_tools(const Value& config, std::chrono::steady_clock::time_point deadline) {
    const Value& servers = config["mcpServers"];
    // The limit of one step: its own limit cut to the time left, throwing once the deadline has
    // passed. Example: with 12 s left, a 30 s handshake limit becomes 12 s; with 40 s left it
    // stays 30 s.
    auto left = [&](std::chrono::milliseconds own) {
        auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (rest.count() <= 0)
            throw runtime_error(fmt::format("the MCP servers did not load within {} seconds",
                                            MCP_LOAD_TIMEOUT.count() / 1000));
        return std::min(own, rest);
    };
    std::vector<std::pair<std::string, McpConnection>> connections;
    for (const auto& [name, server] : servers.items()) connections.emplace_back(name, connection_of(server));
    auto manager = std::make_shared<MCPSessionManager>();
    try {
        // If building the client throws, the still empty manager is cleaned up and the failure is
        // reported as RuntimeError.
        manager->client = std::make_shared<MultiServerMcpClient>(std::move(connections));
    } catch (const std::exception& e) {
        manager->cleanup();
        throw runtime_error(std::string("Failed to initialize MCP client: ") + e.what());
    }
    McpLoadResult result;
    for (const auto& [name, server] : servers.items()) {
        try {
            // Each session goes to the manager right after opening, so when a later server or step
            // fails, cleanup closes every session opened so far and the error names the server
            // that failed.
            auto session = manager->client->session(name, left(MCP_HANDSHAKE_TIMEOUT));
            manager->push(session);
            MCPServerInfo info{name, mcp_server_transport(server), {}};
            for (const auto& tool : session->list_tools(left(MCP_LIST_TIMEOUT))) {
                ToolPtr t = make_mcp_tool(session, tool);
                info.tools.push_back({t->name, t->description});
                result.tools.push_back(std::move(t));
            }
            log().info(fmt::format("Loaded {} tools from MCP server '{}'", info.tools.size(), name));
            result.servers.push_back(std::move(info));
        } catch (const std::exception& e) {
            manager->cleanup();
            throw runtime_error(load_error(name, e.what()));
        }
    }
    // Tools are ordered by runtime name across all servers; stable_sort keeps equal names in
    // server order, while result.servers keeps configuration order.
    std::stable_sort(result.tools.begin(), result.tools.end(),
                     [](const ToolPtr& a, const ToolPtr& b) { return a->name < b->name; });
    result.manager = std::move(manager);
    return result;
}

}  // namespace

McpLoadResult resolve_and_load_mcp_tools(const McpLoadOptions& options) {
    // With no_mcp nothing is discovered or started and the result is empty.
    if (options.no_mcp) return {};
    std::vector<std::string> user_paths, project_paths;
    try {
        auto found = discover_mcp_configs(options.project_context);
        std::tie(user_paths, project_paths) = classify_discovered_configs(found);
    } catch (const std::exception& e) {
        // A failed discovery only warns; an explicit file can still be loaded.
        log().warning(fmt::format("MCP config auto-discovery failed: {}", e.what()));
    }

    std::vector<Value> configs;
    for (const auto& p : user_paths)
        if (auto c = load_mcp_config_lenient(p)) configs.push_back(std::move(*c));

    // Decided lazily at the first project file holding stdio servers, from a fingerprint of every
    // project file, so one approval covers them all together.
    std::optional<bool> stored_trust;  // decided once, over all project-level files
    for (const auto& p : project_paths) {
        auto c = load_mcp_config_lenient(p);
        if (!c) continue;
        // A project file without stdio servers needs no trust; an explicit trust flag of true
        // admits every project file.
        if (!has_stdio(*c) || options.trust_project_mcp == true) {
            configs.push_back(std::move(*c));
            continue;
        }
        // Stored trust is consulted only when no flag was given; a flag of false goes straight to
        // dropping the stdio servers.
        if (!options.trust_project_mcp.has_value()) {
            if (!stored_trust) {
                std::string root = resolved(project_base(options.project_context));
                stored_trust = is_project_mcp_trusted(root, compute_config_fingerprint(project_paths));
            }
            if (*stored_trust) {
                configs.push_back(std::move(*c));
                continue;
            }
        }
        std::vector<std::string> skipped;
        // The sse/http servers of an untrusted file are kept; when it held only stdio servers
        // nothing of it is added.
        auto rest = without_stdio(*c, skipped);
        if (options.trust_project_mcp.has_value())
            log().warning(fmt::format("Skipped untrusted project stdio MCP servers: {}", join(skipped, "; ")));
        else
            log().warning(fmt::format("Skipped untrusted project stdio MCP servers (config changed or not yet "
                                      "approved): {}",
                                      join(skipped, "; ")));
        if (rest) configs.push_back(std::move(*rest));
    }

    // The explicit file is loaded strictly, so its errors reach the caller; added last, its
    // servers override all discovered ones. A relative path is resolved against the project
    // context, or else the working directory.
    if (options.explicit_config_path) {
        std::string path = expand_home(*options.explicit_config_path);
        if (!path.empty() && path[0] != '/') {
            path = options.project_context ? options.project_context->resolve_user_path(path)
                                           : (fs::path(current_dir()) / path).string();
        }
        configs.push_back(load_mcp_config(path));
    }

    if (configs.empty()) return {};
    Value merged = merge_mcp_configs(configs);
    if (merged["mcpServers"].empty()) return {};
    // The merged servers are checked again, and any problem is reported as RuntimeError naming the
    // invalid configuration.
    for (const auto& [name, server] : merged["mcpServers"].items()) {
        try {
            validate_server_config(name, server);
        } catch (const McpError& e) {
            throw runtime_error(std::string("Invalid MCP server configuration: ") + e.what());
        }
    }
    // The deadline is set before the pre-flight checks, so their time counts against the loading
    // limit as well.
    const auto deadline = std::chrono::steady_clock::now() + MCP_LOAD_TIMEOUT;
    preflight(merged["mcpServers"]);
    return load_tools(merged, deadline);
}

// Loads one file strictly, with no discovery, no trust check and no pre-flight checks.
McpLoadResult get_mcp_tools(const std::string& path) {
    return load_tools(load_mcp_config(path), std::chrono::steady_clock::now() + MCP_LOAD_TIMEOUT);
}

// An absent, malformed or empty "mcpServers" gives an empty result; validation errors keep their
// own kinds here instead of being wrapped.
McpLoadResult load_mcp_servers(const Value& config) {
    if (!config.is_object() || !config.contains("mcpServers") || !config["mcpServers"].is_object() ||
        config["mcpServers"].empty())
        return {};
    for (const auto& [name, server] : config["mcpServers"].items()) validate_server_config(name, server);
    const auto deadline = std::chrono::steady_clock::now() + MCP_LOAD_TIMEOUT;
    preflight(config["mcpServers"]);
    return load_tools(config, deadline);
}

// nullopt when no question is needed (discovery failed, no project files, or no project stdio
// servers); true for the flag, a stored matching fingerprint or a "y" answer; false otherwise.
std::optional<bool> check_mcp_project_trust(bool trust_flag, std::istream& in, std::ostream& err, bool color) {
    std::vector<std::string> project_paths;
    std::string root;
    try {
        ProjectContext ctx = ProjectContext::from_user_cwd(current_dir());
        auto [user, project] = classify_discovered_configs(discover_mcp_configs(ctx));
        project_paths = std::move(project);
        root = ctx.project_root() ? *ctx.project_root() : ctx.user_cwd();
    } catch (const std::exception& e) {
        log().debug(fmt::format("MCP trust check: {}", e.what()));
        return std::nullopt;
    }
    if (project_paths.empty()) return std::nullopt;
    std::vector<StdioServerCommand> stdio;
    for (const auto& p : project_paths)
        if (auto c = load_mcp_config_lenient(p))
            for (auto& s : extract_stdio_server_commands(*c)) stdio.push_back(std::move(s));
    if (stdio.empty()) return std::nullopt;
    // The flag approves this run only; no trust is stored.
    if (trust_flag) return true;
    std::string fingerprint = compute_config_fingerprint(project_paths);
    if (is_project_mcp_trusted(root, fingerprint)) return true;

    // ANSI codes are used only when asked for; otherwise the strings are empty and the text is
    // plain.
    const char* bold_yellow = color ? "\033[1;33m" : "";
    const char* bold = color ? "\033[1m" : "";
    const char* reset = color ? "\033[0m" : "";
    err << "\n" << bold_yellow << "Project MCP servers require approval:" << reset << "\n";
    // Every text from the project files goes through shown, so no name or argument can hide what
    // is being approved.
    for (const auto& s : stdio) {
        std::string line = shown(s.command);
        for (const auto& a : s.args) line += " " + shown(a);
        err << "  " << bold << "\"" << shown(s.name) << "\"" << reset << ":  " << line << "\n";
    }
    err << "\n" << "Allow? [y/N]: " << std::flush;
    std::string answer;
    // End of input or a read failure counts as an empty answer, which is a refusal.
    if (!std::getline(in, answer)) answer.clear();
    size_t b = answer.find_first_not_of(" \t\r\n");
    size_t e = answer.find_last_not_of(" \t\r\n");
    // The answer is trimmed and lowercased, so " Y\r" is accepted, while "yes" is not and is
    // refused.
    answer = b == std::string::npos ? "" : answer.substr(b, e - b + 1);
    std::transform(answer.begin(), answer.end(), answer.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (answer != "y") return false;
    // The approval holds for this run whatever trust_project_mcp returns; a failed save is only
    // logged there.
    trust_project_mcp(root, fingerprint);
    return true;
}

namespace {

// Writes through to a stdio stream.
class FileWriteBuf : public std::streambuf {
public:
    // Writes straight to the FILE with no buffer of its own; the FILE is borrowed, never closed.
    explicit FileWriteBuf(FILE* f) : f_(f) {}

protected:
    int_type overflow(int_type c) override {
        // An eof passed to overflow carries no character, so it reports success without writing.
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        return std::fputc(c, f_) == EOF ? traits_type::eof() : c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        return static_cast<std::streamsize>(std::fwrite(s, 1, static_cast<size_t>(n), f_));
    }
    // Flushing the stream flushes the FILE, so the prompt shows before the answer is read.
    int sync() override { return std::fflush(f_) == 0 ? 0 : -1; }

private:
    FILE* f_;
};

}  // namespace

// When standard input is a terminal, the question goes to the controlling terminal with color;
// otherwise to standard error, colored only when that is a terminal.
std::optional<bool> check_mcp_project_trust(bool trust_flag) {
    // Typed at a terminal, the question shows on it, also when standard
    // error goes to a file. The commands listed are not logged: their
    // arguments may hold secrets.
    if (::isatty(STDIN_FILENO)) {
        ControllingTerminal tty;
        if (tty.is_open()) {
            FileWriteBuf buf(tty.stream());
            std::ostream on_tty(&buf);
            return check_mcp_project_trust(trust_flag, std::cin, on_tty, true);
        }
    }
    return check_mcp_project_trust(trust_flag, std::cin, std::cerr, ::isatty(STDERR_FILENO) == 1);
}

}  // namespace vxdiag::agent
