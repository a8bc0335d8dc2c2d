#pragma once
// Log collection on migration-service (WQM) nodes. The run is the common one
// (work directory, copy and grep, pack, download, clean-up); what differs is
// where the logs lie (several component sub-directories and a change-data-
// capture store directory named only by the component id) and how rotated
// files are dated: six name forms, so the window is applied by calendar day.
#include <optional>
#include <string>
#include <vector>

#include "common/tool/time_utils.hpp"
#include "handler/gather/gather_log/base_gather_log_on_node.hpp"

namespace vxdiag {

// Pure rules of the WQM selection, exposed for tests.
namespace wqm_log_rules {

struct WqmStamp {
    std::optional<DateTime> time;  // none when no form gives a valid date
    bool gz = false;               // the name ends with ".gz"
};

// Tries the forms in order: "name.YYYY-MM-DD.gz", ".<17 digits>" (followed by
// "." or the end; milliseconds dropped), ".YYYY-MM-DD", ".YYYY-MM-DD_HH",
// "YYYYMMDD." at the start, ".YYYY-MM-DD.HH:MM:SS"; the first form that
// matches with a valid date decides, an invalid one lets the next form try.
WqmStamp parse_wqm_log_timestamp(const std::string& name);

// The log type: the name without ".gz", a trailing 17-digit stamp, a trailing
// day, hour and date-time form (in that order) and a leading date prefix.
std::string get_log_type(const std::string& name);

// Window by calendar day: a dated name is kept when its day lies between the
// days of `from` and `to` (both included). An undated ".gz" name is kept when
// it carries today's date (now_us, local); any other undated name is a file
// still being written and is kept.
std::vector<LogFileName> filter_by_time(const std::vector<LogFileName>& names, const std::string& from,
                                        const std::string& to, int64_t now_us);

// Per log type and directory: every current file (undated, not ".gz"), then
// undated ".gz" files, then dated ones newest first, until `count` names.
std::vector<LogFileName> filter_by_recent_count(const std::vector<LogFileName>& names, int count);

// The store number of a component id ("10.0.0.1-123" gives "123"), or "".
std::string extract_vxcdc_id(const std::string& component_id);

}  // namespace wqm_log_rules

class WqmGatherLogOnNode : public BaseGatherLogOnNode {
public:
    WqmGatherLogOnNode(HandlerContext context, Value node, const Value& config);
    const char* target_name() const override { return "wqm"; }
    const LogScopes& log_scopes() const override;
    static const LogScopes& LOG_SCOPES();

    std::vector<LogFileName> select(const std::vector<LogFileName>& listed) const override;
    std::vector<std::pair<std::string, std::vector<std::string>>> get_search_paths() const override;

    const std::string& vxcdc_id() const { return vxcdc_id_; }
    const std::string& log_path() const { return log_path_; }

protected:
    std::string _get_log_path() const override;

private:
    std::optional<std::string> _get_cdc_log_path() const;

    std::string wqm_component_id_;
    std::string vxcdc_id_;
    std::string store_path_;
};

}  // namespace vxdiag
