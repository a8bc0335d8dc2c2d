// The agent's configuration generator in a temporary work directory: the
// missing-item message, the document read back with its types and key order,
// the backups (times, mode, two in one second), a failed write, and the
// masked answer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/tool/yaml_utils.hpp"
#include "common/value.hpp"
#include "handler/agent/tools/config_gen_tools.hpp"

namespace agent_config_gen_test {

using namespace vxdiag;
using namespace vxdiag::agent;
namespace fs = std::filesystem;

// A temporary root with VXDIAG_HOME pointed at root/work, a directory not made in advance. Tests
// can then see whether the generator creates it. The destructor restores or unsets the old value
// and removes the whole root.
class Workspace {
public:
    Workspace() {
        char tmpl[] = "/tmp/vxdiag_agent_cfg_XXXXXX";
        root = mkdtemp(tmpl);
        work = root + "/work";  // made by the tool
        // The optional tells an unset variable from an empty one, so the destructor can unset
        // instead of setting it to "".
        if (const char* old = std::getenv("VXDIAG_HOME")) old_ = old;
        ::setenv("VXDIAG_HOME", work.c_str(), 1);
    }
    ~Workspace() {
        if (old_) ::setenv("VXDIAG_HOME", old_->c_str(), 1);
        else ::unsetenv("VXDIAG_HOME");
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    std::string config() const { return work + "/config.yml"; }
    std::vector<std::string> backups() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(work, ec))
            if (e.path().filename().string().rfind("config.yml.backup_", 0) == 0) out.push_back(e.path().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string root, work;

private:
    std::optional<std::string> old_;
};

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The smallest input the generator accepts. The second node has its own ssh_password, and the
// tenant password looks like a number.
Value minimal() {
    return Value{{"vx_cluster_name", "c1"},
                 {"db_host", "10.0.0.1"},
                 {"tenant_sys_password", "123456"},
                 {"nodes", {{{"ip", "10.0.0.1"}}, {{"ip", "10.0.0.2"}, {"ssh_password", "n2-secret"}}}},
                 {"global_ssh_username", "admin"},
                 {"global_ssh_password", "ssh-secret"},
                 {"global_home_path", "/home/admin/vx"}};
}

// The exact expected text: a header, one "  - item" line for each missing item in the given order,
// then a fixed help list.
std::string missing(const std::vector<std::string>& items) {
    std::string out = "Cannot generate config file. Missing required parameters:\n\n";
    for (const auto& i : items) out += "  - " + i + "\n";
    return out +
           "\nPlease provide:\n  1. vx_cluster_name (required)\n  2. db_host (required)\n  3. tenant_sys_password "
           "(required, can be '')\n  4. nodes with at least 'ip' each (required)\n  5. SSH credentials (global or "
           "per-node)\n  6. home_path (global or per-node)\n";
}

TEST(AgentConfigGen, MissingItemsTouchNoFile) {
    Workspace ws;
    struct Case {
        Value args;
        std::vector<std::string> items;
    };
    // A null tenant password counts as missing, while "" does not. For each credential, only the
    // first node lacking it is named: nodes[1] for the user and nodes[0] for home_path.
    std::vector<Case> cases = {
        {Value::object(), {"vx_cluster_name", "db_host", "tenant_sys_password", "nodes"}},
        {Value{{"vx_cluster_name", ""}, {"db_host", "h"}, {"tenant_sys_password", ""}, {"nodes", Value::array()}},
         {"vx_cluster_name", "nodes (at least one node with ip is required)"}},
        // Two nodes with ip and home_path, the second without a user, no global user.
        {Value{{"vx_cluster_name", "c"},
               {"db_host", "h"},
               {"tenant_sys_password", ""},
               {"nodes",
                {{{"ip", "1"}, {"home_path", "/a"}, {"ssh_username", "u"}}, {{"ip", "2"}, {"home_path", "/b"}}}}},
         {"global_ssh_username or nodes[1].ssh_username"}},
        {Value{{"vx_cluster_name", "c"},
               {"db_host", "h"},
               {"tenant_sys_password", nullptr},
               {"nodes", {{{"ssh_username", "u"}}, {{"ip", ""}}, {{"ip", "3"}}}}},
         {"tenant_sys_password", "nodes[0].ip", "nodes[1].ip", "global_ssh_username or nodes[1].ssh_username",
          "global_home_path or nodes[0].home_path"}},
    };
    for (const auto& c : cases) EXPECT_EQ(generate_vxdiag_config(c.args, nullptr), missing(c.items)) << c.args.dump();
    // A refused call must not even create the work directory.
    EXPECT_FALSE(fs::exists(ws.work));
}

TEST(AgentConfigGen, DocumentReadsBackWithTypesAndOrder) {
    Workspace ws;
    Value args = minimal();
    args["tenant_sys_password"] = "";
    args["nodes"][0]["data_dir"] = "/data";
    args["nodes"][0]["redo_dir"] = "";
    // The empty redo_dir and the proxy node without keys must both be missing from the written
    // document.
    args["vxproxy_nodes"] = Value::array({Value{{"ip", "10.0.0.9"}, {"home_path", "/p"}}, Value::object()});
    std::string text = generate_vxdiag_config(args, nullptr);
    ASSERT_EQ(text.rfind("Configuration file generated successfully!\n\nOutput: " + ws.config() + "\nSize: ", 0), 0u)
        << text;
    EXPECT_EQ(text.find("Backup:"), std::string::npos);
    // The new file is readable and writable by its owner only (0600).
    EXPECT_EQ(fs::status(ws.config()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    Value doc = YamlUtils::load_file(ws.config());
    const Value& vx = doc["vxcluster"];
    std::vector<std::string> keys;
    // The keys are read by iteration, so the written order is checked, not just the set of keys.
    for (auto it = vx.begin(); it != vx.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"vx_cluster_name", "db_host", "db_port", "tenant_sys", "servers"}));
    // db_port, the tenant user and ssh_port 22 appear although no argument gave them.
    EXPECT_EQ(vx["db_port"], 2881);
    EXPECT_EQ(vx["tenant_sys"], (Value{{"user", "root@sys"}, {"password", ""}}));
    EXPECT_EQ(vx["servers"]["nodes"],
              (Value::array({Value{{"ip", "10.0.0.1"}, {"data_dir", "/data"}},
                             Value{{"ip", "10.0.0.2"}, {"ssh_password", "n2-secret"}}})));
    EXPECT_EQ(vx["servers"]["global"], (Value{{"ssh_username", "admin"},
                                              {"ssh_password", "ssh-secret"},
                                              {"ssh_port", 22},
                                              {"home_path", "/home/admin/vx"}}));
    // Only proxy nodes given: the cluster name "vxproxy"; a node without keys is left out.
    EXPECT_EQ(doc["vxproxy"], (Value{{"vxproxy_cluster_name", "vxproxy"},
                                     {"servers",
                                      {{"nodes", Value::array({Value{{"ip", "10.0.0.9"}, {"home_path", "/p"}}})},
                                       {"global", {{"ssh_port", 22}}}}}}));

    // A password that looks like a number stays text; only a proxy name gives
    // the name, no nodes and ssh_port 22.
    Value second = minimal();
    second["vxproxy_cluster_name"] = "px";
    // The second run overwrites the file from the first.
    generate_vxdiag_config(second, nullptr);
    Value doc2 = YamlUtils::load_file(ws.config());
    EXPECT_EQ(doc2["vxcluster"]["tenant_sys"]["password"], "123456");
    EXPECT_EQ(doc2["vxproxy"], (Value{{"vxproxy_cluster_name", "px"},
                                      {"servers", {{"nodes", Value::array()}, {"global", {{"ssh_port", 22}}}}}}));
}

TEST(AgentConfigGen, AnswerMasksEveryPassword) {
    Workspace ws;
    Value args = minimal();
    args["vxproxy_global_ssh_password"] = "px-secret";
    std::string text = generate_vxdiag_config(args, nullptr);
    for (const char* secret : {"123456", "n2-secret", "ssh-secret", "px-secret"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
    // The document after the header is the file's document with the secrets masked.
    size_t yaml_at = text.find("\n\n", text.find("Size: "));
    ASSERT_NE(yaml_at, std::string::npos);
    Value shown = YamlUtils::load(text.substr(yaml_at + 2));
    EXPECT_EQ(shown["vxcluster"]["db_host"], "10.0.0.1");
    // A mask of fixed length: the answer does not tell how long a password is.
    EXPECT_EQ(shown["vxcluster"]["tenant_sys"]["password"], "***");
    EXPECT_EQ(shown["vxcluster"]["servers"]["global"]["ssh_password"], "***");
    // Only the answer is masked; the written file keeps every secret in clear text.
    EXPECT_EQ(slurp(ws.config()).find("n2-secret") != std::string::npos, true) << "the file holds them in clear";
}

TEST(AgentConfigGen, BackupsKeepTimesAndModeAndNeverCollide) {
    Workspace ws;
    fs::create_directories(ws.work);
    const std::string old = "vxcluster:\n  db_host: old\n";
    std::ofstream(ws.config()) << old;
    ::chmod(ws.config().c_str(), 0640);
    struct timespec times[2] = {{1000000000, 0}, {1100000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, ws.config().c_str(), times, 0), 0);

    std::string first = generate_vxdiag_config(minimal(), nullptr);
    // Two runs back to back, most likely within one second, must still produce two backup names.
    std::string second = generate_vxdiag_config(minimal(), nullptr);
    auto backups = ws.backups();
    ASSERT_EQ(backups.size(), 2u) << first << second;
    EXPECT_NE(first.find("Backup: " + backups[0] + "\n"), std::string::npos) << first;
    struct stat st {};  // before reading it, which may move its access time
    ASSERT_EQ(::stat(backups[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1100000000);
    EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
    EXPECT_EQ(slurp(backups[0]), old);
    // The second backup holds the first generated file.
    EXPECT_EQ(slurp(backups[1]).find("db_host: old"), std::string::npos);
    EXPECT_NE(second.find("Backup: "), std::string::npos);
}

TEST(AgentConfigGen, FailedWriteLeavesTheOldFile) {
    Workspace ws;
    fs::create_directories(ws.work);
    const std::string old = "vxcluster:\n  db_host: old\n";
    std::ofstream(ws.config()) << old;
    // In a child whose file-size limit lets the backup (as large as the old
    // file) through but not the larger new document.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // In the child, SIGXFSZ is ignored, so a write past the limit fails instead of killing the
    // process. The limit is old.size() + 8 bytes. The answer goes back through the pipe, and
    // `_exit` skips the test framework's exit handlers.
    if (pid == 0) {
        ::close(fds[0]);
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit lim{old.size() + 8, old.size() + 8};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        std::string text = generate_vxdiag_config(minimal(), nullptr);
        (void)!::write(fds[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buf[4096];
    // read only sees end-of-file after every write end is closed, which is why the parent closed
    // its own end first.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(text.rfind("Failed to write config file: ", 0), 0u) << text;
    EXPECT_EQ(slurp(ws.config()), old);
    auto backups = ws.backups();
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(slurp(backups[0]), old);
    size_t entries = 0;
    for (const auto& e : fs::directory_iterator(ws.work)) {
        (void)e;
        ++entries;
    }
    // Exactly two entries: the old config and its one backup.
    EXPECT_EQ(entries, 2u) << "no temporary file is left behind";
}

}  // namespace agent_config_gen_test
