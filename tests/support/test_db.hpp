#pragma once
// The local MariaDB service of scripts/services as tests reach it: the same
// variables and defaults as scripts/services.d/mariadb.sh, and the cluster
// configuration text of a test whose database traffic goes through its own
// SqlRelay.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>

#include "common/tool/shell_quote.hpp"

namespace vxtest {

struct TestDb {
    static std::string env_or(const char* name, const char* def) {
        const char* v = std::getenv(name);
        return v && *v ? v : def;
    }
    static std::string host() { return env_or("VXDIAG_TEST_DB_HOST", "127.0.0.1"); }
    static int port() { return std::atoi(env_or("VXDIAG_TEST_DB_PORT", "2881").c_str()); }
    static std::string user() { return env_or("VXDIAG_TEST_DB_USER", "root@sys"); }
    static std::string password() { return env_or("VXDIAG_TEST_DB_PASSWORD", "Vx_test-2881"); }

    // The business-tenant account of the fixture (tests/fixtures/sys_tenant/70_table_dump.sql).
    static std::string app_user() { return "app@t1#c1"; }
    static std::string app_password() { return "App_pw-2881'x"; }
};

// The sshd of scripts/services, on 127.0.0.1 and 127.0.0.2 (VXDIAG_SSHD_PORT,
// the same default as scripts/services.d/sshd.sh).
struct TestSshd {
    static int port() { return std::atoi(TestDb::env_or("VXDIAG_SSHD_PORT", "2222").c_str()); }
    static std::string port_text() { return std::to_string(port()); }
    // The password-login user the services make (same default as sshd.sh). Its login
    // prints nothing, unlike root's on a developer's machine: local "su -" tests use it.
    static std::string test_user() { return TestDb::env_or("VXDIAG_SSHD_TEST_USER", "vxdiag_test"); }
};

// Output (standard output and error) and exit status of a shell command.
struct ShellRun {
    int status = -1;
    std::string output;
};
inline ShellRun run_shell(const std::string& command) {
    ShellRun r;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) r.output.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// The mariadb client reaching `port` on 127.0.0.1 as `user` (the sys
// account by default), followed by `args` (already shell words).
inline std::string mariadb_command(int port, const std::string& args, const std::string& user = TestDb::user(),
                                   const std::string& password = TestDb::password()) {
    return "MYSQL_PWD=" + vxdiag::shell_quote(password) + " mariadb --no-defaults -h 127.0.0.1 -P " + std::to_string(port) +
           " -u " + vxdiag::shell_quote(user) + " " + args;
}

// A config.yml for a cluster whose database is 127.0.0.1:`db_port` (usually
// a relay's port) with the fixture's sys account, and one local node (so
// the node list is never read from the database). `db_port` is text so a
// test can write a bad one.
inline std::string cluster_config_yaml(const std::string& db_port, const std::string& cluster_name = "vxtest_cluster") {
    auto quoted = [](const std::string& s) {
        std::string q = "'";
        for (char c : s) q += c == '\'' ? std::string("''") : std::string(1, c);
        return q + "'";
    };
    return "vxcluster:\n"
           "  vx_cluster_name: " + quoted(cluster_name) + "\n"
           "  db_host: 127.0.0.1\n"
           "  db_port: " + db_port + "\n"
           "  tenant_sys:\n"
           "    user: " + quoted(TestDb::user()) + "\n"
           "    password: " + quoted(TestDb::password()) + "\n"
           "  servers:\n"
           "    nodes:\n"
           "      - ip: 127.0.0.1\n"
           "        ssh_type: local\n";
}

}  // namespace vxtest
