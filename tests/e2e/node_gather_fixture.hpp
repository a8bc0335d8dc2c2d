#pragma once
// Shared pieces of the node-gatherer tests: node records for the local host,
// the test sshd (127.0.0.2) and an unreachable address; a fake server
// home whose bin/vxserver answers --version and otherwise busy-loops; the
// member names of a downloaded archive.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../unit/temp_dir.hpp"
#include "common/context.hpp"
#include "common/io/io.hpp"
#include "common/value.hpp"
#include "test_db.hpp"

namespace vxdiag::node_gather_test {

inline std::filesystem::path sshd_dir() {
    const char* sd = std::getenv("VXDIAG_SERVICES_DIR");
    return std::filesystem::path(sd && *sd ? sd : "/tmp/vxdiag-services") / "sshd";
}

inline Value local_node(const std::string& home) { return Value{{"ip", "127.0.0.1"}, {"home_path", home}}; }
inline Value ssh_node(const std::string& home) {
    return Value{{"ip", "127.0.0.2"},         {"ssh_port", vxtest::TestSshd::port()}, {"ssh_username", "root"},
                 {"ssh_key_file", (sshd_dir() / "client_key").string()}, {"home_path", home}};
}
inline Value unreachable_node(const std::string& home) {
    return Value{{"ip", "127.0.0.9"}, {"ssh_port", 1}, {"ssh_username", "root"}, {"home_path", home}};
}

// A context for a node gatherer: the nodes as the cluster's servers, a
// database address nobody listens on (versions then come from the node's
// bin/vxserver --version), the options and the run's gather_timestamp.
inline HandlerContext make_context(const Value& servers, const Value& options = Value::object()) {
    HandlerContext ctx("gather_test", "gather");
    ctx.stdio = IO::fake();
    ctx.cluster_config = Value{{"db_host", "127.0.0.1"},
                               {"db_port", 1},
                               {"tenant_sys", Value{{"user", "root@sys"}, {"password", ""}}},
                               {"servers", servers}};
    ctx.options = options;
    return ctx;
}

// `<home>/bin/vxserver`: "--version" prints a banner of `version`; any other
// call runs a busy loop whose command line is the script's path.
inline void write_fake_server(const std::string& home, const std::string& version) {
    std::filesystem::create_directories(home + "/bin");
    std::string path = home + "/bin/vxserver";
    std::ofstream(path) << "#!/bin/sh\n"
                           "if [ \"$1\" = --version ]; then echo \"vxserver (Vexora_CE "
                        << version
                        << ")\"; echo \"REVISION: 1-abc\"; exit 0; fi\n"
                           "exec -a \"$0\" /usr/bin/yes > /dev/null\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                           std::filesystem::perms::others_exec);
}

// Waits until the process runs under the given argv[0] (the exec happened), with a generous
// limit: a fixed pause loses the race on a loaded machine.
inline bool wait_for_argv0(pid_t pid, const std::string& argv0) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
    while (std::chrono::steady_clock::now() < limit) {
        std::ifstream in(path, std::ios::binary);
        std::string first;
        if (std::getline(in, first, '\0') && first == argv0) return true;
        ::usleep(10 * 1000);
    }
    return false;
}

// A running fake server, ended when the object goes.
class FakeServer {
public:
    // `uid`/`gid`: run as that user instead of the test's own.
    explicit FakeServer(const std::string& home, int uid = -1, int gid = -1) {
        // Made before the fork: the child may only make async-signal-safe calls.
        const std::string exe = home + "/bin/vxserver";
        const std::string script = "exec -a " + exe + " /usr/bin/yes > /dev/null";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            if (gid >= 0 && ::setgid(static_cast<gid_t>(gid)) != 0) ::_exit(126);
            if (uid >= 0 && ::setuid(static_cast<uid_t>(uid)) != 0) ::_exit(126);
            ::execl("/bin/bash", "bash", "-c", script.c_str(), nullptr);
            ::_exit(127);
        }
        wait_for_argv0(pid_, home + "/bin/vxserver");
    }
    ~FakeServer() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// Member names of a .tar.gz, in archive order.
inline std::vector<std::string> archive_members(const std::string& archive) {
    std::vector<std::string> out;
    std::string cmd = "tar -tzf '" + archive + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    while (::fgets(buf, sizeof buf, p)) {
        std::string l(buf);
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        out.push_back(l);
    }
    ::pclose(p);
    return out;
}

// The content of one archive member.
inline std::string archive_member_text(const std::string& archive, const std::string& member) {
    std::string cmd = "tar -xzOf '" + archive + "' '" + member + "'";
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = ::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

// True when some member's name ends with `suffix`.
inline bool has_member_ending(const std::vector<std::string>& members, const std::string& suffix) {
    for (const auto& m : members)
        if (m.size() >= suffix.size() && m.compare(m.size() - suffix.size(), suffix.size(), suffix) == 0) return true;
    return false;
}

}  // namespace vxdiag::node_gather_test
