#pragma once
// `gather clog` / `gather slog`: on every server node of an older cluster,
// runs the admin dump utility over the commit-log or storage-log files of the
// time window in a fresh private directory, packs it, downloads the pack and
// turns it into a zip file (optionally with a per-node password) in the
// gather pack directory.
#include <optional>
#include <string>
#include <vector>

#include "handler/gather/node_gather_base.hpp"

namespace vxdiag {

// Names of the files of one "ls -l --time-style '+.%Y%m%d%H%M%S' | awk
// '{print $7,$6}'" listing whose modification time lies strictly inside the
// window ("yyyy-mm-dd hh:mm:ss" ends). A line is "<name> .<14 digits>".
std::vector<std::string> select_vxadmin_files(const std::string& listing, const std::string& from_time_str,
                                              const std::string& to_time_str);

class GatherVxAdminHandler : public NodeGatherBase {
public:
    static constexpr size_t FILE_COUNT_LIMIT = 20;
    static constexpr size_t PASSWORD_LENGTH = 16;

    // There is no scene mode: `is_scene` is accepted and ignored.
    explicit GatherVxAdminHandler(const HandlerContext& context, std::string gather_pack_dir = "./",
                                  bool is_scene = false);
    VxdiagResult handle() override;

    const std::string& from_time_str() const { return from_time_str_; }
    const std::string& to_time_str() const { return to_time_str_; }

private:
    bool init_option();
    void gather_node(const Value& node, NodeOutcome& out);
    // Adds one dump step per file to `script`; returns their indexes.
    std::vector<size_t> dump_files(command::HostScript& script, const Value& node, const std::string& work_dir,
                                   const std::vector<std::string>& files);
    const std::optional<std::string>& cluster_version();
    VxdiagResult finish_with_passwords(const std::string& title);

    std::string vx_admin_mode_ = "clog";
    std::string from_time_str_, to_time_str_;
    bool zip_encrypt_ = false;
    std::string config_path_;
    std::optional<std::string> version_;
    bool version_looked_up_ = false;
};

}  // namespace vxdiag
