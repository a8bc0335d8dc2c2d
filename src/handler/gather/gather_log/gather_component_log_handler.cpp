/*
 * Gathers one component's logs (vxserver, vxproxy or wqm) from many nodes and packs them into a
 * store directory. init checks the options through check_option into member fields and a config
 * record, conf_, that every per-node gatherer is built from; a refused option becomes an input
 * error that handle returns at once. handle makes one gatherer per node and runs them on a bounded
 * set of worker threads that take nodes through a shared atomic index, while a spinner line shows
 * each node's stage. It then writes a summary table into the pack directory and, when a redaction
 * list was given and some node succeeded, handle_redact extracts the node archives through
 * open_all_file and writes redacted copies beside the pack.
 */
#include "handler/gather/gather_log/gather_component_log_handler.hpp"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/errors.hpp"
#include "common/io/format_text.hpp"
#include "common/signals.hpp"
#include "common/tool/checked_number.hpp"
#include "common/tool/echoed_value.hpp"
#include "common/tool/file_util.hpp"
#include "common/tool/shell_quote.hpp"
#include "common/tool/text_table.hpp"
#include "common/tool/time_utils.hpp"
#include "handler/gather/gather_log/base_gather_log_on_node.hpp"
#include "handler/gather/gather_log/redact.hpp"
#include "handler/gather/gather_log/wqm_gather_log_on_node.hpp"
#include "handler/gather/gather_pack_dir.hpp"

namespace vxdiag {

namespace fs = std::filesystem;

namespace {

// Trims spaces, tabs, CR and LF at both ends; text made only of these gives "", e.g. "  ab \n"
// gives "ab".
std::string strip(std::string s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// The cast to unsigned char keeps tolower's argument in range for bytes above 127.
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// An option counts as given only when the key exists and is neither null nor an empty string; 0
// and false still count as given.
bool present(const Value& kw, const char* key) {
    return kw.is_object() && kw.contains(key) && !kw[key].is_null() &&
           !(kw[key].is_string() && kw[key].get<std::string>().empty());
}

// Strings come back as they are and other values as their JSON text, e.g. 5 gives "5" and true
// gives "true".
std::string text(const Value& kw, const char* key) {
    if (!present(kw, key)) return "";
    return kw[key].is_string() ? kw[key].get<std::string>() : kw[key].dump();
}

// Expects the already lowered target name; an unknown name gives nullptr, which the callers treat
// as a target without scopes.
const LogScopes* scopes_of(const std::string& target) {
    if (target == "vxserver") return &VxserverGatherLogOnNode::LOG_SCOPES();
    if (target == "vxproxy") return &VxproxyGatherLogOnNode::LOG_SCOPES();
    if (target == "wqm") return &WqmGatherLogOnNode::LOG_SCOPES();
    return nullptr;
}

// Scope record for conf_: the key patterns always, subdir and component only when non-empty.
Value scope_entry(const LogScope& s) {
    Value e{{"key", s.key}};
    if (!s.subdir.empty()) e["subdir"] = s.subdir;
    if (!s.component.empty()) e["component"] = s.component;
    return e;
}

// Columns of the terminal the spinner draws on (80 when unknown).
size_t console_columns() {
    // TIOCGWINSZ fails when standard output is not a terminal, and a reported width of 0 is also
    // ignored.
    winsize ws{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

// Thrown by check_option for a refused option; init turns its text, like that of any other
// exception, into the input error.
class CheckFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace

// Nodes still waiting are counted only in the total. For example, stages (a, done), (b, copying),
// (c, waiting) give "gather start: 1/3 nodes done | b: copying".
std::string GatherComponentLogHandler::progress_text(const std::vector<std::pair<std::string, std::string>>& stages,
                                                     size_t width) {
    size_t done = 0, failed = 0;
    std::string active;
    for (const auto& [node, stage] : stages) {
        if (stage == "done") ++done;
        else if (stage == "failed") ++failed;
        else if (stage != "waiting") active += " | " + node + ": " + stage;
    }
    std::string line = fmt::format("gather start: {0}/{1} nodes done", done, stages.size());
    if (failed) line += fmt::format(", {0} failed", failed);
    line += active;
    // The spinner redraws one line: a longer one would wrap and leave a copy
    // of itself on every redraw. Room is left for the spinner's mark.
    if (width > 8 && line.size() > width - 4) line = line.substr(0, width - 7) + "...";
    return line;
}

// Scope names in table order, used by the option error text; empty for a target without a table.
std::vector<std::string> GatherComponentLogHandler::scope_names(const std::string& target) {
    std::vector<std::string> out;
    if (auto* t = scopes_of(target))
        for (auto& [name, e] : *t) out.push_back(name);
    return out;
}

// The result starts as a success so that handle goes ahead unless init records an error.
GatherComponentLogHandler::GatherComponentLogHandler() : result_(VxdiagResult::success(Value::object())) {}

// A kwargs value that is not an object is checked as an empty one, so each option falls back to
// its default.
void GatherComponentLogHandler::init(const HandlerContext& context, const Value& kwargs) {
    context_ = context;
    stdio_ = get_stdio(context.stdio);
    try {
        check_option(kwargs.is_object() ? kwargs : Value::object());
        // conf_ is built only after every option has passed; each per-node gatherer reads its
        // settings from it.
        conf_ = Value{{"target", target_},
                      {"tmp_dir", temp_dir_},
                      {"scope", scope_},
                      {"grep", grep_},
                      {"store_dir", store_dir_},
                      {"from_time", from_time_str_},
                      {"to_time", to_time_str_},
                      {"file_number_limit", file_number_limit_},
                      {"file_size_limit", file_size_limit_},
                      {"wqm_component_id", wqm_component_id_},
                      {"recent_count", recent_count_}};
    } catch (const std::exception& e) {
        // Trailing spaces are cut from the reason so the message does not end in blanks.
        std::string why = e.what();
        while (!why.empty() && why.back() == ' ') why.pop_back();
        std::string msg = fmt::format("init GatherComponentLogHandler failed, error: {0}", why);
        stdio_->error(msg);
        result_ = VxdiagResult::input_error(msg);
    }
}

// Target is settled first because the node list's default and the scope table both depend on it;
// the store directory is made before the nodes are checked.
void GatherComponentLogHandler::check_option(const Value& kw) {
    // target
    if (present(kw, "target")) {
        // Matching ignores case and surrounding blanks, e.g. " VxProxy" gives "vxproxy"; a blank
        // value means vxserver. The error echoes the raw text.
        std::string t = lower(strip(text(kw, "target")));
        if (t.empty()) t = "vxserver";
        if (t != "vxserver" && t != "vxproxy" && t != "wqm")
            throw CheckFailure("Invalid target option: '" + text(kw, "target") +
                               "'. Allowed values are: vxserver, vxproxy, wqm");
        target_ = t;
    }
    // store directory
    is_scene_ = kw.contains("is_scene") && value_truthy(kw["is_scene"]);
    std::string store = present(kw, "store_dir") ? text(kw, "store_dir") : "./";
    GatherPackDir::ensure_store_dir(store, stdio_);
    if (!is_scene_) {
        store = GatherPackDir::create(store, TimeUtils::get_current_us_timestamp());
    }
    store_dir_ = store;
    // nodes
    if (kw.contains("nodes") && kw["nodes"].is_array() && !kw["nodes"].empty()) {
        nodes_ = kw["nodes"];
    } else {
        const Value& view = target_ == "vxserver" ? context_.cluster_config
                            : target_ == "vxproxy" ? context_.vxproxy_config
                                                   : context_.wqm_config;
        nodes_ = view.is_object() && view.contains("servers") && view["servers"].is_array() ? view["servers"]
                                                                                           : Value::array();
    }
    if (nodes_.empty()) throw CheckFailure(fmt::format("can not get nodes by target: {0}, nodes is empty.", target_));
    // scope
    const LogScopes* table = scopes_of(target_);
    // A boolean scope, true or false alike, means every scope.
    Value scope = kw.contains("scope") ? kw["scope"] : Value();
    if (scope.is_boolean()) scope = "all";
    // Null, "" or "all" select each scope of the table; any other string must equal one scope name
    // exactly, after trimming, and case counts.
    if (scope.is_null() || (scope.is_string() && (scope.get<std::string>().empty() || scope == "all"))) {
        if (table)
            for (auto& [n, e] : *table) scope_[n] = scope_entry(e);
    } else {
        if (!scope.is_string()) throw CheckFailure("scope option can only be string");
        std::string s = strip(scope.get<std::string>());
        bool found = false;
        if (table)
            for (auto& [n, e] : *table)
                if (n == s) {
                    scope_[n] = scope_entry(e);
                    found = true;
                }
        if (!found) {
            std::string names;
            // Builds the list of allowed names as "'a', 'b'" for the error text.
            for (auto& n : scope_names(target_)) names += (names.empty() ? "'" : ", '") + n + "'";
            throw CheckFailure(fmt::format("scope option can only be {0}, the {1} just support [{2}]",
                                           echoed(scope.get<std::string>()), target_, names));
        }
    }
    // grep
    if (kw.contains("grep")) {
        const Value& g = kw["grep"];
        // A string is one pattern after trimming, a blank one adds none; an array is taken as
        // given; any other non-null value becomes one pattern of its JSON text, e.g. 42 gives
        // "42".
        if (g.is_string()) {
            if (!strip(g.get<std::string>()).empty()) grep_ = Value::array({strip(g.get<std::string>())});
        } else if (g.is_array()) {
            grep_ = g;
        } else if (!g.is_null()) {
            grep_ = Value::array({g.dump()});
        }
    }
    // time window
    try {
        // A missing recent_count means 0 (window mode); a count beyond int range is refused as a
        // CheckFailure.
        recent_count_ = BaseGatherLogOnNode::_parse_recent_count(kw.value("recent_count", Value(0)));
    } catch (const std::out_of_range& e) {
        throw CheckFailure(e.what());
    }
    // A window needs both from_option and to_option; with only one of them the since length, or
    // the default, applies instead.
    std::string from = strip(text(kw, "from_option")), to = strip(text(kw, "to_option"));
    std::string since = text(kw, "since");
    if (!from.empty() && !to.empty()) {
        auto from_dt = TimeUtils::parse_option_time(from), to_dt = TimeUtils::parse_option_time(to);
        if (!from_dt || !to_dt)
            throw CheckFailure(fmt::format(
                "Error: Datetime is invalid. Must be in format \"yyyy-mm-dd hh:mm:ss\". from_datetime={0}, to_datetime={1}",
                echoed(from), echoed(to)));
        // Equal ends are refused as well as reversed ones.
        if (TimeUtils::datetime_to_us(*to_dt) <= TimeUtils::datetime_to_us(*from_dt))
            throw CheckFailure("Error: from datetime is larger than to datetime, please check.");
        // Written back in the one zero-padded form: the node rules compare the
        // window with rotation stamps as text, so "2025-1-8 9:00:00" would
        // otherwise drop files that lie inside it.
        from_time_str_ = TimeUtils::format_datetime(*from_dt);
        to_time_str_ = TimeUtils::format_datetime(*to_dt);
    } else {
        // Without both ends, the window runs from now minus the since length to one minute past
        // now; at 10:00:00 with a 30-minute length it is 09:30:00 to 10:01:00.
        int64_t now = TimeUtils::get_current_us_timestamp();
        int64_t len = since.empty() ? DEFAULT_SINCE_MINUTES * 60 : TimeUtils::since_to_sec(since);
        to_time_str_ = TimeUtils::timestamp_to_text(now + 60 * 1000000LL);
        from_time_str_ = TimeUtils::timestamp_to_text(now - len * 1000000LL);
    }
    // The window is computed in both modes, but only the mode in use is reported.
    if (recent_count_ > 0) {
        stdio_->print(fmt::format("gather log with recent_count: {0} (most recent {0} files per log type)", recent_count_));
    } else {
        if (from.empty() && to.empty() && since.empty())
            stdio_->print(fmt::format("No time option provided, default processing is based on the last {0} minutes",
                                      DEFAULT_SINCE_MINUTES));
        stdio_->print(fmt::format("gather log from_time: {0}, to_time: {1}", from_time_str_, to_time_str_));
    }
    // redaction list
    if (kw.contains("redact")) {
        const Value& r = kw["redact"];
        // A comma-separated text gives trimmed items with empties dropped, e.g. "a, ,b," gives a
        // and b.
        if (r.is_string()) {
            std::string s = r.get<std::string>();
            size_t pos = 0;
            // The bound pos <= size lets a trailing comma reach the empty last item, which is
            // dropped before find returns npos and ends the loop.
            while (pos <= s.size()) {
                size_t c = s.find(',', pos);
                std::string item = strip(s.substr(pos, c == std::string::npos ? std::string::npos : c - pos));
                if (!item.empty()) redact_.push_back(item);
                if (c == std::string::npos) break;
                pos = c + 1;
            }
        } else if (r.is_array()) {
            // Array items that are not strings are added as their JSON text; other non-null values
            // are added only when truthy.
            for (auto& x : r) redact_.push_back(x.is_string() ? x.get<std::string>() : x.dump());
        } else if (!r.is_null() && value_truthy(r)) {
            redact_.push_back(r.dump());
        }
    }
    // Each node's work directory is created under this directory, /tmp when none is given.
    temp_dir_ = present(kw, "temp_dir") ? text(kw, "temp_dir") : "/tmp";
    wqm_component_id_ = text(kw, "wqm_component_id");
    // limits
    if (!context_.inner_config.is_null()) {
        // An integer is taken as it is; a non-empty string must hold 1 to 18 digits after
        // trimming, so std::stoll cannot overflow, and a blank one is refused. Empty strings and
        // other types keep the default.
        if (const Value* n = find_path(context_.inner_config, {"vxdiag", "basic", "file_number_limit"})) {
            if (n->is_number_integer()) {
                file_number_limit_ = n->get<long long>();
            } else if (n->is_string() && !n->get<std::string>().empty()) {
                std::string t = strip(n->get<std::string>());
                if (t.empty() || t.size() > 18 || t.find_first_not_of("0123456789") != std::string::npos)
                    throw CheckFailure("vxdiag.basic.file_number_limit must be a whole number, got: " + n->get<std::string>());
                file_number_limit_ = std::stoll(t);
            }
        }
        try {
            // The size limit comes from the inner configuration, with the current value as
            // fallback; its errors become option errors.
            file_size_limit_ = GatherPackDir::file_size_limit(context_.inner_config, file_size_limit_);
        } catch (const std::exception& e) {
            throw CheckFailure(e.what());
        }
    }
    // threads: a count that does not fit is refused, never wrapped (4294967296 is not 0 workers)
    try {
        // A thread_nums of 0 or none falls back to gather.thread_nums of the inner configuration
        // and then to DEFAULT_THREAD_NUMS; both accept 0 to 1024.
        long long tn = kw.contains("thread_nums")
                           ? checked_whole(&kw["thread_nums"], "thread_nums", 0, 1024).value_or(0)
                           : 0;
        if (tn <= 0)
            tn = checked_whole(find_path(context_.inner_config, {"gather", "thread_nums"}),
                               "inner configuration gather.thread_nums", 0, 1024)
                     .value_or(0);
        thread_nums_ = tn > 0 ? static_cast<int>(tn) : DEFAULT_THREAD_NUMS;
    } catch (const VXDIAGException& e) {
        throw CheckFailure(e.what());
    }
}

VxdiagResult GatherComponentLogHandler::handle() {
    // An error recorded by init is returned without touching any node.
    if (!result_.is_success()) return result_;
    // When silent, stages still reach the verbose log but the spinner text is not redrawn.
    bool show = !stdio_->silent();
    stdio_->start_loading("gather start");
    // One entry per node position: two nodes on one host share a name, and a
    // node's label turns from its address into its name once connected.
    std::mutex progress_lock;
    std::vector<std::pair<std::string, std::string>> stages(nodes_.size(), {"", "waiting"});
    const size_t width = console_columns();
    // Each gatherer gets a callback bound to its position; workers call them concurrently, so the
    // lock guards both the shared stages and the redraw built from them.
    auto progress_for = [&](size_t index) {
        return [&, index](const std::string& node, const std::string& stage) {
            std::lock_guard<std::mutex> g(progress_lock);
            stages[index] = {node, stage};
            stdio_->verbose(fmt::format("gather {0}: {1}", node, stage));
            if (show) stdio_->update_loading_text(progress_text(stages, width));
        };
    };
    std::string table;
    try {
        // Gatherers are kept in node order, so the summary rows follow the node list.
        std::vector<std::unique_ptr<BaseGatherLogOnNode>> gatherers;
        // A node's worker is handed its node: its context leaves out the
        // configuration views, whose copy per node made the set-up quadratic
        // in the nodes (a thousand nodes, a thousand copies of a thousand).
        HandlerContext per_node = context_;
        per_node.cluster_config = per_node.vxproxy_config = per_node.wqm_config = Value();
        for (const auto& raw : nodes_) {
            HandlerContext ctx = per_node;
            // Each gatherer writes through its own sub-IO of the handler's IO.
            ctx.stdio = stdio_->sub_io();
            // The gatherer gets a copy of the node record without its ssh_client and ssher
            // entries.
            Value node = raw;
            if (node.is_object()) {
                node.erase("ssh_client");
                node.erase("ssher");
            }
            if (target_ == "vxserver")
                gatherers.push_back(std::make_unique<VxserverGatherLogOnNode>(ctx, node, conf_));
            else if (target_ == "vxproxy")
                gatherers.push_back(std::make_unique<VxproxyGatherLogOnNode>(ctx, node, conf_));
            else
                gatherers.push_back(std::make_unique<WqmGatherLogOnNode>(ctx, node, conf_));
            gatherers.back()->set_progress(progress_for(gatherers.size() - 1));
        }
        // thread_nums_ workers take the nodes in turn. (A thread per node
        // waiting on a semaphore had every waiter woken at each release: the
        // square of the nodes in wake-ups, 26 s for 4,000 empty nodes.)
        std::atomic<size_t> next{0};
        std::exception_ptr interrupted_error;
        std::mutex err_lock;
        auto work = [&] {
            for (size_t i; (i = next.fetch_add(1)) < gatherers.size();) {
                BaseGatherLogOnNode* gp = gatherers[i].get();
                try {
                    // A node that a stop reaches before or during its turn
                    // ends the run as interrupted: a row without a reason
                    // would pass for the node's own failure.
                    check_interrupt();
                    gp->handle();
                    check_interrupt();
                } catch (const InterruptedError&) {
                    // The row is marked interrupted and the interrupt kept for rethrowing after
                    // every worker has joined; the loop still takes the remaining nodes.
                    gp->set_interrupted();
                    std::lock_guard<std::mutex> l(err_lock);
                    interrupted_error = std::current_exception();
                } catch (const std::exception& e) {
                    // The client's own report is the only one; the row keeps its first values.
                    stdio_->verbose(fmt::format("gather log node failed: {0}", e.what()));
                    // Any other failure stays in that node's row with its reason and does not stop
                    // the other nodes.
                    gp->set_unreachable(e.what());
                }
            }
        };
        std::vector<std::thread> threads;
        {
            // Every worker is joined before this scope is left, also when starting one fails.
            struct Joiner {
                std::vector<std::thread>& threads;
                ~Joiner() {
                    for (auto& t : threads)
                        if (t.joinable()) t.join();
                }
            } joiner{threads};
            // At least one worker and never more than the nodes, e.g. thread_nums 8 with 3 nodes
            // starts 3 threads.
            const size_t workers = std::min<size_t>(static_cast<size_t>(std::max(thread_nums_, 1)), gatherers.size());
            // Should starting a thread throw, the Joiner joins those already running and the error
            // reaches the outer catch as a server error.
            for (size_t w = 0; w < workers; ++w) threads.emplace_back(work);
        }
        // A stop that arrives after the last node's own check still ends the run as interrupted,
        // unless interrupts are shielded.
        if (!interrupted_error && interrupt_pending() && !interrupt_shielded()) {
            try {
                throw InterruptedError();
            } catch (const InterruptedError&) {
                interrupted_error = std::current_exception();
            }
        }
        if (interrupted_error) {
            stdio_->stop_loading("fail");
            // The interrupt leaves handle through the catch below without a summary being written.
            std::rethrow_exception(interrupted_error);
        }
        // Rows are collected only after all workers have joined; handled_ is what lets
        // open_all_file run.
        for (auto& g : gatherers) gather_tuples_.push_back(g->get_result());
        handled_ = true;
        table = get_overall_summary();
        // Ended by a line break: the file is read with `cat` (the hint below)
        // and later tables of the same pack directory start on a line of their own.
        GatherPackDir::append_summary(store_dir_, table + "\n");
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        stdio_->exception(e.what());
        stdio_->stop_loading("failed");
        result_ = VxdiagResult::server_error(fmt::format("gather log error: {0}", e.what()));
        return result_;
    }
    // The counts were for the wait; the table now tells each node's outcome.
    if (show) stdio_->update_loading_text("gather start");
    // Some node's logs make a success (the table tells the other nodes'
    // failures); none at all is the gathering's failure.
    bool gathered = std::any_of(gather_tuples_.begin(), gather_tuples_.end(),
                                [](const Value& r) { return r.is_object() && r.value("success", "") == "Success"; });
    stdio_->stop_loading(gathered ? "succeed" : "failed");
    // Printed once the spinner has stopped: printed while it runs, the table
    // would be held, shown with a stray blank line and logged twice.
    stdio_->print(table);
    // The path is shell-quoted so the hinted command works for a store directory with spaces.
    std::string summary = (fs::path(store_dir_) / GatherPackDir::SUMMARY_FILE).string();
    // Green on a terminal only: a piped or redirected run gets the plain command.
    std::string hint = "' cat " + shell_quote(summary) + " '";
    stdio_->print("For result details, please run cmd " + FormtatText::success(hint));
    // With no node gathered, redaction is skipped and the error result still names the store
    // directory.
    if (!gathered) {
        std::string msg = fmt::format("gather log failed: no log was gathered from any of the {0} node(s)",
                                      gather_tuples_.size());
        stdio_->error(msg);
        result_ = VxdiagResult(VxdiagResult::SERVER_ERROR_CODE, Value{{"store_dir", store_dir_}}, msg);
        return result_;
    }
    // Redaction replaces the result, which then names the redacted directory.
    if (!redact_.empty()) return handle_redact();
    result_ = VxdiagResult::success(Value{{"store_dir", store_dir_}});
    return result_;
}

std::string GatherComponentLogHandler::get_overall_summary() {
    // One row per node in node order; fields that are not strings are shown as their JSON text.
    TextTable t({"Node", "Status", "Size", "info"});
    t.set_title(fmt::format("Gather {0} Log Summary on {1}", target_,
                            TimeUtils::timestamp_to_text(TimeUtils::get_current_us_timestamp())));
    for (auto& r : gather_tuples_) {
        auto s = [&](const char* k) { return r[k].is_string() ? r[k].get<std::string>() : r[k].dump(); };
        t.add_row({s("node"), s("success"), s("file_size"), s("info")});
    }
    return t.render();
}

VxdiagResult GatherComponentLogHandler::handle_redact() {
    stdio_->start_loading("gather redact start");
    // The redacted copy goes beside the pack, e.g. "./pack" gives "./pack_redact".
    redact_dir_ = store_dir_ + "_redact";
    try {
        // redact_gathered_logs gets open_all_file as a callback, so the node archives are
        // extracted only when it asks for them.
        RedactCount n =
            redact_gathered_logs(context_, store_dir_, redact_dir_, [this] { return open_all_file(); }, redact_);
        // A redacted pack without a single redacted file is no success: the
        // user would share an empty archive believing it complete.
        if (n.redacted == 0) {
            stdio_->stop_loading("failed");
            // Nothing stays that could pass for a redacted pack.
            std::error_code ec;
            // Only an empty redaction directory is removed; one that holds files is left as it is.
            if (fs::is_directory(redact_dir_, ec) && fs::is_empty(redact_dir_, ec)) fs::remove(redact_dir_, ec);
            std::string msg = fmt::format(
                "redact failed: none of the {0} gathered file(s) could be redacted; no redacted pack was made, the "
                "gathered logs stay unredacted in {1}",
                n.files, store_dir_);
            stdio_->error(msg);
            result_ = VxdiagResult(VxdiagResult::SERVER_ERROR_CODE, Value{{"store_dir", store_dir_}}, msg);
            return result_;
        }
        stdio_->stop_loading("succeed");
        // Files that could not be redacted are only warned of when at least one was redacted.
        if (n.redacted < n.files)
            stdio_->warn(fmt::format("{0} of the {1} gathered file(s) are left out of the redacted pack",
                                     n.files - n.redacted, n.files));
        stdio_->print(fmt::format("redact success: {0} of {1} file(s) redacted, the log save on {2}", n.redacted,
                                  n.files, redact_dir_));
        result_ = VxdiagResult::success(Value{{"store_dir", redact_dir_},
                                              {"redact_dir", redact_dir_},
                                              {"redacted_files", n.redacted},
                                              {"files", n.files}});
    } catch (const InterruptedError&) {
        // The spinner is stopped before the interrupt goes on to the caller.
        stdio_->stop_loading("failed");
        throw;
    } catch (const std::exception& e) {
        stdio_->stop_loading("succeed");
        // Any other redaction failure becomes a server error whose text carries the reason.
        std::string msg = fmt::format("redact failed {0}", e.what());
        stdio_->error(msg);
        result_ = VxdiagResult::server_error(msg);
    }
    return result_;
}

std::map<std::string, std::vector<std::string>> GatherComponentLogHandler::open_all_file() {
    // Needs handle to have collected the rows first; otherwise there are no archives to open.
    if (!handled_) throw VXDIAGException("summary_tuples is None. can't open all file");
    std::map<std::string, std::vector<std::string>> all;
    for (auto& r : gather_tuples_) {
        // Rows without a path, or whose path is no regular file, such as failed nodes, are
        // skipped.
        if (!r["file_path"].is_string()) continue;
        std::string path = r["file_path"].get<std::string>();
        if (path.empty() || !fs::is_regular_file(path)) continue;
        // Each archive is extracted into the directory that holds it.
        std::string dest = fs::path(path).parent_path().string();
        // A node's archive holds one directory named like the archive; any
        // other member (a "result_summary.txt" of its own, another node's
        // directory) would land among the pack's files and is skipped.
        std::string top = fs::path(path).filename().string();
        // The allowed top member is the archive name without ".tar.gz", e.g. "node1_logs.tar.gz"
        // gives "node1_logs"; the length check keeps a name that is only ".tar.gz".
        if (top.size() > 7 && top.ends_with(".tar.gz")) top.resize(top.size() - 7);
        std::vector<std::string> extracted, skipped;
        std::string reason;
        bool ok = FileUtil::extract_tar(path, dest, IO::fake(), &reason, {top, &extracted, &skipped});
        for (const auto& name : skipped) stdio_->warn(fmt::format("Skipping potentially unsafe path: {0}", name));
        // A failed extraction is reported and the archive left out of the map, so the other
        // archives are still returned.
        if (!ok) {
            stdio_->error(fmt::format("gather open_all_file failed: {0}", reason.empty() ? "cannot extract " + path : reason));
            continue;
        }
        std::vector<std::string> files;
        // Each extracted name is normalized and joined onto the store directory.
        for (const auto& name : extracted) files.push_back((fs::path(store_dir_) / fs::path(name).lexically_normal()).string());
        all[path] = files;
    }
    return all;
}

// Turns a command's options into this handler's kwargs: "from" and "to" become from_option and
// to_option, the others keep their names, and only options actually given are copied.
Value log_gather_options(const std::string& key, const Value& options) {
    Value out = Value::object();
    auto copy = [&](const char* from, const char* to) {
        if (options.is_object() && options.contains(from)) out[to] = options[from];
    };
    copy("from", "from_option");
    copy("to", "to_option");
    for (const char* k : {"since", "scope", "grep", "store_dir", "redact", "recent_count"}) copy(k, k);
    // Proxy gathering always uses /tmp and ignores a given temp_dir; wqm_component_id is passed
    // only for gather_wqm_log.
    if (key == "gather_vxproxy_log") {
        out["temp_dir"] = "/tmp";  // proxy logs are always staged there
    } else {
        copy("temp_dir", "temp_dir");
        if (key == "gather_wqm_log") copy("wqm_component_id", "wqm_component_id");
    }
    return out;
}

}  // namespace vxdiag
