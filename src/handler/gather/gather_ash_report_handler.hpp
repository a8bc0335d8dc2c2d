#pragma once
// `gather ash`: the database builds an Active Session History report for a
// window (DBMS_WORKLOAD_REPOSITORY.ASH_REPORT, called as the sys tenant with
// bound arguments) and the handler stores it, text or HTML, with a two-line
// header in a gather pack directory.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/io/io.hpp"
#include "common/result.hpp"
#include "common/value.hpp"

namespace vxdiag {

class VXConnector;

class GatherAshReportHandler : public SafeStdio {
public:
    // Opens the sys connection; a connector that cannot be made fails with
    // VXDIAGFormatException "Failed to connect to database: {0}". `is_scene`:
    // a code scene's pack, which is the report directory itself and whose
    // "result_summary.txt" gets the report's path as one more line.
    explicit GatherAshReportHandler(std::shared_ptr<HandlerContext> context, std::string gather_pack_dir = "./",
                                    bool is_scene = false);
    ~GatherAshReportHandler();

    VxdiagResult handle();

    // The procedure's arguments for a server of `version`: six, or nine from
    // 4.3.5.0 on; absent values are null.
    std::vector<Value> procedure_arguments() const;

    const std::string& report_path() const { return report_path_; }

private:
    bool version_check();
    bool init_option();
    void init_report_path();
    std::optional<std::string> execute();
    void print_result();

    std::shared_ptr<HandlerContext> context_;
    std::unique_ptr<VXConnector> vxconn_;
    std::string vx_version_;
    std::string from_time_str_, to_time_str_;
    std::optional<std::string> sql_id_, trace_id_, wait_class_, report_type_;
    std::optional<std::string> svr_ip_, svr_port_, tenant_id_;
    std::string gather_pack_dir_;
    bool is_scene_ = false;
    std::string report_path_;
    std::string ash_report_file_name_;
    std::string result_summary_file_name_;
    int64_t gather_timestamp_ = 0;
};

}  // namespace vxdiag
