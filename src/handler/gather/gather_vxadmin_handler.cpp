/*
 * Gathers clog or slog dumps from each server node. init_option settles the time window as
 * zero-padded text, the store directory and the encryption switch. handle refuses encryption in
 * silent mode, then runs gather_node for each node through gather_nodes and ends with finish or
 * finish_with_passwords. For each node, gather_node checks the cached cluster version and lists
 * the log directory in a first host script. It picks the files of the window with
 * select_vxadmin_files, then dumps, renames, counts and packs them in a second script. Finally it
 * downloads the archive and converts it to a zip.
 */
#include "handler/gather/gather_vxadmin_handler.hpp"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <sstream>

#include "common/option_failure.hpp"
#include "common/command_helpers.hpp"
#include "common/config/constants.hpp"
#include "common/errors.hpp"
#include "common/host_script.hpp"
#include "common/signals.hpp"
#include "common/ssh_client/ssh_client.hpp"
#include "common/tool/echoed_value.hpp"
#include "common/tool/file_util.hpp"
#include "common/tool/shell_quote.hpp"
#include "common/tool/string_utils.hpp"
#include "common/tool/text_table.hpp"
#include "common/tool/time_utils.hpp"
#include "common/tool/util.hpp"
#include "handler/gather/gather_pack_dir.hpp"

namespace vxdiag {

namespace fs = std::filesystem;

namespace {

// Strips only trailing spaces, tabs and carriage returns; leading whitespace is kept, because it
// may belong to a name.
std::string rstrip(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
    return s;
}

// True only for exactly 14 ASCII digits, the width of a yyyymmddhhmmss stamp; an empty string or
// any non-digit fails.
bool fourteen_digits(const std::string& s) {
    if (s.size() != 14) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// "yyyy-mm-dd hh:mm:ss" -> "yyyymmddhhmmss", comparable as text with the listing's stamps.
std::string compact_time(const std::string& t) {
    // Keeps the digits and drops everything else. Only zero-padded input gives 14 digits, which is
    // what makes the text comparison in select_vxadmin_files follow time order.
    std::string out;
    for (char c : t)
        if (c >= '0' && c <= '9') out.push_back(c);
    return out;
}

// Returns `def` for a non-object, a missing key, a null value or an empty string. Other strings
// come back as they are, and any other JSON value as its dump, so the number 30 becomes "30".
std::string option_text(const Value& v, const char* key, const std::string& def = "") {
    if (!v.is_object()) return def;
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return def;
    if (it->is_string()) return it->get<std::string>().empty() ? def : it->get<std::string>();
    return it->dump();
}

// Formats names for a log line: {"a", "b"} becomes "['a', 'b']", and an empty list becomes "[]".
std::string join_names(const std::vector<std::string>& names) {
    std::string out = "[";
    for (size_t i = 0; i < names.size(); ++i) out += (i ? ", '" : "'") + names[i] + "'";
    return out + "]";
}

// The first line of a command's error text, for a one-line warning.
std::string first_line(const std::string& text) {
    // With no newline, find returns npos and substr keeps the whole text, which is then
    // right-stripped.
    std::string t = text.substr(0, text.find('\n'));
    return rstrip(t);
}

class OptionFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace

// Splits each line at its last dot. Lines with no dot, such as blank ones, are skipped.
std::vector<std::string> select_vxadmin_files(const std::string& listing, const std::string& from_time_str,
                                              const std::string& to_time_str) {
    const std::string from = compact_time(from_time_str), to = compact_time(to_time_str);
    std::vector<std::string> names;
    std::istringstream in(listing);
    std::string line;
    while (std::getline(in, line)) {
        line = rstrip(line);
        size_t dot = line.rfind('.');
        if (dot == std::string::npos) continue;
        std::string stamp = line.substr(dot + 1);
        // Both ends are exclusive, so a stamp equal to `from` or `to` is dropped. All three values
        // are 14 digits, so comparing them as text orders them as times.
        if (!fourteen_digits(stamp) || !(stamp > from && stamp < to)) continue;
        // The name is what precedes the " .<stamp>" column; names may hold dots.
        std::string name = rstrip(line.substr(0, dot));
        // A line that is only " .<stamp>" leaves an empty name and adds nothing.
        if (!name.empty()) names.push_back(name);
    }
    return names;
}

// The third parameter is unnamed and unused. The mode defaults to "clog" and is replaced only by a
// non-empty string variable. config_path_ is used only in the ssh failure message.
GatherVxAdminHandler::GatherVxAdminHandler(const HandlerContext& context, std::string gather_pack_dir, bool)
    : NodeGatherBase(context, std::move(gather_pack_dir), false) {
    Value mode = context_.get_variable("gather_vxadmin_mode");
    if (mode.is_string() && !mode.get<std::string>().empty()) vx_admin_mode_ = mode.get<std::string>();
    std::string cfg;
    if (const Value* p = find_path(context_.inner_config, {"vxdiag", "basic", "config_path"}); p && p->is_string())
        cfg = p->get<std::string>();
    config_path_ = cfg.empty() ? FileUtil::expand_user("~/.vxdiag/config.yml") : cfg;
}

bool GatherVxAdminHandler::init_option() {
    const Value& opts = context_.options;
    std::string from = option_text(opts, "from"), to = option_text(opts, "to");
    // Both ends must be given for an explicit window. With only one of them, the `since` branch
    // runs and the lone end is ignored.
    if (!from.empty() && !to.empty()) {
        if (!TimeUtils::parse_option_time(from) || !TimeUtils::parse_option_time(to)) {
            stdio_->exception(fmt::format(
                "Error: Datetime is invalid. Must be in format yyyy-mm-dd hh:mm:ss. from_datetime={0}, to_datetime={1}",
                echoed(from), echoed(to)));
            return false;
        }
        // Equal ends are rejected too, because the window would hold nothing.
        if (TimeUtils::datetime_to_timestamp(to) <= TimeUtils::datetime_to_timestamp(from)) {
            stdio_->exception("Error: from datetime is larger than to datetime, please check.");
            return false;
        }
        // Written back zero-padded: the file choice compares the digits as text.
        from_time_str_ = TimeUtils::format_datetime(*TimeUtils::parse_option_time(from));
        to_time_str_ = TimeUtils::format_datetime(*TimeUtils::parse_option_time(to));
    } else {
        // With no `since` either, the window is the last 30 minutes.
        std::string since = option_text(opts, "since", "30m");
        int64_t len = 0;
        try {
            len = TimeUtils::since_to_sec(since);
        } catch (const std::exception& e) {
            stdio_->exception(fmt::format("Error: {0}", StringUtils::trim(e.what())));
            return false;
        }
        int64_t now = TimeUtils::get_current_us_timestamp();
        // `to` lies one minute past now: with since "30m", from = now − 1800 s and to = now + 60
        // s. A file modified at the moment of the run still falls strictly inside.
        to_time_str_ = TimeUtils::timestamp_to_text(now + 60 * 1000000LL);
        from_time_str_ = TimeUtils::timestamp_to_text(now - len * 1000000LL);
        stdio_->print(fmt::format("gather from_time: {0}, to_time: {1}", from_time_str_, to_time_str_));
    }
    try {
        // A bad store directory is reported here as an option failure, not as an exception out of
        // handle.
        init_store_dir();
    } catch (const VXDIAGInvalidArgs& e) {
        stdio_->error(e.what());
        return false;
    }
    // Only the exact text switches encryption on: a bare --encrypt arrives as a boolean.
    Value enc = Util::get_option(opts, "encrypt");
    zip_encrypt_ = enc.is_string() && enc.get<std::string>() == "true";
    return true;
}

VxdiagResult GatherVxAdminHandler::handle() {
    ErrorNotes reasons(stdio_);
    // option_failure builds the result from the notes gathered in `reasons`.
    if (!init_option()) return option_failure(stdio_, reasons);
    // The password is shown only in the console table; a silent run has no
    // place to show it, and writing it anywhere else would leave it on disk.
    if (zip_encrypt_ && stdio_->silent()) {
        std::string msg =
            "--encrypt=true is not allowed in silent mode: the zip passwords are shown only on the console. "
            "Run without silent mode to encrypt the packs.";
        stdio_->error(msg);
        return VxdiagResult::input_error(msg);
    }
    // init_config_checked returns a result only on failure, and that result ends the run.
    if (auto failed = init_config_checked()) return *failed;
    stdio_->verbose(fmt::format("Use {0} as pack dir.", pack_dir()));
    NodePassOptions pass;
    pass.skip_containers = false;  // the utility runs wherever the node's client reaches
    // gather_node fills one outcome per node; skip_containers is turned off for this pass.
    gather_nodes(nodes_, [this](const Value& node, NodeOutcome& out) { gather_node(node, out); }, pass);
    // Any mode other than "slog" is titled as clog.
    std::string title = vx_admin_mode_ == "slog" ? "\nGather slog Summary:\n" : "\nGather clog Summary:\n";
    // Only the encrypted path shows passwords, so only it needs the split console and log output.
    return zip_encrypt_ ? finish_with_passwords(title) : finish(title);
}

// Caches the first lookup, an empty result included: version_looked_up_ is set either way, so a
// failed lookup is not repeated for later nodes.
const std::optional<std::string>& GatherVxAdminHandler::cluster_version() {
    // One cluster, one version: looked up at the first node's turn.
    if (!version_looked_up_) {
        version_ = command::get_vxserver_version(context_);
        version_looked_up_ = true;
    }
    return version_;
}

void GatherVxAdminHandler::gather_node(const Value& node, NodeOutcome& out) {
    std::string ip = text_of(node, "ip");
    stdio_->verbose(fmt::format("Sending Collect Shell Command to node {0} ...", echoed(ip)));
    // No ":" in the name: tar would read "host:path" as a remote archive.
    std::string name = fmt::format("{0}_{1}_{2}", vx_admin_mode_, ip_for_name(node), turn_time());
    // Two nodes on one host can take their turns within one second: a
    // repeated name would overwrite the earlier node's zip.
    const std::string base = name;
    // The first clash yields "<base>_2", the next "<base>_3". Both the zip name and the
    // intermediate tar.gz name must be free.
    for (int n = 2; fs::exists(fs::path(pack_dir()) / (name + ".zip")) ||
                    fs::exists(fs::path(pack_dir()) / (name + ".tar.gz"));
         ++n)
        name = base + "_" + std::to_string(n);
    std::unique_ptr<SshClient> client;
    try {
        client = std::make_unique<SshClient>(context_, node);
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        stdio_->error(fmt::format("ssh {0}@{1}: failed, Please check the {2}", echoed(text_of(node, "ssh_username")), echoed(ip),
                                  config_path_));
        stdio_->verbose(e.what());
        out.error = "Please check the node conf.";
        return;
    }
    // An unknown version, or one we cannot compare, is not known to be older.
    const std::string version = cluster_version().value_or("unknown version");
    const std::string max_version = CONST().text("MAX_VX_VERSION_SUPPORT_GATHER_VXADMIN");
    bool supported = false;
    try {
        // compare_versions_lower decides against the configured maximum. A version it cannot parse
        // throws invalid_argument and counts as unsupported.
        supported = cluster_version() && StringUtils::compare_versions_lower(version, max_version);
    } catch (const std::invalid_argument&) {
        supported = false;
    }
    if (!supported) {
        stdio_->verbose(fmt::format(
            "This version {0} does not support gather clog/slog . The max supported version less than {1}", version,
            max_version));
        out.error = fmt::format("{0} not support gather clog/slog", version);
        out.pack_path = pack_dir();
        return;
    }

    // The turn is three host commands (the download aside): the work directory
    // and the listing; the dumps, packing and measuring; the removal.
    std::string log_dir = (fs::path(text_of(node, "data_dir", "/root/vxserver/store")) / vx_admin_mode_).string();
    command::HostScript first;
    // plan_work_dir puts the work-directory steps into `first`, and work_dir_made checks them
    // after the run.
    auto work = plan_work_dir(*client, "vxdiag_" + vx_admin_mode_ + "_", name, first);
    // The time style prefixes a dot, so field 6 is ".<14 digits>". awk prints name then stamp,
    // which is the "<name> .<stamp>" form select_vxadmin_files parses.
    size_t listed = first.add("ls -l " + shell_quote(log_dir) + " --time-style '+.%Y%m%d%H%M%S' | awk '{print $7,$6}'",
                              true);
    first.run(*client);
    if (!work_dir_made(*client, first, *work, out)) return;
    std::string listing(StringUtils::trim(first.text_of(listed)));
    {
        // Blank lines are only logged; the parser skips them on its own.
        std::istringstream in(listing);
        std::string line;
        while (std::getline(in, line))
            if (rstrip(line).empty()) stdio_->verbose("existing file name is empty");
    }
    std::vector<std::string> files = select_vxadmin_files(listing, from_time_str_, to_time_str_);
    if (!files.empty())
        stdio_->verbose(fmt::format("Find the qualified log file {0} on Server [{1}], wait for the next step",
                                    join_names(files), client->get_name()));
    else
        stdio_->warn(fmt::format("No found the qualified log file on Server [{0}]", client->get_name()));
    // The accepted count is 1 to FILE_COUNT_LIMIT (20). Both zero and too many end the turn before
    // any dump runs.
    if (files.empty() || files.size() > FILE_COUNT_LIMIT) {
        stdio_->warn(fmt::format("{0} The number of log files is {1}, out of range (0,{2}], Please adjust the query limit",
                                 ip, files.size(), FILE_COUNT_LIMIT));
        out.error = files.empty() ? "No files found"
                                  : fmt::format("Too many files {0} > {1}", files.size(), FILE_COUNT_LIMIT);
        return;
    }

    // Interrupts are checked between host scripts, so the run can stop between the listing and the
    // dumps.
    check_interrupt();
    command::HostScript second;
    // Each dump runs inside the work directory. The following mv expects the utility to have left
    // vx_admin.log there and renames it after the mode, for example vx_admin_clog.log.
    std::vector<size_t> dumps = dump_files(second, node, work->dir(), files);
    std::string mv = "cd " + shell_quote(work->dir()) + " && mv vx_admin.log " +
                     shell_quote("vx_admin_" + vx_admin_mode_ + ".log");
    second.add(mv);
    // wc -w counts the entry names; "0" means neither the dumps nor the log produced anything.
    size_t entries = second.add("ls -A " + shell_quote(work->dir()) + " | wc -w", true);
    PackSteps pack = add_pack_steps(second, *client, *work);
    // Each dump may take the limit of one command.
    second.run(*client, client->cmd_exec_timeout() * static_cast<int>(files.size() + 1));
    // A failed dump only warns, and the pack goes on with whatever the other dumps left.
    for (size_t i = 0; i < files.size(); ++i)
        if (!second.ok(dumps[i]))
            stdio_->warn(fmt::format("vx_admin failed on {0} for {1}: {2}", client->get_name(), files[i],
                                     first_line(second.text_of(dumps[i]))));
    stdio_->verbose(fmt::format("mv log info, run cmd = [{0}]", mv));
    if (StringUtils::trim(second.out(entries)) == "0") {
        out.error = "gather failed, folder is empty";
        return;
    }

    check_interrupt();
    // Without encryption, the password is empty and no password is recorded on the row.
    std::string password = zip_encrypt_ ? Util::gen_password(PASSWORD_LENGTH) : "";
    std::string size_text(StringUtils::trim(second.out(pack.size)));
    stdio_->verbose(fmt::format("tar the pack by {0}", pack.tar_command));
    stdio_->verbose(fmt::format("tar_request: {0}", StringUtils::trim(second.out(pack.tar) + second.err(pack.tar))));
    // The size step must print digits only. Anything else, empty output included, throws out of
    // the node's turn.
    if (size_text.empty() || size_text.find_first_not_of("0123456789") != std::string::npos)
        throw VXDIAGShellCmdException(fmt::format("can not get size of {0}: {1}", work->archive(),
                                                  StringUtils::trim(second.text_of(pack.size))));
    long long size = std::stoll(size_text);
    std::string remote = work->archive();
    stdio_->print(FileUtil::show_file_size_tabulate(client->get_name(), static_cast<double>(size), stdio_));
    // A pack at or above the limit is not downloaded; the row gets the error and the work
    // directory is still removed.
    if (size >= file_size_limit_) {
        out.error = "File too large";
    } else {
        std::string local_tar = (fs::path(pack_dir()) / (name + ".tar.gz")).string();
        std::string local_zip = (fs::path(pack_dir()) / (name + ".zip")).string();
        try {
            // The expected size is passed along, so download_checked can check what arrives.
            command::download_checked(*client, remote, local_tar, stdio_, size);
        } catch (const InterruptedError&) {
            throw;
        } catch (const std::exception& e) {
            // The archive goes with the work directory: the logs it was dumped
            // from are still on the node, and a node in trouble needs its /tmp.
            stdio_->error(fmt::format("{0} (server {1})", e.what(), client->get_name()));
            out.error = e.what();
            return;
        }
        if (FileUtil::tar_gz_to_zip(pack_dir(), local_tar, local_zip, password, stdio_)) {
            out.pack_path = local_zip;
            if (zip_encrypt_) out.password = password;
        } else {
            // The pack stays for the user; the row says what went wrong.
            out.error = "zip conversion failed";
            out.pack_path = local_tar;
            // The row's size is taken from the local tar.gz, since the zip does not exist.
            out.size = static_cast<long long>(fs::file_size(local_tar));
        }
    }
    stdio_->verbose(fmt::format("Collect pack gathered from node {0}: stored in {1}", client->get_name(), remote));
    // The work directory (dumps and archive) goes when `work` ends.
}

// Builds one self-contained command per file: it sets LD_LIBRARY_PATH to <home>/lib, enters the
// work directory and runs <home>/bin/vx_admin. With defaults, that is /root/vxserver/bin/vx_admin.
std::vector<size_t> GatherVxAdminHandler::dump_files(command::HostScript& script, const Value& node,
                                                     const std::string& work_dir,
                                                     const std::vector<std::string>& files) {
    std::string home = text_of(node, "home_path", "/root/vxserver");
    // Must match the directory gather_node listed, because the file names came from that listing.
    std::string log_dir = (fs::path(text_of(node, "data_dir", "/root/vxserver/store")) / vx_admin_mode_).string();
    std::string vx_admin = (fs::path(home) / "bin" / "vx_admin").string();
    std::string tool = vx_admin_mode_ == "slog" ? " slog_tool -f " : " clog_tool dump_all ";
    std::vector<size_t> steps;
    for (const auto& file : files) {
        // The full path, so the utility reads the listed file whatever its working directory.
        std::string cmd = "export LD_LIBRARY_PATH=" + shell_quote(home + "/lib") + " && cd " + shell_quote(work_dir) +
                          " && " + shell_quote(vx_admin) + tool + shell_quote((fs::path(log_dir) / file).string());
        stdio_->verbose(fmt::format("gather vxadmin info, run cmd = [{0}]", cmd));
        steps.push_back(script.add(cmd));
    }
    return steps;
}

VxdiagResult GatherVxAdminHandler::finish_with_passwords(const std::string& title) {
    // With no outcomes there is no password to show, so the plain path is used.
    if (outcomes_.empty()) return finish(title);
    // Shown once: the console gets the passwords; the trace log and the
    // summary file get the table without them.
    std::string plain = summary_text(title);
    MsgOptions no_log;
    no_log.disable_log = true;
    stdio_->print(summary_text(title, true), no_log);
    stdio_->log(INFO, plain);
    GatherPackDir::append_summary(pack_dir(), plain);
    // Returns gathered_result directly rather than going through finish, which the password-free
    // path uses.
    return gathered_result();
}

}  // namespace vxdiag
