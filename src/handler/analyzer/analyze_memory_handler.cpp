/*
 * Gathers memory samples from server logs in a time window and draws per-node charts, either by
 * fetching logs from each cluster node or by reading `--files` on the local host. `handle` runs
 * `init_option`, then `init_config`, then creates the result directory before any node work
 * starts. Each node goes through a fetch or copy step, `finish_node` and `parse_files`: dumps
 * stream into a `NodeMemoryMap`, which `MemoryChartWriter` turns into charts. Worker threads share
 * only the `entries` list and the interrupt flag, both behind one mutex. The per-node outcomes
 * become a summary table, which is appended to result_summary.txt and returned as the result.
 */
#include "handler/gather/gather_pack_dir.hpp"
#include "handler/analyzer/analyze_memory_handler.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <atomic>
#include <thread>

#include "common/tool/echoed_value.hpp"
#include "common/option_failure.hpp"
#include "common/command_helpers.hpp"
#include "common/errors.hpp"
#include "common/tool/file_util.hpp"
#include "common/tool/string_utils.hpp"
#include "common/tool/text_table.hpp"
#include "handler/analyzer/memory_chart_writer.hpp"

namespace fs = std::filesystem;

namespace vxdiag {

using analyzer::OptionFailure;

namespace {

constexpr const char* START_MSG = "analyze nodes's log start. Please wait a moment...";

// Keeps only the ASCII digits, in order; for example "12:30:45" becomes "123045". This is how the
// window bounds are turned into the parts of the node work directory's name.
std::string digits_of(const std::string& t) {
    std::string out;
    for (char c : t)
        if (c >= '0' && c <= '9') out.push_back(c);
    return out;
}

}  // namespace

AnalyzeMemoryHandler::AnalyzeMemoryHandler(std::shared_ptr<HandlerContext> context)
    : context_(std::move(context)), stdio_(get_stdio(context_ ? context_->stdio : nullptr)) {}

// Matches only the four exact base names or those names plus ".wf". For example "trace.log.wf"
// matches, but a rotated name such as "vxserver.log.1" or any ".gz" file does not.
bool AnalyzeMemoryHandler::is_live_log(const std::string& name) {
    for (const char* n : {"vxserver.log", "rootservice.log", "election.log", "trace.log"})
        if (name == n || name == std::string(n) + ".wf") return true;
    return false;
}

// A non-empty --files list switches to offline mode, and offline mode then requires --version
// because no cluster is asked for one. Each failure is reported here before OptionFailure is
// thrown, and `handle` turns that exception into its result.
void AnalyzeMemoryHandler::init_option() {
    const Value& options = context_->options;
    analyze_files_list_ = analyzer::option_list(options, "files");
    directly_analyze_files_ = !analyze_files_list_.empty();
    if (directly_analyze_files_) {
        auto v = analyzer::option_text(options, "version");
        if (!v) {
            stdio_->error("the option --files requires the --version option to be specified");
            throw OptionFailure("no version");
        }
        version_ = *v;
    }
    // Read after the mode flag is known, since the flag is passed in. The grep filter is built
    // only when --grep is given; otherwise it stays default-constructed.
    window_ = analyzer::read_window(options, stdio_, "memory", !directly_analyze_files_);
    gather_pack_dir_ = analyzer::resolve_store_dir(options, stdio_);
    grep_ = analyzer::option_text(options, "grep");
    if (grep_) grep_filter_ = analyzer::GrepFilter({*grep_}, stdio_);
    if (auto t = analyzer::option_text(options, "temp_dir")) gather_vx_log_temporary_dir_ = *t;
}

// `nodes_` is replaced only when the config holds a "servers" array. The file limit is read in
// both modes.
void AnalyzeMemoryHandler::init_config() {
    const Value& cluster = context_->cluster_config;
    if (cluster.is_object() && cluster.contains("servers") && cluster["servers"].is_array())
        nodes_ = cluster["servers"];
    file_number_limit_ = analyzer::file_number_limit(*context_);
    if (!directly_analyze_files_) {
        try {
            // A missing version becomes "". Any failure other than an interruption is reported,
            // leaves the version empty and lets the run go on.
            version_ = command::get_vxserver_version(*context_).value_or("");
        } catch (const InterruptedError&) {
            throw;
        } catch (const std::exception& e) {
            stdio_->exception(fmt::format("failed to get vxserver version:{0}", e.what()));
            version_.clear();
        }
        stdio_->verbose(fmt::format("get vxserver version: {0}", version_));
    }
}

// Expects `node_dir` to lie under the store directory. For example, store "/d/pack" and node_dir
// "/d/pack/r1/n1" give "./r1/n1".
std::string AnalyzeMemoryHandler::relative_result_path(const std::string& node_dir) const {
    return "./" + fs::path(node_dir).lexically_relative(gather_pack_dir_).string();
}

void AnalyzeMemoryHandler::parse_files(const std::vector<LocalLog>& logs, NodeMemoryMap& node_map, NodeEntry& entry) {
    // Built once per node from `version_`, so every file of the node is parsed with the same band.
    MemoryDumpParser parser(memory_band(version_));
    for (const auto& log : logs) {
        std::error_code ec;
        if (!fs::exists(log.path, ec)) continue;  // its download failed (and was reported)
        std::string path = log.path;
        std::string filtered;
        // Each dump goes into the node's series as it is read: a file's
        // dumps are never held together.
        node_map.begin_file();
        auto sink = [&](const std::string& time, MemSample&& sample) { node_map.add(time, std::move(sample)); };
        std::string note;
        try {
            if (log.filter) {
                // Fetched whole, compressed: the --grep pattern applies here.
                filtered = log.path + ".grep";
                note = analyzer::copy_filtered(log.path, filtered, grep_filter_);
                path = filtered;
            }
            std::string part;
            size_t markers = parser.parse_file(path, sink, &part);
            // A note from grep filtering wins over the parser's partial-read note, so each file
            // adds at most one note.
            if (note.empty()) note = part;
            // Warned only offline, where the version came from the user and may not match the
            // files.
            if (markers == 0 && directly_analyze_files_)
                stdio_->warn(fmt::format("failed to get memory information. Please confirm that the file:{0} and "
                                         "version:{1} you are passing are consistent",
                                         log.shown, version_));
        } catch (const InterruptedError&) {
            throw;
        } catch (const VXDIAGException& e) {
            // Not read at all (gone, damaged compression, ...): named in the node's row.
            stdio_->warn(fmt::format("parse memory label failed, error: {0}", e.what()));
            // Files that cannot be read are named in the row, and the loop goes on with the next
            // file. Other exceptions below are only logged, not added to `unread`.
            entry.unread.push_back(e.what());
        } catch (const std::exception& e) {
            stdio_->error(fmt::format("parse log failed, error: {0}", e.what()));
        }
        // Read up to a break in its data: the dumps before it count, and the
        // file is named in the node's row.
        if (!note.empty()) {
            stdio_->warn(note);
            entry.unread.push_back(note);
        }
        // The filtered copy is removed whatever the outcome. The error code swallows any failure
        // to remove it.
        if (!filtered.empty()) fs::remove(filtered, ec);
        if (log.remove) {
            stdio_->verbose(fmt::format("rm local file storage path: {0}", log.path));
            FileUtil::rm(log.path, stdio_);
        }
    }
}

// With no samples the node gets an error and no charts. Otherwise `read` and `pages` are set
// before writing. TooManyTenants clears `pages`, so the summary shows no path. Other write
// failures are only logged, leaving the entry marked as completed.
void AnalyzeMemoryHandler::finish_node(const std::vector<LocalLog>& logs, const std::string& node_dir,
                                       NodeEntry& entry) {
    NodeMemoryMap node_map;
    parse_files(logs, node_map, entry);
    if (node_map.empty()) {
        entry.error = "failed to analyze memory data from the log";
        return;
    }
    entry.read = true;
    entry.pages = true;
    try {
        MemoryChartWriter::write(node_map, node_dir, stdio_);
    } catch (const InterruptedError&) {
        throw;
    } catch (const TooManyTenants& e) {
        // Said on the console and in the node's row: never an empty
        // directory beside "Completed".
        stdio_->warn(fmt::format("{0}: {1}", entry.ip, e.what()));
        entry.error = e.what();
        entry.pages = false;
    } catch (const std::exception& e) {
        stdio_->exception(fmt::format("write html result failed, error: {0}", e.what()));
    }
}

// Every early return sets `error`. Returns before the listing step leave `result_path` empty.
AnalyzeMemoryHandler::NodeEntry AnalyzeMemoryHandler::handle_from_node(const Value& node) {
    NodeEntry entry;
    entry.ip = node.contains("ip") ? echoed(value_text(node["ip"])) : "";
    std::unique_ptr<analyzer::NodeLogFetch> fetch;
    try {
        fetch = std::make_unique<analyzer::NodeLogFetch>(*context_, node, result_dir_, stdio_);
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        stdio_->verbose(fmt::format("node {0}: {1}", entry.ip, e.what()));
        entry.error = fmt::format("Please check the node conf about {0}", entry.ip);
        return entry;
    }
    stdio_->verbose(fmt::format("Sending Collect Shell Command to node {0} ...", entry.ip));
    // A non-empty return is an error text, and it becomes the node's error.
    std::string err = fetch->make_work_dir(gather_vx_log_temporary_dir_, digits_of(window_.from), digits_of(window_.to));
    if (!err.empty()) {
        entry.error = err;
        return entry;
    }
    // For example, a `scope_` of "vxserver" gives the pattern "*vxserver.log*".
    std::string listing = fetch->list_logs("*" + scope_ + ".log*");
    std::vector<std::string> names = analyzer::listing_names(listing, true);
    // An empty listing is reported, but the run continues; an empty name list then yields "No
    // vxserver.log* found".
    if (StringUtils::trim(listing).empty())
        stdio_->error("Unable to find the log file. Please provide the correct --vx_install_dir, the default is "
                      "[/home/admin/vexora]");
    if (!names.empty()) names = fetch->narrow(names, window_.from, window_.to);
    entry.result_path = relative_result_path(fetch->node_dir());
    // The limit is checked before emptiness. For example, 25 files with a limit of 20 gives "Too
    // many files 25 > 20".
    if (static_cast<long long>(names.size()) > file_number_limit_) {
        stdio_->warn(fmt::format("{0} The number of log files is {1}, out of range (0,{2}]", entry.ip, names.size(),
                                 file_number_limit_));
        entry.error = fmt::format("Too many files {0} > {1}, Please adjust the analyze time range", names.size(),
                                  file_number_limit_);
        return entry;
    }
    if (names.empty()) {
        stdio_->warn(fmt::format("{0} The number of vxserver.log*  files is {1}, No files found", entry.ip, 0));
        entry.error = "No vxserver.log* found";
        return entry;
    }
    analyzer::print_file_list(stdio_, entry.ip, names);
    stdio_->print("analyze log. Please wait a moment...");
    std::vector<LocalLog> logs;
    for (const auto& name : names) {
        std::string local = (fs::path(fetch->node_dir()) / name).string();
        // grep on the node cannot read a compressed rotated log: it comes whole.
        bool compressed = name.ends_with(".gz");
        // Compressed files are fetched whole and flagged for filtering (the fourth field), so
        // `parse_files` applies the pattern locally.
        if (grep_ && !compressed) fetch->fetch_grep(name, *grep_, false);
        else fetch->fetch_plain(name, is_live_log(name));
        stdio_->verbose(fmt::format("local file storage path: {0}", local));
        // Downloaded copies are marked for removal once parsed.
        logs.push_back({local, name, true, grep_ && compressed});
    }
    finish_node(logs, fetch->node_dir(), entry);
    fetch->finish();
    return entry;
}

// Uses a fixed address and the directory `result_dir_`/local, and applies the same limit and empty
// checks as the online path.
AnalyzeMemoryHandler::NodeEntry AnalyzeMemoryHandler::handle_offline_node() {
    NodeEntry entry;
    entry.ip = "127.0.0.1";
    std::string node_dir = (fs::path(result_dir_) / "local").string();
    fs::create_directories(node_dir);
    entry.result_path = relative_result_path(node_dir);
    std::vector<std::string> files = analyzer::choose_offline_files(analyze_files_list_, "vxserver.log");
    if (static_cast<long long>(files.size()) > file_number_limit_) {
        stdio_->warn(fmt::format("{0} The number of log files is {1}, out of range (0,{2}]", entry.ip, files.size(),
                                 file_number_limit_));
        entry.error = fmt::format("Too many files {0} > {1}, Please adjust the number of incoming files",
                                  files.size(), file_number_limit_);
        return entry;
    }
    if (files.empty()) {
        stdio_->warn(fmt::format("{0} The number of vxserver.log*  files is {1}, No files found", entry.ip, 0));
        entry.error = analyzer::no_offline_files_text(analyze_files_list_, "vxserver.log");
        return entry;
    }
    analyzer::print_file_list(stdio_, entry.ip, files);
    stdio_->print("analyze log. Please wait a moment...");
    std::vector<LocalLog> logs;
    for (const auto& f : files) {
        // A copy would only be read once and deleted: without a pattern the
        // file itself is read.
        if (grep_filter_.empty()) {
            logs.push_back({f, f, false, false});
            continue;
        }
        // The filtered copy gets a unique name inside the node directory and is marked for removal
        // after parsing.
        std::string copy = analyzer::unique_path(node_dir, analyzer::local_copy_name(f));
        try {
            std::string note = analyzer::copy_filtered(f, copy, grep_filter_);
            if (!note.empty()) {
                stdio_->warn(note);
                entry.unread.push_back(note);
            }
            stdio_->verbose(fmt::format("local file storage path: {0}", copy));
            logs.push_back({copy, f, true, false});
        } catch (const InterruptedError&) {
            throw;
        } catch (const std::exception& e) {
            // A failed copy is named in the node's row, and the other files are still parsed.
            stdio_->warn(fmt::format("copy {0} failed: {1}", f, e.what()));
            entry.unread.push_back(e.what());
        }
    }
    finish_node(logs, node_dir, entry);
    return entry;
}

// Joins `error` and `unread` with "; ". For example, an empty error with unread {"a","b"} gives
// "Error:a; b". The path is still shown when charts were drawn and only unread notes exist.
std::string AnalyzeMemoryHandler::get_overall_summary(const std::vector<NodeEntry>& entries) {
    std::vector<std::vector<std::string>> rows;
    for (const auto& e : entries) {
        // A file that could not be read is never passed over as complete.
        std::string error = e.error;
        for (const auto& why : e.unread) error += (error.empty() ? "" : "; ") + why;
        rows.push_back({e.ip, error.empty() ? "Completed" : "Error:" + GatherPackDir::row_text(error), std::to_string(e.seconds) + " s",
                        error.empty() || (e.pages && e.error.empty()) ? e.result_path : ""});
    }
    return "\nAnalyze Vx Log Summary:\n" + TextTable::grid({"Node", "Status", "Time", "ResultPath"}, rows);
}

VxdiagResult AnalyzeMemoryHandler::handle() {
    ErrorNotes reasons(stdio_);
    try {
        init_option();
    } catch (const OptionFailure&) {
        return option_failure(stdio_, reasons);
    }
    try {
        init_config();
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        // The reason goes into the result too: in silent mode it is all there is.
        std::string msg = fmt::format("init config failed: {0}", e.what());
        stdio_->error(msg);
        return VxdiagResult::server_error(msg);
    }
    // Created only after both init steps succeed.
    result_dir_ = analyzer::make_result_dir(gather_pack_dir_, stdio_);
    int threads = analyzer::analyze_thread_nums(*context_);
    stdio_->print(START_MSG);
    stdio_->start_loading("analyze memory start");

    std::vector<NodeEntry> entries;
    std::mutex lock;
    bool interrupted = false;
    // Times one node's work. An interruption sets the shared flag and adds no entry. Any other
    // exception becomes the entry's error. Entries are appended in completion order, not node
    // order.
    auto timed = [&](auto&& work) {
        auto start = std::chrono::steady_clock::now();
        NodeEntry e;
        try {
            e = work();
        } catch (const InterruptedError&) {
            std::lock_guard g(lock);
            interrupted = true;
            return;
        } catch (const std::exception& ex) {
            e.error = ex.what();
        }
        e.seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
        std::lock_guard g(lock);
        entries.push_back(std::move(e));
    };
    if (directly_analyze_files_) {
        timed([&] { return handle_offline_node(); });
    } else {
        // `threads` workers take the nodes in turn (a thread per node waiting
        // on a semaphore had every waiter woken at each release).
        std::atomic<size_t> next{0};
        // Each `fetch_add` claims a distinct index, so every node is handled exactly once. For
        // example, with 5 nodes and 2 workers the claims 0 to 4 are split between them, and the
        // next claims, 5 and 6, end both loops.
        auto work = [&] {
            for (size_t i; (i = next.fetch_add(1)) < nodes_.size();) {
                const Value& node = nodes_[i];
                timed([&] {
                    NodeEntry e;
                    // Filled first so that a node whose handling throws still gets a row carrying
                    // its ip.
                    e.ip = node.contains("ip") ? echoed(value_text(node["ip"])) : "";
                    try {
                        return handle_from_node(node);
                    } catch (const InterruptedError&) {
                        throw;
                    } catch (const std::exception& ex) {
                        e.error = ex.what();
                        return e;
                    }
                });
            }
        };
        std::vector<std::thread> workers;
        // Joins every started worker when the block ends, even if a later `emplace_back` throws.
        // Destroying a joinable `std::thread` would call `std::terminate`.
        struct Joiner {
            std::vector<std::thread>& workers;
            ~Joiner() {
                for (auto& w : workers)
                    if (w.joinable()) w.join();
            }
        } joiner{workers};
        // For example, 8 threads and 3 nodes give 3 workers, and 0 threads gives 1. With no nodes
        // no worker starts and `entries` stays empty.
        const size_t count = std::min<size_t>(static_cast<size_t>(std::max(threads, 1)), nodes_.size());
        for (size_t w = 0; w < count; ++w) workers.emplace_back(work);
    }
    // Checked only after every worker has been joined.
    if (interrupted) throw InterruptedError();
    std::string summary = get_overall_summary(entries);
    stdio_->stop_loading("analyze memory sucess");
    analyzer::print_table(stdio_, "summary table", [&](const analyzer::TextSink& out) { out(summary); });
    std::string path = (fs::path(result_dir_) / "result_summary.txt").string();
    FileUtil::append_text_report(path, summary, stdio_);
    // No node (or no offline file) gave a log: a failure naming why, not an
    // empty success.
    if (std::all_of(entries.begin(), entries.end(), [](const NodeEntry& e) { return !e.error.empty(); })) {
        std::string why;
        if (entries.size() == 1 && directly_analyze_files_) {
            why = entries[0].error;
        } else if (entries.size() == 1) {
            why = entries[0].read ? fmt::format("Node {0}: {1}", entries[0].ip, entries[0].error)
                                  : fmt::format("No log was read from node {0}: {1}", entries[0].ip, entries[0].error);
        } else {
            bool any_read = std::any_of(entries.begin(), entries.end(), [](const NodeEntry& e) { return e.read; });
            why = any_read ? fmt::format("No chart was drawn for any of the {0} node(s):", entries.size())
                           : fmt::format("No log was read from any of the {0} node(s):", entries.size());
            // Only the first line of each error is kept. `pop_back` drops the trailing ';'.
            for (const auto& e : entries) why += fmt::format(" {0}: {1};", e.ip, e.error.substr(0, e.error.find('\n')));
            why.pop_back();
        }
        if (entries.empty()) why = "No node to analyse";
        // The failure still carries the summary text as its result.
        return analyzer::nothing_read(stdio_, why, Value{{"result", FileUtil::read_file(path)}});
    }
    return VxdiagResult::success(Value{{"result", FileUtil::read_file(path)}});
}

}  // namespace vxdiag
