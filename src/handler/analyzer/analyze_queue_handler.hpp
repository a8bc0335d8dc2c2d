#pragma once
// `analyze queue`: whether the request queues of one tenant grew beyond a
// limit in a window, per server that hosts the tenant's units, from the
// "dump tenant info" lines of its server log; the sizes of every line are
// also written to a CSV file per node.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/result.hpp"
#include "handler/analyzer/analyze_skeleton.hpp"

namespace vxdiag {

class VXConnector;

// One "dump tenant info" line: field names in order with their values.
using QueueRecord = std::vector<std::pair<std::string, std::string>>;

class AnalyzeQueueHandler : public BaseShellHandler {
public:
    // Opens the sys connection; a connector that cannot be made fails with
    // VXDIAGDBConnException "Failed to connect to database: {0}".
    explicit AnalyzeQueueHandler(std::shared_ptr<HandlerContext> context);
    ~AnalyzeQueueHandler() override;
    VxdiagResult handle();

    struct NodeResult {
        std::string ip;
        std::string tenant_name;
        std::string is_queue = "no";
        long long queue_limit = 50;
        long long over_queue_limit = 0;
        long long max_queue = 0;
        std::string from_datetime_timestamp;
        std::string to_datetime_timestamp;
    };

    // The records of one fetched line file (whole text), in line order.
    static std::vector<QueueRecord> parse_log_lines(const std::string& text);
    // Count of queue sizes above `limit` and the largest of them (0 when none).
    static std::pair<long long, long long> count_and_find_max_queues(
        const std::vector<std::vector<QueueRecord>>& files, long long limit);
    // "node_results.csv" of a node: the header in first-met order over all
    // files, "NA" where a record lacks a field. False when there is nothing.
    static bool write_to_csv(const std::vector<std::vector<QueueRecord>>& files, const std::string& path);
    // Names of a listing kept by "vxserver.log(\.[0-9]+){0,1}$" without "wf".
    static std::vector<std::string> keep_server_logs(const std::vector<std::string>& names);
    static std::string result_table(const std::vector<NodeResult>& results);

private:
    void init_option();
    void init_config();
    std::optional<NodeResult> handle_from_node(const Value& node);

    std::shared_ptr<HandlerContext> context_;
    IOPtr stdio_;
    std::unique_ptr<VXConnector> vxconn_;
    std::string tenant_;
    long long queue_ = 50;
    std::string tenant_id_;
    std::string ip_list_;
    std::string scope_ = "vxserver";
    std::string version_;
    analyzer::Window window_;
    std::string gather_pack_dir_;
    std::string result_dir_;
    long long file_number_limit_ = 20;
    Value nodes_ = Value::array();
    long long logs_read_ = 0;  // log files parsed, over all nodes
};

}  // namespace vxdiag
