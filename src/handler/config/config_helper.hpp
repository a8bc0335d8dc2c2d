#pragma once
// The `config` command: writes ~/.vxdiag/config.yml for the user, either by
// asking a few questions about the hosts it reads from the sys tenant, or from
// a deployment description (an ".ini" or ".yaml" file). The old file is kept:
// as a time-stamped backup by the questions, as config.yml.d by the file form.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/errors.hpp"
#include "common/value.hpp"

namespace vxdiag {

class ConfigHelper {
public:
    // Reads the options `h`, `P`, `u` (default "root@sys"), `p` (default "")
    // from the context and makes the context's cluster view point at that
    // database, so the server-version lookup reaches it.
    explicit ConfigHelper(std::shared_ptr<HandlerContext> context);
    virtual ~ConfigHelper() = default;

    // The interactive form. Failures reach the caller.
    void build_configuration();
    // Asks for the proxy settings and appends a `vxproxy` section to `path`.
    void build_vxproxy_configuration(const std::string& path);
    // One {"ip": ...} per server row, in row order.
    std::vector<Value> get_host_info_list_by_cluster();
    // The cluster's name; nothing when a 2.x/3.x cluster's view has no rows.
    std::optional<std::string> get_cluster_name();
    // The document at `path`; nothing when there is no such YAML file. A file
    // that does not parse fails.
    std::optional<Value> get_old_configuration(const std::string& path);
    // Writes the backup file (the null document for nothing) and returns its path.
    std::string save_old_configuration(const std::optional<Value>& document);

    // The deployment-description form; failures are VXDIAGException with the reason.
    void build_configuration_by_file(const std::string& path);
    void build_configuration_by_ini(const std::string& path);
    void build_configuration_by_yaml(const std::string& path);

    // Questions, asked through the console (the answers are never logged).
    std::string input_with_default(const std::string& prompt, const std::string& def);
    std::string input_password_with_default(const std::string& prompt, const std::string& def);
    bool input_choice_default(const std::string& prompt, const std::string& def);
    int64_t input_choice_by_nu(const std::string& prompt, int64_t def);

    const std::string& config_path() const { return config_path_; }
    const Value& cluster() const { return cluster_; }

protected:
    // The host record used to list the work directory of an ini host.
    virtual Value ini_host_node(const std::string& host) const;

private:
    std::string ask(const std::string& question, bool secret);
    std::string server_version();
    std::string backup_dir() const;
    // Moves an existing config.yml to config.yml.d, then writes `document` sorted.
    void replace_with_sorted(const Value& document);
    // Names listed by "ls <dir>" on the host; failures carry the host's message.
    std::vector<std::string> list_work_dir(const std::string& host, const std::string& work_dir);

    std::shared_ptr<HandlerContext> context_;
    IOPtr stdio_;
    std::optional<std::string> db_host_;
    std::optional<std::string> db_port_;
    std::string sys_user_;
    std::string sys_password_;
    std::string config_path_;
    Value inner_config_;
    Value cluster_;
};

// The login name of the user running the tool.
std::string current_login_name();

}  // namespace vxdiag
