#pragma once
// Redaction of gathered logs: the extracted files of every node archive are
// rewritten through the Lua plug-ins the user names into a sibling directory
// ending in "_redact", by a bounded number of worker threads, and each node
// directory there is packed again into an archive of its own.
//
// A redaction plug-in is `<name>.lua` defining the table `<name>` with
// `function <name>.redact(text, output_file_path) ... return new_text end`.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "common/context.hpp"
#include "common/plugin/plugin_host.hpp"

namespace vxdiag {

class Redact {
public:
    // Node archive path -> paths of its extracted files (open_all_file).
    using FileMap = std::map<std::string, std::vector<std::string>>;

    static constexpr int DEFAULT_PROCESSING_NUM = 3;
    // Each plug-in call on one file must end within this time, unless the
    // inner configuration's gather.redact_timeout_seconds says otherwise.
    static constexpr std::chrono::seconds DEFAULT_TIME_LIMIT{300};
    // A plug-in call running this long is named on the console (spinner text
    // and trace log) while it is waited for.
    static constexpr std::chrono::seconds SLOW_CALL_NOTICE{5};

    // Loads the plug-ins of the program's directory (plugins/gather/redact
    // beside the executable, when present) and then of the user's directory
    // "~/.vxdiag/gather/redact"; a user's plug-in replaces one of the same name.
    Redact(const HandlerContext& context, std::string input_file_dir, std::string output_file_dir);

    // Chooses the named plug-ins in order of first request; fails with
    // "Redact {0} not found" on the first name that was not loaded.
    void check_redact(const std::vector<std::string>& names);
    // Rewrites every file of the map into the output directory and packs
    // each node directory there as "<dir>.tar.gz". True when the files were
    // handled (also when there were none), false when no plug-in was chosen.
    bool redact_files(const std::vector<std::string>& names, const FileMap& files);
    // One file through every chosen plug-in. A failure is reported on the
    // console ("Error redact file ...") and answered with false; the output
    // file is then not written.
    bool redact_file(const std::string& input_path, const std::string& output_path);

    // Runs before a plug-in stuck where it cannot be stopped ends the
    // process (PluginHostOptions::before_forced_end).
    void set_before_forced_end(std::function<std::string()> f) { before_forced_end_ = std::move(f); }
    // Overrides gather.redact_timeout_seconds (tests).
    void set_time_limit(std::chrono::milliseconds limit) { time_limit_ = limit; }
    // gather.redact_timeout_seconds (a whole number of seconds, at least 1),
    // else the default; another value fails naming the setting.
    std::chrono::milliseconds time_limit_setting() const;
    const std::string& module_dir() const { return module_dir_; }
    const std::map<std::string, PluginModulePtr>& all_redact() const { return all_redact_; }
    const std::vector<std::pair<std::string, PluginModulePtr>>& redacts() const { return redacts_; }
    // Worker count taken from gather.redact_processing_num (0 means 3).
    int processing_num() const;
    // Most memory one file's work held at once: its texts and its plug-in state.
    size_t peak_worker_memory() const { return peak_worker_memory_.load(); }
    // Files of the last redact_files: written to the output, and handed in.
    size_t redacted_count() const { return redacted_.load(); }
    size_t file_count() const { return file_count_; }

private:
    // Packs every sub-directory of the output directory into "<name>.tar.gz".
    void repack();

    HandlerContext context_;
    IOPtr stdio_;
    std::string input_file_dir_;
    std::string output_file_dir_;
    std::string module_dir_;
    std::map<std::string, PluginModulePtr> all_redact_;
    std::vector<std::pair<std::string, PluginModulePtr>> redacts_;
    std::optional<std::chrono::milliseconds> time_limit_;
    std::chrono::milliseconds limit_in_use_ = DEFAULT_TIME_LIMIT;
    std::atomic<size_t> peak_worker_memory_{0};
    std::function<std::string()> before_forced_end_;
    std::atomic<size_t> redacted_{0};
    size_t file_count_ = 0;
    // The plug-in call each worker is in, for the notice of a slow one.
    struct Running {
        std::string plugin;
        std::string file;
        std::chrono::steady_clock::time_point since;
        bool announced = false;
    };
    std::mutex running_mu_;
    std::map<std::thread::id, Running> running_;
};

// The redaction step of a log gathering: `extract` unpacks the node archives
// of `store_dir` (returning what it extracted), the named plug-ins rewrite
// the files into `redact_dir`, and the directories that this extraction
// created in `store_dir` are removed again. Throws on an unknown plug-in, an
// unusable worker count or a failure while packing; the extracted copies
// then stay. A plug-in stuck where it cannot be stopped ends the process,
// but first removes those extracted (unredacted) copies. Returns how many
// files were redacted of how many were found.
struct RedactCount {
    size_t redacted = 0;
    size_t files = 0;
};
RedactCount redact_gathered_logs(const HandlerContext& context, const std::string& store_dir, const std::string& redact_dir,
                          const std::function<Redact::FileMap()>& extract,
                          const std::vector<std::string>& plugin_names);

}  // namespace vxdiag
