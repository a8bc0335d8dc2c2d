#pragma once
// `analyze memory`: the tenant memory dumps of the server logs of a window,
// turned per node into time series and HTML charts; online one worker thread
// per server node (bounded by analyze.thread_nums), offline (`--files` with
// `--version`) one worker for the control host.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/result.hpp"
#include "handler/analyzer/analyze_skeleton.hpp"
#include "handler/analyzer/memory_dump_parser.hpp"

namespace vxdiag {

class AnalyzeMemoryHandler {
public:
    explicit AnalyzeMemoryHandler(std::shared_ptr<HandlerContext> context);
    VxdiagResult handle();

    struct NodeEntry {
        std::string ip;
        std::string error;
        long long seconds = 0;
        std::string result_path;
        std::vector<std::string> unread;  // why each file could not be read
        bool pages = false;               // pages were written (from the files that were read)
        bool read = false;                // the logs gave memory data
    };
    // The summary text ("\nAnalyze Vx Log Summary:\n" and the grid) of the entries.
    static std::string get_overall_summary(const std::vector<NodeEntry>& entries);
    // "vxserver.log", "rootservice.log", "election.log", "trace.log", each also with ".wf".
    static bool is_live_log(const std::string& name);

private:
    void init_option();
    void init_config();
    NodeEntry handle_from_node(const Value& node);
    NodeEntry handle_offline_node();
    // One log to parse: the path read, the name messages give, whether it is
    // our copy (removed once parsed), whether --grep is still to be applied.
    struct LocalLog {
        std::string path;
        std::string shown;
        bool remove = true;
        bool filter = false;
    };
    // Parses the logs in order into `node_map`, removing our copies; a file
    // that cannot be read is named in `entry`.
    void parse_files(const std::vector<LocalLog>& logs, NodeMemoryMap& node_map, NodeEntry& entry);
    // parse_files, then the pages (or the node's error when no dump was found).
    void finish_node(const std::vector<LocalLog>& logs, const std::string& node_dir, NodeEntry& entry);
    std::string relative_result_path(const std::string& node_dir) const;

    std::shared_ptr<HandlerContext> context_;
    IOPtr stdio_;
    bool directly_analyze_files_ = false;
    std::vector<std::string> analyze_files_list_;
    std::string gather_vx_log_temporary_dir_ = "/tmp";
    std::string gather_pack_dir_;
    std::string result_dir_;
    analyzer::Window window_;
    std::optional<std::string> grep_;
    analyzer::GrepFilter grep_filter_;
    std::string scope_ = "vxserver";
    std::string version_;
    long long file_number_limit_ = 20;
    Value nodes_ = Value::array();
};

}  // namespace vxdiag
