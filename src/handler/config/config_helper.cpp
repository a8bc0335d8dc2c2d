/*
 * Builds the tool's cluster configuration file, ~/.vxdiag/config.yml, in one of three ways: an
 * interactive form, a YAML deployment description, or an ini file. The interactive form asks the
 * database for its nodes and then asks the user for SSH details. The ini path lists the work
 * directory on each host over SSH. The constructor turns the -h, -P, -u and -p options into a
 * cluster entry, which the connector and the version query then use. The interactive form first
 * saves the old file as a timestamped backup; the file-based forms instead move the old file to
 * config.yml.d. Every file is written with mode 0600.
 */
#include "handler/config/config_helper.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/command_helpers.hpp"
#include "common/config/constants.hpp"
#include "common/io/format_text.hpp"
#include "common/ssh_client/ssh_client.hpp"
#include "common/tool/file_util.hpp"
#include "common/tool/shell_quote.hpp"
#include "common/tool/string_utils.hpp"
#include "common/tool/time_utils.hpp"
#include "common/tool/yaml_utils.hpp"
#include "common/vx_connector.hpp"

namespace vxdiag {

namespace fs = std::filesystem;

namespace {

// Used when the inner config has no text at vxdiag.basic.config_backup_dir; it still goes through
// expand_user.
const char* const kDefaultBackupDir = "~/.vxdiag/backup_conf";

// Gives nullopt when the options are not an object, the key is missing or its value is null, so
// the constructor's defaults apply; any other value becomes whatever value_text makes of it.
std::optional<std::string> option_text(const Value& options, const char* key) {
    if (!options.is_object()) return std::nullopt;
    auto it = options.find(key);
    if (it == options.end() || it->is_null()) return std::nullopt;
    return value_text(*it);
}

// Points into `v`, so the pointer is valid only while `v` lives unchanged; non-objects and missing
// keys give nullptr.
const Value* member(const Value& v, const char* key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

// A null pointer, a null value and an empty string all count as no text; a number or a non-empty
// string counts as text.
bool has_text(const Value* v) { return v && !v->is_null() && !(v->is_string() && v->get<std::string>().empty()); }

// Each char is cast to unsigned char before tolower, because tolower on a negative char value is
// undefined.
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trimmed(const std::string& s) { return std::string(StringUtils::trim(s)); }

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The home path joined with "store", as a path join does it.
std::string store_dir_of(const std::string& home) {
    // For example, "/home/a" and "/home/a/" both give "/home/a/store", while an empty home gives
    // the relative "store".
    if (home.empty()) return "store";
    return home.back() == '/' ? home + "store" : home + "/store";
}

// The check ignores case and takes only "y" or "yes": "Yes" is true, "ye" is false.
bool yes_answer(const std::string& answer) {
    std::string a = lower(answer);
    return a == "y" || a == "yes";
}

// Connects with the host, port and tenant_sys login held in `cluster`; db_port is passed on as the
// Value it is.
VXConnector open_connector(const std::shared_ptr<HandlerContext>& ctx, const Value& cluster) {
    const Value& sys = cluster["tenant_sys"];
    return VXConnector(ctx, value_text(cluster["db_host"]), cluster["db_port"], value_text(sys["user"]),
                       value_text(sys["password"]));
}

// An integer from a deployment file: a whole number or text holding one.
int64_t port_number(const Value& v, const std::string& what) {
    // Stays empty unless one of the accepted forms below sets it, so any other kind of value ends
    // in the throw.
    std::optional<int64_t> n;
    if (v.is_number_unsigned()) {
        // An unsigned value above 65535 is left unset rather than cast, so a huge value cannot
        // wrap to a negative int64_t.
        if (v.get<uint64_t>() <= 65535) n = static_cast<int64_t>(v.get<uint64_t>());
    } else if (v.is_number_integer()) {
        n = v.get<int64_t>();
    } else if (v.is_string()) {
        n = StringUtils::parse_int(v.get<std::string>());
    }
    // For example, 3306 and "3306" pass, but 0, 70000 and a float throw, naming `what`; a string
    // passes if StringUtils::parse_int accepts it and it is in range.
    if (n && *n >= 1 && *n <= 65535) return *n;
    throw VXDIAGException(what + " is not a port number: " + value_text(v));
}

}  // namespace

// Checks LOGNAME, USER, LNAME and USERNAME in that order, skipping empty ones, then the password
// entry of the effective uid. If all of those fail, it returns the uid as text, such as "1000".
std::string current_login_name() {
    for (const char* name : {"LOGNAME", "USER", "LNAME", "USERNAME"})
        if (const char* v = std::getenv(name); v && *v) return v;
    if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_name) return pw->pw_name;
    return std::to_string(geteuid());
}

ConfigHelper::ConfigHelper(std::shared_ptr<HandlerContext> context)
    : context_(std::move(context)), stdio_(get_stdio(context_ ? context_->stdio : nullptr)) {
    // stdio_ has already been taken from a null stdio by this point, so this default context's own
    // stdio is not the one used.
    if (!context_) context_ = std::make_shared<HandlerContext>("config", "config");
    const Value& options = context_->options;
    db_host_ = option_text(options, "h");
    db_port_ = option_text(options, "P");
    // Without -u the login is root@sys; without -p the password is empty.
    sys_user_ = option_text(options, "u").value_or("root@sys");
    sys_password_ = option_text(options, "p").value_or("");
    config_path_ = FileUtil::expand_user("~/.vxdiag/config.yml");
    inner_config_ = context_->inner_config;
    // A missing host or port stays null here, so build_configuration can reject it. The context
    // gets the same entry, for code that reads context_->cluster_config.
    cluster_ = Value{{"db_host", db_host_ ? Value(*db_host_) : Value()},
                     {"db_port", db_port_ ? Value(*db_port_) : Value()},
                     {"tenant_sys", {{"password", sys_password_}, {"user", sys_user_}}}};
    context_->cluster_config = cluster_;
}

// ---- questions -------------------------------------------------------------------------

std::string ConfigHelper::ask(const std::string& question, bool secret) {
    // Where the console asks every question: typed at a terminal, on the
    // controlling terminal, so output sent to a file still shows it; fed by a
    // script, the answers, the password too, come from standard input.
    auto answer = stdio_->ask_scripted(FormtatText::success(question), secret);
    // An ended input stops the whole form with an error rather than acting as an empty answer.
    if (!answer) throw VXDIAGException("no answer to \"" + question + "\": the input has ended");
    return *answer;
}

std::string ConfigHelper::input_with_default(const std::string& prompt, const std::string& def) {
    // The answer is trimmed. An empty answer or a yes gives the default, so "y" to a port question
    // with default "22" yields "22", and a value of "y" itself cannot be entered.
    std::string answer = trimmed(ask("Enter your " + prompt + " (default:'" + def + "'): ", false));
    return answer.empty() || yes_answer(answer) ? def : answer;
}

std::string ConfigHelper::input_password_with_default(const std::string& prompt, const std::string& def) {
    // Unlike the other questions, the password is not trimmed, so spaces at either end are kept.
    std::string answer = ask("Enter your " + prompt + " (default:'" + def + "'): ", true);
    return answer.empty() || yes_answer(answer) ? def : answer;
}

bool ConfigHelper::input_choice_default(const std::string& prompt, const std::string& def) {
    // `def` is only shown in the prompt: an empty answer gives false even if `def` were "Y".
    return yes_answer(trimmed(ask("Enter your " + prompt + " (default:'" + def + "'): ", false)));
}

// Asks again until the answer is empty, which gives `def`, or is all digits.
int64_t ConfigHelper::input_choice_by_nu(const std::string& prompt, int64_t def) {
    while (true) {
        std::string answer = trimmed(ask("Enter your " + prompt + ": ", false));
        if (answer.empty()) return def;
        // The cap of 18 digits keeps std::stoll inside int64_t, whose maximum has 19 digits. Signs
        // and inner spaces are refused, and "007" reads as 7.
        bool digits = answer.size() <= 18 &&
                      std::all_of(answer.begin(), answer.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
        if (digits) return std::stoll(answer);
        stdio_->error("The number is invalid! Please re-enter.");
    }
}

// ---- the interactive form ----------------------------------------------------------------

// An unknown version reads as a current one: the newer queries apply.
std::string ConfigHelper::server_version() { return command::get_vxserver_version(*context_).value_or(""); }

std::vector<Value> ConfigHelper::get_host_info_list_by_cluster() {
    std::string version = server_version();
    // A version starting with '1', '2' or '3' queries __all_server; any other, such as "4.2" or an
    // unknown empty one, queries DBA_VX_SERVERS.
    std::string sql = (!version.empty() && (version[0] == '1' || version[0] == '2' || version[0] == '3'))
                          ? "select SVR_IP, SVR_PORT, ZONE, BUILD_VERSION from vexora.__all_server"
                          : "select SVR_IP, SVR_PORT, ZONE, BUILD_VERSION from vexora.DBA_VX_SERVERS";
    VXConnector connector = open_connector(context_, cluster_);
    auto rows = connector.execute_sql(sql);
    if (rows.empty())
        throw VXDIAGException(
            "Failed to get the node from cluster config, please check whether the cluster config correct!!!");
    std::vector<Value> hosts;
    for (const auto& row : rows) {
        stdio_->verbose("get host info: " + json_dumps(row));
        // Only the first column, SVR_IP, is kept, and rows that are not non-empty arrays are
        // skipped. So the list can be empty even when rows were not, which build_configuration
        // checks.
        if (row.is_array() && !row.empty()) hosts.push_back(Value{{"ip", row[0]}});
    }
    return hosts;
}

std::optional<std::string> ConfigHelper::get_cluster_name() {
    std::string version = server_version();
    // Only versions starting with '2' or '3' query the cluster name; all others, unknown included,
    // get the fixed "vxcluster".
    if (version.empty() || (version[0] != '3' && version[0] != '2')) return std::string("vxcluster");
    VXConnector connector = open_connector(context_, cluster_);
    auto rows = connector.execute_sql("select cluster_name from vexora.v$vx_cluster");
    if (rows.empty() || !rows[0].is_array() || rows[0].empty()) {
        stdio_->error("Failed to get cluster name, please check whether the cluster config correct!!!");
        // The caller then writes a null vx_cluster_name rather than stopping.
        return std::nullopt;
    }
    return value_text(rows[0][0]);
}

std::optional<Value> ConfigHelper::get_old_configuration(const std::string& path) {
    return YamlUtils::read_yaml_data(path);
}

std::string ConfigHelper::backup_dir() const {
    // Any missing level of vxdiag.basic.config_backup_dir, or empty text there, falls back to
    // kDefaultBackupDir.
    const Value* basic = member(inner_config_, "vxdiag");
    basic = basic ? member(*basic, "basic") : nullptr;
    const Value* dir = basic ? member(*basic, "config_backup_dir") : nullptr;
    return FileUtil::expand_user(has_text(dir) ? value_text(*dir) : kDefaultBackupDir);
}

std::string ConfigHelper::save_old_configuration(const std::optional<Value>& document) {
    std::string dir = backup_dir();
    std::error_code ec;
    // Owner-only permissions are set only on a directory made here; an existing directory keeps
    // its mode, and an error from permissions is ignored.
    if (!fs::exists(dir, ec)) {
        fs::create_directories(dir, ec);
        if (ec) throw VXDIAGException("cannot create the backup directory " + dir + ": " + ec.message());
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    }
    std::string stamp = TimeUtils::timestamp_to_filename_time(TimeUtils::get_current_us_timestamp());
    // With no old configuration, a dump of a null Value is still saved.
    std::string text = YamlUtils::dump(document ? *document : Value());
    // Two runs within one second must not overwrite the earlier backup.
    std::string path = (fs::path(dir) / ("config_backup_" + stamp + ".yml")).string();
    // Tries config_backup_<stamp>.yml, then _1, _2 and so on until a name is free; the exclusive
    // write also refuses a name that appears in between.
    for (int n = 1; fs::exists(path, ec); ++n)
        path = (fs::path(dir) / ("config_backup_" + stamp + "_" + std::to_string(n) + ".yml")).string();
    FileUtil::write_file_exclusive(path, text, 0600);
    return path;
}

void ConfigHelper::build_configuration() {
    stdio_->verbose("Getting all the node information of the cluster, please wait a moment ...");
    // Host and port are checked, the nodes are fetched and the old file is backed up before any
    // question is asked. So a failure here leaves config.yml untouched, but an input that ends
    // later still leaves a backup behind.
    if (!db_host_ || db_host_->empty() || !db_port_ || db_port_->empty())
        throw VXDIAGException("Please give the database host with -h and its port with -P");

    std::vector<Value> hosts = get_host_info_list_by_cluster();
    Value nodes = Value::array();
    for (const auto& h : hosts) nodes.push_back(h);
    stdio_->verbose("get node list " + json_dumps(nodes));
    if (nodes.empty()) throw VXDIAGException("Failed to get the node ip list");

    save_old_configuration(get_old_configuration(config_path_));

    std::optional<std::string> cluster_name = get_cluster_name();

    stdio_->print(FormtatText::warning("Please enter the following configuration !!!"));

    std::string ssh_username = input_with_default("vexora host ssh username", "");
    std::string ssh_password;
    std::string ssh_key_file;
    // 1 asks for a key file and leaves the password empty; any other number asks for a password
    // and leaves the key file empty, with a warning unless it was 0.
    int64_t way = input_choice_by_nu("use password or key file (0:use password; 1:use key file) default: 0", 0);
    if (way == 1) {
        ssh_key_file = input_with_default("vexora host ssh key file", "~/.ssh/id_rsa");
    } else {
        if (way != 0) stdio_->warn("Invalid input, use default: use password");
        ssh_password = input_password_with_default("vexora host ssh password", "");
    }
    std::string ssh_port = input_with_default("vexora host ssh_port", "22");
    std::string home_path = input_with_default("vexora install home_path", CONST().text("VX_INSTALL_DIR_DEFAULT"));

    Value document = Value::object();
    document["vxcluster"] = Value{
        {"vx_cluster_name", cluster_name ? Value(*cluster_name) : Value()},
        {"db_host", *db_host_},
        {"db_port", *db_port_},
        {"tenant_sys", {{"user", sys_user_}, {"password", sys_password_}}},
        {"servers",
         {{"nodes", nodes},
          {"global",
           {{"ssh_username", ssh_username},
            {"ssh_password", ssh_password},
            {"ssh_port", ssh_port},
            {"ssh_key_file", ssh_key_file},
            {"home_path", home_path},
            {"data_dir", store_dir_of(home_path)},
            {"redo_dir", store_dir_of(home_path)}}}}}};
    std::error_code ec;
    // An error here is ignored; a missing directory then shows up as a failure of the write below.
    fs::create_directories(fs::path(config_path_).parent_path(), ec);
    FileUtil::write_file_atomic(config_path_, YamlUtils::dump(document), 0600);

    // Only a yes adds the proxy section, which is appended to the file just written.
    if (input_choice_default("need config vxproxy [y/N]", "N")) build_vxproxy_configuration(config_path_);

    stdio_->print("Node information has been rewritten to the configuration file " + config_path_ +
                  ", and you can enjoy the journey !");
}

void ConfigHelper::build_vxproxy_configuration(const std::string& path) {
    std::string answer = input_with_default("vxproxy server eg:'192.168.1.1;192.168.1.2;192.168.1.3'", "");
    // If no address comes out of the answer, the file is left as it is.
    std::vector<std::string> addresses = StringUtils::split_ip(answer);
    if (addresses.empty()) return;
    std::string ssh_username = input_with_default("vxproxy host ssh username", "");
    std::string ssh_password = input_password_with_default("vxproxy host ssh password", "");
    std::string ssh_port = input_with_default("vxproxy host ssh port", "22");
    std::string home_path = input_with_default("vxproxy install home_path", CONST().text("VXPROXY_INSTALL_DIR_DEFAULT"));

    Value nodes = Value::array();
    for (const auto& a : addresses) nodes.push_back(Value{{"ip", a}});
    Value section = Value{{"vxproxy",
                           {{"vxproxy_cluster_name", "vxproxy"},
                            {"servers",
                             {{"nodes", nodes},
                              {"global",
                               {{"ssh_username", ssh_username},
                                {"ssh_password", ssh_password},
                                {"ssh_port", ssh_port},
                                {"ssh_key_file", ""},
                                {"home_path", home_path}}}}}}}};
    std::string text;
    std::error_code ec;
    // The existing text is kept and the proxy section is appended after it, with a line feed added
    // first if the text lacks one, so the vxcluster section stays.
    if (fs::exists(path, ec)) text = FileUtil::read_file(path);
    if (!text.empty() && text.back() != '\n') text.push_back('\n');
    FileUtil::write_file_atomic(path, text + YamlUtils::dump(section), 0600);
}

// ---- the form from a deployment description -------------------------------------------------

void ConfigHelper::build_configuration_by_file(const std::string& path) {
    // Only the exact suffixes ".ini" and ".yaml" are accepted, matched with case; ".yml" or ".INI"
    // ends in the error below.
    if (path.empty()) throw VXDIAGException("Please input the configure file path!!!");
    std::string expanded = FileUtil::expand_user(path);
    std::error_code ec;
    if (!fs::exists(expanded, ec)) throw VXDIAGException("The configure file path is not exist!!!");
    if (ends_with(expanded, ".ini")) return build_configuration_by_ini(expanded);
    if (ends_with(expanded, ".yaml")) return build_configuration_by_yaml(expanded);
    throw VXDIAGException("The file path: " + path + " is not support!!!");
}

void ConfigHelper::replace_with_sorted(const Value& document) {
    std::string text = YamlUtils::dump(document, true);
    std::error_code ec;
    fs::create_directories(fs::path(config_path_).parent_path(), ec);
    // Any earlier config.yml.d is overwritten. A failed rename throws, so the new file is never
    // written over an old one that was not moved.
    if (fs::exists(config_path_, ec)) {
        // rename replaces an older config.yml.d in one step.
        fs::rename(config_path_, config_path_ + ".d", ec);
        if (ec) throw VXDIAGException("cannot move " + config_path_ + " to " + config_path_ + ".d: " + ec.message());
    }
    FileUtil::write_file_atomic(config_path_, text, 0600);
    stdio_->print("Build configuration success, please check ~/.vxdiag/config.yml");
}

void ConfigHelper::build_configuration_by_yaml(const std::string& path) {
    stdio_->print("yaml_file_path: " + path);
    Value doc = YamlUtils::load_file(path);
    if (!doc.is_object()) throw VXDIAGException("The deployment file " + path + " does not hold a mapping");
    // The plain name is preferred; the -ce name is used only when the plain one is absent.
    auto component = [&](const char* plain, const char* ce) -> const Value* {
        if (const Value* c = member(doc, plain)) return c;
        return member(doc, ce);
    };
    const Value* server = component("vexora", "vexora-ce");
    if (!server || !server->is_object())
        throw VXDIAGException("The deployment file " + path + " has no vexora-ce or vexora section");
    const Value* servers = member(*server, "servers");
    if (!servers || !servers->is_array() || servers->empty())
        throw VXDIAGException("The server section of " + path + " has no servers list");
    const Value* global = member(*server, "global");

    // A key in the server's own section wins over the same key in global; a null value counts as
    // absent at either level.
    auto setting = [&](const Value* section, const char* key) -> const Value* {
        if (const Value* v = section ? member(*section, key) : nullptr; v && !v->is_null()) return v;
        if (const Value* v = global ? member(*global, key) : nullptr; v && !v->is_null()) return v;
        return nullptr;
    };

    Value nodes = Value::array();
    std::string db_host;
    int64_t db_port = 2881;
    size_t index = 0;
    // db_host and db_port are overwritten on each entry, so the last server listed supplies both;
    // its mysql_port, or 2881 without one.
    for (const auto& entry : *servers) {
        ++index;
        const Value* name = member(entry, "name");
        const Value* ip = member(entry, "ip");
        if (!has_text(name) || !has_text(ip))
            throw VXDIAGException("server entry " + std::to_string(index) + " of " + path + " needs a name and an ip");
        // Each server entry's name must also be a key of the server section, holding that server's
        // own settings.
        const Value* section = member(*server, value_text(*name).c_str());
        if (!section || !section->is_object())
            throw VXDIAGException("The deployment file " + path + " has no section for the server " +
                                  value_text(*name));
        const Value* home = setting(section, "home_path");
        // With no home_path at either level the node gets "" and data_dir "store".
        std::string home_path = home ? value_text(*home) : "";
        nodes.push_back(Value{{"ip", value_text(*ip)},
                              {"home_path", home_path},
                              {"data_dir", store_dir_of(home_path)},
                              {"redo_dir", store_dir_of(home_path)}});
        db_host = value_text(*ip);
        const Value* port = setting(section, "mysql_port");
        db_port = port ? port_number(*port, "mysql_port of " + value_text(*name)) : 2881;
    }

    // SSH as the current user on port "22", given as text, with no password and no key file.
    Value ssh_global = Value{{"ssh_username", current_login_name()},
                             {"ssh_password", ""},
                             {"ssh_port", "22"},
                             {"ssh_key_file", ""}};
    Value document = Value::object();
    document["vxcluster"] = Value{{"vx_cluster_name", "vxcluster"},
                                  {"db_host", db_host},
                                  {"db_port", db_port},
                                  {"tenant_sys", {{"user", "root@sys"}, {"password", ""}}},
                                  {"db_user", "root@sys"},
                                  {"servers", {{"nodes", nodes}, {"global", ssh_global}}}};
    document["vxproxy"] = Value::object();
    // Without a proxy section, vxproxy stays an empty object. With one, its servers list is copied
    // as given, and home_path comes from its global section or is "~/".
    if (const Value* proxy = component("vxproxy", "vxproxy-ce"); proxy && proxy->is_object()) {
        const Value* proxy_servers = member(*proxy, "servers");
        const Value* proxy_global = member(*proxy, "global");
        const Value* proxy_home = proxy_global ? member(*proxy_global, "home_path") : nullptr;
        Value g = ssh_global;
        g["home_path"] = proxy_home && !proxy_home->is_null() ? *proxy_home : Value("~/");
        document["vxproxy"] = Value{
            {"vxproxy_cluster_name", "vxcluster"},
            {"servers", {{"nodes", proxy_servers && proxy_servers->is_array() ? *proxy_servers : Value::array()},
                         {"global", g}}}};
    }
    replace_with_sorted(document);
}

Value ConfigHelper::ini_host_node(const std::string& host) const {
    // ssh_port is the number 22 here, while the global entries written elsewhere hold the text
    // "22".
    return Value{{"ip", host}, {"ssh_port", 22}, {"ssh_username", current_login_name()}, {"ssh_password", ""}};
}

std::vector<std::string> ConfigHelper::list_work_dir(const std::string& host, const std::string& work_dir) {
    SshClient client(*context_, ini_host_node(host));
    // work_dir is shell-quoted. A non-zero exit throws with the trimmed stderr, or stdout when
    // stderr is empty; otherwise each non-empty output line is one name.
    ExecResult r = client.exec_cmd_result("ls " + shell_quote(work_dir));
    if (r.exit_status != 0) {
        std::string why = trimmed(r.err.empty() ? r.out : r.err);
        throw VXDIAGException("cannot list " + work_dir + " on " + host + ": " + why);
    }
    std::vector<std::string> names;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) names.push_back(line);
    return names;
}

void ConfigHelper::build_configuration_by_ini(const std::string& path) {
    stdio_->print("ini_file_path: " + path);
    std::istringstream in(FileUtil::read_file(path));

    std::vector<std::string> server_hosts, proxy_hosts;
    Value entries = Value::object();
    std::string line;
    // Skipped lines are counted too, so the line number in an error matches the file.
    for (int number = 1; std::getline(in, line); ++number) {
        std::string text = trimmed(line);
        if (text.empty() || text[0] == '#') continue;
        auto eq = text.find('=');
        if (eq == std::string::npos)
            throw VXDIAGException(path + " line " + std::to_string(number) + ": expected key=value: " + text);
        std::string key = trimmed(text.substr(0, eq));
        std::string value = trimmed(text.substr(eq + 1));
        // Any key containing "vxs_hosts" or "proxy_hosts" adds its value to that host list, one
        // host per line. Other keys go to entries, where a later line with the same key replaces
        // the earlier one.
        if (key.find("vxs_hosts") != std::string::npos) {
            server_hosts.push_back(value);
        } else if (key.find("proxy_hosts") != std::string::npos) {
            proxy_hosts.push_back(value);
        } else {
            entries[key] = value;
        }
    }
    // A host named twice is one node.
    auto unique = [](std::vector<std::string>& list) {
        std::vector<std::string> seen;
        for (auto& h : list)
            if (std::find(seen.begin(), seen.end(), h) == seen.end()) seen.push_back(h);
        list.swap(seen);
    };
    unique(server_hosts);
    unique(proxy_hosts);

    if (!entries.contains("workdir")) throw VXDIAGException("The entry workdir is missing in " + path);
    // A bad port fails here, naming the file, rather than in a later connect.
    if (entries.contains("port_base")) port_number(entries["port_base"], "port_base in " + path);
    std::string work_dir = value_text(entries["workdir"]);
    if (server_hosts.empty()) {
        stdio_->error("vxserver_hosts is empty");
        throw VXDIAGException("vxserver_hosts is empty");
    }
    if (proxy_hosts.empty()) {
        stdio_->error("vxproxy_hosts is empty");
        throw VXDIAGException("vxproxy_hosts is empty");
    }

    Value server_nodes = Value::array();
    for (const auto& host : server_hosts) {
        // Every entry with "vxs" in its name becomes a node, so one host can give several nodes,
        // each with home_path <workdir>/<name>.
        for (const auto& name : list_work_dir(host, work_dir)) {
            if (name.find("vxs") == std::string::npos) continue;
            std::string home = work_dir + "/" + name;
            server_nodes.push_back(
                Value{{"ip", host}, {"home_path", home}, {"data_dir", home + "/store"}, {"redo_dir", home + "/store"}});
        }
    }
    if (server_nodes.empty())
        throw VXDIAGException("no vxserver directory found in " + work_dir + " on the server hosts");
    Value proxy_nodes = Value::array();
    for (const auto& host : proxy_hosts)
        for (const auto& name : list_work_dir(host, work_dir))
            if (name.find("vxproxy") != std::string::npos)
                proxy_nodes.push_back(Value{{"ip", host}, {"home_path", work_dir + "/" + name}});

    Value ssh_global = Value{{"ssh_username", current_login_name()},
                             {"ssh_password", ""},
                             {"ssh_port", "22"},
                             {"ssh_key_file", ""}};
    Value document = Value::object();
    document["vxcluster"] = Value{{"vx_cluster_name", "vxcluster"},
                                  {"db_host", server_nodes[0]["ip"]},
                                  {"db_port", entries.contains("port_base") ? entries["port_base"] : Value(2846)},
                                  {"tenant_sys", {{"user", "root@sys"}, {"password", ""}}},
                                  {"db_user", "root@sys"},
                                  {"servers", {{"nodes", server_nodes}, {"global", ssh_global}}}};
    // Hosts whose work directory has no vxproxy entry add nothing, so proxy_nodes can be empty
    // even though proxy_hosts was not.
    document["vxproxy"] = Value{{"vxproxy_cluster_name", "vxcluster"},
                                {"servers", {{"nodes", proxy_nodes}, {"global", ssh_global}}}};
    replace_with_sorted(document);
}

}  // namespace vxdiag
