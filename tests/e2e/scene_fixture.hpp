#pragma once
// Shared pieces of the scene tests: a sandboxed HOME with task files under
// ~/.vxdiag/gather/tasks or ~/.vxdiag/display/tasks, a relay that makes the
// MariaDB service report a Vexora version, and the cluster configuration of
// a run (server and proxy nodes of the local host and the test sshd).
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../unit/cli_process.hpp"
#include "node_gather_fixture.hpp"
#include "sql_relay.hpp"
#include "test_db.hpp"

namespace vxdiag::scene_test {

namespace fs = std::filesystem;

// A node of the configuration, as YAML lines of a list item.
struct Node {
    std::string ip;
    int ssh_port = 0;  // 0: not written
    bool key = false;  // log in with the sshd fixture's client key as root
    std::string home_path;
    std::string extra;  // more "key: value" lines, each ending in "\n"
};

inline Node local_node(const std::string& home) { return {"127.0.0.1", 0, false, home, ""}; }
inline Node sshd_node(const std::string& ip, const std::string& home) { return {ip, vxtest::TestSshd::port(), true, home, ""}; }

inline std::string yaml_text(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("''") : std::string(1, c);
    return q + "'";
}

inline std::string nodes_yaml(const std::vector<Node>& nodes) {
    std::string out = "    nodes:\n";
    for (const auto& n : nodes) {
        out += "      - ip: " + n.ip + "\n";
        if (n.ssh_port) out += "        ssh_port: " + std::to_string(n.ssh_port) + "\n";
        if (n.key)
            out += "        ssh_username: root\n        ssh_key_file: " +
                   yaml_text((node_gather_test::sshd_dir() / "client_key").string()) + "\n";
        if (!n.home_path.empty()) out += "        home_path: " + yaml_text(n.home_path) + "\n";
        out += n.extra;
    }
    return out;
}

// config.yml: the database at 127.0.0.1:`db_port` as the fixture's sys
// account (`password` replaces its password), the servers and the proxies.
inline std::string config_yaml(int db_port, const std::vector<Node>& servers, const std::vector<Node>& proxies = {},
                               const std::string& password = vxtest::TestDb::password()) {
    std::string out = "vxcluster:\n"
                      "  vx_cluster_name: scene_cluster\n"
                      "  db_host: 127.0.0.1\n"
                      "  db_port: " + std::to_string(db_port) + "\n"
                      "  tenant_sys:\n"
                      "    user: " + yaml_text(vxtest::TestDb::user()) + "\n"
                      "    password: " + yaml_text(password) + "\n"
                      "  servers:\n" + nodes_yaml(servers);
    if (!proxies.empty()) out += "vxproxy:\n  vxproxy_cluster_name: scene_proxies\n  servers:\n" + nodes_yaml(proxies);
    return out;
}

// A sandbox whose HOME holds the tasks and config.yml; runs the binary.
class SceneSandbox : public cli_test::CliSandbox {
public:
    std::string config() const { return home + "/config.yml"; }
    void write_config(const std::string& yaml) const { cli_test::write_file(config(), yaml); }
    // A file below ~/.vxdiag/<kind>/tasks ("gather" or "display"); plug-in
    // files must not be writable by others.
    std::string write_task(const std::string& kind, const std::string& rel, const std::string& text) const {
        fs::path p = fs::path(home) / ".vxdiag" / kind / "tasks" / rel;
        fs::create_directories(p.parent_path());
        cli_test::write_file(p.string(), text);
        ::chmod(p.c_str(), 0644);
        return p.string();
    }
    // A home tree for a node: bin/vxproxy answering --version, a log directory.
    std::string node_home(const std::string& name) const {
        fs::path h = fs::path(work) / name;
        fs::create_directories(h / "bin");
        fs::create_directories(h / "log");
        std::string proxy = (h / "bin" / "vxproxy").string();
        cli_test::write_file(proxy, "#!/bin/sh\necho 'vxproxy (Vexora vxproxy 4.3.0.0-20250101)'\n");
        ::chmod(proxy.c_str(), 0755);
        return h.string();
    }
    cli_test::CliRun scene(const std::vector<std::string>& args) const {
        std::vector<std::string> all = {"gather", "scene", "run", "-c", config()};
        all.insert(all.end(), args.begin(), args.end());
        return run(all);
    }
    // The pack directory a run named in its closing line or silent result.
    static std::string pack_of(const std::string& out) {
        const std::string key = "Gather scene results stored in this directory: ";
        size_t p = out.find(key);
        if (p == std::string::npos) return "";
        size_t e = out.find('\n', p);
        std::string line = out.substr(p + key.size(), e - p - key.size());
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        return line;
    }
};

inline std::string read(const std::string& path) { return cli_test::read_file(path); }

}  // namespace vxdiag::scene_test
