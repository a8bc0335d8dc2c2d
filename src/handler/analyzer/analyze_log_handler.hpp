#pragma once
// `analyze log`: the error codes and crash markers of the server logs of a
// window, online (the component log gatherer packs the logs on every server
// node, the packs are unpacked and read here) or offline (`--files` on the
// control host), summarised per node, file and tenant.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/result.hpp"
#include "handler/analyzer/analyze_skeleton.hpp"
#include "handler/analyzer/log_error_parser.hpp"

namespace vxdiag {

class AnalyzeLogHandler : public BaseShellHandler {
public:
    explicit AnalyzeLogHandler(std::shared_ptr<HandlerContext> context);
    VxdiagResult handle();

    // The online road after gathering: unpacks every pack of
    // `result_dir`/gathered_logs into `result_dir` and analyses the node
    // directories. Public so tests can hand it packs of their own.
    // `not_gathered`: per pack directory name, the files its node left out
    // of the pack and why (the gatherer's records): each gets an error row.
    // `nodes_not_gathered`: the nodes that gave no pack at all, each with the
    // gatherer's reason: each gets the row "Error:not gathered: <reason>".
    using NotGathered = std::map<std::string, std::vector<std::pair<std::string, std::string>>>;
    using NodesNotGathered = std::vector<std::pair<std::string, std::string>>;
    VxdiagResult analyze_gathered(const std::string& result_dir, const NotGathered& not_gathered = {},
                                  const NodesNotGathered& nodes_not_gathered = {});
    // Option and configuration reading (skeleton steps 1 to 4); throw
    // analyzer::OptionFailure after reporting.
    void init_option();
    void init_config();

    // "vxserver_log_<node>_<from>_<to>_<6 chars>" -> "<node>"; any other name unchanged.
    static std::string parse_node_name_from_gather_dir(const std::string& dir_name);

private:
    VxdiagResult handle_with_gather();
    VxdiagResult handle_offline();
    // Copies `src` to `copy` and parses the same bytes of `src` meanwhile:
    // the run costs about the longer of the two, not their sum.
    void parse_while_copying(const std::string& src, const std::string& copy, LogNodeResult& node);
    // Parses one file into `node`, or names it there as not read. `note`:
    // the file was read in part before (a filtered copy of it is parsed).
    void parse_one(const std::string& file, LogNodeResult& node, const std::string& shown_name = "",
                   const std::string& note = "");
    // Takes a parsed file into `node`; one read in part is also named there.
    void keep(LogFileResult&& file, LogNodeResult& node, const std::string& name, const std::string& note = "");
    // A file of an unpacked node pack; compressed files, which the nodes
    // pack unfiltered, get the --grep patterns applied here.
    void parse_gathered_file(const std::string& file, LogNodeResult& node);
    // `none_read`: the failure's text when no file at all was parsed.
    VxdiagResult output(std::vector<LogNodeResult> nodes, bool online, const std::string& result_dir,
                        const std::string& none_read);

    std::shared_ptr<HandlerContext> context_;
    IOPtr stdio_;
    bool directly_analyze_files_ = false;
    std::vector<std::string> analyze_files_list_;
    bool is_ssh_ = true;
    std::string gather_vx_log_temporary_dir_ = "/tmp";
    std::string gather_pack_dir_;
    analyzer::Window window_;
    std::optional<std::string> since_;
    std::vector<std::string> grep_args_;
    analyzer::GrepFilter grep_filter_;
    std::optional<std::string> scope_;
    LogErrorParser parser_;
    long long file_number_limit_ = 20;
    Value nodes_ = Value::array();
};

}  // namespace vxdiag
