#pragma once
// `gather awr`: an AWR report of one cluster from the management console.
// The console's workload snapshots of a window are listed, a report between
// the first and the last is created, its console task followed, and the
// report downloaded as HTML into a gather pack directory. Every request
// carries basic authentication; certificates are verified; the password is
// never printed or logged.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/context.hpp"
#include "common/io/io.hpp"
#include "common/result.hpp"
#include "common/value.hpp"
#include "common/zmc/zmc_task.hpp"

namespace vxdiag {

class GatherAwrHandler : public SafeStdio {
public:
    // `is_scene`: a code scene's pack, which is the report directory itself.
    explicit GatherAwrHandler(std::shared_ptr<HandlerContext> context, std::string gather_pack_dir = "./",
                              bool is_scene = false);

    VxdiagResult handle();

    struct Snapshot {
        std::string id;
        std::string time;  // local "yyyy-mm-dd hh:mm:ss"
    };
    // The snapshots of the console's answer within [from_us, to_us] (a window
    // of 3 hours or less first becomes its start's full hour to 3 h 3 min
    // later). Throws when the answer lacks data.contents.
    std::vector<Snapshot> choose_snapshots(const Value& answer, int64_t from_us, int64_t to_us) const;
    // "VXAWR_vxcluster_<name>_<first>_<last>" with the times as YYYYmmddHHMMSS.
    static std::string report_name(const std::string& cluster_name, const Snapshot& first, const Snapshot& last);

private:
    bool init_option();
    void init_config();
    std::vector<Snapshot> get_snapshot_list();
    std::optional<std::string> generate_awr_report(const std::vector<Snapshot>& snapshots);
    std::string get_awr_report_id(const std::string& report_name);
    std::vector<std::string> download_report(const std::string& pack_dir, const std::string& report_name,
                                             const std::string& report_id);
    std::string get_overall_summary(const std::vector<std::vector<std::string>>& rows) const;
    Value get_json(const std::string& path, double timeout_s);

    std::shared_ptr<HandlerContext> context_;
    std::string cluster_name_, cluster_id_;
    std::string from_time_str_, to_time_str_;
    std::string gather_pack_dir_;
    bool is_scene_ = false;
    int64_t gather_timestamp_ = 0;
    int64_t started_us_ = 0;
    std::string zmc_url_, zmc_user_, zmc_password_;
    zmc::ClientOptions client_options_;
};

}  // namespace vxdiag
