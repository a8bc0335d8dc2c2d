#pragma once
// `tool io_performance`: whether the disk behind a server node's commit-log
// or data directory (or a named device) answers slowly. Each node's disk is
// sampled with the node's `tsar` (await, the average wait per request in
// milliseconds) for 25 seconds, or a past day's samples are read; a node is
// slow when more than half of the samples exceed 10 ms.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/io/io.hpp"
#include "common/result.hpp"
#include "common/value.hpp"

namespace vxdiag {

class SshClient;

class IoPerformanceHandler : public SafeStdio {
public:
    static constexpr int SAMPLE_SECONDS = 25;
    static constexpr double AWAIT_THRESHOLD_MS = 10.0;
    static constexpr double ISSUE_SHARE = 0.5;
    static constexpr size_t KEPT_SAMPLES = 10;

    // Makes the host client of every server node; a node whose client cannot
    // be made is left out with a warning.
    explicit IoPerformanceHandler(std::shared_ptr<HandlerContext> context);
    ~IoPerformanceHandler();

    // 200 {"results": [...]} whatever single nodes gave; 400 for a missing
    // --disk, a --date that is not a day as YYYYMMDD, or no usable node;
    // 500 for any other failure.
    VxdiagResult handle();

    // The await samples of a tsar reply, in output order.
    static std::vector<double> parse_tsar_await(std::string_view reply);

    // The node result of `samples` (at least one) for a device.
    static Value classify(const std::string& node_ip, const std::string& device, const std::vector<double>& samples);

    // The host command that prints the whole-disk device under `dir`: the
    // device of `df -P`, then its parents by `lsblk -no PKNAME` while there
    // are any. POSIX shell, whatever the node's login shell is.
    static std::string device_command(const std::string& dir);
    // The sampling command for a device, live or for a past day (YYYYMMDD).
    static std::string sampling_command(const std::string& device, const std::optional<std::string>& date);

private:
    struct NodeClient {
        Value node;
        std::shared_ptr<SshClient> client;
    };

    Value check_node(NodeClient& n, const std::string& disk, const std::optional<std::string>& date);
    // The device for "clog" or "data"; nullopt after the reason was printed.
    std::optional<std::string> find_device(NodeClient& n, const std::string& disk);
    // The summary; false when no node could be measured.
    bool print_summary(const Value& results);

    std::shared_ptr<HandlerContext> context_;
    std::vector<NodeClient> nodes_;
};

}  // namespace vxdiag
