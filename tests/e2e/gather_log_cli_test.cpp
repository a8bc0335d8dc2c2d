// `gather log` and `gather wqm_log` with the built binary against the test
// sshd (localhost and 127.0.0.2, each with its own fake
// home_path), a local node and an unreachable one, in silent mode.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <signal.h>
#include <unistd.h>
#include <filesystem>
#include <regex>

#include "../unit/cli_process.hpp"
#include "common/tool/time_utils.hpp"
#include "test_db.hpp"

namespace gather_log_cli_test {

using cli_test::CliRun;
using cli_test::CliSandbox;
using namespace vxdiag;
namespace fs = std::filesystem;

namespace {

std::string env_or(const char* name, const char* def) {
    const char* v = std::getenv(name);
    return v && *v ? v : def;
}

std::string sshd_dir() { return env_or("VXDIAG_SERVICES_DIR", "/tmp/vxdiag-services") + "/sshd"; }

std::string ssh_node(const std::string& ip, const std::string& extra) {
    return "      - ip: " + ip + "\n        ssh_port: " + vxtest::TestSshd::port_text() + "\n        ssh_username: root\n        ssh_key_file: " +
           sshd_dir() + "/client_key\n" + extra;
}

std::string sh(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    cli_test::write_file(p.string(), text);
}

// A 17-digit rotation stamp `minutes_ago` before now.
std::string stamp(int minutes_ago, int ms = 0) {
    int64_t us = TimeUtils::get_current_us_timestamp() - int64_t(minutes_ago) * 60 * 1000000;
    char b[8];
    std::snprintf(b, sizeof b, "%03d", ms);
    return TimeUtils::timestamp_to_filename_time(us) + b;
}

nlohmann::ordered_json silent_doc(const CliRun& r) {
    auto doc = nlohmann::ordered_json::parse(r.out, nullptr, false);
    EXPECT_TRUE(doc.is_object()) << "stdout is not one JSON document:\n" << r.out << "\nstderr:\n" << r.err;
    return doc;
}

std::vector<std::string> archives_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir))
        if (e.path().string().ends_with(".tar.gz")) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(GatherLogCli, ClusterWithFailingNodesSilentResult) {
    CliSandbox box;
    fs::path root = box.home;
    fs::path remote_tmp = root / "remote tmp";  // a blank in the path reaches the node as one word
    fs::create_directories(remote_tmp);
    fs::path pwned = root / "pwned";
    // The hostile patterns are also the literal text of one line, so the
    // chain keeps exactly that line when they are searched for literally.
    const std::string hostile = "'$(touch " + pwned.string() + ")";
    const std::string hit = "ERROR -v " + hostile + " tail";

    // localhost: live and rotated files in the window, one rotated before it, an alert file.
    fs::path a = root / "home_a";
    write(a / "log/vxserver.log", "INFO boring\n" + hit + "\nERROR but not the rest\n");
    const std::string rotated = "vxserver.log." + stamp(10);
    write(a / "log" / rotated, hit + "\n");
    write(a / "log" / ("vxserver.log." + stamp(600)), hit + "\n");  // ten hours ago: outside --since 1h
    write(a / "log/election.log.wf", "nothing here\n");
    write(a / "log/alert/alert.log", hit + "\n");
    // 127.0.0.2: 21 rotated files in the window, one over the file limit.
    fs::path b = root / "home_b";
    for (int i = 0; i < 21; ++i) write(b / "log" / ("vxserver.log." + stamp(5, i)), "x\n");
    // The local node.
    fs::path c = root / "home_c";
    write(c / "log/rootservice.log", hit + "\n");

    fs::create_directories(root / ".vxdiag");
    cli_test::write_file(
        (root / ".vxdiag/config.yml").string(),
        "vxcluster:\n  db_host: 127.0.0.1\n  db_port: " + std::to_string(vxtest::TestDb::port()) +
            "\n  tenant_sys:\n    user: root@sys\n    password: '" + env_or("VXDIAG_TEST_DB_PASSWORD", "Vx_test-2881") +
            "'\n  servers:\n    nodes:\n" + ssh_node("localhost", "        home_path: " + a.string() + "\n") +
            ssh_node("127.0.0.2", "        home_path: " + b.string() + "\n") +
            "      - ip: 127.0.0.9\n        ssh_port: 1\n        home_path: /nowhere\n" +
            "      - ip: 127.0.0.1\n        home_path: " + c.string() + "\n");

    fs::path store = root / "out";
    CliRun r = box.run({"gather", "log", "--since", "1h", "--grep", "ERROR", "--grep", hostile, "--grep", "-v",
                        "--store_dir", store.string(), "--temp_dir", remote_tmp.string(), "--inner_config",
                        "vxdiag.logger.silent=True"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    auto doc = silent_doc(r);
    ASSERT_TRUE(doc.is_object());
    EXPECT_EQ(doc["code"], 200);
    fs::path pack = doc["data"]["store_dir"].get<std::string>();
    EXPECT_EQ(pack.parent_path(), store);
    EXPECT_TRUE(std::regex_match(pack.filename().string(), std::regex("vxdiag_gather_pack_[0-9]{14}")));

    // One archive per node that succeeded, named after target, node, window and six hex digits.
    auto archives = archives_in(pack);
    ASSERT_EQ(archives.size(), 2u) << r.err;
    std::regex name("vxserver_log_(local|remote_localhost)_[0-9]{14}_[0-9]{14}_[0-9a-f]{6}\\.tar\\.gz");
    for (auto& n : archives) EXPECT_TRUE(std::regex_match(n, name)) << n;

    // Contents: the window's files, filtered by the chain of patterns, literally.
    std::string remote_archive = (pack / archives[1]).string();
    ASSERT_NE(archives[1].find("remote_localhost"), std::string::npos);
    std::string members = sh("tar -tzf " + quote(remote_archive) + " | sed 's,^[^/]*/,,' | sort");
    EXPECT_EQ(members, "alert.log\nelection.log.wf\nvxserver.log\n" + rotated + "\n");
    std::string live = sh("tar -xzOf " + quote(remote_archive) + " --wildcards '*/vxserver.log'");
    EXPECT_EQ(live, hit + "\n");
    EXPECT_EQ(sh("tar -xzOf " + quote(remote_archive) + " --wildcards '*/election.log.wf'"), "");  // no match: empty
    EXPECT_FALSE(fs::exists(pwned));

    // The summary: one row per node, failures with their reasons.
    std::string summary = cli_test::read_file((pack / "result_summary.txt").string());
    EXPECT_NE(summary.find("Gather vxserver Log Summary on"), std::string::npos) << summary;
    EXPECT_NE(summary.find("too many files 21 > 20"), std::string::npos) << summary;
    EXPECT_NE(summary.find("remote_127_0_0_2"), std::string::npos);
    EXPECT_NE(summary.find("127.0.0.9"), std::string::npos);
    EXPECT_EQ(cli_test::count(summary, "Success"), 2u) << summary;
    EXPECT_EQ(cli_test::count(summary, "Fail"), 2u) << summary;

    // Every remote work directory is gone, the failed nodes' ones included.
    EXPECT_TRUE(fs::is_empty(remote_tmp)) << sh("ls -la " + quote(remote_tmp.string()));
}

// Nothing gathered from any node is no success: the table keeps each node's
// reason, the result and the exit status say the gathering failed.
TEST(GatherLogCli, NothingGatheredFromAnyNodeIsAFailure) {
    CliSandbox box;
    fs::path root = box.home;
    fs::path empty = root / "home_empty";  // reachable, no log in the window
    fs::create_directories(empty / "log");
    fs::create_directories(root / ".vxdiag");
    cli_test::write_file((root / ".vxdiag/config.yml").string(),
                         "vxcluster:\n  db_host: 127.0.0.1\n  db_port: " + env_or("VXDIAG_TEST_DB_PORT", "2881") +
                             "\n  tenant_sys:\n    user: root@sys\n    password: '" +
                             env_or("VXDIAG_TEST_DB_PASSWORD", "Vx_test-2881") + "'\n  servers:\n    nodes:\n" +
                             ssh_node("localhost", "        home_path: " + empty.string() + "\n") +
                             "      - ip: 127.0.0.9\n        ssh_port: 1\n        home_path: /nowhere\n");
    fs::path store = root / "out";
    CliRun r = box.run({"gather", "log", "--since", "1h", "--store_dir", store.string(), "--inner_config",
                        "vxdiag.logger.silent=True"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    auto doc = silent_doc(r);
    EXPECT_EQ(doc["code"], 500);
    EXPECT_EQ(doc["error_data"], "gather log failed: no log was gathered from any of the 2 node(s)");
    fs::path pack = doc["data"]["store_dir"].get<std::string>();
    EXPECT_EQ(pack.parent_path(), store);
    EXPECT_TRUE(archives_in(pack).empty());
    std::string summary = cli_test::read_file((pack / "result_summary.txt").string());
    EXPECT_EQ(cli_test::count(summary, "Fail"), 2u) << summary;
    EXPECT_NE(summary.find("no log found"), std::string::npos) << summary;

    // Not silent: the table, then the failure; the exit status stays the run's (0).
    CliRun plain = box.run({"gather", "log", "--since", "1h", "--store_dir", store.string()});
    EXPECT_NE(plain.out.find("Gather vxserver Log Summary on"), std::string::npos) << plain.out;
    EXPECT_NE(plain.out.find("[ERROR] gather log failed: no log was gathered from any of the 2 node(s)"),
              std::string::npos)
        << plain.out;
}

TEST(GatherLogCli, WqmByComponentAndDay) {
    CliSandbox box;
    fs::path root = box.home;
    fs::path logs = root / "wqm/logs", store = root / "wqm/store";
    write(logs / "supervisord.log", "ERROR live\n");
    write(logs / "tovik/Tovik/wqm-web.log.2026-01-07", "ERROR in window\nINFO no\n");
    write(logs / "tovik/Tovik/wqm-web.log.2026-01-06", "ERROR day before\n");
    write(logs / "cm/log/20260108.cm-api.log", "ERROR prefix form\n");
    write(logs / "cm/log/cm-web.log.2026-01-07_10", "ERROR hourly\n");
    write(logs / "docker_init.log.2026-01-04.10:42:11", "ERROR too old\n");
    write(store / "store123/log/libvxcdc.log.20260107080000000", "ERROR cdc\n");
    write(store / "store124/log/libvxcdc.log.20260107080000000", "ERROR other component\n");
    fs::create_directories(root / ".vxdiag");
    cli_test::write_file((root / ".vxdiag/config.yml").string(),
                         "wqm:\n  servers:\n    nodes:\n" +
                             ssh_node("127.0.0.2", "        log_path: " + logs.string() +
                                                       "\n        store_path: " + store.string() + "\n"));
    fs::path out = root / "out";
    CliRun r = box.run({"gather", "wqm_log", "--from", "2026-01-07", "23:00:00", "--to", "2026-01-08 01:00:00",
                        "--grep", "ERROR", "--wqm_component_id", "10.0.0.1-123", "--store_dir", out.string(),
                        "--inner_config", "vxdiag.logger.silent=True"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    auto doc = silent_doc(r);
    ASSERT_TRUE(doc.is_object());
    ASSERT_EQ(doc["code"], 200) << r.out;
    fs::path pack = doc["data"]["store_dir"].get<std::string>();
    auto archives = archives_in(pack);
    ASSERT_EQ(archives.size(), 1u) << cli_test::read_file((pack / "result_summary.txt").string());
    EXPECT_TRUE(std::regex_match(archives[0],
                                 std::regex("wqm_log_remote_127_0_0_2_20260107230000_20260108010000_[0-9a-f]{6}\\.tar\\.gz")))
        << archives[0];
    std::string a = (pack / archives[0]).string();
    std::string members = sh("tar -tzf " + quote(a) + " | sed 's,^[^/]*/,,' | sort");
    EXPECT_EQ(members,
              "20260108.cm-api.log\ncm-web.log.2026-01-07_10\nlibvxcdc.log.20260107080000000\nsupervisord.log\n"
              "wqm-web.log.2026-01-07\n");
    EXPECT_EQ(sh("tar -xzOf " + quote(a) + " --wildcards '*/libvxcdc.log.*'"), "ERROR cdc\n");
    EXPECT_EQ(sh("tar -xzOf " + quote(a) + " --wildcards '*/wqm-web.log.2026-01-07'"), "ERROR in window\n");

    // Only the cdc scope and no component id: the warning, and the node has nothing.
    CliRun none = box.run({"gather", "wqm_log", "--scope", "cdc", "--store_dir", out.string()});
    EXPECT_EQ(none.status, 0) << none.out << none.err;
    EXPECT_NE(none.out.find("CDC logs require wqm_component_id parameter, skipping CDC log collection"),
              std::string::npos)
        << none.out;
    EXPECT_NE(none.out.find("no log found"), std::string::npos) << none.out;
}

// A download that breaks off (here: the control host's file-size limit) is
// the node's failure: no truncated archive in the pack directory, no ".part"
// left, and the node's work directory goes with its pack.
TEST(GatherLogCli, BrokenDownloadIsTheNodesFailureAndLeavesNothing) {
    CliSandbox box;
    fs::path root = box.home;
    fs::path remote_tmp = root / "remote_tmp";
    fs::create_directories(remote_tmp);
    fs::path a = root / "home_a";
    fs::create_directories(a / "log");
    sh("head -c 600000 /dev/urandom > " + quote((a / "log/vxserver.log").string()));
    fs::create_directories(root / ".vxdiag");
    cli_test::write_file((root / ".vxdiag/config.yml").string(),
                         "vxcluster:\n  db_host: 127.0.0.1\n  db_port: " + std::to_string(vxtest::TestDb::port()) +
                             "\n  tenant_sys:\n    user: root@sys\n    password: '" +
                             env_or("VXDIAG_TEST_DB_PASSWORD", "Vx_test-2881") + "'\n  servers:\n    nodes:\n" +
                             ssh_node("127.0.0.2", "        home_path: " + a.string() + "\n"));
    fs::path store = root / "out";
    box.file_size_limit = 256 * 1024;
    CliRun r = box.run({"gather", "log", "--since", "1h", "--store_dir", store.string(), "--temp_dir",
                        remote_tmp.string(), "--inner_config", "vxdiag.logger.silent=True"});
    box.file_size_limit = 0;
    auto doc = silent_doc(r);
    ASSERT_TRUE(doc.is_object());
    fs::path pack = doc["data"]["store_dir"].get<std::string>();
    std::string summary = cli_test::read_file((pack / "result_summary.txt").string());
    EXPECT_EQ(cli_test::count(summary, "Success"), 0u) << summary;
    EXPECT_TRUE(std::regex_search(summary, std::regex("download of /[^ ]*vxserver_log_[^ ]*\\.tar\\.gz from node remote_127_0_0_2 failed: ")))
        << summary;
    EXPECT_NE(box.trace_log().find("File too large"), std::string::npos);  // the write's own reason
    for (auto& e : fs::directory_iterator(pack)) EXPECT_EQ(e.path().filename(), "result_summary.txt") << e.path();
    EXPECT_TRUE(fs::is_empty(remote_tmp)) << sh("find " + quote(remote_tmp.string()));
}

// SIGTERM before a node's turn begins (the one node before it is still
// removing its work directory, a step that finishes after a stop): the run
// ends as interrupted, and no row without a reason passes for that node's
// failure.
TEST(GatherLogCli, StopBeforeANodesTurnLeavesNoRowWithoutReason) {
    CliSandbox box;
    fs::path root = box.home;
    fs::path fake = root / "fakebin";
    fs::create_directories(fake);
    fs::path removing = root / "removing";
    // The removal of a work directory takes three seconds and says when it began.
    cli_test::write_file((fake / "rm").string(),
                         "#!/bin/sh\ncase \"$*\" in *vxdiag_gather_*) [ -e " + quote(removing.string()) +
                             " ] || { : > " + quote(removing.string()) + "; sleep 3; } ;; esac\nexec /bin/rm \"$@\"\n");
    fs::permissions(fake / "rm", fs::perms(0755));
    fs::path a = root / "home_a";
    write(a / "log/vxserver.log", "x\n");
    fs::create_directories(root / "remote_tmp");
    std::vector<std::string> args = {"gather", "log", "--since", "1h", "--store_dir", (root / "out").string(),
                                     "--temp_dir", (root / "remote_tmp").string(),
                                     "--inner_config", "gather.thread_nums=1"};
    for (int i = 0; i < 2; ++i)
        for (const std::string& item : {std::string("ip=127.0.0.1"), "home_path=" + a.string()}) {
            args.push_back("--config");
            args.push_back("vxcluster.servers.nodes[" + std::to_string(i) + "]." + item);
        }
    auto child = box.start(args, "", false, {"PATH=" + fake.string() + ":/usr/local/bin:/usr/bin:/bin"});
    bool began = false;
    for (int i = 0; i < 6000 && !began; ++i) {
        began = fs::exists(removing);
        if (!began) usleep(20 * 1000);
    }
    if (began) ::kill(child.pid, SIGTERM);
    else ::kill(child.pid, SIGKILL);
    CliRun r = child.wait();
    ASSERT_TRUE(began) << r.out << r.err;
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("Keyboard Interrupt"), std::string::npos) << r.out << r.err;
    // No row whose node and reason are empty.
    EXPECT_FALSE(std::regex_search(r.out, std::regex("\\|\\s*\\|\\s*Fail\\s*\\|\\s*0\\s*\\|\\s*\\|"))) << r.out;
    EXPECT_TRUE(fs::is_empty(root / "remote_tmp")) << sh("find " + quote((root / "remote_tmp").string()));
}

}  // namespace gather_log_cli_test
