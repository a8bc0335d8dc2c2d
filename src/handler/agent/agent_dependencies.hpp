#pragma once
// The agent's cluster registry: the cluster configuration files of the work
// directory (found by short name or path, listed), the active cluster of one
// `agent` run with one cached database connection per configuration file, and
// the agent settings record derived from agent.yml.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/io/io.hpp"
#include "common/value.hpp"

namespace vxdiag {
class VXConnector;
}

namespace vxdiag::agent {

// The work directory ($VXDIAG_HOME, else ~/.vxdiag; absolute). Read at each
// call, so a test (or a caller) that points VXDIAG_HOME elsewhere is followed.
std::string vxdiag_config_dir();
// The default cluster configuration: config.yml in the work directory.
std::string default_cluster_config();

// True when a configuration name is a path: it holds "/" or begins with "~"
// (after trimming).
bool is_config_path_text(std::string_view config_path);
// `path` trimmed, home-expanded, made absolute and normalised.
std::string absolute_config_path(std::string_view path);

// The file a short name or path names, as an absolute path, or nullopt.
// Text holding "/" or beginning with "~" is a path (home-expanded, made
// absolute); anything else is tried as <work dir>/<name>, then with ".yml",
// then with ".yaml". Only regular files count.
std::optional<std::string> resolve_cluster_config_path(std::string_view config_path);

// The `vxcluster` section of a cluster configuration file, or an empty map
// for a missing, unreadable or malformed file (nothing is reported).
Value read_vxcluster_config(const std::string& path);

struct ClusterConfigEntry {
    std::string path;        // absolute
    std::string file_name;
    std::string short_name;  // file name without ".yml" / ".yaml"
    bool is_default = false;
    std::string vx_cluster_name;
    std::string db_host;
    bool has_vxcluster = false;
};

// The YAML files of the work directory that describe a cluster: the default
// file first, then by file name without regard to case; hidden files and
// files without a `vxcluster` section are left out.
std::vector<ClusterConfigEntry> discover_vxcluster_configs();

// One cached database connection of the registry. A connection carries one
// statement at a time: hold lock() while using connector().
class ClusterConnection {
public:
    explicit ClusterConnection(std::unique_ptr<VXConnector> connector);
    ~ClusterConnection();
    ClusterConnection(const ClusterConnection&) = delete;
    ClusterConnection& operator=(const ClusterConnection&) = delete;

    std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(mutex_); }
    VXConnector& connector() { return *connector_; }
    // Ends the session (waits for a statement in progress to finish).
    void close();

private:
    std::mutex mutex_;
    std::unique_ptr<VXConnector> connector_;
};
using ClusterConnectionPtr = std::shared_ptr<ClusterConnection>;

// The database connection of one cluster section, or null when db_host,
// db_port or tenant_sys.user is missing (a warning is logged). A connector
// whose first connection attempt failed is still returned: its next
// statement tries again and fails with the reason.
ClusterConnectionPtr build_cluster_connection(const Value& section);

// The cluster registry of one `agent` run. Every operation is safe to call
// from several threads: tool calls read it while the terminal's /use switches
// the active cluster from a worker thread.
class AgentDependencies {
public:
    AgentDependencies(Value cluster_config, IOPtr stdio, std::string config_path,
                      std::string vexora_knowledge_bearer_token = "");
    ~AgentDependencies();
    AgentDependencies(const AgentDependencies&) = delete;
    AgentDependencies& operator=(const AgentDependencies&) = delete;

    // (ok, message). A failed switch changes nothing; a successful one drops
    // (and so closes) the cached connections of the old and the new path.
    std::pair<bool, std::string> switch_cluster(std::string_view config_path);
    std::string current_cluster_info() const;
    // The connection of a named cluster (short name or path) or, without a
    // name, of the active one; cached per configuration path. Null when the
    // file names no usable cluster.
    ClusterConnectionPtr get_db_connector(std::optional<std::string_view> config_path = std::nullopt);
    // Closes every cached connection and empties the cache.
    void close();

    const IOPtr& stdio() const { return stdio_; }
    std::string config_path() const;
    Value cluster_config() const;
    std::string vexora_knowledge_bearer_token() const;

private:
    mutable std::mutex mutex_;
    Value cluster_config_;
    IOPtr stdio_;
    std::string config_path_;
    std::map<std::string, ClusterConnectionPtr> connectors_;
    std::string vexora_knowledge_bearer_token_;
};

// The handler's active-path cell: the configuration path the diagnostic
// tools use when a call names no cluster. Written by /use from a worker
// thread, read by tool calls.
class ActivePathCell {
public:
    explicit ActivePathCell(std::string path = "") : path_(std::move(path)) {}
    std::string get() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return path_;
    }
    void set(std::string path) {
        std::lock_guard<std::mutex> lock(mutex_);
        path_ = std::move(path);
    }

private:
    mutable std::mutex mutex_;
    std::string path_;
};

// The agent settings record (from the settings map the agent command reads
// out of agent.yml).
struct AgentConfig {
    bool mcp_enabled = true;
    Value mcp_servers = Value::object();
    bool skills_enabled = true;
    std::string skills_directory;
    bool skills_validate = true;
    int64_t skills_script_timeout = 60;
    bool skills_run_script_tool = false;
    bool show_welcome = true;
    bool show_beta_warning = true;
    bool clear_screen = true;
    std::string prompt = "vxdiag agent> ";
    bool tool_approval = true;
    bool stream_output = false;
    bool show_usage_after_turn = false;
    bool show_tool_trace = true;
    bool show_usage_cost = false;
    bool auto_compact = true;
    std::optional<int64_t> context_window_tokens;
    double auto_compact_threshold_ratio = 0.85;
    int64_t auto_compact_min_messages = 2;
    bool vexora_knowledge_enabled = false;
    std::string vexora_knowledge_bearer_token;

    // Absent sections count as empty and absent keys keep their defaults.
    // Booleans given as text follow the program's rule ("false", "0", "no",
    // "off" and "" are false); a value of the wrong kind keeps the default.
    static AgentConfig from_dict(const Value& config);
};

}  // namespace vxdiag::agent
