#pragma once
// The engine that gathers one component's logs (server, proxy or migration
// service) from every node of that type: option checks, the window, the pack
// directory, per-node gatherers on bounded worker threads, the summary table
// and the result. Scenes, analysis and root-cause scenes drive it through
// init/handle/open_all_file.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/context.hpp"
#include "common/result.hpp"
#include "common/value.hpp"

namespace vxdiag {

class GatherComponentLogHandler : public BaseShellHandler {
public:
    static constexpr long long DEFAULT_FILE_NUMBER_LIMIT = 20;
    static constexpr long long DEFAULT_FILE_SIZE_LIMIT = 2147483648LL;
    static constexpr int DEFAULT_SINCE_MINUTES = 30;
    static constexpr int DEFAULT_THREAD_NUMS = 3;

    GatherComponentLogHandler();
    // Keywords: target, from_option, to_option, since, scope, grep, store_dir,
    // temp_dir, redact, nodes, is_scene, thread_nums, wqm_component_id,
    // recent_count. Never fails outward: a failed check becomes the result.
    void init(const HandlerContext& context, const Value& kwargs);
    VxdiagResult handle();
    // Archive path -> paths of its extracted members (secure extraction).
    std::map<std::string, std::vector<std::string>> open_all_file();

    const VxdiagResult& result() const { return result_; }
    const std::string& store_dir() const { return store_dir_; }
    const std::string& from_time_str() const { return from_time_str_; }
    const std::string& to_time_str() const { return to_time_str_; }
    const Value& gather_log_conf_dict() const { return conf_; }
    const std::vector<Value>& gather_tuples() const { return gather_tuples_; }
    int thread_nums() const { return thread_nums_; }

    // The spinner text while nodes are gathered: finished nodes as counts,
    // the nodes at work with their stage, cut to `width` columns.
    // `stages` holds (label, stage) per node position.
    static std::string progress_text(const std::vector<std::pair<std::string, std::string>>& stages, size_t width);

    // The scope names of a target in table order ("vxserver", "vxproxy", "wqm").
    static std::vector<std::string> scope_names(const std::string& target);

private:
    void check_option(const Value& kw);
    std::string get_overall_summary();
    VxdiagResult handle_redact();

    HandlerContext context_;
    IOPtr stdio_;
    std::string target_ = "vxserver";
    std::string from_time_str_, to_time_str_;
    Value scope_ = Value::object();
    Value grep_ = Value::array();
    std::string store_dir_;
    std::string temp_dir_ = "/tmp";
    std::vector<std::string> redact_;
    Value nodes_ = Value::array();
    bool is_scene_ = false;
    int thread_nums_ = DEFAULT_THREAD_NUMS;
    std::string wqm_component_id_;
    int recent_count_ = 0;
    long long file_number_limit_ = DEFAULT_FILE_NUMBER_LIMIT;
    long long file_size_limit_ = DEFAULT_FILE_SIZE_LIMIT;
    Value conf_ = Value::object();
    VxdiagResult result_;
    std::vector<Value> gather_tuples_;
    bool handled_ = false;
    std::string redact_dir_;
};

// The options a log-gathering row hands its gatherer, taken from the leaf's
// options ("gather_log", "gather_vxproxy_log" or "gather_wqm_log").
Value log_gather_options(const std::string& key, const Value& options);

}  // namespace vxdiag
