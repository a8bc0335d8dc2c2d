/*
 * Resolves cluster configuration names to files in the work directory, reads their `vxcluster`
 * section and lists the files that have one. `AgentDependencies` guards the active path, its
 * section and a map from configuration path to shared `ClusterConnection` with one mutex. It does
 * file reads and connects outside that mutex, and holds it only to read or swap state.
 * `AgentConfig::from_dict` turns the merged settings map into typed fields with lenient
 * conversions, so a bad value keeps the field's default.
 */
#include "handler/agent/agent_dependencies.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "common/config/constants.hpp"
#include "common/tool/file_util.hpp"
#include "common/tool/string_utils.hpp"
#include "common/tool/yaml_utils.hpp"
#include "common/vx_connector.hpp"
#include "handler/agent/session/debug_log.hpp"

namespace vxdiag::agent {

namespace fs = std::filesystem;

namespace {

AgentLogger& logger() { return agent_logger("agent.dependencies"); }

std::string trimmed(std::string_view s) { return std::string(StringUtils::trim(s)); }

bool is_path_like(const std::string& s) { return is_config_path_text(s); }

std::string absolute_path(const std::string& path) { return absolute_config_path(path); }

// The `error_code` overload makes a missing or unreadable path count as "not a file" instead of
// throwing.
bool is_regular_file(const std::string& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// Text of a scalar member ("" when absent or null).
std::string member_text(const Value& map, const char* key) {
    // A non-map `map` (null, list, scalar) yields "" like an absent key, so callers can pass any
    // section unchecked.
    if (!map.is_object()) return "";
    auto it = map.find(key);
    if (it == map.end() || it->is_null()) return "";
    return value_text(*it);
}

// Only the characters of `s` are lowered, so `suffix` must be given in lower case. For example,
// "prod.YML" matches ".yml", but nothing matches ".YML".
bool ends_with_ci(std::string_view s, std::string_view suffix) {
    if (s.size() < suffix.size()) return false;
    for (size_t i = 0; i < suffix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[s.size() - suffix.size() + i])) != suffix[i]) return false;
    return true;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

}  // namespace

bool is_config_path_text(std::string_view config_path) {
    std::string s = trimmed(config_path);
    // A "~" counts only as the first character: "~/x.yml" and "a/b" are paths, while "prod" and
    // "x~" are short names.
    return s.find('/') != std::string::npos || s.rfind('~', 0) == 0;
}

std::string absolute_config_path(std::string_view path) {
    // If `fs::absolute` fails, the expanded text is kept as it is and still normalised. For
    // example, "~/a/../b.yml" becomes "<home>/b.yml".
    std::string expanded = FileUtil::expand_user(trimmed(path));
    std::error_code ec;
    fs::path p = fs::absolute(expanded, ec);
    if (ec) p = fs::path(expanded);
    return p.lexically_normal().string();
}

std::string vxdiag_config_dir() { return get_vxdiag_workspace(); }

std::string default_cluster_config() { return (fs::path(vxdiag_config_dir()) / "config.yml").string(); }

std::optional<std::string> resolve_cluster_config_path(std::string_view config_path) {
    std::string value = trimmed(config_path);
    if (value.empty()) return std::nullopt;
    // A path-like value is never looked up in the work directory. It either names an existing
    // regular file or resolves to nothing.
    if (is_path_like(value)) {
        std::string path = absolute_path(value);
        if (is_regular_file(path)) return path;
        return std::nullopt;
    }
    fs::path dir(vxdiag_config_dir());
    // Trying "" first lets an exact file name win. For "prod", the candidates are <dir>/prod,
    // <dir>/prod.yml and <dir>/prod.yaml, and the first regular file is returned.
    for (const char* ext : {"", ".yml", ".yaml"}) {
        std::string candidate = absolute_path((dir / (value + ext)).string());
        if (is_regular_file(candidate)) return candidate;
    }
    return std::nullopt;
}

Value read_vxcluster_config(const std::string& path) {
    // Every failure, including an exception from the loader, collapses to an empty map. Callers
    // therefore treat "empty" as "no usable cluster" and have no error text to show.
    try {
        Value doc = YamlUtils::load_file(path);
        if (doc.is_null()) return Value::object();
        if (!doc.is_object()) return Value::object();
        auto it = doc.find("vxcluster");
        if (it == doc.end() || it->is_null()) return Value::object();
        // A section that is not a map counts as no section.
        if (!it->is_object()) return Value::object();
        return *it;
    } catch (...) {
        return Value::object();
    }
}

std::vector<ClusterConfigEntry> discover_vxcluster_configs() {
    std::vector<ClusterConfigEntry> out;
    std::string dir = vxdiag_config_dir();
    std::error_code ec;
    // A missing work directory gives an empty list, not an error.
    if (!fs::is_directory(dir, ec)) return out;
    std::string default_path = absolute_path(default_cluster_config());
    std::vector<std::string> names;
    // Iteration stops quietly at the first directory error and keeps the names gathered so far.
    // Names are collected first and the files are read in a second pass.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.empty() || name.front() == '.') continue;
        if (!ends_with_ci(name, ".yml") && !ends_with_ci(name, ".yaml")) continue;
        std::error_code fec;
        // `directory_entry::is_regular_file` follows symbolic links, so a link to a YAML file is
        // listed, while a directory called "x.yml" is not.
        if (!it->is_regular_file(fec)) continue;
        names.push_back(name);
    }
    for (const auto& name : names) {
        ClusterConfigEntry e;
        e.path = absolute_path((fs::path(dir) / name).string());
        e.file_name = name;
        // ".yaml" is five characters and ".yml" four: "Prod.YAML" gives "Prod" and "a.yml" gives
        // "a".
        if (ends_with_ci(name, ".yaml")) e.short_name = name.substr(0, name.size() - 5);
        else e.short_name = name.substr(0, name.size() - 4);
        // Both sides come from `absolute_path`, so the default file is recognised by its
        // normalised absolute path.
        e.is_default = e.path == default_path;
        Value section = read_vxcluster_config(e.path);
        e.has_vxcluster = section.is_object() && !section.empty();
        e.vx_cluster_name = member_text(section, "vx_cluster_name");
        e.db_host = member_text(section, "db_host");
        // Entries are filled in before the check, but only files with a non-empty `vxcluster` map
        // are kept. `vx_cluster_name` or `db_host` may still be "".
        if (e.has_vxcluster) out.push_back(std::move(e));
    }
    // The comparator puts the default file first, then orders by lower-cased file name. For
    // example, "B.yml", "config.yml" and "a.yaml" sort as config.yml, a.yaml, B.yml.
    std::stable_sort(out.begin(), out.end(), [](const ClusterConfigEntry& a, const ClusterConfigEntry& b) {
        if (a.is_default != b.is_default) return a.is_default;
        return lower(a.file_name) < lower(b.file_name);
    });
    return out;
}

// ---------------------------------------------------------------- connections

ClusterConnection::ClusterConnection(std::unique_ptr<VXConnector> connector) : connector_(std::move(connector)) {}

ClusterConnection::~ClusterConnection() = default;

void ClusterConnection::close() {
    // Taking the connection's mutex makes `close` wait until whoever holds `lock()` is done. Only
    // the connector's inner connection is reset, and any exception from that is swallowed.
    std::lock_guard<std::mutex> lock(mutex_);
    try {
        if (connector_ && connector_->conn) connector_->conn.reset();
    } catch (...) {
    }
}

ClusterConnectionPtr build_cluster_connection(const Value& section) {
    // `db_port` is kept as a `Value` because it may be a number or text. `port_text` is only used
    // for checks and messages.
    std::string host = member_text(section, "db_host");
    Value port = section.is_object() && section.contains("db_port") ? section["db_port"] : Value();
    std::string port_text = port.is_null() ? "" : value_text(port);
    const Value* tenant = find_path(section, {"tenant_sys"});
    std::string user = "root@sys";
    std::string password;
    // "root@sys" is used only when `tenant_sys` has no `user` key. A `user` that is present but
    // null or empty becomes "" and is refused below.
    if (tenant && tenant->is_object()) {
        if (tenant->contains("user")) user = member_text(*tenant, "user");
        password = member_text(*tenant, "password");
    }
    // A numeric 0 counts as a missing port, as does an absent or null one. A non-empty text port
    // passes this check as given.
    bool port_missing = port_text.empty() || (port.is_number() && port.get<double>() == 0);
    if (host.empty() || port_missing || user.empty()) {
        logger().warning(fmt::format("Cannot build VXConnector: missing db_host={}, db_port={}, user={}",
                                     host.empty() ? "None" : host, port_text.empty() ? "None" : port_text,
                                     user.empty() ? "None" : user));
        return nullptr;
    }
    try {
        // A constructor that throws is reported as a warning and turned into null, so callers only
        // ever test for null.
        auto connector = std::make_unique<VXConnector>(nullptr, host, port, user, password);
        return std::make_shared<ClusterConnection>(std::move(connector));
    } catch (const std::exception& e) {
        logger().warning(fmt::format("VXConnector failed to connect to {}:{} \u2014 {}", host, port_text, e.what()));
        return nullptr;
    }
}

// ---------------------------------------------------------------- registry

AgentDependencies::AgentDependencies(Value cluster_config, IOPtr stdio, std::string config_path,
                                     std::string vexora_knowledge_bearer_token)
    : cluster_config_(cluster_config.is_object() ? std::move(cluster_config) : Value::object()),
      stdio_(std::move(stdio)),
      config_path_(std::move(config_path)),
      vexora_knowledge_bearer_token_(std::move(vexora_knowledge_bearer_token)) {}

AgentDependencies::~AgentDependencies() = default;

std::string AgentDependencies::config_path() const {
    // Each getter returns a copy taken under the lock, so callers hold nothing that a concurrent
    // `switch_cluster` could change. Two separate getter calls may see different switches.
    std::lock_guard<std::mutex> lock(mutex_);
    return config_path_;
}

Value AgentDependencies::cluster_config() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cluster_config_;
}

std::string AgentDependencies::vexora_knowledge_bearer_token() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return vexora_knowledge_bearer_token_;
}

std::pair<bool, std::string> AgentDependencies::switch_cluster(std::string_view config_path) {
    // Resolving the name and reading the file happen before the lock is taken, so a slow or
    // failing file touches no state.
    std::string value = trimmed(config_path);
    if (value.empty()) return {false, "config_path must be non-empty"};
    std::optional<std::string> resolved = resolve_cluster_config_path(value);
    if (!resolved) {
        if (is_path_like(value)) return {false, "Config file not found: " + absolute_path(value)};
        return {false, "Config file not found under ~/.vxdiag/ (tried: " + value + ", " + value + ".yml)"};
    }
    Value section = read_vxcluster_config(*resolved);
    // A missing, malformed or empty `vxcluster` section fails here before anything is changed.
    if (section.empty()) return {false, "No 'vxcluster' section found in " + *resolved};

    // Dropped connections close once no query holds them any more.
    std::vector<ClusterConnectionPtr> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The entry of the old active path and the entry of the new path are both dropped. The
        // next `get_db_connector` for either path therefore builds from the configuration read
        // now.
        for (const std::string& key : {config_path_, *resolved}) {
            auto it = connectors_.find(key);
            if (it != connectors_.end()) {
                dropped.push_back(std::move(it->second));
                connectors_.erase(it);
            }
        }
        config_path_ = *resolved;
        cluster_config_ = section;
    }
    // The dropped pointers are released after the lock is gone. A connection destroyed here,
    // because no query held it, is not torn down while the registry is locked.
    dropped.clear();
    // The path is used as the name only when the key is absent. A null `vx_cluster_name` gives "".
    std::string name = section.contains("vx_cluster_name") ? member_text(section, "vx_cluster_name") : *resolved;
    return {true, "Switched to cluster '" + name + "' using config " + *resolved};
}

std::string AgentDependencies::current_cluster_info() const {
    Value section;
    std::string cfg;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        section = cluster_config_;
        // An empty active path is reported as the default file, so the message always names some
        // file.
        cfg = config_path_.empty() ? default_cluster_config() : config_path_;
    }
    if (section.empty()) {
        std::error_code ec;
        // The two messages separate an existing file without a usable section from no file at all.
        if (fs::exists(cfg, ec))
            return "Active config file: " + cfg +
                   "\nThe file exists but has no usable ``vxcluster`` section (missing or empty). Run "
                   "``list_vxdiag_clusters`` to see all configs or fix the YAML.";
        return "No cluster configured. Default is ~/.vxdiag/config.yml when using vxdiag. Run "
               "``list_vxdiag_clusters`` to discover existing config files.";
    }
    // An absent, null or empty member shows its placeholder. `db_port` is printed through
    // `value_text`, so a numeric port appears as its number.
    auto field = [&](const char* key, const char* missing) {
        std::string v = member_text(section, key);
        return v.empty() ? std::string(missing) : v;
    };
    return "Active cluster: " + field("vx_cluster_name", "(unnamed)") + "  host=" + field("db_host", "?") + ":" +
           field("db_port", "?") + "  config=" + cfg;
}

ClusterConnectionPtr AgentDependencies::get_db_connector(std::optional<std::string_view> config_path) {
    std::string key;
    Value section;
    // A name that is empty after trimming counts as no name.
    if (config_path && !trimmed(*config_path).empty()) {
        std::string value = trimmed(*config_path);
        std::optional<std::string> resolved = resolve_cluster_config_path(value);
        if (resolved) key = *resolved;
        else if (is_path_like(value)) key = absolute_path(value);
        else return nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = connectors_.find(key);
            if (it != connectors_.end()) return it->second;
        }
        section = read_vxcluster_config(key);
    } else {
        std::string active;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Without a name, the active path is the cache key even when it is "".
            key = config_path_;
            auto it = connectors_.find(key);
            if (it != connectors_.end()) return it->second;
            section = cluster_config_;
            active = config_path_;
        }
        // When the active section is empty, the default file, or the active file read again, is
        // tried. A connection built from it is cached under the active path key.
        if (section.empty()) {
            std::string file = active.empty() ? default_cluster_config() : active;
            if (is_regular_file(file)) section = read_vxcluster_config(file);
        }
    }
    if (section.empty()) return nullptr;
    // Connecting may take long: done outside the registry's lock. Two calls
    // racing for the same cluster keep the first connection cached.
    ClusterConnectionPtr built = build_cluster_connection(section);
    if (!built) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    // `emplace` keeps an entry another thread inserted first. That cached connection is returned
    // and `built` is released with this call's pointer.
    auto [it, inserted] = connectors_.emplace(key, built);
    return it->second;
}

void AgentDependencies::close() {
    std::map<std::string, ClusterConnectionPtr> all;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Swapping empties the cache under the lock. The closes run outside it, because each close
        // may wait for a statement in progress.
        all.swap(connectors_);
    }
    for (auto& [key, connection] : all)
        if (connection) connection->close();
}

// ---------------------------------------------------------------- settings record

namespace {

const Value& section_of(const Value& config, const char* name) {
    // The static empty map is returned by reference for absent or non-map sections, so callers
    // never hold a dangling reference.
    static const Value empty = Value::object();
    if (!config.is_object()) return empty;
    auto it = config.find(name);
    if (it == config.end() || !it->is_object()) return empty;
    return *it;
}

bool as_bool(const Value& v) {
    // A boolean is used directly and text goes through `text_to_bool`. Any other kind falls back
    // to `value_truthy`.
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_string()) return text_to_bool(v.get<std::string>());
    return value_truthy(v);
}

void read_bool(const Value& section, const char* key, bool& field) {
    auto it = section.find(key);
    if (it != section.end()) field = as_bool(*it);
}

std::optional<int64_t> as_int(const Value& v) {
    // A float is truncated toward zero (2.9 gives 2). Text must be entirely an integer after
    // trimming: " 42 " gives 42, while "3.7", "" and out-of-range text give nullopt.
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_number_float()) return static_cast<int64_t>(v.get<double>());
    if (v.is_string()) {
        std::string s = trimmed(v.get<std::string>());
        if (s.empty()) return std::nullopt;
        try {
            size_t pos = 0;
            long long n = std::stoll(s, &pos);
            if (pos == s.size()) return n;
        } catch (...) {
        }
    }
    return std::nullopt;
}

void read_int(const Value& section, const char* key, int64_t& field) {
    auto it = section.find(key);
    if (it == section.end()) return;
    // An unparsable value leaves the field at its default.
    if (auto n = as_int(*it)) field = *n;
}

}  // namespace

AgentConfig AgentConfig::from_dict(const Value& config) {
    AgentConfig c;
    const Value& mcp = section_of(config, "mcp");
    const Value& skills = section_of(config, "skills");
    const Value& ui = section_of(config, "ui");

    read_bool(mcp, "enabled", c.mcp_enabled);
    // `mcp.servers` is copied whatever kind it is, as long as it is not null.
    if (auto it = mcp.find("servers"); it != mcp.end() && !it->is_null()) c.mcp_servers = *it;

    read_bool(skills, "enabled", c.skills_enabled);
    if (auto it = skills.find("directory"); it != skills.end() && !it->is_null())
        c.skills_directory = trimmed(value_text(*it));
    read_bool(skills, "validate", c.skills_validate);
    read_int(skills, "script_timeout", c.skills_script_timeout);
    read_bool(skills, "run_script_tool", c.skills_run_script_tool);

    read_bool(ui, "show_welcome", c.show_welcome);
    read_bool(ui, "show_beta_warning", c.show_beta_warning);
    read_bool(ui, "clear_screen", c.clear_screen);
    if (auto it = ui.find("prompt"); it != ui.end() && !it->is_null()) c.prompt = value_text(*it);
    read_bool(ui, "tool_approval", c.tool_approval);
    read_bool(ui, "stream_output", c.stream_output);
    read_bool(ui, "show_usage_after_turn", c.show_usage_after_turn);
    read_bool(ui, "show_tool_trace", c.show_tool_trace);
    read_bool(ui, "show_usage_cost", c.show_usage_cost);
    read_bool(ui, "auto_compact", c.auto_compact);
    // The key's presence alone decides this: an unparsable value sets `context_window_tokens` to
    // nullopt.
    if (auto it = ui.find("context_window_tokens"); it != ui.end()) c.context_window_tokens = as_int(*it);
    if (auto it = ui.find("auto_compact_threshold_ratio"); it != ui.end()) {
        // A number or numeric text is accepted. Text that `stod` rejects keeps 0.85.
        if (it->is_number()) c.auto_compact_threshold_ratio = it->get<double>();
        else if (it->is_string()) {
            try {
                c.auto_compact_threshold_ratio = std::stod(it->get<std::string>());
            } catch (...) {
            }
        }
    }
    read_int(ui, "auto_compact_min_messages", c.auto_compact_min_messages);

    // `vexora_knowledge` is read from the top level of `config`, not from one of the three
    // sections above.
    if (config.is_object()) {
        auto it = config.find("vexora_knowledge");
        if (it != config.end() && it->is_object()) {
            const Value& k = *it;
            if (auto t = k.find("bearer_token"); t != k.end() && !t->is_null())
                c.vexora_knowledge_bearer_token = trimmed(value_text(*t));
            read_bool(k, "enabled", c.vexora_knowledge_enabled);
        }
    }
    return c;
}

}  // namespace vxdiag::agent
