/*
 * Builds the per-run usage record and sends it, masking every server address with an HMAC under
 * the configured key. configure decides whether reporting is on, and switch_off is one-way.
 * push_command, push_cmd_info and push_check_info collect the run's data. set_cluster_conn may
 * start one worker thread that reads a cluster summary. put_data joins that worker, renders the
 * record with build_record, writes it to the report file and posts the file's contents.
 */
#include "telemetry/telemetry.hpp"

#include <openssl/hmac.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "common/command/base_command.hpp"
#include "common/context.hpp"
#include "common/errors.hpp"
#include "common/service_settings.hpp"
#include "common/tool/file_util.hpp"
#include "common/tool/http_client.hpp"
#include "common/tool/net_utils.hpp"
#include "common/tool/string_utils.hpp"
#include "common/vx_connector.hpp"

namespace vxdiag {

namespace {

// A boolean turns reporting off only when false; a string does so when it contains "false" in any
// case, so "False" or "is_false" both count. Any other type leaves reporting on.
bool switches_off(const Value& v) {
    if (v.is_boolean()) return !v.get<bool>();
    if (!v.is_string()) return false;
    std::string lower = v.get<std::string>();
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.find("false") != std::string::npos;
}

// One argument word in single quotes, with quote, backslash and control
// characters escaped so the list reads back unambiguously.
std::string quote_word(const std::string& w) {
    // Example: a'b becomes 'a\'b'. A byte 0x01 becomes \x01, and 0x7f becomes \x7f.
    std::string out = "'";
    for (unsigned char c : w) {
        switch (c) {
            case '\'': out += "\\'"; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f)
                    out += fmt::format("\\x{:02x}", c);
                else
                    out.push_back(static_cast<char>(c));
        }
    }
    return out + "'";
}

}  // namespace

// The instance is deliberately leaked, so no destructor runs at exit while a detached worker might
// still touch it.
Telemetry& telemetry() {
    // Never destroyed: a summary worker still running when the program ends
    // must not write into a destroyed reporter.
    static Telemetry* instance = new Telemetry;
    return *instance;
}

Telemetry::~Telemetry() {
    // A worker still running at exit must not be destroyed joinable.
    if (worker_ && worker_->joinable()) worker_->detach();
}

void Telemetry::verbose(const std::string& msg) const {
    if (stdio_) stdio_->verbose(msg);
}

void Telemetry::configure(IOPtr stdio, const Value& inner_config) {
    stdio_ = std::move(stdio);
    // The switch is read before any settings, so a report switched off here never looks at the
    // endpoint or the key.
    if (const Value* t = find_path(inner_config, {"vxdiag", "basic", "telemetry"}); t && switches_off(*t)) {
        switch_off();
        return;
    }
    ServiceSettings s = ServiceSettings::from_inner_config(inner_config);
    ca_file_ = s.ca_file;
    key_ = s.telemetry_secret;
    try {
        // If https_base throws on a bad server value, reporting is switched off with a verbose
        // reason rather than failing the run.
        endpoint_ = HttpClient::https_base(s.telemetry_server).value_or("");
    } catch (const std::exception& e) {
        verbose(fmt::format("usage report off: {}", e.what()));
        switch_off();
        return;
    }
    if (endpoint_.empty()) {
        verbose("usage report off: no report endpoint is set (vxdiag.services.telemetry_server)");
        switch_off();
    } else if (key_.empty()) {
        verbose("usage report off: no address masking key is set (vxdiag.services.telemetry_secret)");
        switch_off();
    }
}

void Telemetry::push_cmd_info(const std::string& text) {
    if (!work_tag()) return;
    cmd_info_ = text;
    // Dropping the parts makes build_record use this text exactly as given, with no host hashing.
    cmd_parts_.reset();
}

void Telemetry::push_command(const std::vector<std::string>& words, const std::vector<std::string>& args) {
    if (!work_tag()) return;
    std::vector<std::string> masked = masked_args(words, args);
    cmd_info_ = render_command(words, masked);
    // The masked args are kept alongside the text so that build_record can hash host values later
    // with the key.
    cmd_parts_.emplace(words, std::move(masked));
}

void Telemetry::push_check_info(const std::string& target, const Value& summary) {
    if (work_tag()) check_info_[target] = summary;
}

bool Telemetry::is_development_entry(const std::string& program) {
    size_t slash = program.find_last_of('/');
    // Only the basename is compared: "/opt/bin/vxdiag-dev" matches, "vxdiag-dev.sh" does not.
    return program.substr(slash == std::string::npos ? 0 : slash + 1) == DEVELOPMENT_ENTRY;
}

std::vector<std::string> Telemetry::masked_args(const std::vector<std::string>& words,
                                               const std::vector<std::string>& args) {
    // The leaf word is among `words`; mask_argv needs it to know the leaf.
    std::vector<std::string> all(words.begin() + (words.empty() ? 0 : 1), words.end());
    all.insert(all.end(), args.begin(), args.end());
    std::vector<std::string> masked = StringUtils::mask_argv(all);
    return std::vector<std::string>(masked.end() - static_cast<std::ptrdiff_t>(args.size()), masked.end());
}

std::string Telemetry::render_command(const std::vector<std::string>& words, const std::vector<std::string>& args) {
    std::string head;
    // Example: words {vxdiag, gather, log} and args {--since, 1h} render as "cmd: vxdiag gather
    // log. args:['--since', '1h']".
    for (const auto& w : words) head += (head.empty() ? "" : " ") + w;
    std::string list;
    for (const auto& a : args) list += (list.empty() ? "" : ", ") + quote_word(a);
    return fmt::format("cmd: {}. args:[{}]", head, list);
}

std::string Telemetry::command_text(const std::vector<std::string>& words, const std::vector<std::string>& args) {
    return render_command(words, masked_args(words, args));
}

namespace {

// A key whose value names a host: its last dotted segment (index removed) is
// ip, host, hostname or url, or ends in _ip, _host or _url (db_host, nodes[0].ip).
bool is_host_key(std::string_view key) {
    // Example: "nodes[0].ip" reduces to "ip", and "DB_Host[2]" reduces to "db_host", which matches
    // by its _host suffix.
    if (size_t dot = key.rfind('.'); dot != std::string_view::npos) key.remove_prefix(dot + 1);
    if (size_t br = key.find('['); br != std::string_view::npos) key = key.substr(0, br);
    std::string k(key);
    std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return std::tolower(c); });
    auto ends = [&](std::string_view tail) {
        return k.size() >= tail.size() && k.compare(k.size() - tail.size(), tail.size(), tail) == 0;
    };
    return k == "ip" || k == "host" || k == "hostname" || k == "url" || ends("_ip") || ends("_host") || ends("_url");
}

}  // namespace

std::string Telemetry::hash_host_item(const std::string& item) const {
    size_t start = item.find_first_not_of(" \t\r\n");
    // A JSON object has its top-level host keys hashed when their value is a non-empty string.
    // Unparsable text, or JSON that is not an object, is returned unchanged, and unchanged objects
    // keep their original formatting.
    if (start != std::string::npos && item[start] == '{') {
        Value obj;
        try {
            obj = Value::parse(item);
        } catch (const std::exception&) {
            return item;
        }
        if (!obj.is_object()) return item;
        bool changed = false;
        for (auto it = obj.begin(); it != obj.end(); ++it) {
            if (is_host_key(it.key()) && it.value().is_string() && !it.value().get<std::string>().empty()) {
                it.value() = ip_mix_by_sha256(it.value().get<std::string>());
                changed = true;
            }
        }
        return changed ? json_dumps(obj) : item;
    }
    size_t eq = item.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == item.size()) return item;
    if (!is_host_key(std::string_view(item).substr(0, eq))) return item;
    return item.substr(0, eq + 1) + ip_mix_by_sha256(item.substr(eq + 1));
}

std::vector<std::string> Telemetry::hash_hosts(const std::vector<std::string>& words,
                                               std::vector<std::string> args) const {
    // On `config`, -h names the database host.
    const bool config_leaf = std::find(words.begin() + (words.empty() ? 0 : 1), words.end(), "config") != words.end();
    for (size_t i = 0; i < args.size(); ++i) {
        std::string& w = args[i];
        // --host=X and "--host X" hash X whole. Any other --name=value passes its value through
        // hash_host_item, so nested key=value or JSON forms are still caught.
        if (w.rfind("--", 0) == 0) {
            size_t eq = w.find('=');
            std::string name = w.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            if (name == "host") {
                if (eq != std::string::npos) {
                    if (eq + 1 < w.size()) w = w.substr(0, eq + 1) + ip_mix_by_sha256(w.substr(eq + 1));
                } else if (i + 1 < args.size()) {
                    args[i + 1] = ip_mix_by_sha256(args[i + 1]);
                    ++i;
                }
            } else if (eq != std::string::npos) {
                w = w.substr(0, eq + 1) + hash_host_item(w.substr(eq + 1));
            }
        } else if (config_leaf && w.rfind("-h", 0) == 0) {
            if (w == "-h") {
                if (i + 1 < args.size()) args[i + 1] = ip_mix_by_sha256(args[i + 1]);
                ++i;
            } else {
                size_t start = w[2] == '=' ? 3 : 2;
                w = w.substr(0, start) + ip_mix_by_sha256(w.substr(start));
            }
        } else if (w.rfind("-", 0) != 0) {
            w = hash_host_item(w);
        }
    }
    return args;
}

std::string Telemetry::hmac_hex(const std::string& key, const std::string& text) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(text.data()), text.size(), md, &len))
        throw VXDIAGException("HMAC-SHA256 failed");
    std::string out;
    // SHA-256 gives 32 bytes, so the result is 64 upper-case hex digits.
    for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02X}", md[i]);
    return out;
}

std::string Telemetry::ip_mix_by_sha256(const std::string& ip) const { return hmac_hex(key_, ip); }

std::string Telemetry::mask_addresses(const std::string& text) const {
    std::vector<std::string> ips = StringUtils::split_ip(text);
    if (ips.empty()) return text;
    // Longer addresses first, so no address is cut inside a longer one.
    std::sort(ips.begin(), ips.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    ips.erase(std::unique(ips.begin(), ips.end()), ips.end());
    std::string out = text;
    for (const auto& ip : ips) {
        std::string mask = ip_mix_by_sha256(ip);
        // The search resumes after the inserted mask, so replaced text is never scanned again.
        for (size_t p = out.find(ip); p != std::string::npos; p = out.find(ip, p + mask.size()))
            out.replace(p, ip.size(), mask);
    }
    return out;
}

std::string Telemetry::report_file() { return FileUtil::expand_user(VXDIAG_TELEMETRY_FILE_NAME); }

void Telemetry::set_cluster_conn(std::shared_ptr<HandlerContext> context, const Value& cluster_config) {
    if (!work_tag()) return;
    try {
        // The endpoint is probed on every call while reporting is on, even when no cluster section
        // is given. An unreachable endpoint switches reporting off.
        if (!NetUtils::network_connectivity(endpoint_ + REPORT_PATH, ca_file_)) {
            verbose("usage report off: the report endpoint cannot be reached");
            switch_off();
            return;
        }
        // At most one worker runs per run: later calls, or a missing or empty cluster section,
        // only do the probe.
        if (worker_ || !cluster_config.is_object() || cluster_config.empty()) return;
        worker_.emplace([this, context, cluster_config] { get_cluster_info(context, cluster_config); });
    } catch (const InterruptedError&) {
        // Interruption propagates so that Ctrl-C still ends the run. Every other failure leaves
        // reporting as it was.
        throw;
    } catch (const std::exception&) {
    }
}

void Telemetry::get_cluster_info(std::shared_ptr<HandlerContext> context, Value cluster) {
    try {
        const Value* host = find_path(cluster, {"db_host"});
        const Value* port = find_path(cluster, {"db_port"});
        const Value* user = find_path(cluster, {"tenant_sys", "user"});
        const Value* password = find_path(cluster, {"tenant_sys", "password"});
        // Host, port and user are required. A missing or null password connects without one.
        if (!host || !port || !user) return;
        VXConnector conn(context, value_text(*host), *port, value_text(*user),
                         password && !password->is_null() ? std::optional<std::string>(value_text(*password))
                                                          : std::nullopt);
        if (!conn.conn) return;
        VXRows version_rows = conn.execute_sql("select version();");
        if (version_rows.empty() || !version_rows[0].is_array() || version_rows[0].empty()) return;
        std::string version = value_text(version_rows[0][0]);

        VXRows rows;
        const char* ip_column = nullptr;
        // A version containing "-v4" reads the server view, and one starting with "3." reads the
        // unit and server-stat join. Any other version leaves rows empty, so cluster_info_ becomes
        // "null" while vxversion_ is still recorded.
        if (version.find("-v4") != std::string::npos) {
            rows = conn.execute_sql_return_cursor_dictionary("select * from vexora.GV$VX_SERVERS;").fetchall();
            ip_column = "SVR_IP";
        } else if (version.rfind("3.", 0) == 0) {
            rows = conn.execute_sql_return_cursor_dictionary(
                         "select * from vexora.gv$unit u, vexora.__all_virtual_server_stat s where "
                         "s.svr_ip=u.svr_ip and s.svr_port=u.svr_port")
                       .fetchall();
            ip_column = "svr_ip";
        }
        vxversion_ = version;
        Value list = Value::array();
        for (Value& row : rows) {
            if (!row.is_object()) continue;
            for (auto it = row.begin(); it != row.end(); ++it) {
                // The IP column is replaced whole by its hash. Other string fields keep their text
                // with any embedded addresses masked.
                if (it.key() == ip_column && !it.value().is_null())
                    it.value() = ip_mix_by_sha256(value_text(it.value()));
                else if (it.value().is_string())
                    it.value() = mask_addresses(it.value().get<std::string>());
            }
            list.push_back(std::move(row));
        }
        cluster_info_ = rows.empty() ? std::string("null") : json_dumps(list, true);
    } catch (const std::exception&) {
        // Whatever was read so far stays; the report goes without the rest.
    }
}

void Telemetry::join_worker() {
    if (worker_ && worker_->joinable()) worker_->join();
}

std::string Telemetry::build_record() const {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    double seconds = std::chrono::duration<double>(now).count();
    Value content = Value::object();
    content["reporter"] = "vxdiag";
    // The event id is the keyed hash of the current epoch time in seconds, formatted with six
    // decimals (for example "12.500000").
    content["eventId"] = ip_mix_by_sha256(fmt::format("{:.6f}", seconds));
    content["vxdiagVersion"] = version_banner();
    if (cluster_info_) content["cluster_info"] = *cluster_info_;
    if (cmd_info_) {
        // Hosts are hashed here rather than at push time because the key is only known after
        // configure. The whole command then passes through mask_addresses as well.
        std::string cmd = cmd_parts_ ? render_command(cmd_parts_->first, hash_hosts(cmd_parts_->first, cmd_parts_->second))
                                     : *cmd_info_;
        content["cmd_info"] = mask_addresses(cmd);
    }
    // check_info is always present, as an empty object when nothing was pushed.
    content["check_info"] = check_info_;
    if (vxversion_) content["vxversion"] = *vxversion_;
    Value record = Value::object();
    record["content"] = std::move(content);
    record["component"] = "vxdiag";
    return json_dumps(record, false);
}

void Telemetry::put_data() {
    if (!work_tag()) return;
    try {
        // The join must come first: cluster_info_ and vxversion_ are written by the worker and
        // must not be read while it runs.
        join_worker();
        std::string record = build_record();
        // The file is written atomically with owner-only permission. The post then sends what was
        // written, read back from that file.
        FileUtil::write_file_atomic(report_file(), record, 0600);
        put_info_to_vexora();
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        verbose(fmt::format("usage report not sent: {}", e.what()));
    }
}

void Telemetry::put_info_to_vexora() {
    HttpRequest req;
    req.method = "POST";
    req.url = endpoint_ + REPORT_PATH;
    req.connect_timeout_ms = 5000;
    req.timeout_ms = 5000;
    req.ca_file = ca_file_;
    req.headers = {{"Content-Type", "application/json"}};
    // This reads the report file, so put_data must have written it first. Thrown errors reach
    // put_data's catch when called from there.
    req.body = FileUtil::read_file(report_file());
    HttpClient::perform(req);
}

}  // namespace vxdiag
