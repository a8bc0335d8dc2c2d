/*
 * Collects crash core files from each server node for a time window and copies the ones the user
 * confirms into the pack directory. handle() reads the window and node list, then gather_node runs
 * on every node: one host script counts the server processes and lists the logs, core pattern and
 * home-directory cores, and a second script counts crash lines in the window's logs and lists the
 * pattern directory's cores. select() filters and dedups the listed files, confirm_download() asks
 * or refuses, and local_copy_path() names each download. assume_yes_ and unconfirmed_nodes_ carry
 * the confirmation outcome from the node turns back into handle()'s result.
 */
#include "handler/gather/gather_core_handler.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <sstream>

#include <fmt/format.h>

#include "common/tool/echoed_value.hpp"
#include "common/errors.hpp"
#include "common/host_script.hpp"
#include "common/io/format_text.hpp"
#include "common/signals.hpp"
#include "common/ssh_client/ssh_client.hpp"
#include "common/tool/shell_quote.hpp"
#include "common/tool/string_utils.hpp"
#include "common/tool/text_table.hpp"
#include "common/tool/time_utils.hpp"
#include "common/tool/util.hpp"

namespace vxdiag {
namespace fs = std::filesystem;

namespace {

// Window bounds and rotation stamps are microsecond counts, so seconds are scaled by this.
constexpr int64_t kUsPerSecond = 1000000;
// Binary units: 1073741824 bytes prints as "1.00 GB" and 1048576 bytes as "1.00 MB".
constexpr double kGiB = 1073741824.0;
constexpr double kMiB = 1048576.0;

// A missing option and an empty text both come back as nullopt, so `--from ""` behaves as if
// `--from` were absent; non-string values are turned into text first.
std::optional<std::string> text_option(const Value& options, const char* name) {
    Value v = Util::get_option(options, name);
    if (v.is_null()) return std::nullopt;
    std::string t = v.is_string() ? v.get<std::string>() : value_text(v);
    if (t.empty()) return std::nullopt;
    return t;
}

// Core listings show a month and day without a year, so the local current year is supplied when
// their times are parsed.
int current_year() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return tm.tm_year + 1900;
}

// The text after the last '/', or the whole path if there is none; "/a/b/core.1" gives "core.1".
std::string base_name(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "vxserver.log.<14 digits of date and time><up to 6 digits of fraction>": its time.
std::optional<int64_t> rotation_time_us(const std::string& name) {
    // Splits on every dot, so the stamp is the third part; the name must have at least two dots to
    // be considered.
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t dot; (dot = name.find('.', start)) != std::string::npos; start = dot + 1)
        parts.push_back(name.substr(start, dot - start));
    parts.push_back(name.substr(start));
    if (parts.size() < 3) return std::nullopt;
    const std::string& stamp = parts[2];
    // 14 to 20 digits only: the date-time part plus at most six fraction digits.
    if (stamp.size() < 14 || stamp.size() > 20 || stamp.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    std::string text = TimeUtils::filename_time_to_datetime(stamp.substr(0, 14));
    auto dt = TimeUtils::parse_option_time(text);
    if (!dt) return std::nullopt;
    // The fraction is right-padded to microseconds: a stamp ending in a single "5" adds 500000 us,
    // and no fraction adds 0.
    std::string frac = stamp.substr(14);
    frac.resize(6, '0');
    return TimeUtils::datetime_to_us(*dt) + std::stoll(frac);
}

}  // namespace

GatherCoreHandler::GatherCoreHandler(const HandlerContext& context, std::string gather_pack_dir, bool is_scene)
    : NodeGatherBase(context, std::move(gather_pack_dir), is_scene) {}

// The bounds stay as text here; they are parsed later by crash_logs_in_window and select, which
// report a bad format themselves.
void GatherCoreHandler::init_time_window() {
    from_time_ = text_option(context_.options, "from");
    to_time_ = text_option(context_.options, "to");
    since_ = text_option(context_.options, "since").value_or("");
    // `--since` only counts when `--from` is missing; with `--from` given it is ignored, and
    // `--to` is kept as given unless since applies.
    if (!since_.empty() && !from_time_) {
        int64_t now = TimeUtils::get_current_us_timestamp();
        int64_t length = 0;
        length = TimeUtils::since_to_sec(since_);
        // The end is pushed one minute past now, so files written during the run still fall
        // inside; if since_to_sec gives 3600, the window runs from an hour ago to a minute ahead.
        to_time_ = TimeUtils::timestamp_to_text(now + 60 * kUsPerSecond);
        from_time_ = TimeUtils::timestamp_to_text(now - length * kUsPerSecond);
    }
}

VxdiagResult GatherCoreHandler::handle() {
    // The store directory and time window are set up inside check_options, and any result it
    // returns ends the run before a node is contacted.
    if (auto bad = check_options([this] {
            init_store_dir();
            init_time_window();
        }))
        return *bad;
    // Read before the node turns, because confirm_download consults it for every node.
    assume_yes_ = value_truthy(Util::get_option(context_.options, "yes", false));
    if (auto failed = init_config_checked()) return *failed;
    stdio_->verbose(fmt::format("Use {0} as pack dir.", pack_dir()));
    gather_nodes(nodes_, [&](const Value& node, NodeOutcome& out) { gather_node(node, out); });
    VxdiagResult result = finish("\nGather Core Summary:\n");
    // The hint appears only when at least one node produced an outcome, since otherwise there is
    // no summary file to point to.
    if (!outcomes().empty()) {
        std::string summary = (fs::path(pack_dir()) / "result_summary.txt").string();
        // Green on a terminal only: a piped or redirected run gets the plain command.
        std::string hint = "' cat " + shell_quote(summary) + " '";
        stdio_->print("For result details, please run cmd " + FormtatText::success(hint) + "\n");
    }
    // Nodes whose download was refused in silent mode are recorded in the result data, so a caller
    // reading only the result document can see that files were found but not fetched.
    if (!unconfirmed_nodes_.empty() && result.data.is_object()) {
        Value nodes = Value::array();
        for (const auto& ip : unconfirmed_nodes_) nodes.push_back(ip);
        result.data["core_download_skipped"] =
            Value{{"nodes", nodes}, {"reason", "silent mode asks no question; --yes downloads the files"}};
    }
    return result;
}

// What a node's turn asks before any download, in two host commands: the
// process count, the server logs, the core pattern and the cores in the home
// directory first; then the crash counts of the window's logs and the cores
// in the pattern's directory.
void GatherCoreHandler::gather_node(const Value& node, NodeOutcome& out) {
    std::string ip = text_of(node, "ip");
    stdio_->verbose(fmt::format("Sending Collect Core Command to node {0} ...", echoed(ip)));
    auto client = open_client(node);
    // A node without a working client aborts its turn with an exception rather than an outcome
    // field.
    if (!client) throw VXDIAGException("Please check the node conf.");

    std::string home = text_of(node, "home_path");
    std::string log_dir = home + "/log";
    // `-ls` output carries the inode, size and modification time that CoreFileListing parses; find
    // errors are discarded so an unreadable subdirectory still lets the rest be listed.
    auto core_find = [](const std::string& dir) {
        return fmt::format("find {0} -name 'core.*' -type f -ls 2>/dev/null", shell_quote(dir));
    };
    command::HostScript first;
    // The final grep -v lines drop the grep itself and the shell client from the count.
    size_t count_step = first.add("ps -ef | grep vxserver | grep -v grep | grep -v vxshell | wc -l", true);
    size_t logs_step =
        first.add(fmt::format("find {0} -maxdepth 1 -type f -name 'vxserver.log*' | sort", shell_quote(log_dir)), true);
    size_t pattern_step = first.add("grep 'kernel.core_pattern' /etc/sysctl.conf", true);
    size_t home_step = first.add(core_find(home), true);
    first.run(*client);

    // Information only: is the server up, did its logs record a crash.
    std::string count_text(StringUtils::trim(first.text_of(count_step)));
    auto count = StringUtils::parse_int(count_text);
    if (!count) throw VXDIAGShellCmdException(fmt::format("vxserver process count is not a number: {0}", count_text));
    stdio_->verbose(fmt::format("Vxserver process count: {0}", *count));
    // The process count is informational only: a stopped server does not stop the search for
    // cores.
    if (*count > 0) stdio_->print("Vxserver process is running on " + ip);
    else stdio_->warn("No running vxserver process found on " + ip);
    std::vector<std::string> taken = crash_logs_in_window(first, logs_step);

    std::optional<std::string> core_dir;
    // grep exits 1 when no line matches and 2 on an error, so only a status above 1 is treated as
    // a failure; no match still goes to the parser, with empty output.
    if (first.status(pattern_step) > 1) {
        stdio_->warn(fmt::format("Failed to get core pattern from /etc/sysctl.conf: {0}",
                                 StringUtils::trim(first.text_of(pattern_step))));
    } else {
        CoreDirectory core = CoreFileListing::core_dir_from_sysctl(first.out(pattern_step));
        // Without a directory from the pattern, only the home directory's cores are searched, and
        // the user is warned.
        if (!core.dir && !core.note.empty()) stdio_->warn(core.note + "; searching " + home + " only");
        else if (!core.note.empty()) stdio_->verbose(core.note);
        core_dir = core.dir;
    }
    command::HostScript second;
    std::vector<size_t> crash_steps;
    for (const std::string& path : taken)
        crash_steps.push_back(second.add(fmt::format("grep -i 'CRASH ERROR' {0} | wc -l", shell_quote(path)), true));
    // Step 0 is a placeholder: dir_step is read only when core_dir is set.
    size_t dir_step = core_dir ? second.add(core_find(*core_dir), true) : 0;
    // The second connection round is skipped when there are neither logs to grep nor a pattern
    // directory.
    if (!second.empty()) second.run(*client);
    int64_t crashes = 0;
    for (size_t i = 0; i < taken.size(); ++i) {
        std::string n(StringUtils::trim(second.text_of(crash_steps[i])));
        if (auto c = StringUtils::parse_int(n)) {
            stdio_->print(fmt::format("CRASH ERROR count in {0}: {1}", taken[i], *c));
            crashes += *c;
        } else {
            stdio_->warn(fmt::format("Failed to check CRASH ERROR in {0}: {1}", taken[i], n));
        }
    }
    // Zero crash lines only produces a warning; core files are still searched.
    if (crashes == 0) stdio_->warn("No CRASH ERROR found in logs, continuing with subsequent collection steps");

    std::vector<CoreFileRecord> found;
    // Pattern-directory cores come first, so when both listings show the same file, select keeps
    // that copy.
    if (core_dir) found = CoreFileListing::parse_find_ls(second.out(dir_step));
    auto in_home = CoreFileListing::parse_find_ls(first.out(home_step));
    found.insert(found.end(), in_home.begin(), in_home.end());
    std::vector<CoreFileRecord> files = select(found);
    stdio_->verbose(fmt::format("Found {0} core files", files.size()));
    out.pack_path = pack_dir();
    // Size starts at zero, so a node that ends early reports nothing downloaded.
    out.size = 0;
    if (files.empty()) {
        out.error = fmt::format("No core files found within time range: {0} to {1}", from_time_.value_or(""),
                                to_time_.value_or(""));
        return;
    }

    int64_t total = 0;
    for (const auto& f : files) total += f.size;
    stdio_->print(fmt::format("\n=== Core Files Found on {0} ===", ip));
    stdio_->print(fmt::format("Total files: {0}, Total size: {1:.2f} GB", files.size(), total / kGiB));
    stdio_->print("\nFile details:");
    TextTable table({"#", "Filename", "Size", "Modified Time", "Full Path"});
    for (std::size_t i = 0; i < files.size(); ++i)
        table.add_row({std::to_string(i + 1), base_name(files[i].path), fmt::format("{:.2f} MB", files[i].size / kMiB),
                       files[i].mtime, files[i].path});
    stdio_->print(table.render_grid());

    // A declined or unasked download is recorded as the node's error, with the silent-mode reason
    // when no question could be asked.
    if (!confirm_download(ip, files.size(), total)) {
        out.error = stdio_->silent() && !assume_yes_ ? "Download not confirmed: silent mode asks no question (use --yes)"
                                                     : "User cancelled the download";
        return;
    }

    int64_t downloaded = 0;
    int ok = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const CoreFileRecord& f = files[i];
        stdio_->print(fmt::format("Downloading file {0}/{1}: {2} ({3:.2f} MB)", i + 1, files.size(), base_name(f.path),
                                  f.size / kMiB));
        std::string local = local_copy_path(ip, f);
        try {
            client->download(f.path, local);
            stdio_->print(fmt::format("\u2713 Downloaded: {0}", local));
            downloaded += f.size;
            ++ok;
        } catch (const std::exception& e) {
            stdio_->error(fmt::format("Failed to download {0}: {1}", f.path, e.what()));
            std::error_code ec;
            // A failed download removes the local file, and the loop continues with the next core.
            fs::remove(local, ec);  // no partial copy that looks like a core file
        }
    }
    // The node fails only when every download failed; partial success reports just the bytes
    // actually copied.
    if (ok == 0) {
        out.error = fmt::format("Failed to download core files from {0}", ip);
        return;
    }
    out.size = downloaded;
}

std::vector<std::string> GatherCoreHandler::crash_logs_in_window(const command::HostScript& script, size_t step) {
    auto from = from_time_ ? TimeUtils::parse_option_time(*from_time_) : std::nullopt;
    auto to = to_time_ ? TimeUtils::parse_option_time(*to_time_) : std::nullopt;
    // Without both bounds no rotated log can be judged, so no log is scanned at all.
    if (!from || !to) {
        stdio_->warn(fmt::format("Invalid time format: {0}", !from ? "from time '" + from_time_.value_or("") + "'"
                                                                   : "to time '" + to_time_.value_or("") + "'"));
        return {};
    }
    int64_t from_us = TimeUtils::datetime_to_us(*from), to_us = TimeUtils::datetime_to_us(*to);
    std::string err(StringUtils::trim(script.err(step)));
    // Anything written to stderr counts as a failed listing, even if some paths were printed.
    if (!err.empty() || !script.ran(step)) {
        stdio_->warn(fmt::format("Failed to find log files: {0}", err.empty() ? "the host command did not run" : err));
        return {};
    }
    std::vector<std::string> taken;
    std::istringstream lines(script.out(step));
    for (std::string path; std::getline(lines, path);) {
        if (path.empty()) continue;
        std::string name = base_name(path);
        // The live log has no stamp, so it is always grepped whatever the window.
        if (name == "vxserver.log") {
            taken.push_back(path);
            continue;
        }
        auto at = rotation_time_us(name);
        if (!at) stdio_->verbose(fmt::format("Skipping invalid log file: {0}", name));
        else if (*at >= from_us && *at <= to_us) taken.push_back(path);
    }
    if (taken.empty()) stdio_->verbose("No relevant log files found in time range");
    return taken;
}

std::vector<CoreFileRecord> GatherCoreHandler::select(const std::vector<CoreFileRecord>& found) const {
    // The listing shows minutes only: a file is in the window when its minute meets it.
    std::optional<int64_t> from_us, to_us;
    std::string bound_problem;
    // Each option bound is parsed once; a bad text leaves its bound empty and records a message
    // that is printed for every file instead of filtering.
    for (auto [text, bound] : {std::pair{&from_time_, &from_us}, std::pair{&to_time_, &to_us}}) {
        if (!*text) continue;
        if (auto dt = TimeUtils::parse_option_time(**text)) *bound = TimeUtils::datetime_to_us(*dt);
        else bound_problem = fmt::format("time data '{0}' does not match format '%Y-%m-%d %H:%M:%S'", **text);
    }
    int year = current_year();
    std::vector<CoreFileRecord> out;
    std::set<std::string> inodes;
    for (const CoreFileRecord& f : found) {
        bool keep = true;
        // With no window at all every listed file is kept and nothing is announced.
        if (from_time_ || to_time_) {
            auto at = CoreFileListing::listed_time_us(f.mtime, year);
            if (!at || !bound_problem.empty()) {
                stdio_->warn(fmt::format("Failed to parse time for file {0}: {1}", f.path,
                                         !at ? fmt::format("time data '{0}' does not match the listing's format", f.mtime)
                                             : bound_problem));
            } else {
                // The listed time is a whole minute, so 59 seconds are added on the from side: a
                // file listed at 10:30 is kept for a from of 10:30:20, while the to side compares
                // the minute itself.
                keep = (!from_us || *at + 59 * kUsPerSecond >= *from_us) && (!to_us || *at <= *to_us);
            }
            stdio_->print((keep ? "Selected core file: " : "Unselected core file: ") + json_dumps(f.as_value()));
        }
        // The key joins inode, size and mtime, so the same file seen through both searches is kept
        // once; a file that failed time parsing is still kept.
        if (keep && inodes.insert(f.inode + "/" + std::to_string(f.size) + "/" + f.mtime).second) out.push_back(f);
    }
    return out;
}

bool GatherCoreHandler::confirm_download(const std::string& ip, size_t count, int64_t total) {
    // --yes takes priority over silent mode, so a silent run with --yes downloads without asking.
    if (assume_yes_) {
        stdio_->verbose("--yes given: downloading without asking");
        return true;
    }
    if (stdio_->silent()) {
        // Standard output carries the result document only: nobody is asked.
        stdio_->warn(fmt::format("Core files on {0} not downloaded: silent mode asks no question, --yes downloads them", ip));
        unconfirmed_nodes_.push_back(ip);
        return false;
    }
    // The list went to standard output, which may be a file: the question
    // says what it is about where it is asked.
    std::string size = total >= kGiB ? fmt::format("{0:.2f} GB", total / kGiB) : fmt::format("{0:.2f} MB", total / kMiB);
    std::string question = fmt::format("\n{0} core file{1} on {2}, {3} in total.\n"
                                       "Do you want to download these core files? (y/n): ",
                                       count, count == 1 ? "" : "s", echoed(ip), size);
    std::optional<std::string> answer = stdio_->ask(question);
    // No answer (nullopt) counts as a refusal, like any reply that is_yes rejects.
    if (answer && CoreFileListing::is_yes(*answer)) return true;
    stdio_->print("User declined to download core files, terminating collection.");
    return false;
}

std::string GatherCoreHandler::local_copy_path(const std::string& ip, const CoreFileRecord& file) {
    // Two files of one name on one node (core directory and home) keep both.
    std::string prefix = ip;
    // A '/' in the address would add a path level inside the pack directory, so it is replaced.
    for (auto& c : prefix)
        if (c == '/') c = '_';
    std::string name = prefix + "_" + base_name(file.path);
    // local_names_ lasts for the whole run, so the second file with a name gets the inode added; a
    // third with the same inode and name would reuse that second name.
    if (!local_names_.insert(name).second) {
        name = prefix + "_" + file.inode + "_" + base_name(file.path);
        local_names_.insert(name);
    }
    return (fs::path(pack_dir()) / name).string();
}

}  // namespace vxdiag
