/*
 * Checks the model's arguments for the required cluster values, builds a YAML document with a
 * `vxcluster` section (and a `vxproxy` section when proxy values are given), and writes it as
 * `config.yml` under the vxdiag path. An existing file is first copied, with its mode and times,
 * to a time-stamped backup under a name no file has yet. The new file replaces the old one only
 * once it is complete, with mode 0600. The returned text lists what is missing, reports a failure,
 * or shows the path, size, backup and the document with secrets masked. `create_config_gen_tools`
 * wraps `generate_vxdiag_config` as one tool with a JSON schema of its arguments.
 */
#include "handler/agent/tools/config_gen_tools.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "common/config/constants.hpp"
#include "common/tool/file_util.hpp"
#include "common/tool/string_utils.hpp"
#include "common/tool/yaml_utils.hpp"

namespace vxdiag::agent {

namespace fs = std::filesystem;

namespace {

// Gives null for non-object arguments, an absent key or an explicit JSON null, so every caller
// treats a null the model sends exactly like an omitted value. The pointer points into `args` and
// is valid only while `args` lives.
const Value* arg(const Value& args, const char* name) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(name);
    if (it == args.end() || it->is_null()) return nullptr;
    return &*it;
}

// A value the document takes: present and, as text, not empty; 0 counts as
// not given for the numbers.
bool given(const Value* v) {
    // For example, "" and 0 and false and [] all count as not given, while "x", 5, true and
    // {"a":1} count as given.
    if (!v) return false;
    if (v->is_string()) return !v->get_ref<const std::string&>().empty();
    if (v->is_number()) return v->get<double>() != 0;
    if (v->is_array() || v->is_object()) return !v->empty();
    if (v->is_boolean()) return v->get<bool>();
    return true;
}

// Texts stay texts; anything else is written as its text form, except the
// numbers the format keeps as numbers (ports).
Value text_value(const Value& v) { return v.is_string() ? v : Value(value_text(v)); }

// Local time as fifteen characters: year, month, day, an underscore, then hour, minute, second.
// The 32-byte buffer leaves room to spare.
std::string local_stamp() {
    time_t now = ::time(nullptr);
    struct tm tm {};
    ::localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
    return buf;
}

// Builds the fixed reply shown instead of writing anything, one "  - " line per missing item, in
// the order `missing_items` found them.
std::string missing_text(const std::vector<std::string>& missing) {
    std::string out = "Cannot generate config file. Missing required parameters:\n\n";
    for (const auto& p : missing) out += "  - " + p + "\n";
    out += "\nPlease provide:\n"
           "  1. vx_cluster_name (required)\n"
           "  2. db_host (required)\n"
           "  3. tenant_sys_password (required, can be '')\n"
           "  4. nodes with at least 'ip' each (required)\n"
           "  5. SSH credentials (global or per-node)\n"
           "  6. home_path (global or per-node)\n";
    return out;
}

// Collects readable names of what is missing instead of stopping at the first gap, so the model
// can ask for everything at once. It returns early when `nodes` is absent or unusable, because the
// per-node checks below need a non-empty array.
std::vector<std::string> missing_items(const Value& args) {
    std::vector<std::string> missing;
    for (const char* name : {"vx_cluster_name", "db_host"})
        if (!given(arg(args, name))) missing.push_back(name);
    // Checked with `arg`, not `given`: an empty password '' is accepted, and only an absent or
    // null value is reported.
    if (!arg(args, "tenant_sys_password")) missing.push_back("tenant_sys_password");
    const Value* nodes = arg(args, "nodes");
    if (!nodes) {
        missing.push_back("nodes");
        return missing;
    }
    if (!nodes->is_array() || nodes->empty()) {
        missing.push_back("nodes (at least one node with ip is required)");
        return missing;
    }
    auto node_has = [](const Value& node, const char* key) { return node.is_object() && given(arg(node, key)); };
    for (size_t i = 0; i < nodes->size(); ++i)
        if (!node_has((*nodes)[i], "ip")) missing.push_back("nodes[" + std::to_string(i) + "].ip");
    // A global SSH user covers all nodes. Without one, only the first node lacking its own is
    // reported and the loop stops, so this adds at most one line. The home path check below works
    // the same way.
    if (!given(arg(args, "global_ssh_username"))) {
        for (size_t i = 0; i < nodes->size(); ++i)
            if (!node_has((*nodes)[i], "ssh_username")) {
                missing.push_back("global_ssh_username or nodes[" + std::to_string(i) + "].ssh_username");
                break;
            }
    }
    if (!given(arg(args, "global_home_path"))) {
        for (size_t i = 0; i < nodes->size(); ++i)
            if (!node_has((*nodes)[i], "home_path")) {
                missing.push_back("global_home_path or nodes[" + std::to_string(i) + "].home_path");
                break;
            }
    }
    return missing;
}

// Keeps only the listed keys whose values are given, converted to text. A non-object node yields
// an empty object.
Value pick(const Value& node, std::initializer_list<const char*> keys) {
    Value out = Value::object();
    if (!node.is_object()) return out;
    for (const char* k : keys)
        if (const Value* v = arg(node, k); given(v)) out[k] = text_value(*v);
    return out;
}

// (argument, key) pairs taken into a `global` map when given.
Value globals(const Value& args, std::initializer_list<std::pair<const char*, const char*>> pairs) {
    Value out = Value::object();
    for (const auto& [name, key] : pairs) {
        const Value* v = arg(args, name);
        if (!given(v)) continue;
        // Numbers stay numbers here, so ports remain integers in the YAML, while every other value
        // goes through `text_value`.
        out[key] = v->is_number() ? *v : text_value(*v);
    }
    return out;
}

// Only an absent or null argument takes the default. A present value is kept as it is, even 0 or a
// string.
Value with_default(const Value& args, const char* name, Value def) {
    const Value* v = arg(args, name);
    return v ? *v : def;
}

// Requires that `missing_items` found nothing: it dereferences `arg()` for nodes,
// `vx_cluster_name`, `db_host` and `tenant_sys_password` without checking for null.
Value build_document(const Value& args) {
    Value full = args.is_object() ? args : Value::object();
    // Defaults of the numbers when the call leaves them out.
    full["db_port"] = with_default(args, "db_port", 2881);
    full["global_ssh_port"] = with_default(args, "global_ssh_port", 22);
    full["vxproxy_global_ssh_port"] = with_default(args, "vxproxy_global_ssh_port", 22);
    const Value* user = arg(args, "tenant_sys_user");

    Value servers_nodes = Value::array();
    for (const auto& node : *arg(args, "nodes"))
        servers_nodes.push_back(pick(node, {"ip", "ssh_username", "ssh_password", "home_path", "data_dir", "redo_dir"}));

    Value vxcluster = Value::object();
    vxcluster["vx_cluster_name"] = text_value(*arg(args, "vx_cluster_name"));
    vxcluster["db_host"] = text_value(*arg(args, "db_host"));
    vxcluster["db_port"] = full["db_port"];
    // The sys tenant user falls back to "root@sys" when the call gives none or null.
    vxcluster["tenant_sys"] = Value{{"user", user ? text_value(*user) : Value("root@sys")},
                                    {"password", text_value(*arg(args, "tenant_sys_password"))}};
    vxcluster["servers"] =
        Value{{"nodes", servers_nodes},
              {"global", globals(full, {{"global_ssh_username", "ssh_username"},
                                        {"global_ssh_password", "ssh_password"},
                                        {"global_ssh_port", "ssh_port"},
                                        {"global_ssh_key_file", "ssh_key_file"},
                                        {"global_home_path", "home_path"},
                                        {"global_data_dir", "data_dir"},
                                        {"global_redo_dir", "redo_dir"}})}};
    Value doc = Value::object();
    doc["vxcluster"] = std::move(vxcluster);

    const Value* proxy_name = arg(args, "vxproxy_cluster_name");
    const Value* proxy_nodes = arg(args, "vxproxy_nodes");
    // The proxy section appears only for a given proxy name or a non-empty proxy node list. The
    // defaulted `vxproxy_global_ssh_port` alone never triggers it.
    bool has_proxy_nodes = proxy_nodes && proxy_nodes->is_array() && !proxy_nodes->empty();
    if (given(proxy_name) || has_proxy_nodes) {
        Value nodes = Value::array();
        if (has_proxy_nodes) {
            for (const auto& node : *proxy_nodes) {
                Value n = pick(node, {"ip", "ssh_username", "ssh_password", "ssh_key_file", "home_path"});
                // A proxy node with no given fields is left out, so an all-empty entry produces no
                // node.
                if (!n.empty()) nodes.push_back(std::move(n));
            }
        }
        Value proxy = Value::object();
        // The proxy cluster name defaults to "vxproxy" when only proxy nodes were given.
        proxy["vxproxy_cluster_name"] = given(proxy_name) ? text_value(*proxy_name) : Value("vxproxy");
        proxy["servers"] = Value{{"nodes", nodes},
                                 {"global", globals(full, {{"vxproxy_global_ssh_username", "ssh_username"},
                                                           {"vxproxy_global_ssh_password", "ssh_password"},
                                                           {"vxproxy_global_ssh_port", "ssh_port"},
                                                           {"vxproxy_global_home_path", "home_path"}})}};
        doc["vxproxy"] = std::move(proxy);
    }
    return doc;
}

// A name beside `base` that no file has yet: base, base_1, base_2, ...
std::string free_name(const std::string& base) {
    // For example, when `config.yml.backup_S` and `config.yml.backup_S_1` both exist, this returns
    // `config.yml.backup_S_2`. The error code is not checked, so a name whose existence cannot be
    // checked is treated as free.
    std::error_code ec;
    if (!fs::exists(base, ec)) return base;
    for (int i = 1;; ++i) {
        std::string candidate = base + "_" + std::to_string(i);
        if (!fs::exists(candidate, ec)) return candidate;
    }
}

// Copies `from` to a new file `to` with the same mode and times. The copy is
// written through a temporary file, so `to` appears only when complete.
void copy_keeping_stat(const std::string& from, const std::string& to) {
    // Any failing step throws `runtime_error` with the path and the system error text; the caller
    // turns this into its "Failed to backup" reply.
    struct stat st {};
    if (::stat(from.c_str(), &st) != 0) throw std::runtime_error(from + ": " + std::strerror(errno));
    std::string content = FileUtil::read_file(from);
    FileUtil::write_file_atomic(to, content, st.st_mode & 07777);
    // Sets the permission bits explicitly, whatever mode the file got when it was written.
    if (::chmod(to.c_str(), st.st_mode & 07777) != 0) throw std::runtime_error(to + ": " + std::strerror(errno));
    // Index 0 is the access time and index 1 the modification time. Flag 0 follows a symbolic link
    // at `to`.
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0) throw std::runtime_error(to + ": " + std::strerror(errno));
}

// Each listed key is a string property, and other keys are allowed, matching `pick`, which simply
// ignores them.
Value node_schema(std::initializer_list<const char*> keys) {
    Value props = Value::object();
    for (const char* k : keys) props[k] = Value{{"type", "string"}};
    return Value{{"type", "object"}, {"properties", props}, {"additionalProperties", true}};
}

// Every property also accepts null, which `arg` treats as absent. The declared defaults only
// describe behaviour to the model; the real defaults are applied by `build_document`.
Value tool_schema() {
    auto text = [](const char* help) {
        return Value{{"type", Value::array({"string", "null"})}, {"default", nullptr}, {"description", help}};
    };
    auto integer = [](int def, const char* help) {
        return Value{{"type", Value::array({"integer", "null"})}, {"default", def}, {"description", help}};
    };
    Value props = Value::object();
    props["vx_cluster_name"] = Value{{"type", Value::array({"string", "null"})}, {"description", "Cluster name."}};
    props["db_host"] = Value{{"type", Value::array({"string", "null"})}, {"description", "Database host address."}};
    props["tenant_sys_password"] =
        Value{{"type", Value::array({"string", "null"})},
              {"description", "Password of the sys tenant user; may be '' when the cluster has none."}};
    props["nodes"] = Value{
        {"type", Value::array({"array", "null"})},
        {"items", node_schema({"ip", "ssh_username", "ssh_password", "home_path", "data_dir", "redo_dir"})},
        {"description", "Server nodes: each needs 'ip' and may hold ssh_username, ssh_password, home_path, data_dir, "
                        "redo_dir."}};
    props["db_port"] = integer(2881, "Database port.");
    props["tenant_sys_user"] = Value{{"type", Value::array({"string", "null"})},
                                     {"default", "root@sys"},
                                     {"description", "Sys tenant user."}};
    props["global_ssh_username"] = text("SSH user of all server nodes.");
    props["global_ssh_password"] = text("SSH password of all server nodes.");
    props["global_ssh_port"] = integer(22, "SSH port of all server nodes.");
    props["global_ssh_key_file"] = text("SSH private key file of all server nodes.");
    props["global_home_path"] = text("Installation directory of all server nodes.");
    props["global_data_dir"] = text("Data directory of all server nodes.");
    props["global_redo_dir"] = text("Redo log directory of all server nodes.");
    props["vxproxy_cluster_name"] = text("SQL proxy cluster name.");
    props["vxproxy_nodes"] =
        Value{{"type", Value::array({"array", "null"})},
              {"items", node_schema({"ip", "ssh_username", "ssh_password", "ssh_key_file", "home_path"})},
              {"default", nullptr},
              {"description", "Proxy nodes: each may hold ip, ssh_username, ssh_password, ssh_key_file, home_path."}};
    props["vxproxy_global_ssh_username"] = text("SSH user of all proxy nodes.");
    props["vxproxy_global_ssh_password"] = text("SSH password of all proxy nodes.");
    props["vxproxy_global_ssh_port"] = integer(22, "SSH port of all proxy nodes.");
    props["vxproxy_global_home_path"] = text("Installation directory of all proxy nodes.");
    return Value{{"type", "object"},
                 {"properties", props},
                 {"required", {"vx_cluster_name", "db_host", "tenant_sys_password", "nodes"}}};
}

}  // namespace

// The order of steps matters: validate, build, back up, then write. Any failure returns a message
// instead of throwing, and a failed backup returns before the config file is touched.
std::string generate_vxdiag_config(const Value& args, const IOPtr& stdio) {
    std::vector<std::string> missing = missing_items(args);
    if (!missing.empty()) return missing_text(missing);

    Value doc = build_document(args);
    std::string output_path = vxdiag_path({"config.yml"});
    std::error_code ec;
    // Errors are ignored here: a missing directory surfaces later as a write failure.
    fs::create_directories(fs::path(output_path).parent_path(), ec);

    std::string backup_path;
    if (fs::exists(output_path, ec)) {
        try {
            backup_path = free_name(output_path + ".backup_" + local_stamp());
            copy_keeping_stat(output_path, backup_path);
        } catch (const std::exception& e) {
            return std::string("Failed to backup existing config file: ") + e.what();
        }
    }
    std::string yaml = YamlUtils::dump(doc);
    size_t size = 0;
    try {
        // The old file is replaced only once the new one is complete, so a
        // failed write leaves it as it was (with the backup beside it).
        FileUtil::write_file_atomic(output_path, yaml, 0600);
        // The size is read back from disk, not taken from the YAML string, so the reply reports
        // what was actually stored.
        size = static_cast<size_t>(fs::file_size(output_path));
    } catch (const std::exception& e) {
        return std::string("Failed to write config file: ") + e.what();
    }
    if (size == 0) return "Generated file is empty at " + output_path;

    std::string out = "Configuration file generated successfully!\n\nOutput: " + output_path + "\nSize: " +
                      std::to_string(size) + " bytes\n";
    if (!backup_path.empty()) out += "Backup: " + backup_path + "\n";
    // Masking applies only to the text returned to the model; the written file keeps the real
    // passwords.
    out += "\n" + YamlUtils::dump(mask_secrets(doc));
    if (stdio) stdio->verbose("Config generated at " + output_path);
    return out;
}

// The tool captures `stdio` by value, so the I/O object stays alive as long as the tool does.
std::vector<ToolPtr> create_config_gen_tools(IOPtr stdio) {
    return {make_tool(
        "generate_vxdiag_config",
        "Writes the vxdiag cluster configuration file ~/.vxdiag/config.yml from values the user gave: the database "
        "cluster's name, host, port and sys tenant account (tenant_sys_password may be ''), its server nodes (each "
        "needs 'ip'; SSH user and home_path are given per node or globally) and, optionally, the SQL proxy's "
        "cluster name and nodes. An existing config.yml is first copied to a time-stamped backup beside it "
        "(config.yml.backup_YYYYmmdd_HHMMSS). Returns the written document with every password masked.",
        tool_schema(), [stdio](const Value& args, ToolContext&) -> ToolOutput {
            return generate_vxdiag_config(args, stdio);
        })};
}

}  // namespace vxdiag::agent
