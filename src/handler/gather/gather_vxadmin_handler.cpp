#include "handler/gather/gather_vxadmin_handler.hpp"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <sstream>

#include "common/command_helpers.hpp"
#include "common/config/constants.hpp"
#include "common/errors.hpp"
#include "common/signals.hpp"
#include "common/ssh_client/ssh_client.hpp"
#include "common/tool/file_util.hpp"
#include "common/tool/shell_quote.hpp"
#include "common/tool/string_utils.hpp"
#include "common/tool/text_table.hpp"
#include "common/tool/time_utils.hpp"
#include "common/tool/util.hpp"

namespace vxdiag {

namespace fs = std::filesystem;

namespace {

std::string rstrip(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
    return s;
}

bool fourteen_digits(const std::string& s) {
    if (s.size() != 14) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// "yyyy-mm-dd hh:mm:ss" -> "yyyymmddhhmmss", comparable as text with the listing's stamps.
std::string compact_time(const std::string& t) {
    std::string out;
    for (char c : t)
        if (c >= '0' && c <= '9') out.push_back(c);
    return out;
}

std::string text_of(const Value& v, const char* key, const std::string& def = "") {
    if (!v.is_object()) return def;
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return def;
    if (it->is_string()) return it->get<std::string>().empty() ? def : it->get<std::string>();
    return it->dump();
}

const Value* inner_key(const Value& inner, const char* section, const char* group, const char* key) {
    const Value* cur = &inner;
    for (const char* k : {section, group, key}) {
        if (!cur->is_object() || !cur->contains(k)) return nullptr;
        cur = &(*cur)[k];
    }
    return cur;
}

std::string join_names(const std::vector<std::string>& names) {
    std::string out = "[";
    for (size_t i = 0; i < names.size(); ++i) out += (i ? ", '" : "'") + names[i] + "'";
    return out + "]";
}

// The first line of a command's error text, for a one-line warning.
std::string first_line(const std::string& text) {
    std::string t = text.substr(0, text.find('\n'));
    return rstrip(t);
}

class OptionFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace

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
        if (!fourteen_digits(stamp) || !(stamp > from && stamp < to)) continue;
        // The name is what precedes the " .<stamp>" column; names may hold dots.
        std::string name = rstrip(line.substr(0, dot));
        if (!name.empty()) names.push_back(name);
    }
    return names;
}

GatherVxAdminHandler::GatherVxAdminHandler(const HandlerContext& context, std::string gather_pack_dir, bool)
    : context_(context), stdio_(get_stdio(context.stdio)), local_stored_path_(std::move(gather_pack_dir)) {
    Value ts = context_.get_variable("gather_timestamp");
    gather_timestamp_ = ts.is_number_integer() && ts.get<int64_t>() != 0 ? ts.get<int64_t>()
                                                                         : TimeUtils::get_current_us_timestamp();
    Value mode = context_.get_variable("gather_vxadmin_mode");
    if (mode.is_string() && !mode.get<std::string>().empty()) vx_admin_mode_ = mode.get<std::string>();
    std::string cfg;
    if (const Value* p = inner_key(context_.inner_config, "vxdiag", "basic", "config_path"); p && p->is_string())
        cfg = p->get<std::string>();
    config_path_ = cfg.empty() ? FileUtil::expand_user("~/.vxdiag/config.yml") : cfg;
    if (CONST().contains("GATHER_LOG_TEMPORARY_DIR_DEFAULT")) temp_dir_ = CONST().text("GATHER_LOG_TEMPORARY_DIR_DEFAULT");
}

bool GatherVxAdminHandler::init_option() {
    const Value& opts = context_.options;
    std::string from = text_of(opts, "from"), to = text_of(opts, "to");
    if (!from.empty() && !to.empty()) {
        if (!TimeUtils::parse_option_time(from) || !TimeUtils::parse_option_time(to)) {
            stdio_->exception(fmt::format(
                "Error: Datetime is invalid. Must be in format yyyy-mm-dd hh:mm:ss. from_datetime={0}, to_datetime={1}",
                from, to));
            return false;
        }
        if (TimeUtils::datetime_to_timestamp(to) <= TimeUtils::datetime_to_timestamp(from)) {
            stdio_->exception("Error: from datetime is larger than to datetime, please check.");
            return false;
        }
        from_time_str_ = from;
        to_time_str_ = to;
    } else {
        std::string since = text_of(opts, "since", "30m");
        int64_t len = 0;
        try {
            len = TimeUtils::parse_time_length_to_sec(since);
        } catch (const std::exception& e) {
            stdio_->exception(fmt::format("Error: --since {0} is invalid: {1}", since, e.what()));
            return false;
        }
        int64_t now = TimeUtils::get_current_us_timestamp();
        to_time_str_ = TimeUtils::timestamp_to_text(now + 60 * 1000000LL);
        from_time_str_ = TimeUtils::timestamp_to_text(now - len * 1000000LL);
        stdio_->print(fmt::format("gather from_time: {0}, to_time: {1}", from_time_str_, to_time_str_));
    }
    std::string store = text_of(opts, "store_dir");
    if (!store.empty() && store != "./") {
        store = fs::absolute(FileUtil::expand_user(store)).lexically_normal().string();
        if (!fs::is_directory(store)) {
            stdio_->warn(fmt::format("args --store_dir [{0}] incorrect: No such directory, Now create it", store));
            fs::create_directories(store);
        }
        local_stored_path_ = store;
    }
    // Only the exact text switches encryption on: a bare --encrypt arrives as a boolean.
    auto enc = opts.is_object() ? opts.find("encrypt") : opts.end();
    zip_encrypt_ = opts.is_object() && enc != opts.end() && enc->is_string() && enc->get<std::string>() == "true";
    return true;
}

void GatherVxAdminHandler::init_config() {
    const Value& cluster = context_.cluster_config;
    nodes_ = cluster.is_object() && cluster.contains("servers") && cluster["servers"].is_array() ? cluster["servers"]
                                                                                                 : Value::array();
    if (auto filtered = Util::get_nodes_list(context_, nodes_, stdio_)) nodes_ = *filtered;
    if (const Value* s = inner_key(context_.inner_config, "vxdiag", "basic", "file_size_limit")) {
        std::string t = s->is_string() ? s->get<std::string>() : s->dump();
        file_size_limit_ = static_cast<int64_t>(FileUtil::size(t, "B", stdio_));
    }
}

VxdiagResult GatherVxAdminHandler::handle() {
    if (!init_option()) {
        stdio_->error("init option failed");
        return VxdiagResult::server_error("init option failed");
    }
    // The password is shown only in the console table; a silent run has no
    // place to show it, and writing it anywhere else would leave it on disk.
    if (zip_encrypt_ && stdio_->silent()) {
        std::string msg =
            "--encrypt=true is not allowed in silent mode: the zip passwords are shown only on the console. "
            "Run without silent mode to encrypt the packs.";
        stdio_->error(msg);
        return VxdiagResult::input_error(msg);
    }
    init_config();
    pack_dir_ = (fs::path(local_stored_path_) /
                 ("vxdiag_gather_pack_" + TimeUtils::timestamp_to_filename_time(gather_timestamp_)))
                    .string();
    stdio_->verbose(fmt::format("Use {0} as pack dir.", pack_dir_));
    for (const auto& node : nodes_) {
        check_interrupt();
        auto start = std::chrono::steady_clock::now();
        NodeOutcome out = gather_node(node);
        out.seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
        outcomes_.push_back(std::move(out));
    }
    if (outcomes_.empty()) {
        stdio_->verbose("No node to gather from, skip");
        return VxdiagResult::success(Value{{"store_dir", pack_dir_}});
    }
    print_summary();
    return VxdiagResult::success(Value{{"store_dir", pack_dir_}});
}

const std::string& GatherVxAdminHandler::cluster_version() {
    // One cluster, one version: looked up at the first node's turn.
    if (!version_) version_ = command::get_vxserver_version(context_);
    return *version_;
}

GatherVxAdminHandler::NodeOutcome GatherVxAdminHandler::gather_node(const Value& node) {
    NodeOutcome out;
    out.node = text_of(node, "ip");
    stdio_->verbose(fmt::format("Sending Collect Shell Command to node {0} ...", out.node));
    if (fs::create_directories(pack_dir_)) fs::permissions(pack_dir_, fs::perms(0755), fs::perm_options::replace);
    // No ":" in the name: tar would read "host:path" as a remote archive.
    std::string ip_word = out.node;
    for (char& c : ip_word)
        if (c == ':') c = '_';
    std::string prefix = vx_admin_mode_ + "_" + ip_word + "_" +
                         TimeUtils::timestamp_to_filename_time(TimeUtils::get_current_us_timestamp()) + "_";

    std::unique_ptr<SshClient> client;
    try {
        client = std::make_unique<SshClient>(context_, node);
    } catch (const std::exception& e) {
        stdio_->error(fmt::format("ssh {0}@{1}: failed, Please check the {2}", text_of(node, "ssh_username"), out.node,
                                  config_path_));
        stdio_->verbose(e.what());
        out.error = "Please check the node conf.";
        return out;
    }
    std::string work_dir = command::make_fresh_remote_dir(*client, temp_dir_, prefix);
    std::string dir_name = fs::path(work_dir).filename().string();

    const std::string& version = cluster_version();
    const std::string max_version = CONST().text("MAX_VX_VERSION_SUPPORT_GATHER_VXADMIN");
    bool supported = false;
    try {
        supported = StringUtils::compare_versions_lower(version, max_version);
    } catch (const std::invalid_argument&) {
        supported = false;  // a version we cannot compare is not known to be older
    }
    if (!supported) {
        stdio_->verbose(fmt::format(
            "This version {0} does not support gather clog/slog . The max supported version less than {1}", version,
            max_version));
        command::rm_rf_file(*client, work_dir, stdio_);
        out.error = fmt::format("{0} not support gather clog/slog", version);
        out.pack_path = pack_dir_;
        return out;
    }

    std::string log_dir = (fs::path(text_of(node, "data_dir", "/root/vxserver/store")) / vx_admin_mode_).string();
    std::string listing = client->exec_cmd("ls -l " + shell_quote(log_dir) +
                                           " --time-style '+.%Y%m%d%H%M%S' | awk '{print $7,$6}'");
    {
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
    if (files.empty() || files.size() > FILE_COUNT_LIMIT) {
        stdio_->warn(fmt::format("{0} The number of log files is {1}, out of range (0,{2}], Please adjust the query limit",
                                 out.node, files.size(), FILE_COUNT_LIMIT));
        command::rm_rf_file(*client, work_dir, stdio_);
        out.error = files.empty() ? "No files found"
                                  : fmt::format("Too many files {0} > {1}", files.size(), FILE_COUNT_LIMIT);
        return out;
    }

    dump_files(*client, node, work_dir, files);
    std::string mv = "cd " + shell_quote(work_dir) + " && mv vx_admin.log " +
                     shell_quote("vx_admin_" + vx_admin_mode_ + ".log");
    stdio_->verbose(fmt::format("mv log info, run cmd = [{0}]", mv));
    client->exec_cmd(mv);

    if (command::is_empty_dir(*client, work_dir, stdio_)) {
        command::rm_rf_file(*client, work_dir, stdio_);
        out.error = "gather failed, folder is empty";
        return out;
    }

    std::string password = zip_encrypt_ ? Util::gen_password(PASSWORD_LENGTH) : "";
    command::tar_gz_dir(*client, temp_dir_, dir_name, stdio_);
    std::string remote_archive = (fs::path(temp_dir_) / (dir_name + ".tar.gz")).string();
    std::string size_text = command::get_file_size(*client, remote_archive, stdio_);
    int64_t size = 0;
    try {
        size = std::stoll(size_text);
    } catch (const std::exception&) {
        throw VXDIAGShellCmdException(fmt::format("cannot read the size of {0} on {1}: {2}", remote_archive,
                                                  client->get_name(), first_line(size_text)));
    }
    stdio_->print(FileUtil::show_file_size_tabulate(client->get_name(), static_cast<double>(size), stdio_));
    if (size < file_size_limit_) {
        std::string local_tar = (fs::path(pack_dir_) / (dir_name + ".tar.gz")).string();
        std::string local_zip = (fs::path(pack_dir_) / (dir_name + ".zip")).string();
        command::download_file(*client, remote_archive, local_tar, stdio_);
        if (!fs::exists(local_tar)) {
            out.error = "download failed";
        } else if (FileUtil::tar_gz_to_zip(pack_dir_, local_tar, local_zip, password, stdio_)) {
            out.pack_path = local_zip;
            out.password = password;
            std::error_code ec;
            auto n = fs::file_size(local_zip, ec);
            out.size = ec ? 0 : static_cast<int64_t>(n);
        } else {
            out.error = "zip conversion failed";
        }
    } else {
        out.error = "File too large";
    }
    command::rm_rf_file(*client, remote_archive, stdio_);
    stdio_->verbose(fmt::format("Collect pack gathered from node {0}: stored in {1}", client->get_name(),
                                remote_archive));
    command::rm_rf_file(*client, work_dir, stdio_);
    return out;
}

void GatherVxAdminHandler::dump_files(SshClient& client, const Value& node, const std::string& work_dir,
                                      const std::vector<std::string>& files) {
    std::string home = text_of(node, "home_path", "/root/vxserver");
    std::string log_dir = (fs::path(text_of(node, "data_dir", "/root/vxserver/store")) / vx_admin_mode_).string();
    std::string vx_admin = (fs::path(home) / "bin" / "vx_admin").string();
    std::string tool = vx_admin_mode_ == "slog" ? " slog_tool -f " : " clog_tool dump_all ";
    for (const auto& name : files) {
        check_interrupt();
        // The full path, so the utility reads the listed file whatever its working directory.
        std::string cmd = "export LD_LIBRARY_PATH=" + shell_quote(home + "/lib") + " && cd " + shell_quote(work_dir) +
                          " && " + shell_quote(vx_admin) + tool + shell_quote((fs::path(log_dir) / name).string());
        stdio_->verbose(fmt::format("gather vxadmin info, run cmd = [{0}]", cmd));
        ExecResult r = client.exec_cmd_result(cmd);
        if (r.exit_status != 0)
            stdio_->warn(fmt::format("vx_admin failed on {0} for {1}: {2}", client.get_name(), name,
                                     first_line(r.err.empty() ? r.out : r.err)));
    }
}

void GatherVxAdminHandler::print_summary() {
    auto rows_for = [&](bool with_password) {
        std::vector<std::vector<std::string>> rows;
        for (const auto& o : outcomes_) {
            std::vector<std::string> row{o.node, o.error.empty() ? "Completed" : "Error:" + o.error,
                                         FileUtil::size_format(static_cast<double>(o.size.value_or(0)))};
            if (with_password) row.push_back(o.password);
            row.push_back(std::to_string(o.seconds) + " s");
            row.push_back(o.pack_path);
            rows.push_back(std::move(row));
        }
        return rows;
    };
    std::string title = vx_admin_mode_ == "slog" ? "\nGather slog Summary:\n" : "\nGather clog Summary:\n";
    std::string plain = title + TextTable::grid({"Node", "Status", "Size", "Time", "PackPath"}, rows_for(false));
    if (zip_encrypt_) {
        // Shown once: the console gets the passwords, the trace log and the
        // summary file only the table without them.
        std::string shown =
            title + TextTable::grid({"Node", "Status", "Size", "Password", "Time", "PackPath"}, rows_for(true));
        MsgOptions no_log;
        no_log.disable_log = true;
        stdio_->print(shown, no_log);
        stdio_->log(INFO, plain);
    } else {
        stdio_->print(plain);
    }
    FileUtil::write_append((fs::path(pack_dir_) / "result_summary.txt").string(), plain, stdio_);
}

}  // namespace vxdiag
