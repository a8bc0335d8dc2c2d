#pragma once
// `gather core`: after a server crash, finds the core files of the time window
// on every server node, shows them with their sizes, asks whether to download
// them and copies them one by one, unpacked, into the pack directory.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "handler/gather/core_file_listing.hpp"
#include "handler/gather/node_gather_base.hpp"

namespace vxdiag {

class GatherCoreHandler : public NodeGatherBase {
public:
    GatherCoreHandler(const HandlerContext& context, std::string gather_pack_dir = "./", bool is_scene = false);

    VxdiagResult handle() override;

    const std::optional<std::string>& from_time() const { return from_time_; }
    const std::optional<std::string>& to_time() const { return to_time_; }

    // The files of `found` (core directory's first) whose listed time meets the
    // window, each announced as selected or not, without a second record of an
    // inode already taken.
    std::vector<CoreFileRecord> select(const std::vector<CoreFileRecord>& found) const;

private:
    void init_time_window();
    void gather_node(const Value& node, NodeOutcome& out);
    // The server logs of the listing (step `step` of `script`) that the
    // window covers; warnings for a bad window or a failed listing.
    std::vector<std::string> crash_logs_in_window(const command::HostScript& script, size_t step);
    // Asks about the `count` files of `total` bytes listed for node `ip`.
    bool confirm_download(const std::string& ip, size_t count, int64_t total);
    std::string local_copy_path(const std::string& ip, const CoreFileRecord& file);

    std::optional<std::string> from_time_;
    std::optional<std::string> to_time_;
    std::string since_;
    bool assume_yes_ = false;
    std::vector<std::string> unconfirmed_nodes_;  // silent mode, nobody to ask
    std::set<std::string> local_names_;           // local copies made in this run
};

}  // namespace vxdiag
