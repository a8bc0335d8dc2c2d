// The `config` questions, answered through a terminal: the built binary runs
// inside tmux with a temporary HOME against MariaDB standing in for the sys
// tenant. The shared service (a 4.x version, one server) serves most cases;
// three servers and a 3.x version need a server of the test's own, started
// on a free port in a temporary directory and stopped by its pid.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "../unit/cli_process.hpp"
#include "tmux_terminal.hpp"
#include "common/config/config_manager.hpp"
#include "common/ssh_client/ssh_client.hpp"
#include "handler/config/config_helper.hpp"
#include "private_sshd.hpp"
#include "test_db.hpp"

namespace config_wizard_test {

using cli_test::CliRun;
using cli_test::CliSandbox;
using vxdiag::ConfigManager;
using vxdiag::IO;
using vxdiag::Value;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string env_or(const char* name, const char* def) {
    const char* v = std::getenv(name);
    return v && *v ? v : def;
}

std::string quote(const std::string& s) { return vxdiag::testing_util::TmuxTerminal::quote(s); }
std::string run_text(const std::string& cmd) { return vxdiag::testing_util::TmuxTerminal::run_text(cmd); }

const std::string kDbPassword = env_or("VXDIAG_TEST_DB_PASSWORD", "Vx_test-2881");
const std::string kOldConfig = "vxcluster:\n  db_host: 10.9.9.9\n  db_port: " + std::to_string(vxtest::TestDb::port()) + "\n";

// One tmux server per test; the command's terminal is its only pane.
using Terminal = vxdiag::testing_util::TmuxTerminal;

// The binary in a terminal; its exit status goes to rc.txt, and in silent
// mode its standard output (the result document) to out.json. `redirect`
// follows the command's words (run in the work directory); `launcher`
// starts the binary. The terminal's modes after the run go to stty.txt.
struct WizardRun {
    WizardRun(const CliSandbox& box, const std::vector<std::string>& args, bool silent,
              const std::string& redirect = "", const std::string& launcher = "")
        : rc(box.home + "/rc.txt"), out(box.home + "/out.json"), stty(box.home + "/stty.txt"), term([&] {
              std::string cmd = "cd " + quote(box.work) + " && export HOME=" + quote(box.home) + " && " + launcher +
                                quote(VXDIAG_BINARY) + " config";
              for (const auto& a : args) cmd += " " + quote(a);
              if (silent) cmd += " --inner_config vxdiag.logger.silent=True > " + quote(out);
              return cmd + " " + redirect + "; s=$?; stty -a > " + quote(stty) + "; echo $s > " + quote(rc) +
                     "; sleep 600";
          }()) {}

    // The end of the run; the limit is generous, for a loaded machine.
    bool wait_end() const {
        return Terminal::wait_until([&] { return !cli_test::read_file(rc).empty(); }, 120);
    }
    int status() const { return std::atoi(cli_test::read_file(rc).c_str()); }
    nlohmann::ordered_json result() const {
        return nlohmann::ordered_json::parse(cli_test::read_file(out), nullptr, false);
    }

    std::string rc, out, stty;
    Terminal term;
};

const char* const kUserPrompt = "Enter your vexora host ssh username (default:''): ";
const char* const kWayPrompt = "Enter your use password or key file (0:use password; 1:use key file) default: 0: ";
const char* const kPasswordPrompt = "Enter your vexora host ssh password (default:''): ";
const char* const kPortPrompt = "Enter your vexora host ssh_port (default:'22'): ";
const char* const kHomePrompt = "Enter your vexora install home_path (default:'/root/vxserver'): ";
const char* const kProxyPrompt = "Enter your need config vxproxy [y/N] (default:'N'): ";

// Enter at every question of the server section and at the proxy question.
void enter_everywhere(const WizardRun& run) {
    for (const char* p : {kUserPrompt, kWayPrompt, kPasswordPrompt, kPortPrompt, kHomePrompt, kProxyPrompt}) {
        ASSERT_TRUE(run.term.wait_for(p)) << p << "\n" << run.term.screen();
        run.term.answer("");
    }
}

std::vector<std::string> backups(const CliSandbox& box) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(box.home + "/.vxdiag/backup_conf", ec))
        names.push_back(e.path().filename().string());
    return names;
}

unsigned mode_of(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

void write_old_config(const CliSandbox& box, const std::string& text = kOldConfig) {
    fs::create_directories(box.home + "/.vxdiag");
    cli_test::write_file(box.home + "/.vxdiag/config.yml", text);
}

std::vector<std::string> shared_db_args() {
    return {"-h", env_or("VXDIAG_TEST_DB_HOST", "127.0.0.1"), "-P", std::to_string(vxtest::TestDb::port()), "-u",
            env_or("VXDIAG_TEST_DB_USER", "root@sys"), "-p", kDbPassword};
}

// A MariaDB server of the test's own: its own directory, a free port, the
// given version text and schema. Stopped by the pid it wrote.
class OwnSysTenant {
public:
    OwnSysTenant(const std::string& version, const std::string& schema_sql) {
        char tmpl[] = "/tmp/vxdiag_cfgdb_XXXXXX";
        dir_ = mkdtemp(tmpl);
        port_ = vxdiag::testing_util::free_port("127.0.0.1");
        std::string user = geteuid() == 0 ? " --user=root" : "";
        std::string d = quote(dir_);
        // Its own temporary directory too: bootstrap runs started side by side
        // must not meet in /tmp.
        std::string start =
            "mkdir -p " + d + "/tmp && TMPDIR=" + d + "/tmp mariadb-install-db --no-defaults" + user + " --datadir=" +
            d + "/data --tmpdir=" + d + "/tmp --skip-test-db" +
            " --auth-root-authentication-method=socket --lower-case-table-names=1 >" + d + "/install.log 2>&1 && " +
            "(setsid mariadbd --no-defaults" + user + " --datadir=" + d + "/data --tmpdir=" +
            d + "/tmp --socket=" + d + "/s.sock --pid-file=" + d + "/mariadbd.pid --log-error=" + d +
            "/err.log --port=" + std::to_string(port_) +
            " --bind-address=127.0.0.1 --skip-name-resolve --lower-case-table-names=1 --version=" + quote(version) +
            " --innodb-buffer-pool-size=16M --innodb-log-file-size=4M </dev/null >/dev/null 2>&1 &)";
        if (system(start.c_str()) != 0) return;
        for (int i = 0; i < 600; ++i) {
            if (system((admin() + " -e 'select 1' >/dev/null 2>&1").c_str()) == 0 && pid() > 0) break;
            std::this_thread::sleep_for(100ms);
        }
        cli_test::write_file(dir_ + "/schema.sql", "CREATE USER 'root@sys'@'%' IDENTIFIED BY '" + kDbPassword +
                                                       "';\nGRANT ALL PRIVILEGES ON *.* TO 'root@sys'@'%';\n"
                                                       "CREATE DATABASE vexora;\nUSE vexora;\n" + schema_sql);
        ready_ = system((admin() + " < " + quote(dir_ + "/schema.sql") + " >" + quote(dir_ + "/schema.log") +
                         " 2>&1").c_str()) == 0;
    }
    ~OwnSysTenant() {
        if (pid_t p = pid(); p > 0) {
            kill(p, SIGTERM);
            for (int i = 0; i < 300 && kill(p, 0) == 0; ++i) std::this_thread::sleep_for(100ms);
            if (kill(p, 0) == 0) kill(p, SIGKILL);
        }
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    bool ready() const { return ready_; }
    bool sql(const std::string& statements) const {
        return system((admin() + " vexora -e " + quote(statements) + " >/dev/null 2>&1").c_str()) == 0;
    }
    std::string log() const { return cli_test::read_file(dir_ + "/install.log") + cli_test::read_file(dir_ + "/err.log") +
                                     cli_test::read_file(dir_ + "/schema.log"); }
    std::vector<std::string> args() const {
        return {"-h", "127.0.0.1", "-P", std::to_string(port_), "-p", kDbPassword};
    }

private:
    std::string admin() const { return "mariadb --no-defaults --protocol=socket -S " + quote(dir_ + "/s.sock") + " -u root"; }
    // Our own server only: the pid file's process must still be a mariadbd.
    pid_t pid() const {
        pid_t p = std::atoi(cli_test::read_file(dir_ + "/mariadbd.pid").c_str());
        if (p <= 0) return 0;
        std::string comm = cli_test::read_file("/proc/" + std::to_string(p) + "/comm");
        return comm.rfind("mariadbd", 0) == 0 ? p : 0;
    }

    std::string dir_;
    int port_ = 0;
    bool ready_ = false;
};

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

// Enter everywhere on a 4.x cluster with three servers: the defaults, no proxy
// section, a backup of the old file, and a file that loads back with the
// same values and types.
TEST(ConfigWizard, EnterEverywhereWritesTheDefaults) {
    OwnSysTenant db("5.7.25-Vexora-v4.3.0.1",
                    "CREATE TABLE DBA_VX_SERVERS (id int AUTO_INCREMENT PRIMARY KEY, SVR_IP varchar(46), "
                    "SVR_PORT bigint, ZONE varchar(64), BUILD_VERSION varchar(64));\n"
                    "INSERT INTO DBA_VX_SERVERS (SVR_IP, SVR_PORT, ZONE, BUILD_VERSION) VALUES "
                    "('10.1.0.3', 2882, 'z1', '4.3.0.1'), ('10.1.0.1', 2882, 'z2', '4.3.0.1'), "
                    "('10.1.0.2', 2882, 'z3', '4.3.0.1');\n");
    ASSERT_TRUE(db.ready()) << db.log();
    CliSandbox box;
    write_old_config(box);
    WizardRun run(box, db.args(), true);
    ASSERT_TRUE(run.term.started());
    enter_everywhere(run);
    ASSERT_TRUE(run.wait_end()) << run.term.screen();
    auto doc = run.result();
    ASSERT_TRUE(doc.is_object()) << cli_test::read_file(run.out) << run.term.screen();
    EXPECT_EQ(doc["code"], 200);
    EXPECT_EQ(doc["data"]["msg"], "config success");
    EXPECT_EQ(run.status(), 0);

    const std::string path = box.home + "/.vxdiag/config.yml";
    EXPECT_EQ(mode_of(path), 0600u);
    auto names = backups(box);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].size() == std::string("config_backup_20260101000000.yml").size() &&
                names[0].rfind("config_backup_20", 0) == 0)
        << names[0];
    const std::string backup = box.home + "/.vxdiag/backup_conf/" + names[0];
    EXPECT_EQ(cli_test::read_file(backup), kOldConfig);
    EXPECT_EQ(mode_of(backup), 0600u);

    ConfigManager cm(path, IO::fake());
    EXPECT_FALSE(cm.config_data().contains("vxproxy"));
    Value cluster = cm.get_vx_cluster_config();
    EXPECT_EQ(cluster["vx_cluster_name"], "vxcluster");
    EXPECT_EQ(cluster["db_host"], "127.0.0.1");
    EXPECT_EQ(cluster["db_port"], db.args()[3]);  // written as text, read back as text
    EXPECT_EQ(cluster["tenant_sys"], Value({{"user", "root@sys"}, {"password", kDbPassword}}));
    ASSERT_EQ(cluster["servers"].size(), 3u);
    const char* ips[] = {"10.1.0.3", "10.1.0.1", "10.1.0.2"};  // in row order
    for (size_t i = 0; i < 3; ++i) {
        const Value& n = cluster["servers"][i];
        EXPECT_EQ(n["ip"], ips[i]);
        EXPECT_EQ(n["ssh_username"], "");
        EXPECT_EQ(n["ssh_password"], "");
        EXPECT_EQ(n["ssh_port"], "22");
        EXPECT_EQ(n["ssh_key_file"], "");
        EXPECT_EQ(n["home_path"], "/root/vxserver");
        EXPECT_EQ(n["data_dir"], "/root/vxserver/store");
        EXPECT_EQ(n["redo_dir"], "/root/vxserver/store");
    }
}

// A 3.x cluster reads its servers from the inner table and its name from the
// cluster view; an empty view leaves the name empty after an error line.
TEST(ConfigWizard, OlderClusterWithoutName) {
    OwnSysTenant db("5.7.25-Vexora-v3.2.4.0",
                    "CREATE TABLE __all_server (id int AUTO_INCREMENT PRIMARY KEY, svr_ip varchar(46), "
                    "svr_port bigint, zone varchar(64), build_version varchar(64));\n"
                    "INSERT INTO __all_server (svr_ip, svr_port, zone, build_version) VALUES "
                    "('10.3.0.1', 2882, 'z1', '3.2.4.0'), ('10.3.0.2', 2882, 'z1', '3.2.4.0');\n"
                    "CREATE TABLE `v$vx_cluster` (cluster_name varchar(64));\n");
    ASSERT_TRUE(db.ready()) << db.log();
    CliSandbox box;
    write_old_config(box);
    WizardRun run(box, db.args(), false);
    ASSERT_TRUE(run.term.started());
    enter_everywhere(run);
    ASSERT_TRUE(run.wait_end()) << run.term.screen();
    std::string screen = run.term.screen();
    EXPECT_NE(screen.find("[ERROR] Failed to get cluster name, please check whether the cluster config correct!!!"),
              std::string::npos)
        << screen;
    ConfigManager cm(box.home + "/.vxdiag/config.yml", IO::fake());
    Value cluster = cm.get_vx_cluster_config();
    EXPECT_TRUE(cluster["vx_cluster_name"].is_null()) << cluster.dump();
    ASSERT_EQ(cluster["servers"].size(), 2u);
    EXPECT_EQ(cluster["servers"][1]["ip"], "10.3.0.2");

    // A cluster that lists no server stops before the backup.
    ASSERT_TRUE(db.sql("DELETE FROM __all_server"));
    fs::remove_all(box.home + "/.vxdiag/backup_conf");
    CliRun r = box.run(std::vector<std::string>{"config"} + db.args() +
                       std::vector<std::string>{"--inner_config", "vxdiag.logger.silent=True"});
    auto doc = nlohmann::ordered_json::parse(r.out.substr(std::min(r.out.find('{'), r.out.size())), nullptr, false);
    ASSERT_TRUE(doc.is_object()) << r.out << r.err;
    EXPECT_EQ(doc["code"], 500);
    EXPECT_EQ(doc["error_data"],
              "command failed. Please contact Vexora community. e: Failed to get the node from cluster config, please "
              "check whether the cluster config correct!!!");
    EXPECT_TRUE(backups(box).empty());
}

// Answers other than Enter: "Y" takes the default, a non-digit asks again, an
// unknown way falls back to the password, which echoes as stars and is never
// logged; the proxy section is appended.
TEST(ConfigWizard, AnswersAndTheProxySection) {
    CliSandbox box;
    write_old_config(box);
    WizardRun run(box, shared_db_args(), false);
    ASSERT_TRUE(run.term.started());
    const Terminal& t = run.term;
    ASSERT_TRUE(t.wait_for(kUserPrompt)) << t.screen();
    t.answer("Y");
    ASSERT_TRUE(t.wait_for(kWayPrompt)) << t.screen();
    t.answer("x");
    ASSERT_TRUE(t.wait_for(kWayPrompt, 2)) << t.screen();
    EXPECT_NE(t.screen().find("The number is invalid! Please re-enter."), std::string::npos);
    t.answer("2");
    ASSERT_TRUE(t.wait_for(kPasswordPrompt)) << t.screen();
    EXPECT_NE(t.screen().find("Invalid input, use default: use password"), std::string::npos);
    t.answer("s3 cr3t");
    ASSERT_TRUE(t.wait_for(kPortPrompt)) << t.screen();
    t.answer("2202");
    ASSERT_TRUE(t.wait_for(kHomePrompt)) << t.screen();
    t.answer("/data/vx/");
    ASSERT_TRUE(t.wait_for(kProxyPrompt)) << t.screen();
    t.answer("yes");
    const std::string servers_prompt =
        "Enter your vxproxy server eg:'192.168.1.1;192.168.1.2;192.168.1.3' (default:''): ";
    ASSERT_TRUE(t.wait_for(servers_prompt)) << t.screen();
    t.answer("10.0.0.1;10.0.0.2");
    for (const char* p : {"Enter your vxproxy host ssh username (default:''): ",
                          "Enter your vxproxy host ssh password (default:''): ",
                          "Enter your vxproxy host ssh port (default:'22'): ",
                          "Enter your vxproxy install home_path (default:'/root/vxproxy'): "}) {
        ASSERT_TRUE(t.wait_for(p)) << p << "\n" << t.screen();
        t.answer("");
    }
    ASSERT_TRUE(run.wait_end()) << t.screen();
    EXPECT_EQ(run.status(), 0);

    std::string screen = t.screen();
    EXPECT_NE(screen.find(std::string(kPasswordPrompt) + "*******\n"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("s3 cr3t"), std::string::npos);
    EXPECT_EQ(box.trace_log().find("s3 cr3t"), std::string::npos);
    const std::string path = box.home + "/.vxdiag/config.yml";
    EXPECT_NE(screen.find("Node information has been rewritten to the configuration file " + path +
                          ", and you can enjoy the journey !"),
              std::string::npos);
    std::string coloured = t.screen(true);
    EXPECT_NE(coloured.find(std::string("\033[32m") + kUserPrompt), std::string::npos) << coloured;
    EXPECT_NE(coloured.find("\033[33mPlease enter the following configuration !!!"), std::string::npos);

    EXPECT_EQ(mode_of(path), 0600u);
    ConfigManager cm(path, IO::fake());
    Value cluster = cm.get_vx_cluster_config();
    ASSERT_EQ(cluster["servers"].size(), 1u);
    const Value& n = cluster["servers"][0];
    EXPECT_EQ(n["ssh_username"], "");
    EXPECT_EQ(n["ssh_password"], "s3 cr3t");
    EXPECT_EQ(n["ssh_key_file"], "");
    EXPECT_EQ(n["ssh_port"], "2202");
    EXPECT_EQ(n["home_path"], "/data/vx/");
    EXPECT_EQ(n["data_dir"], "/data/vx/store");
    Value proxy = cm.get_vxproxy_config();
    EXPECT_EQ(proxy["vxproxy_cluster_name"], "vxproxy");
    ASSERT_EQ(proxy["servers"].size(), 2u);
    EXPECT_EQ(proxy["servers"][0]["ip"], "10.0.0.1");
    EXPECT_EQ(proxy["servers"][1]["ip"], "10.0.0.2");
    EXPECT_EQ(proxy["servers"][1]["ssh_port"], "22");
    EXPECT_EQ(proxy["servers"][1]["home_path"], "/root/vxproxy");
}

// The key file way, and a proxy answer without any address: nothing appended.
TEST(ConfigWizard, KeyFileAndNoProxyAddress) {
    CliSandbox box;
    write_old_config(box);
    WizardRun run(box, shared_db_args(), true);
    ASSERT_TRUE(run.term.started());
    const Terminal& t = run.term;
    ASSERT_TRUE(t.wait_for(kUserPrompt)) << t.screen();
    t.answer(" admin ");
    ASSERT_TRUE(t.wait_for(kWayPrompt)) << t.screen();
    t.answer("1");
    ASSERT_TRUE(t.wait_for("Enter your vexora host ssh key file (default:'~/.ssh/id_rsa'): ")) << t.screen();
    t.answer("");
    for (const char* p : {kPortPrompt, kHomePrompt}) {
        ASSERT_TRUE(t.wait_for(p)) << t.screen();
        t.answer("");
    }
    ASSERT_TRUE(t.wait_for(kProxyPrompt)) << t.screen();
    t.answer("y");
    ASSERT_TRUE(t.wait_for("eg:'192.168.1.1;192.168.1.2;192.168.1.3' (default:''): ")) << t.screen();
    t.answer("none");
    ASSERT_TRUE(run.wait_end()) << t.screen();
    auto doc = run.result();
    ASSERT_TRUE(doc.is_object()) << cli_test::read_file(run.out) << t.screen();
    EXPECT_EQ(doc["code"], 200);
    ConfigManager cm(box.home + "/.vxdiag/config.yml", IO::fake());
    EXPECT_FALSE(cm.config_data().contains("vxproxy"));
    Value cluster = cm.get_vx_cluster_config();
    const Value& n = cluster["servers"][0];
    EXPECT_EQ(n["ssh_username"], "admin");
    EXPECT_EQ(n["ssh_key_file"], "~/.ssh/id_rsa");
    EXPECT_EQ(n["ssh_password"], "");
}

// Ctrl-C at a question ends the run and keeps the old file; the backup is
// already written.
TEST(ConfigWizard, InterruptKeepsTheOldFile) {
    CliSandbox box;
    write_old_config(box);
    WizardRun run(box, shared_db_args(), false);
    ASSERT_TRUE(run.term.started());
    ASSERT_TRUE(run.term.wait_for(kUserPrompt)) << run.term.screen();
    run.term.keys("C-c");
    ASSERT_TRUE(run.wait_end()) << run.term.screen();
    EXPECT_EQ(run.status(), 1);
    EXPECT_EQ(cli_test::read_file(box.home + "/.vxdiag/config.yml"), kOldConfig);
    EXPECT_EQ(backups(box).size(), 1u);
}

// Output sent to a file at the terminal: every question, the password's
// too, shows on the terminal, the answers typed there are taken (the
// password as stars, echoed nowhere), and the file holds the messages
// without a question. Answers fed through a pipe are taken from it as
// before, the questions written to the output beside the messages, and the
// terminal shows none of them.
TEST(ConfigWizard, QuestionsShowWhereTheAnswersAreTyped) {
    struct Row {
        const char* name;
        std::string launcher;  // empty: the answers are typed
    } rows[] = {
        {"typed, output in a file", ""},
        {"through a pipe, output in a file", "printf 'admin\\n0\\npw 9\\n\\n\\n\\n' | "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CliSandbox box;
        write_old_config(box);
        WizardRun run(box, shared_db_args(), false, "> out.txt 2>&1", row.launcher);
        ASSERT_TRUE(run.term.started());
        const Terminal& t = run.term;
        const bool typed = row.launcher.empty();
        if (typed) {
            for (auto [prompt, answer] : {std::pair{kUserPrompt, "admin"}, {kWayPrompt, "0"}, {kPasswordPrompt, "pw 9"},
                                          {kPortPrompt, ""}, {kHomePrompt, ""}, {kProxyPrompt, ""}}) {
                ASSERT_TRUE(t.wait_for(prompt)) << prompt << "\n" << t.screen() << cli_test::read_file(box.work + "/out.txt");
                t.answer(answer);
            }
        }
        ASSERT_TRUE(run.wait_end()) << t.screen();
        EXPECT_EQ(run.status(), 0);
        const std::string screen = t.screen();
        const std::string file = cli_test::read_file(box.work + "/out.txt");
        EXPECT_NE(file.find("Node information has been rewritten to the configuration file"), std::string::npos) << file;
        if (typed) {
            EXPECT_NE(screen.find(std::string(kPasswordPrompt) + "****\n"), std::string::npos) << screen;
            EXPECT_EQ(file.find("Enter your"), std::string::npos) << file;
        } else {
            for (const char* p : {kUserPrompt, kWayPrompt, kPasswordPrompt, kPortPrompt, kHomePrompt, kProxyPrompt})
                EXPECT_NE(file.find(p), std::string::npos) << p << "\n" << file;
            EXPECT_EQ(screen.find("Enter your"), std::string::npos) << screen;
        }
        EXPECT_EQ(screen.find("pw 9"), std::string::npos) << screen;
        EXPECT_EQ(file.find("pw 9"), std::string::npos) << file;
        EXPECT_EQ(box.trace_log().find("pw 9"), std::string::npos);
        ConfigManager cm(box.home + "/.vxdiag/config.yml", IO::fake());
        Value cluster = cm.get_vx_cluster_config();
        ASSERT_EQ(cluster["servers"].size(), 1u) << cluster.dump();
        EXPECT_EQ(cluster["servers"][0]["ssh_username"], "admin");
        EXPECT_EQ(cluster["servers"][0]["ssh_password"], "pw 9");
        EXPECT_EQ(cluster["servers"][0]["ssh_port"], "22");
    }
}

// A stop while a question waits on the terminal, the output in a file:
// Ctrl-C typed at the password question, SIGTERM or SIGHUP sent to the run
// there, SIGTERM at a plain question. The run ends as an interrupted one,
// the terminal is back in line mode with echo, what was typed of the
// password shows nowhere, and the old file stays.
TEST(ConfigWizard, AStopAtAQuestionEndsTheRunAndRestoresTheTerminal) {
    struct Row {
        const char* name;
        int signal;  // 0: Ctrl-C typed
        bool at_password;
    } rows[] = {{"Ctrl-C at the password", 0, true},
                {"SIGTERM at the password", SIGTERM, true},
                {"SIGHUP at the password", SIGHUP, true},
                {"SIGTERM at the user name", SIGTERM, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CliSandbox box;
        write_old_config(box);
        // The run's pid is written before it starts.
        WizardRun run(box, shared_db_args(), false, "> out.txt 2>&1", "sh -c 'echo $$ > run.pid; exec \"$@\"' sh ");
        ASSERT_TRUE(run.term.started());
        const Terminal& t = run.term;
        ASSERT_TRUE(t.wait_for(kUserPrompt)) << t.screen() << cli_test::read_file(box.work + "/out.txt");
        if (row.at_password) {
            t.answer("admin");
            ASSERT_TRUE(t.wait_for(kWayPrompt)) << t.screen();
            t.answer("0");
            ASSERT_TRUE(t.wait_for(kPasswordPrompt)) << t.screen();
            t.keys("-l Zq9");
            ASSERT_TRUE(t.wait_for(std::string(kPasswordPrompt) + "***")) << t.screen();
        }
        if (row.signal) {
            const pid_t pid = std::atoi(cli_test::read_file(box.work + "/run.pid").c_str());
            ASSERT_GT(pid, 0);
            ASSERT_EQ(::kill(pid, row.signal), 0);
        } else {
            t.keys("C-c");
        }
        ASSERT_TRUE(run.wait_end()) << t.screen();
        EXPECT_EQ(run.status(), 1) << t.screen() << cli_test::read_file(box.work + "/out.txt");
        const std::string stty = cli_test::read_file(run.stty);
        EXPECT_NE(stty.find(" echo "), std::string::npos) << stty;
        EXPECT_NE(stty.find(" icanon "), std::string::npos) << stty;
        EXPECT_EQ(t.screen().find("Zq9"), std::string::npos) << t.screen();
        EXPECT_EQ(cli_test::read_file(box.work + "/out.txt").find("Zq9"), std::string::npos);
        EXPECT_EQ(box.trace_log().find("Zq9"), std::string::npos);
        EXPECT_EQ(cli_test::read_file(box.home + "/.vxdiag/config.yml"), kOldConfig);
    }
}

// Failures before any question: an old file that does not parse stops the
// run before the backup; no terminal (the input ends) fails at the first
// question after the backup. The old file stays in both.
TEST(ConfigWizard, FailuresKeepTheOldFile) {
    CliSandbox box;
    const std::string broken = "vxcluster: [unclosed\n";
    write_old_config(box, broken);
    CliRun r = box.run(std::vector<std::string>{"config"} + shared_db_args() +
                       std::vector<std::string>{"--inner_config", "vxdiag.logger.silent=True"});
    auto doc = nlohmann::ordered_json::parse(r.out.substr(std::min(r.out.find('{'), r.out.size())), nullptr, false);
    ASSERT_TRUE(doc.is_object()) << r.out << r.err;
    EXPECT_EQ(doc["code"], 500);
    EXPECT_NE(std::string(doc["error_data"]).find("Error loading YAML from file, error: "), std::string::npos)
        << doc.dump();
    EXPECT_EQ(cli_test::read_file(box.home + "/.vxdiag/config.yml"), broken);
    EXPECT_TRUE(backups(box).empty());

    write_old_config(box);
    r = box.run(std::vector<std::string>{"config"} + shared_db_args() +
                std::vector<std::string>{"--inner_config", "vxdiag.logger.silent=True"});
    doc = nlohmann::ordered_json::parse(r.out.substr(std::min(r.out.find('{'), r.out.size())), nullptr, false);
    ASSERT_TRUE(doc.is_object()) << r.out << r.err;
    EXPECT_EQ(doc["code"], 500);
    EXPECT_NE(std::string(doc["error_data"]).find("the input has ended"), std::string::npos) << doc.dump();
    EXPECT_EQ(cli_test::read_file(box.home + "/.vxdiag/config.yml"), kOldConfig);
    EXPECT_EQ(backups(box).size(), 1u);

    // No database address at all.
    r = box.run({"config", "--inner_config", "vxdiag.logger.silent=True"});
    doc = nlohmann::ordered_json::parse(r.out.substr(std::min(r.out.find('{'), r.out.size())), nullptr, false);
    ASSERT_TRUE(doc.is_object()) << r.out << r.err;
    EXPECT_NE(std::string(doc["error_data"]).find("Please give the database host with -h and its port with -P"),
              std::string::npos);
}

// The ini form lists the work directory on a real SSH node (the test sshd;
// the helper's host record is pointed at its port and key).
namespace {

class SshdConfigHelper : public vxdiag::ConfigHelper {
public:
    SshdConfigHelper(std::shared_ptr<vxdiag::HandlerContext> ctx, std::string key)
        : ConfigHelper(std::move(ctx)), key_(std::move(key)) {}

protected:
    Value ini_host_node(const std::string& host) const override {
        Value node = ConfigHelper::ini_host_node(host);
        node["ssh_port"] = vxtest::TestSshd::port();
        node["ssh_username"] = "root";
        node["ssh_key_file"] = key_;
        return node;
    }

private:
    std::string key_;
};

}  // namespace

TEST(ConfigWizard, IniListsTheWorkDirectoryOverSsh) {
    const fs::path sshd = fs::path(env_or("VXDIAG_SERVICES_DIR", "/tmp/vxdiag-services")) / "sshd";
    ASSERT_TRUE(fs::exists(sshd / "sshd.pid")) << "sshd not running: run scripts/services start";
    CliSandbox box;
    const char* old_home = std::getenv("HOME");
    std::string saved = old_home ? old_home : "";
    ::setenv("HOME", box.home.c_str(), 1);
    struct Restore {
        std::string home;
        ~Restore() { ::setenv("HOME", home.c_str(), 1); }
    } restore{saved};
    write_old_config(box);

    const std::string work = box.home + "/w $(touch " + box.home + "/pwned) `id` \"q\" 'x";
    for (const char* d : {"vxs_a", "vxproxy_b", "misc"}) fs::create_directories(work + "/" + d);
    const std::string ini = box.home + "/deploy.ini";
    cli_test::write_file(ini, "vxs_hosts=127.0.0.2\nproxy_hosts=127.0.0.2\nworkdir=" + work + "\n");

    auto ctx = std::make_shared<vxdiag::HandlerContext>("config", "config");
    ctx->stdio = IO::fake();
    SshdConfigHelper helper(ctx, (sshd / "client_key").string());
    helper.build_configuration_by_file(ini);
    EXPECT_FALSE(fs::exists(box.home + "/pwned"));
    EXPECT_EQ(cli_test::read_file(box.home + "/.vxdiag/config.yml.d"), kOldConfig);
    ConfigManager cm(box.home + "/.vxdiag/config.yml", IO::fake());
    Value cluster = cm.get_vx_cluster_config();
    ASSERT_EQ(cluster["servers"].size(), 1u) << cluster.dump();
    EXPECT_EQ(cluster["servers"][0]["ip"], "127.0.0.2");
    EXPECT_EQ(cluster["servers"][0]["home_path"], work + "/vxs_a");
    EXPECT_EQ(cluster["db_port"], 2846);
    Value proxy = cm.get_vxproxy_config();
    ASSERT_EQ(proxy["servers"].size(), 1u);
    EXPECT_EQ(proxy["servers"][0]["home_path"], work + "/vxproxy_b");

    // A work directory that is not there is a failure naming it.
    cli_test::write_file(ini, "vxs_hosts=127.0.0.2\nproxy_hosts=127.0.0.2\nworkdir=" + box.home + "/vxs_gone\n");
    try {
        helper.build_configuration_by_file(ini);
        ADD_FAILURE() << "a missing work directory was accepted";
    } catch (const vxdiag::VXDIAGException& e) {
        EXPECT_NE(std::string(e.what()).find("cannot list " + box.home + "/vxs_gone on 127.0.0.2: "), std::string::npos)
            << e.what();
    }
}

}  // namespace config_wizard_test
