/*
 * Builds the cluster configuration document, either from command-line items or from a YAML file
 * that is read as plain text or decrypted, size-checked and parsed into config_data_. When the
 * given path is empty or missing, the default file is used, and a missing default is first written
 * from the built-in template. A file that cannot be used leaves an empty document and a reason in
 * load_error_ instead of failing, except that failures opening an encrypted file propagate. The
 * view getters rebuild, on each call, per-section node records whose keys come from the node, then
 * the section's global map, then a built-in default. update_config_data replaces whole top-level
 * sections and can write the document back, encrypted again when the name has the encrypted
 * suffix.
 */
#include "common/tool/echoed_value.hpp"
#include "common/config/config_manager.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>

#include "common/file_crypto/file_encryptor.hpp"
#include "common/tool/config_options_parser_util.hpp"
#include "common/tool/directory_util.hpp"
#include "common/tool/file_util.hpp"
#include "common/tool/string_utils.hpp"
#include "common/tool/yaml_utils.hpp"

namespace vxdiag {
namespace fs = std::filesystem;

namespace {

// Anything stat cannot reach counts as absent, and an empty path is never treated as existing.
bool exists(const std::string& p) {
    struct stat st {};
    return !p.empty() && ::stat(p.c_str(), &st) == 0;
}

bool ends_with(const std::string& s, const std::string& tail) {
    // The size check comes first so the compare offset cannot underflow when tail is longer than
    // s.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Returns the child map under key, or a shared empty map when v is not a map, the key is missing
// or its value is not a map. Chained lookups such as map_at(map_at(doc, "vxcluster"), "servers")
// therefore never throw and always yield a map.
const Value& map_at(const Value& v, const char* key) {
    static const Value empty = Value::object();
    if (!v.is_object()) return empty;
    auto it = v.find(key);
    return it != v.end() && it->is_object() ? *it : empty;
}

// One key of a node record: the default, or absent when `def` is null.
struct RecordKey {
    const char* key;
    Value def;
};

// The lists are built once, and any section other than "vxcluster" and "vxproxy" gets the wqm
// list. Only the server list has null defaults (ssh_username and ssh_password), so those two keys
// can be missing from a server record while every other listed key is always present.
const std::vector<RecordKey>& record_keys(const std::string& section) {
    static const std::vector<RecordKey> server = {
        {"ssh_username", nullptr},      {"ssh_password", nullptr},
        {"ssh_port", 22},               {"home_path", "/root/vxserver"},
        {"data_dir", "/root/vxserver/store"}, {"redo_dir", "/root/vxserver/store"},
        {"ssh_key_file", ""},           {"ssh_type", "remote"},
        {"container_name", ""},         {"namespace", ""},
        {"pod_name", ""},               {"kubernetes_config_file", ""},
    };
    static const std::vector<RecordKey> proxy = {
        {"ssh_username", ""}, {"ssh_password", ""}, {"ssh_port", 22},
        {"home_path", "/root/vxproxy"}, {"ssh_key_file", ""}, {"ssh_type", "remote"},
        {"namespace", ""}, {"pod_name", ""}, {"kubernetes_config_file", ""},
    };
    static const std::vector<RecordKey> wqm = {
        {"ssh_username", ""},          {"ssh_password", ""},
        {"ssh_port", 22},              {"home_path", "/root/vxproxy"},
        {"log_path", "/home/admin/logs"}, {"run_path", "/home/admin/run"},
        {"store_path", "/home/admin/store"}, {"ssh_key_file", ""},
        {"ssh_type", "remote"},        {"namespace", ""},
        {"pod_name", ""},              {"kubernetes_config_file", ""},
    };
    if (section == "vxcluster") return server;
    if (section == "vxproxy") return proxy;
    return wqm;
}

// Uses the same fallback as record_keys, so any unrecognised section is labelled "WQM".
const char* host_type_of(const std::string& section) {
    if (section == "vxcluster") return "VXSERVER";
    if (section == "vxproxy") return "VXPROXY";
    return "WQM";
}

}  // namespace

// Parsed once and kept for the process. It holds only vxcluster and vxproxy sections, with one
// local node each, so a freshly written default file gives an empty wqm view.
const Value& ConfigManager::DEFAULT_CONFIG_DATA() {
    static const Value data = Value::parse(R"({
  "vxcluster": {
    "vx_cluster_name": "vxcluster",
    "db_host": "127.0.0.1",
    "db_port": 2881,
    "tenant_sys": {"user": "root@sys", "password": ""},
    "servers": {
      "nodes": [{"ip": "127.0.0.1"}],
      "global": {"ssh_username": "", "ssh_password": "", "home_path": "/root/vxserver"}
    }
  },
  "vxproxy": {
    "vxproxy_cluster_name": "vxproxy",
    "servers": {
      "nodes": [{"ip": "127.0.0.1"}],
      "global": {"ssh_username": "", "ssh_password": "", "home_path": "/root/vxproxy"}
    }
  }
})");
    return data;
}

std::string ConfigManager::default_config_path() { return FileUtil::expand_user("~/.vxdiag/config.yml"); }

// The salt is taken from the inner configuration before any file is read, because both decrypting
// in load_file and re-encrypting in update_config_data use it.
ConfigManager::ConfigManager(const std::string& config_file, IOPtr stdio, const std::vector<std::string>& config_items,
                             const std::optional<std::string>& config_password, const Value& inner_config)
    : Manager(std::move(stdio)), password_(config_password), salt_(FileEncryptor::salt_from(inner_config)) {
    // With items, no file is read or written and config_file_ stays empty, which later makes a
    // save attempt throw.
    if (!config_items.empty()) {
        config_data_ = ConfigOptionsParserUtil().parse_config(config_items);
        this->stdio->verbose("cluster configuration from --config items: " +
                             json_dumps(echoed_texts(StringUtils::mask_secret_map(config_data_))));
        return;
    }
    std::string path = FileUtil::expand_user(config_file);
    // An empty or missing given path falls back silently to the default file.
    if (path.empty() || !exists(path)) {
        path = default_config_path();
        if (!exists(path)) {
            // The directory is created owner-only and the template written with mode 0600, since
            // the file can hold passwords. A write failure is only reported, and loading still
            // goes ahead.
            DirectoryUtil::mkdir(fs::path(path).parent_path().string(), 0700, this->stdio);
            try {
                FileUtil::write_file_atomic(path, YamlUtils::dump(DEFAULT_CONFIG_DATA()), 0600);
                this->stdio->verbose(fmt::format("wrote the configuration template to {}", path));
            } catch (const VXDIAGException&) {
                this->stdio->exception(fmt::format("cannot write the configuration template {}", path));
            }
        }
    }
    // init_path stores the path in the base Manager and, because the path has a parent and an
    // extension, creates that parent directory.
    init_path(path);
    config_file_ = path;
    load_file(path);
    // The trace log keeps a record's first 64 KiB: a larger file is told by
    // its size and node counts, not masked and written out whole to be cut.
    if (text_bytes_ <= kLoggedWhole) {
        this->stdio->verbose(fmt::format("cluster configuration from {}: {}", path,
                                         json_dumps(echoed_texts(StringUtils::mask_secret_map(config_data_)))));
    } else {
        auto count = [&](const char* section) {
            // find_path gives null when any step is missing, and a nodes value that is not a list
            // counts as 0.
            const Value* nodes = find_path(config_data_, {section, "servers", "nodes"});
            return nodes && nodes->is_array() ? nodes->size() : 0;
        };
        this->stdio->verbose(fmt::format("cluster configuration from {}: {} bytes, {} vxcluster, {} vxproxy and {} wqm "
                                         "node(s); too large to be logged whole",
                                         path, text_bytes_, count("vxcluster"), count("vxproxy"), count("wqm")));
    }
}

namespace {

// Gives one decimal of mebibytes: 4194304 gives "4.0 MiB" and 5596500 gives "5.3 MiB".
std::string mib(uintmax_t bytes) { return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1 << 20)); }

// The text begins with "it is ", which load_file cuts off (6 characters) when it words a decrypted
// document's size as "holds …".
std::string too_large(uintmax_t size, size_t cap) {
    return fmt::format("it is {0} bytes ({1}), more than the {2} bytes ({3}) a cluster configuration may hold", size,
                       mib(size), cap, mib(cap));
}

// The reason without the path in front of it: the message that uses it names the file once.
std::string reason_after_path(std::string reason, const std::string& path) {
    // Both separators are two characters long, hence the fixed +2. Only a prefix counts: with path
    // "/a/c.yml", the reason "/a/c.yml: it is a directory" becomes "it is a directory".
    for (const char* sep : {", ", ": "})
        if (reason.rfind(path + sep, 0) == 0) return reason.substr(path.size() + 2);
    const std::string unreadable = "cannot read " + path + ": ";
    // "cannot read /a/c.yml: Permission denied" becomes "cannot read it: Permission denied", and
    // any other reason is kept whole.
    if (reason.rfind(unreadable, 0) == 0) return "cannot read it: " + reason.substr(unreadable.size());
    return reason;
}

// Why a path that exists is no file to read (or one too large to be a
// cluster configuration: `cap` bytes), or nothing.
std::optional<std::string> not_a_file(const std::string& path, size_t cap) {
    struct stat st {};
    // A path stat cannot see gives no reason here and is left to the read that follows.
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    if (S_ISDIR(st.st_mode)) return "it is a directory";
    if (!S_ISREG(st.st_mode)) return "it is not a regular file";
    // The cap is compared with the size on disk, which for an encrypted file is the larger
    // allowance load_file passes in.
    if (static_cast<uintmax_t>(st.st_size) > cap) return too_large(static_cast<uintmax_t>(st.st_size), cap);
    return std::nullopt;
}

}  // namespace

// Sets config_data_, and sets text_bytes_ once text has been read. Any usable-file failure goes
// into load_error_ with the path prefix removed.
void ConfigManager::load_file(const std::string& path) {
    // A file that cannot be used is not an empty cluster: the reason is kept
    // for the commands that need the cluster, which refuse with it; the others
    // (an analysis of local files, the wizard that rewrites the file) go on.
    auto failed = [&](const std::string& reason) {
        load_error_ = reason_after_path(reason, path);
        stdio->verbose(fmt::format("the cluster configuration {} cannot be used: {}", path, *load_error_));
    };
    std::optional<Value> doc;
    // An encrypted file is larger than its text by its encoding (a third) and a little more.
    const bool encrypted = ends_with(path, FileEncryptor::SUFFIX);
    // For an encrypted file, 4194304 / 3 gives 1398101 (integer division), times 4 gives 5592404,
    // plus 4096 gives 5596500 bytes on disk. The decrypted text is checked against the plain 4 MiB
    // cap afterwards.
    const size_t file_cap = encrypted ? kMaxFileBytes / 3 * 4 + 4096 : kMaxFileBytes;
    // This check runs outside the try, so a directory or an oversized file is recorded as a load
    // error and not thrown, even on an encrypted path.
    if (auto why = not_a_file(path, file_cap)) {
        failed(*why);
        config_data_ = Value::object();
        return;
    }
    try {
        if (!encrypted) {
            std::string text;
            try {
                text = FileUtil::read_file(path, kMaxFileBytes);
            } catch (const VXDIAGException&) {
                // It grew past the cap after it was measured.
                struct stat st {};
                // The error is replaced by a too-large message only when the file really has grown
                // past the cap; any other read failure is rethrown unchanged. Either kind is
                // caught below and recorded.
                if (::stat(path.c_str(), &st) == 0 && static_cast<uintmax_t>(st.st_size) > kMaxFileBytes)
                    throw VXDIAGException(path + ": " + too_large(static_cast<uintmax_t>(st.st_size), kMaxFileBytes));
                throw;
            }
            text_bytes_ = text.size();
            doc = YamlUtils::load(text, path);
        } else {
            // Because the path ends in the suffix, the catch below lets this propagate out of the
            // constructor, as it does every exception thrown on this branch.
            if (!password_) throw VXDIAGException("config_password must be provided when decrypting a file");
            FileEncryptor enc(nullptr, stdio);
            enc.set_salt(salt_);
            auto plain = enc.decrypt_file(path, *password_, false);
            if (!plain) throw VXDIAGException(fmt::format("cannot decrypt the configuration file '{}'", path));
            if (plain->size() > kMaxFileBytes)
                throw VXDIAGException(fmt::format("the configuration file '{}' holds {}", path,
                                                  too_large(plain->size(), kMaxFileBytes).substr(6)));
            text_bytes_ = plain->size();
            doc = YamlUtils::load(*plain, path);
        }
    } catch (const YamlError& e) {
        // A parse error leaves doc empty, and its message becomes load_error_.
        failed(e.what());
    } catch (const VXDIAGException& e) {
        // The encrypted file's own failures end the run as before.
        if (ends_with(path, FileEncryptor::SUFFIX)) throw;
        failed(e.what());  // unreadable, a directory, not a regular file
    }
    // An empty file parses to null and counts as an empty mapping without a load error; a list or
    // a scalar at the top is refused.
    if (doc && !doc->is_object() && !doc->is_null()) {
        failed(fmt::format("the document is a {}, not a mapping of sections", doc->is_array() ? "list" : "single value"));
        doc.reset();
    }
    // Every failure path leaves doc empty, so config_data_ is always a map afterwards.
    config_data_ = doc && doc->is_object() ? std::move(*doc) : Value::object();
}

Value ConfigManager::node_record(const std::string& section, const Value& node_in, const Value& global_in) {
    static const Value empty = Value::object();
    const Value& node = node_in.is_object() ? node_in : empty;
    const Value& global = global_in.is_object() ? global_in : empty;
    Value rec = Value::object();
    if (auto ip = node.find("ip"); ip != node.end()) rec["ip"] = *ip;
    for (const auto& k : record_keys(section)) {
        if (auto v = node.find(k.key); v != node.end()) rec[k.key] = *v;
        else if (auto g = global.find(k.key); g != global.end()) rec[k.key] = *g;
        else if (!k.def.is_null()) rec[k.key] = k.def;
    }
    rec["host_type"] = host_type_of(section);
    return rec;
}

// A missing section, servers map or nodes list gives an empty array. A nodes entry that is not a
// map still yields a record of defaults and host_type.
Value ConfigManager::servers_of(const std::string& section) const {
    const Value& servers = map_at(map_at(config_data_, section.c_str()), "servers");
    const Value& global = map_at(servers, "global");
    Value records = Value::array();
    auto nodes = servers.find("nodes");
    if (nodes != servers.end() && nodes->is_array())
        for (const auto& node : *nodes) records.push_back(node_record(section, node, global));
    return records;
}

// Only the three named keys and tenant_sys user and password are copied. tenant_sys and servers
// are always present, as an empty map and an empty array when the file lacks them.
Value ConfigManager::get_vx_cluster_config() const {
    const Value& sec = map_at(config_data_, "vxcluster");
    Value view = Value::object();
    for (const char* k : {"vx_cluster_name", "db_host", "db_port"})
        if (sec.contains(k)) view[k] = sec[k];
    const Value& sys = map_at(sec, "tenant_sys");
    Value tenant = Value::object();
    for (const char* k : {"user", "password"})
        if (sys.contains(k)) tenant[k] = sys[k];
    view["tenant_sys"] = tenant;
    view["servers"] = servers_of("vxcluster");
    return view;
}

Value ConfigManager::get_vxproxy_config() const {
    const Value& sec = map_at(config_data_, "vxproxy");
    Value view = Value::object();
    if (sec.contains("vxproxy_cluster_name")) view["vxproxy_cluster_name"] = sec["vxproxy_cluster_name"];
    view["servers"] = servers_of("vxproxy");
    return view;
}

// The template has no wqm section, so this list is empty unless the file adds one.
Value ConfigManager::get_wqm_config() const {
    const Value& sec = map_at(config_data_, "wqm");
    Value view = Value::object();
    if (sec.contains("wqm_cluster_name")) view["wqm_cluster_name"] = sec["wqm_cluster_name"];
    view["servers"] = servers_of("wqm");
    return view;
}

// Reads only zmc.login and copies url, user and password when present; this view has no servers.
Value ConfigManager::get_zmc_config() const {
    const Value& login = map_at(map_at(config_data_, "zmc"), "login");
    Value view = Value::object();
    for (const char* k : {"url", "user", "password"})
        if (login.contains(k)) view[k] = login[k];
    return view;
}

// Each named section is replaced whole, not merged: passing {vxproxy: {servers: …}} drops the
// existing vxproxy_cluster_name. The in-memory change stays even when the save below throws.
void ConfigManager::update_config_data(const Value& new_data, bool save) {
    if (!new_data.is_object()) throw ValueError("new_config_data must be a dictionary");
    for (auto it = new_data.begin(); it != new_data.end(); ++it) config_data_[it.key()] = it.value();
    if (!save) return;
    if (!config_file_) throw VXDIAGException("the configuration came from --config items; there is no file to save");
    std::string text = YamlUtils::dump(config_data_, true);
    if (ends_with(*config_file_, FileEncryptor::SUFFIX)) {
        // Never leave the secrets of an encrypted configuration in clear text.
        FileEncryptor enc(nullptr, stdio);
        enc.set_salt(salt_);
        // The key is derived with the same salt used when decrypting, so the next load with this
        // password can read the file.
        text = FileEncryptor::fernet_encrypt(enc.generate_key_from_password(password_.value_or("")), text);
    }
    FileUtil::write_file_atomic(*config_file_, text, 0600);
}

// "vxcluster", "server" and "vxserver" select the server view, and "vxproxy" and "proxy" the proxy
// view; any other kind, "wqm" included, gives null. The first record whose ip string matches wins,
// so a duplicated address returns the earlier node's value, and a missing key gives null.
Value ConfigManager::get_node_config(const std::string& kind, const std::string& ip, const std::string& key) const {
    Value servers;
    if (kind == "vxcluster" || kind == "server" || kind == "vxserver") servers = get_vx_cluster_config()["servers"];
    else if (kind == "vxproxy" || kind == "proxy") servers = get_vxproxy_config()["servers"];
    else return nullptr;
    for (const auto& rec : servers)
        if (rec.contains("ip") && rec["ip"].is_string() && rec["ip"].get<std::string>() == ip)
            return rec.contains(key) ? rec[key] : Value(nullptr);
    return nullptr;
}

}  // namespace vxdiag
