#pragma once
// `gather clog` / `gather slog`: on every server node of an older cluster,
// runs the admin dump utility over the commit-log or storage-log files of the
// time window in a fresh private directory, packs it, downloads the pack and
// turns it into a zip file (optionally with a per-node password) in the
// gather pack directory.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/result.hpp"
#include "common/value.hpp"

namespace vxdiag {

class SshClient;

// Names of the files of one "ls -l --time-style '+.%Y%m%d%H%M%S' | awk
// '{print $7,$6}'" listing whose modification time lies strictly inside the
// window ("yyyy-mm-dd hh:mm:ss" ends). A line is "<name> .<14 digits>".
std::vector<std::string> select_vxadmin_files(const std::string& listing, const std::string& from_time_str,
                                              const std::string& to_time_str);

class GatherVxAdminHandler : public BaseShellHandler {
public:
    static constexpr int FILE_COUNT_LIMIT = 20;
    static constexpr size_t PASSWORD_LENGTH = 16;

    // `is_scene` is accepted for the common gatherer signature and ignored.
    explicit GatherVxAdminHandler(const HandlerContext& context, std::string gather_pack_dir = "./",
                                  bool is_scene = false);
    VxdiagResult handle();

    // One visited node.
    struct NodeOutcome {
        std::string node;               // the node's ip
        std::string error;              // empty on success
        std::optional<int64_t> size;    // bytes of the local zip
        int64_t seconds = 0;
        std::string pack_path;
        std::string password;           // empty when none
    };
    const std::vector<NodeOutcome>& outcomes() const { return outcomes_; }
    const std::string& from_time_str() const { return from_time_str_; }
    const std::string& to_time_str() const { return to_time_str_; }
    const std::string& pack_dir() const { return pack_dir_; }

private:
    bool init_option();
    void init_config();
    NodeOutcome gather_node(const Value& node);
    void dump_files(SshClient& client, const Value& node, const std::string& work_dir,
                    const std::vector<std::string>& files);
    const std::string& cluster_version();
    void print_summary();

    HandlerContext context_;
    IOPtr stdio_;
    std::string local_stored_path_;
    std::string pack_dir_;
    int64_t gather_timestamp_ = 0;
    Value nodes_ = Value::array();
    int64_t file_size_limit_ = 2147483648LL;
    std::string vx_admin_mode_ = "clog";
    std::string from_time_str_, to_time_str_;
    bool zip_encrypt_ = false;
    std::string config_path_;
    std::string temp_dir_ = "/tmp";
    std::optional<std::string> version_;
    std::vector<NodeOutcome> outcomes_;
};

}  // namespace vxdiag
