#include "handler/analyzer/analyze_log_handler.hpp"

#include <algorithm>
#include <filesystem>
#include <fmt/format.h>
#include <future>
#include <regex>

#include "common/option_failure.hpp"
#include "common/errors.hpp"
#include "common/tool/file_util.hpp"
#include "common/tool/string_utils.hpp"
#include "common/tool/text_file_reader.hpp"
#include "common/vx_log_level.hpp"
#include "handler/gather/gather_log/gather_component_log_handler.hpp"

namespace fs = std::filesystem;

namespace vxdiag {

using analyzer::OptionFailure;

namespace {

constexpr const char* START_MSG = "analyze nodes's log start. Please wait a moment...";

// Regular files directly inside `dir` (links not followed), by name.
std::vector<std::string> regular_files(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    // If iteration fails, the listing stops and keeps what was read so far. An entry whose type
    // cannot be read is not regular, so it is skipped.
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code e2;
        if (it->symlink_status(e2).type() == fs::file_type::regular) out.push_back(it->path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

AnalyzeLogHandler::AnalyzeLogHandler(std::shared_ptr<HandlerContext> context)
    : context_(std::move(context)), stdio_(get_stdio(context_ ? context_->stdio : nullptr)) {}

std::string AnalyzeLogHandler::parse_node_name_from_gather_dir(const std::string& dir_name) {
    static const std::regex re(R"(^vxserver_log_(.+)_\d+_\d+_[a-z0-9]{6}$)");
    std::smatch m;
    if (std::regex_match(dir_name, m, re)) return m[1].str();
    return dir_name;
}

void AnalyzeLogHandler::init_option() {
    const Value& options = context_->options;
    analyze_files_list_ = analyzer::option_list(options, "files");
    // Any --files entry switches to offline analysis, which needs no ssh to the nodes.
    if (!analyze_files_list_.empty()) {
        directly_analyze_files_ = true;
        is_ssh_ = false;
    }
    since_ = analyzer::option_text(options, "since");
    window_ = analyzer::read_window(options, stdio_, "log", !directly_analyze_files_);
    gather_pack_dir_ = analyzer::resolve_store_dir(options, stdio_);
    grep_args_ = analyzer::option_list(options, "grep");
    grep_filter_ = analyzer::GrepFilter(grep_args_, stdio_);
    scope_ = analyzer::option_text(options, "scope");
    if (auto level = analyzer::option_text(options, "log_level")) parser_.log_level = VXLogLevel::get_log_level(*level);
    // A blank --tenant_id after trimming sets no filter.
    if (auto t = analyzer::option_text(options, "tenant_id")) {
        std::string f(StringUtils::trim(*t));
        if (!f.empty()) {
            parser_.tenant_filter = f;
            stdio_->verbose(fmt::format("tenant_id filter: {0}", f));
        }
    }
    if (auto t = analyzer::option_text(options, "temp_dir")) gather_vx_log_temporary_dir_ = *t;
}

void AnalyzeLogHandler::init_config() {
    const Value& cluster = context_->cluster_config;
    // nodes_ is replaced only when the config has a "servers" array; otherwise it keeps its
    // earlier value.
    if (cluster.is_object() && cluster.contains("servers") && cluster["servers"].is_array())
        nodes_ = cluster["servers"];
    file_number_limit_ = analyzer::file_number_limit(*context_);
}

VxdiagResult AnalyzeLogHandler::handle() {
    ErrorNotes reasons(stdio_);
    try {
        init_option();
    } catch (const OptionFailure&) {
        // Only OptionFailure is turned into a result here; other exceptions from init_option
        // propagate.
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
    return directly_analyze_files_ ? handle_offline() : handle_with_gather();
}

VxdiagResult AnalyzeLogHandler::handle_with_gather() {
    stdio_->print(START_MSG);
    stdio_->print("analyze start");
    std::string result_dir = analyzer::make_result_dir(gather_pack_dir_, stdio_);
    std::string gathered = (fs::path(result_dir) / "gathered_logs").string();
    fs::create_directories(gathered);
    stdio_->print("gather log (compressed) start, then analyze locally...");
    stdio_->start_loading("gather log start");

    GatherComponentLogHandler gatherer;
    Value kwargs = Value::object();
    kwargs["target"] = "vxserver";
    kwargs["from_option"] = window_.from;
    kwargs["to_option"] = window_.to;
    if (since_) kwargs["since"] = *since_;
    kwargs["scope"] = scope_ ? Value(*scope_) : Value(nullptr);
    Value grep = Value::array();
    for (const auto& g : grep_args_) grep.push_back(g);
    kwargs["grep"] = grep;
    kwargs["store_dir"] = gathered;
    kwargs["temp_dir"] = gather_vx_log_temporary_dir_;
    kwargs["is_scene"] = true;
    gatherer.init(*context_, kwargs);
    VxdiagResult gathered_result = gatherer.handle();
    stdio_->stop_loading(gathered_result.is_success() ? "gather succeed" : "gather failed");
    // No node gathered anything: the analysis says so below in its own words.
    const bool nothing_gathered =
        !gatherer.gather_tuples().empty() &&
        std::none_of(gatherer.gather_tuples().begin(), gatherer.gather_tuples().end(),
                     [](const Value& r) { return r.is_object() && r.value("success", "") == "Success"; });
    if (!gathered_result.is_success() && !nothing_gathered) {
        stdio_->error(fmt::format("gather log failed: {0}", value_text(gathered_result.error_data)));
        return gathered_result;
    }
    // The files a node could not copy are missing from its pack (or the
    // node has none): the analysis names each with the node's reason.
    NotGathered not_gathered;
    // A node that gave no pack (unreachable, nothing found, its archive
    // failed) is no pass: its row says so with the gatherer's reason.
    NodesNotGathered nodes_not_gathered;
    for (const Value& r : gatherer.gather_tuples()) {
        if (!r.is_object()) continue;
        std::string pack = fs::path(value_text(r.value("file_path", Value("")))).filename().string();
        // The ".tar.gz" suffix is stripped so that the key equals the directory the pack extracts
        // to, which analyze_gathered looks up. For example, "x.tar.gz" becomes "x". A record with
        // no file path falls back to the node name.
        if (pack.size() > 7 && pack.ends_with(".tar.gz")) pack.resize(pack.size() - 7);
        const std::string node = value_text(r.value("node", Value("")));
        if (pack.empty()) pack = node;
        // A node can list files it left out and still fail to pack the rest:
        // its own reason comes first.
        if (r.value("success", "") != "Success") {
            std::string why = value_text(r.value("info", Value("")));
            nodes_not_gathered.emplace_back(node, why.empty() ? "the node could not be reached" : why);
        } else if (r.contains("not_gathered")) {
            for (const Value& f : r["not_gathered"])
                not_gathered[pack].emplace_back(value_text(f.value("file", Value(""))),
                                                value_text(f.value("reason", Value(""))));
        }
    }
    return analyze_gathered(result_dir, not_gathered, nodes_not_gathered);
}

VxdiagResult AnalyzeLogHandler::analyze_gathered(const std::string& result_dir, const NotGathered& not_gathered,
                                                 const NodesNotGathered& nodes_not_gathered) {
    std::string gathered = (fs::path(result_dir) / "gathered_logs").string();
    std::vector<std::string> packs;
    // Only files ending in ".tar.gz" count as packs. The message for an empty run depends on
    // whether any pack was found.
    for (const auto& f : regular_files(gathered))
        if (f.size() > 7 && f.compare(f.size() - 7, 7, ".tar.gz") == 0) packs.push_back(f);
    std::string none_read = "No log file was read: the gathered packs hold no log of any node";
    if (packs.empty()) {
        stdio_->warn(fmt::format("No tar.gz files found in gather result dir: {0}", gathered));
        none_read = "No log tar files gathered, please check gather config or time range";
    }
    stdio_->verbose(fmt::format("extract {0} tar file(s) to local", packs.size()));
    for (const auto& pack : packs) {
        std::string reason;
        std::vector<std::string> skipped;
        // An extraction failure ends the run, because later packs would otherwise be analysed as
        // if complete.
        if (!FileUtil::extract_tar(pack, result_dir, stdio_, &reason, TarExtractOptions{"", nullptr, &skipped})) {
            // The reason (a full disk, a damaged pack) ends the run in the result too.
            stdio_->error(fmt::format("extract tar failed: {0}, error: {1}", pack, reason));
            return VxdiagResult::server_error(fmt::format("extract gather tar failed: {0}: {1}", pack, reason));
        }
        for (const auto& s : skipped) stdio_->verbose(fmt::format("Skipping potentially unsafe path: {0}", s));
    }

    stdio_->start_loading("analyze log start");
    std::vector<LogNodeResult> nodes;
    std::vector<std::string> dirs;
    std::error_code ec;
    for (auto it = fs::directory_iterator(result_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code e2;
        if (it->symlink_status(e2).type() != fs::file_type::directory) continue;
        if (it->path().filename() == "gathered_logs") continue;
        dirs.push_back(it->path().string());
    }
    // The sort gives a stable row order and is also required by the binary_search below.
    std::sort(dirs.begin(), dirs.end());
    // Each file left out is warned about and recorded as unread with the prefix "not gathered:",
    // so it is never counted as clean.
    auto name_left_out = [&](LogNodeResult& node, const std::vector<std::pair<std::string, std::string>>& files) {
        for (const auto& [file, why] : files) {
            stdio_->warn(fmt::format("{0}: {1} was not gathered: {2}", node.name, file, why));
            node.unread.emplace_back(file, "not gathered: " + why);
        }
    };
    for (const auto& dir : dirs) {
        LogNodeResult node;
        const std::string dir_name = fs::path(dir).filename().string();
        node.name = parse_node_name_from_gather_dir(dir_name);
        for (const auto& file : regular_files(dir)) parse_gathered_file(file, node);
        // Files left out are matched to the node by directory name, the same key built from the
        // pack name.
        if (auto it = not_gathered.find(dir_name); it != not_gathered.end()) name_left_out(node, it->second);
        nodes.push_back(std::move(node));
    }
    // A node that packed nothing: its files left out are named all the same.
    for (const auto& [name, files] : not_gathered) {
        // A key that already has a directory was handled above; the remaining keys are nodes whose
        // packs held nothing, and each gets a row of unread files only.
        if (std::binary_search(dirs.begin(), dirs.end(), (fs::path(result_dir) / name).string())) continue;
        LogNodeResult node;
        node.name = parse_node_name_from_gather_dir(name);
        name_left_out(node, files);
        nodes.push_back(std::move(node));
    }
    // Nodes that gave no pack get a row with only an error.
    for (const auto& [name, why] : nodes_not_gathered) {
        LogNodeResult node;
        node.name = name;
        node.error = "not gathered: " + why;
        stdio_->warn(fmt::format("{0} was not gathered: {1}", name, why));
        nodes.push_back(std::move(node));
    }
    stdio_->stop_loading("succeed");
    return output(std::move(nodes), true, result_dir, none_read);
}

VxdiagResult AnalyzeLogHandler::handle_offline() {
    stdio_->print(START_MSG);
    stdio_->print("analyze start");
    std::string result_dir = analyzer::make_result_dir(gather_pack_dir_, stdio_);
    stdio_->print(START_MSG);
    stdio_->start_loading("analyze start");
    std::string node_dir = (fs::path(result_dir) / "127.0.0.1").string();
    LogNodeResult node;
    node.name = "127.0.0.1";
    std::vector<std::string> files = analyzer::choose_offline_files(analyze_files_list_);
    // The limit is checked before any copy, so too many files leave the node with an error and
    // read nothing.
    if (static_cast<long long>(files.size()) > file_number_limit_) {
        node.error = fmt::format("Too many files {0} > {1}, Please adjust the number of incoming files", files.size(),
                                 file_number_limit_);
    } else if (files.empty()) {
        node.error = "No files found";
    } else {
        analyzer::print_file_list(stdio_, node.name, files);
        stdio_->update_loading_text("analyze log start");
        fs::create_directories(node_dir);
        for (const auto& f : files) {
            // Each copy gets a unique name in node_dir, so two inputs with the same base name do
            // not overwrite each other.
            std::string copy = analyzer::unique_path(node_dir, analyzer::local_copy_name(f));
            if (grep_filter_.empty()) {
                parse_while_copying(f, copy, node);
                continue;
            }
            std::string note;
            try {
                // With --grep, only the matching lines are copied, and the copy is what gets
                // parsed. A note from the filter, such as a partial read, is passed on to keep.
                note = analyzer::copy_filtered(f, copy, grep_filter_);
            } catch (const InterruptedError&) {
                throw;
            } catch (const std::exception& e) {
                stdio_->warn(fmt::format("copy {0} failed: {1}", f, e.what()));
                node.unread.emplace_back(f, e.what());
                continue;
            }
            parse_one(copy, node, "", note);
        }
    }
    stdio_->stop_loading("analyze result success");
    // Nothing to analyse is no finding of "no errors": the run fails naming
    // the paths that gave no file.
    std::string none_read = files.empty()         ? analyzer::no_offline_files_text(analyze_files_list_)
                            : !node.error.empty() ? node.error
                                                  : "No log file was read: every file of --files failed";
    std::vector<LogNodeResult> nodes;
    nodes.push_back(std::move(node));
    return output(std::move(nodes), false, result_dir, none_read);
}

void AnalyzeLogHandler::parse_while_copying(const std::string& src, const std::string& copy, LogNodeResult& node) {
    std::error_code ec;
    // The size is taken once, so the copy and the parse cover the same prefix even if the log
    // keeps growing.
    const uint64_t size = fs::file_size(src, ec);
    if (ec) {
        stdio_->warn(fmt::format("copy {0} failed: {1}", src, ec.message()));
        node.unread.emplace_back(src, ec.message());
        return;
    }
    // The copy runs on another thread while this thread parses the source up to `size`.
    auto copying = std::async(std::launch::async, [&] { analyzer::copy_prefix(src, copy, size); });
    std::optional<LogFileResult> parsed;
    std::string parse_error;
    stdio_->verbose(fmt::format("start parse log {0}", copy));
    try {
        parsed = parser_.parse_file(src, stdio_, size, copy);
    } catch (const InterruptedError&) {
        // The copy task holds references to this frame's locals, so it must finish before the
        // interruption leaves.
        copying.wait();
        throw;
    } catch (const std::exception& e) {
        parse_error = e.what();
    }
    try {
        // A failed copy marks the source unread even if the parse succeeded, and the parse result
        // is dropped.
        copying.get();
    } catch (const std::exception& e) {
        stdio_->warn(fmt::format("copy {0} failed: {1}", src, e.what()));
        node.unread.emplace_back(src, e.what());
        return;
    }
    if (!parsed) {
        stdio_->warn(fmt::format("parse log file {0} failed: {1}", copy, parse_error));
        node.unread.emplace_back(copy, parse_error);
        return;
    }
    stdio_->verbose(fmt::format("complete parse log {0}", copy));
    keep(std::move(*parsed), node, src);
}

// A note from a filtered copy takes precedence over the parser's own read_in_part message. Either
// way the file stays in node.files with what was read, and it is also listed as unread.
void AnalyzeLogHandler::keep(LogFileResult&& file, LogNodeResult& node, const std::string& name,
                             const std::string& note) {
    // A file read up to a break in its data: what was read counts, and the
    // file is named as read in part.
    const std::string& why = note.empty() ? file.read_in_part : note;
    if (!why.empty()) {
        stdio_->warn(why);
        node.unread.emplace_back(name, why);
    }
    node.files.push_back(std::move(file));
}

// `shown_name` names the file in messages and results; when it is empty, the path itself is used.
void AnalyzeLogHandler::parse_one(const std::string& file, LogNodeResult& node, const std::string& shown_name,
                                  const std::string& note) {
    const std::string& name = shown_name.empty() ? file : shown_name;
    try {
        stdio_->verbose(fmt::format("start parse log {0}", name));
        keep(parser_.parse_file(file, stdio_, UINT64_MAX, shown_name), node, name, note);
        stdio_->verbose(fmt::format("complete parse log {0}", name));
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        // Left out, but named in the result: a file not read is never a pass.
        stdio_->warn(fmt::format("parse log file {0} failed: {1}", name, e.what()));
        node.unread.emplace_back(name, e.what());
    }
}

void AnalyzeLogHandler::parse_gathered_file(const std::string& file, LogNodeResult& node) {
    bool compressed = false;
    try {
        // If opening or probing fails, the file is treated as plain, and parse_one then reports
        // the real error.
        compressed = TextFileReader(file).compressed();
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception&) {
        // parse_one names the reason.
    }
    if (!compressed || grep_filter_.empty()) {
        parse_one(file, node);
        return;
    }
    // The nodes filter plain files with the --grep patterns but pack
    // compressed ones whole: their lines are filtered here.
    std::string filtered = file + ".grep";
    // The ".grep" temporary is removed on every path: success, failure and interruption.
    std::string note;
    try {
        note = analyzer::copy_filtered(file, filtered, grep_filter_);
    } catch (const InterruptedError&) {
        std::error_code ec;
        fs::remove(filtered, ec);
        throw;
    } catch (const std::exception& e) {
        std::error_code ec;
        fs::remove(filtered, ec);
        stdio_->warn(fmt::format("parse log file {0} failed: {1}", file, e.what()));
        node.unread.emplace_back(file, e.what());
        return;
    }
    parse_one(filtered, node, file, note);
    std::error_code ec;
    fs::remove(filtered, ec);
}

VxdiagResult AnalyzeLogHandler::output(std::vector<LogNodeResult> nodes, bool online, const std::string& result_dir,
                                       const std::string& none_read) {
    // The summary consumes the node rows. The tenant filter and by-tenant flag come from the same
    // parser that read the files.
    LogSummary s = build_log_summary(std::move(nodes), online, parser_.tenant_filter, parser_.by_tenant);
    std::string details_path = (fs::path(result_dir) / "result_details.txt").string();
    // The file is written as the tables and details are made: the details
    // carry every trace ID and crash thread, the tables and the result lists
    // cut ones.
    analyzer::AppendFile file(details_path);
    stdio_->print(s.title);
    file.write(s.title);
    analyzer::print_table(stdio_, "summary table", [&](const analyzer::TextSink& out) { out(s.grid); }, file.sink());
    file.write("\n\nDetails:\n\n");
    s.write_details(file.sink());
    // The by-tenant section appears only when files were parsed. A tenant filter with no matching
    // rows gives a warning instead of an empty table.
    if (parser_.by_tenant && s.parsed_files > 0) {
        if (s.tenant_rows > 0) {
            stdio_->print(s.tenant_title);
            file.write(s.tenant_title);
            analyzer::print_table(
                stdio_, "by-tenant table", [&](const analyzer::TextSink& out) { s.write_tenant_grid(out); },
                file.sink());
            file.write("\n");
        } else if (parser_.tenant_filter) {
            stdio_->warn(fmt::format("No errors found for tenant: {0}", *parser_.tenant_filter));
        }
    }
    file.close();
    analyzer::print_closing_hint(stdio_, details_path);
    Value data = Value::object();
    data["result"] = std::move(s.result);
    data["summary_details_list"] = std::move(s.details);
    data["store_dir"] = result_dir;
    // Nothing parsed is a failure with the reason chosen by the caller, and the data built so far
    // is still returned with it.
    if (s.parsed_files == 0) return analyzer::nothing_read(stdio_, none_read, std::move(data));
    return VxdiagResult::success(data);
}

}  // namespace vxdiag
