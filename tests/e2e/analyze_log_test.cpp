// `analyze log` online: the built binary against the test sshd (localhost and
// 127.0.0.2), a local node and an unreachable one, with logs
// written a few minutes before now.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "../support/cli_result.hpp"
#include "../unit/cli_process.hpp"
#include "../unit/temp_dir.hpp"
#include "private_sshd.hpp"
#include "common/tool/time_utils.hpp"
#include "test_db.hpp"

namespace analyze_log_test {

using cli_test::CliSandbox;
using namespace vxdiag;
namespace fs = std::filesystem;

namespace {

std::string env_or(const char* name, const char* def) {
    const char* v = std::getenv(name);
    return v && *v ? v : def;
}

// Builds one YAML list entry for a node served by the shared test sshd. The indentation must line
// up under the "nodes:" key that the config text ends with, and the client key path is taken from
// VXDIAG_SERVICES_DIR, or the default directory when that variable is unset or empty.
std::string ssh_node(const std::string& ip, const fs::path& home) {
    return "      - ip: " + ip + "\n        ssh_port: " + vxtest::TestSshd::port_text() + "\n        ssh_username: root\n        ssh_key_file: " +
           env_or("VXDIAG_SERVICES_DIR", "/tmp/vxdiag-services") + "/sshd/client_key\n        home_path: " +
           home.string() + "\n";
}

// Gives the time `minutes` before now as text, using 60000000 microseconds per minute; for
// example, ago(5) subtracts 300000000 µs. The ".000001" suffix adds a fractional second, so the
// text matches the timestamps of server log lines.
std::string ago(int minutes) {
    return TimeUtils::timestamp_to_text(TimeUtils::get_current_us_timestamp() - int64_t(minutes) * 60000000) +
           ".000001";
}

// Creates the parent directories first, because the node homes and log directories do not exist
// yet when a test writes into them.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    cli_test::write_file(p.string(), text);
}

// Writes n ERROR lines. Their times cycle through 5, 4 and 3 minutes ago by way of 5 - i % 3: i=0
// gives 5, i=1 gives 4, i=2 gives 3 and i=3 gives 5 again, so every line falls inside the --since
// 1h window. The index i inside the bracket makes each line distinct.
std::string error_lines(int n, const std::string& code, const std::string& tenant) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += "[" + ago(5 - i % 3) + "] ERROR [SQL] execute (x.cpp:1) [7][T1][Y0-" + std::to_string(i) + "-0-0] ret=" +
               code + " " + tenant + "\n";
    return out;
}

}  // namespace

// A node whose live vxserver.log cannot be copied (its sshd's cp fails on it,
// as a read error would) packs the rest: the analysis names the file left
// out and the node's reason, in the result and on the console.
TEST(AnalyzeLogOnline, NodesPacksAndUnreachableNode) {
    CliSandbox box;
    fs::path root = box.home;
    // Each node home gets its own error code and count (3, 2, 1 and 2 lines), so every result row
    // can be traced back to its node.
    write(root / "a/log/vxserver.log", error_lines(3, "-4012", "tenant_id=1001"));
    write(root / "b/log/vxserver.log", error_lines(2, "-4038", "tname=t2"));
    write(root / "c/log/vxserver.log", error_lines(1, "-5024", "tenant_id=1002"));
    write(root / "d/log/vxserver.log", error_lines(2, "-4012", "tenant_id=1001"));
    // Names the rotated file from a time four minutes ago (240000000 µs), with "000" appended to
    // the filename time text, so the file falls inside the window.
    const std::string rotated =
        "vxserver.log." + TimeUtils::timestamp_to_filename_time(TimeUtils::get_current_us_timestamp() - 240000000LL) + "000";
    write(root / "d/log" / rotated, error_lines(1, "-4038", "tenant_id=1001"));
    const std::string fake_bin = (root / "fakebin").string();
    // This script is put first on the private sshd's PATH in place of cp. It fails with an I/O
    // error whenever one of its arguments is exactly vxserver.log and otherwise runs /bin/cp. As a
    // result, only node d's live log fails to copy, while its rotated file still goes through.
    write(fake_bin + "/cp",
          "#!/bin/sh\nfor a in \"$@\"; do\n  if [ \"$a\" = vxserver.log ]; then\n"
          "    echo \"cp: error reading 'vxserver.log': Input/output error\" >&2; exit 1\n  fi\ndone\n"
          "exec /bin/cp \"$@\"\n");
    // The script needs execute permission, or the sshd's shell cannot run it as cp.
    fs::permissions(fake_bin + "/cp", fs::perms(0755));
    vxdiag::testing_util::TempDir sshd_dir;
    vxdiag::testing_util::PrivateSshdOptions o;
    o.addresses = {"127.0.0.3"};
    o.path = fake_bin + ":/usr/bin:/bin";
    // A separate sshd on its own address, with the altered PATH, confines the failing cp to node d
    // and leaves the shared test sshd unchanged.
    vxdiag::testing_util::PrivateSshd sshd(sshd_dir, o);
    // Skips instead of failing when this environment cannot start an sshd.
    if (!sshd.up()) GTEST_SKIP() << "needs root and /usr/sbin/sshd";
    fs::create_directories(root / ".vxdiag");
    // The node list holds two nodes on the shared sshd, one local node (no ssh_port) and one node
    // on port 1, where nothing listens, so connecting to it is refused.
    const std::string nodes = ssh_node("localhost", root / "a") + ssh_node("127.0.0.2", root / "b") +
                              "      - ip: 127.0.0.1\n        home_path: " + (root / "c").string() + "\n" +
                              "      - ip: 127.0.0.9\n        ssh_port: 1\n        home_path: /nowhere\n";
    const std::string node_d = "      - ip: 127.0.0.3\n        ssh_port: " + std::to_string(sshd.port()) +
                               "\n        ssh_username: root\n        ssh_key_file: " +
                               vxdiag::testing_util::PrivateSshd::client_key() + "\n        home_path: " +
                               (root / "d").string() + "\n";
    // Rewrites the whole config on each call, so later runs can swap the node list. With db_port
    // 1, no database answers.
    auto config = [&](const std::string& list) {
        cli_test::write_file((root / ".vxdiag/config.yml").string(),
                             "vxcluster:\n  db_host: 127.0.0.1\n  db_port: 1\n  tenant_sys:\n    user: root@sys\n"
                             "  servers:\n    nodes:\n" + list);
    };
    config(nodes + node_d);
    const std::vector<std::string> run = {"analyze", "log", "--since", "1h", "--store_dir", (root / "out").string(),
                                          "--temp_dir", (root / "tmp").string()};
    // A silent logger leaves stdout holding only the JSON result that silent_result parses. The
    // plain `run` arguments are kept for the console checks later.
    auto silent = run;
    silent.insert(silent.end(), {"--inner_config", "vxdiag.logger.silent=true"});
    auto r = box.run(silent);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto doc = vxtest::silent_result(r.out);
    ASSERT_EQ(doc["code"], 200) << r.out;
    // Node d's rows are kept whole because that node yields several rows: the analysed rotated
    // file and the live file that was left out. Every other node is reduced to one code/count
    // pair, with -1 where Count is not a number, as in a status-only row.
    std::map<std::string, std::pair<std::string, int>> by_node;
    std::vector<nlohmann::json> rows_d;
    for (const auto& row : doc["data"]["result"]) {
        if (row["Node"] == "remote_127_0_0_3") {
            rows_d.push_back(row);
            continue;
        }
        by_node[row["Node"]] = {row["ErrorCode"].get<std::string>(), row["Count"].is_number() ? row["Count"].get<int>() : -1};
    }
    // There are four entries: localhost, the second sshd node, the local node and the unreachable
    // node.
    ASSERT_EQ(by_node.size(), 4u) << doc.dump();
    // The node that could not be reached has its row, with the reason.
    for (const auto& row : doc["data"]["result"])
        if (row["Node"] == "127.0.0.9") {
            // rfind with position 0 returns 0 only when Status starts with the prefix.
            EXPECT_EQ(row["Status"].get<std::string>().rfind("Error:not gathered: ", 0), 0u) << row.dump();
            EXPECT_NE(row["Status"].get<std::string>().find("Connection refused"), std::string::npos) << row.dump();
        }
    ASSERT_TRUE(by_node.count("127.0.0.9")) << doc.dump();
    // The node's other file is analysed; the live log is named with the reason.
    const std::string live = (root / "d/log/vxserver.log").string();
    bool analysed = false, named = false;
    for (const auto& row : rows_d) {
        // The rotated file held a single -4038 line, so a count of 1 shows it was analysed even
        // though the live log failed to copy.
        analysed |= row["ErrorCode"] == "-4038" && row["Count"] == 1;
        named |= row["FileName"] == live && row["Status"].get<std::string>().find("Error:not gathered") == 0 &&
                 row["Status"].get<std::string>().find("Input/output error") != std::string::npos;
    }
    EXPECT_TRUE(analysed) << doc.dump();
    EXPECT_TRUE(named) << doc.dump();
    EXPECT_EQ(by_node["remote_localhost"], std::make_pair(std::string("-4012"), 3));
    EXPECT_EQ(by_node["remote_127_0_0_2"], std::make_pair(std::string("-4038"), 2));
    // The local node's pack may carry "_pid_" and keeps its whole name then.
    bool local = false;
    // The local node's pack name is matched by substring, "local" but not "localhost", because the
    // name may carry a "_pid_" part.
    for (auto& [name, v] : by_node)
        if (name.find("local") != std::string::npos && name.find("localhost") == std::string::npos) {
            local = true;
            EXPECT_EQ(v, std::make_pair(std::string("-5024"), 1));
        }
    EXPECT_TRUE(local) << doc.dump();
    std::string store = doc["data"]["store_dir"];
    // The summary file written into the store dir must list the unreachable node as well.
    std::string summary = cli_test::read_file(store + "/gathered_logs/result_summary.txt");
    EXPECT_NE(summary.find("127.0.0.9"), std::string::npos) << summary;
    // Every temporary file must be removed once the run ends.
    EXPECT_TRUE(fs::is_empty(root / "tmp"));
    // On the console, too.
    config(node_d);
    r = box.run(run);
    EXPECT_NE(r.out.find(live + " was not gathered: cp: error reading 'vxserver.log': Input/output error"),
              std::string::npos)
        << r.out << r.err;
    EXPECT_NE(r.out.find("Error:not gathered: cp: error reading"), std::string::npos) << r.out;

    // No node gathers anything: no pack, nothing analysed, and each node's
    // row says why, in the result and on the console.
    config("      - ip: 127.0.0.9\n        ssh_port: 1\n        home_path: /nowhere\n" + ssh_node("127.0.0.2", root / "none"));
    const std::vector<std::string> none = {"analyze", "log", "--since", "1h", "--store_dir", (root / "out").string()};
    auto none_silent = none;
    none_silent.insert(none_silent.end(), {"--inner_config", "vxdiag.logger.silent=true"});
    r = box.run(none_silent);
    doc = vxtest::silent_result(r.out);
    // The run fails with code 500, yet the result still carries one row per node, giving the
    // reason.
    EXPECT_EQ(doc["code"], 500) << r.out;
    EXPECT_EQ(doc["error_data"], "No log tar files gathered, please check gather config or time range");
    std::map<std::string, std::string> status;
    for (const auto& row : doc["data"]["result"]) status[row["Node"]] = row["Status"];
    ASSERT_EQ(status.size(), 2u) << doc.dump();
    EXPECT_EQ(status["127.0.0.9"].rfind("Error:not gathered: ", 0), 0u) << doc.dump();
    EXPECT_NE(status["127.0.0.9"].find("Connection refused"), std::string::npos) << doc.dump();
    EXPECT_EQ(status["remote_127_0_0_2"], "Error:not gathered: no log found") << doc.dump();
    r = box.run(none);
    // The unreachable node's row appears in the console table too.
    EXPECT_NE(r.out.find("| 127.0.0.9 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Error:not gathered: no log found"), std::string::npos) << r.out;
}

// Logs with a block of NUL bytes (a crashed process leaves them) or lines of
// bytes that are no UTF-8, filtered by --grep on the nodes: every code is
// counted, on an sshd node and on a local node alike.
TEST(AnalyzeLogOnline, NodeFiltersReadBytesAsText) {
    CliSandbox box;
    fs::path root = box.home;
    // One case per kind of bytes placed as filler between the blocks of error lines.
    struct Case {
        const char* name;
        std::string filler;  // between the blocks of error lines
    };
    // The 70000 NUL bytes form one long block. The inline case puts 300 NULs inside a line that
    // itself carries ret=-4012, and the utf8 case puts invalid bytes inside such a line, so in
    // both of those cases the filler line must be counted too.
    const std::vector<Case> cases = {
        {"nul", std::string(70000, '\0') + "\n"},
        {"nul inline", "[" + ago(5) + "] ERROR [SQL] " + std::string(300, '\0') + " ret=-4012 [Y9-9-9-9] x\n"},
        {"utf8", "[" + ago(5) + "] ERROR [SQL] caf\xe9 \xff\xfe\xc3 [Y1-1-1-1] ret=-4012 tenant_id=1001 \xe9\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text;
        int want = 0;
        // Four blocks of 50 lines, each followed by the filler. `want` adds 1 per block when the
        // filler holds ret=-4012: the "nul" case expects 200 and the other two cases expect 204.
        for (int block = 0; block < 4; ++block) {
            text += error_lines(50, "-4012", "tenant_id=1001") + c.filler;
            want += 50 + (c.filler.find("ret=-4012") != std::string::npos ? 1 : 0);
        }
        // The same text goes to the sshd node and to the local node, so both gathering paths are
        // checked against one expected count.
        write(root / c.name / "a/log/vxserver.log", text);
        write(root / c.name / "c/log/vxserver.log", text);
        // The config is rewritten for each case so that it points at that case's node homes.
        fs::create_directories(root / ".vxdiag");
        cli_test::write_file((root / ".vxdiag/config.yml").string(),
                             "vxcluster:\n  db_host: 127.0.0.1\n  db_port: 1\n  tenant_sys:\n    user: root@sys\n"
                             "  servers:\n    nodes:\n" +
                                 ssh_node("127.0.0.2", root / c.name / "a") + "      - ip: 127.0.0.1\n        home_path: " +
                                 (root / c.name / "c").string() + "\n");
        // --grep "ret=-" filters on the nodes. Every generated error line, and the filler lines
        // that should count, contain this text.
        auto r = box.run({"analyze", "log", "--since", "1h", "--grep", "ret=-", "--store_dir", (root / "out").string(),
                          "--temp_dir", (root / "tmp").string(), "--inner_config", "vxdiag.logger.silent=true"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        auto doc = vxtest::silent_result(r.out);
        ASSERT_EQ(doc["code"], 200) << r.out;
        std::map<std::string, int> counted;
        for (const auto& row : doc["data"]["result"])
            if (row["Count"].is_number()) counted[row["Node"]] += row["Count"].get<int>();
        // Both nodes must report numeric counts.
        ASSERT_EQ(counted.size(), 2u) << doc.dump();
        for (const auto& [name, n] : counted) EXPECT_EQ(n, want) << name;
    }
}

}  // namespace analyze_log_test
