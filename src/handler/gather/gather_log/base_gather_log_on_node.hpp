#pragma once
// Per-node log collection: pick a node's log files by scope and window (or by
// newest count), copy them into a fresh private work directory on the node
// (uncompressed ones through every grep pattern), pack them there with tar and
// gzip, download the archive and remove the work directory in every case.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.hpp"
#include "common/value.hpp"

namespace vxdiag {

class SshClient;
class HostCommands;

// One scope: file-name patterns (shell wildcards) and an optional sub-directory.
struct LogScope {
    std::vector<std::string> key;
    std::string subdir;
    std::string component;  // "cdc" for the migration service's store logs
};
using LogScopes = std::vector<std::pair<std::string, LogScope>>;  // table order

// A listed file and the directory it was found in.
struct LogFileName {
    std::string name;
    std::string dir;
    bool operator==(const LogFileName&) const = default;
};

// Pure rules of the selection, shared by the variants and their tests.
namespace gather_log_rules {
// The rotation stamp: "." + exactly 17 digits followed by "." or the end,
// forming a valid local date and time. The text "%Y-%m-%d %H:%M:%S" and the
// milliseconds.
std::optional<std::pair<std::string, int>> parse_timestamp_from_filename(const std::string& name);
bool is_current_log_file(const std::string& name);
// Both window ends included; a stamp's milliseconds count.
bool is_file_in_time_range(const std::string& name, const std::string& from, const std::string& to);
// The name without a trailing "." and 17 digits.
std::string get_log_type(const std::string& name);
std::vector<LogFileName> filter_by_time(const std::vector<LogFileName>& names, const std::string& from,
                                        const std::string& to);
// Groups by log type (and directory when by_dir); current files first, then
// stamped ones newest first, at most `count` per group.
std::vector<LogFileName> filter_by_recent_count(const std::vector<LogFileName>& names, int count, bool by_dir);
// The file-name time (YYYYmmddHHMMSS, local) of a window text.
std::string window_file_time(const std::string& text);
}  // namespace gather_log_rules

// Stages shown on the console while a node is gathered.
using NodeProgress = std::function<void(const std::string& node, const std::string& stage)>;

class BaseGatherLogOnNode {
public:
    static constexpr long long DEFAULT_FILE_NUMBER_LIMIT = 20;
    static constexpr long long DEFAULT_FILE_SIZE_LIMIT = 2147483648LL;

    BaseGatherLogOnNode(HandlerContext context, Value node, const Value& config);
    virtual ~BaseGatherLogOnNode() = default;

    virtual const char* target_name() const = 0;
    virtual const LogScopes& log_scopes() const = 0;

    // Gathers the node; every outcome lands in the result record. Fails
    // outward only when the host client cannot be made (or on interrupt,
    // after the remote work directory has been removed).
    void handle();
    // {"node", "success", "info", "file_size", "file_path"}
    const Value& get_result() const { return gather_tuple_; }
    void set_progress(NodeProgress p) { progress_ = std::move(p); }
    // A node whose host client could not be made: its address and the reason.
    void set_unreachable(const std::string& why) {
        gather_tuple_["node"] = shown_ip();
        gather_tuple_["info"] = row_text(why);
        stage("failed");
    }

    // A turn that a stop ended: the row says so.
    void set_interrupted() {
        if (gather_tuple_["success"] == "Success") return;
        if (!gather_tuple_["node"].is_string() || gather_tuple_["node"].get<std::string>().empty())
            gather_tuple_["node"] = shown_ip();
        gather_tuple_["success"] = "Fail";
        gather_tuple_["info"] = "interrupted";
    }

    // The selection of one node from its listing (pure; exposed for tests).
    virtual std::vector<LogFileName> select(const std::vector<LogFileName>& listed) const;
    // Search paths in scope order: directory and its distinct patterns.
    virtual std::vector<std::pair<std::string, std::vector<std::string>>> get_search_paths() const;
    static std::string build_find_pattern(const std::vector<std::string>& patterns);
    using SearchPaths = std::vector<std::pair<std::string, std::vector<std::string>>>;
    // Scopes with the same directory share one search path; its patterns
    // grow in order of appearance, without repeats.
    static void add_to_paths(SearchPaths& paths, const std::string& dir, const std::vector<std::string>& patterns);

    // A number or its text; anything else is 0 (window mode). A number past
    // what an int holds fails with std::out_of_range.
    static int _parse_recent_count(const Value& v);
    // A failure's text as the row's info (first line, bounded).
    static std::string row_text(const std::string& why);

    // The host command that lists every search path: per existing directory a
    // record "#<index>", then the regular files matching its patterns as
    // "./<name>" records, all NUL-terminated, so no file name can pass for a
    // marker or split into two names.
    static std::string listing_command(const SearchPaths& paths);
    // The listing's names with their directories, sorted by name within each
    // directory; records naming no known directory are dropped.
    static std::vector<LogFileName> parse_listing(std::string_view output, const SearchPaths& paths);
    // The copy (and grep) commands for `logs` into `archive_dir`: names are
    // grouped by directory, and the text is split so that no command passes
    // `budget` bytes even when quoted once more (the sudo wrapper), so any
    // number of files can be copied. `default_dir` serves names without one.
    // `pattern_files`, when given, names for each pattern the node file
    // that holds it (grep -f) or "" (grep -e).
    static constexpr size_t COPY_COMMAND_BUDGET = 96 * 1024;
    static std::vector<std::string> copy_commands(const std::vector<LogFileName>& logs, const std::string& default_dir,
                                                  const std::string& archive_dir, const std::vector<std::string>& grep,
                                                  size_t budget = COPY_COMMAND_BUDGET,
                                                  const std::vector<std::string>& pattern_files = {});
    // The files the copy commands left out, as they report them on standard
    // output: (name, what the node said) records, each field NUL-terminated.
    static std::vector<std::pair<std::string, std::string>> parse_not_copied(std::string_view out);
    // A pattern longer than this reaches grep in a file of the work
    // directory: as an argument it could pass what one argument may be.
    static constexpr size_t INLINE_PATTERN_LIMIT = 4096;
    // The node file of each pattern ("" for those passed inline) under `work_dir`.
    static std::vector<std::string> pattern_files(const std::vector<std::string>& grep, const std::string& work_dir);
    // The host command that writes the long patterns into their files (with
    // the shell's own printf: the patterns never become arguments).
    static std::string write_pattern_files_command(const std::vector<std::string>& grep,
                                                   const std::vector<std::string>& files);

protected:
    virtual std::string _get_log_path() const = 0;
    virtual std::string _build_tmp_dir_name(SshClient& client);
    bool _validate_logs(const std::vector<LogFileName>& logs, SshClient& client);
    // Copy, pack and measure in one host command (a selection too long for
    // one command line sends its first parts ahead), then the download.
    void _copy_pack_and_download(HostCommands& commands, const std::vector<LogFileName>& logs,
                                 const std::string& archive_dir, const std::string& archive_name);
    void stage(const std::string& s);
    // The node's address as rows and messages show it (cut as any echoed value).
    std::string shown_ip() const;
    // Called by each variant's constructor, once its tables are reachable.
    void finish_init();

    HandlerContext context_;
    IOPtr stdio_;
    Value config_;
    Value node_;
    std::string tmp_dir_;
    std::vector<std::pair<std::string, LogScope>> scope_;  // selected scopes in order
    std::string from_time_str_, to_time_str_;
    std::vector<std::string> grep_;
    std::string store_dir_;
    long long file_number_limit_ = DEFAULT_FILE_NUMBER_LIMIT;
    long long file_size_limit_ = DEFAULT_FILE_SIZE_LIMIT;
    int recent_count_ = 0;
    std::string log_path_;
    Value gather_tuple_;
    NodeProgress progress_;
    std::string node_name_;
    std::string listing_error_;  // what the listing said of a directory it could not enter
    std::vector<std::string> pattern_files_;  // per grep pattern: its node file, or "" when inline
};

class VxserverGatherLogOnNode : public BaseGatherLogOnNode {
public:
    VxserverGatherLogOnNode(HandlerContext context, Value node, const Value& config);
    const char* target_name() const override { return "vxserver"; }
    const LogScopes& log_scopes() const override;
    static const LogScopes& LOG_SCOPES();

protected:
    std::string _get_log_path() const override;
    std::string _build_tmp_dir_name(SshClient& client) override;
};

class VxproxyGatherLogOnNode : public BaseGatherLogOnNode {
public:
    VxproxyGatherLogOnNode(HandlerContext context, Value node, const Value& config);
    const char* target_name() const override { return "vxproxy"; }
    const LogScopes& log_scopes() const override;
    static const LogScopes& LOG_SCOPES();
    std::vector<LogFileName> select(const std::vector<LogFileName>& listed) const override;

protected:
    std::string _get_log_path() const override;
};

}  // namespace vxdiag
