// `analyze queue` with the built binary: the tenant's units from the fixture
// through a relay that chooses the server version (4.x views or the 3.x
// resource pools), a local node and an sshd node with server logs, the
// result table, the per-node CSV and the failures.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "../unit/cli_process.hpp"
#include "cli_result.hpp"
#include "common/tool/time_utils.hpp"
#include "handler/analyzer/analyze_queue_handler.hpp"
#include "sql_relay.hpp"
#include "test_db.hpp"

namespace analyze_queue_test {

using cli_test::CliSandbox;
using namespace vxdiag;
namespace fs = std::filesystem;
namespace rr = vxtest::relay_rules;

namespace {

std::string env_or(const char* name, const char* def) {
    const char* v = std::getenv(name);
    return v && *v ? v : def;
}

std::string ago(int minutes) {
    return TimeUtils::timestamp_to_text(TimeUtils::get_current_us_timestamp() - int64_t(minutes) * 60000000);
}

void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    cli_test::write_file(p.string(), text);
}

// Builds one dump_tenant_info line. The time gets ".123456" appended, which is why parsed
// timestamps end in that fraction.
std::string dump_line(const std::string& time, const std::string& tenant_id, const std::string& body) {
    return "[" + time + ".123456] INFO  [SERVER] dump_tenant_info (x.cpp:1) [1][T0][Y0-0] dump tenant info(tenant={id:" +
           tenant_id + ", " + body + "})\n";
}

// This node also sets an ssh_password. The last tests check that this value never shows in stdout,
// stderr or the trace log.
std::string ssh_node(const fs::path& home) {
    return "      - ip: 127.0.0.2\n        ssh_port: " + vxtest::TestSshd::port_text() + "\n        ssh_username: root\n        ssh_key_file: " +
           env_or("VXDIAG_SERVICES_DIR", "/tmp/vxdiag-services") + "/sshd/client_key\n        ssh_password: "
           "Secret-pw-77\n        home_path: " + home.string() + "\n";
}

// Pairs a sandbox with a SQL relay that answers as the given server version. config points db_port
// at the relay, so every cluster query passes through it.
struct Cluster {
    CliSandbox box;
    vxtest::SqlRelay relay;
    explicit Cluster(const std::string& version) : relay(rr::vexora(version)) {}
    void config(const std::string& nodes) {
        fs::create_directories(box.home + "/.vxdiag");
        cli_test::write_file(box.home + "/.vxdiag/config.yml",
                             "vxcluster:\n  db_host: 127.0.0.1\n  db_port: " + std::to_string(relay.port()) +
                                 "\n  tenant_sys:\n    user: '" + vxtest::TestDb::user() + "'\n    password: '" +
                                 vxtest::TestDb::password() + "'\n  servers:\n    nodes:\n" + nodes);
    }
    // Prepends the fixed arguments (command, one-hour window, silent logger) to the test's extra
    // arguments.
    cli_test::CliRun run(std::vector<std::string> extra) {
        std::vector<std::string> a = {"analyze", "queue", "--since", "1h", "--inner_config", "vxdiag.logger.silent=true"};
        a.insert(a.end(), extra.begin(), extra.end());
        return box.run(a);
    }
};

}  // namespace

TEST(AnalyzeQueue, RecordsCountsAndCsv) {
    std::string text =
        dump_line("2024-05-01 10:00:00", "1002",
                  "req_queue:total_size=120, multi_level_queue:total_size=3, group_id = 1,queue_size = 60, "
                  "group_id = 10,queue_size = 0") +
        dump_line("2024-05-01 10:00:10", "1002", "req_queue:total_size=50") + "no time here\n";
    // The third line carries no timestamp and yields no record, so only two records are parsed.
    auto records = AnalyzeQueueHandler::parse_log_lines(text);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0][0].second, "2024-05-01 10:00:00.123456");
    // The first record holds five fields: the timestamp, the two total sizes and the two group
    // queue sizes.
    EXPECT_EQ(records[0].size(), 5u);
    // The second record gets "NA" for each field that appeared in the first record but is absent
    // from its own line.
    EXPECT_EQ(records[1][2], std::make_pair(std::string("multi_level_queue_total_size"), std::string("NA")));
    EXPECT_EQ(records[1][3], std::make_pair(std::string("group_id_1_queue_size"), std::string("NA")));
    auto [count, max] = AnalyzeQueueHandler::count_and_find_max_queues({records}, 50);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(max, 120);
    // At threshold 120, the value 120 itself is not counted, and both the count and the max are 0.
    auto [c2, m2] = AnalyzeQueueHandler::count_and_find_max_queues({records}, 120);
    EXPECT_EQ(c2, 0);
    EXPECT_EQ(m2, 0);

    // Two files with different groups: one header in first-met order, "NA" where missing.
    auto second = AnalyzeQueueHandler::parse_log_lines(
        dump_line("2024-05-01 10:00:20", "1002", "req_queue:total_size=1, group_id = 7,queue_size = \"9\"") +
        dump_line("2024-05-01 10:00:30", "1002", "note=\"a,b\" group_id = 7,queue_size = 4"));
    // The directory name includes the process id, so concurrent test processes do not share it.
    std::string dir = fs::temp_directory_path() / ("vxq_csv_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::string csv = dir + "/node_results.csv";
    // The header is the union of keys in first-met order, so group 7 comes after groups 1 and 10.
    ASSERT_TRUE(AnalyzeQueueHandler::write_to_csv({records, second}, csv));
    std::string got = cli_test::read_file(csv);
    EXPECT_EQ(got.substr(0, got.find("\r\n")),
              "timestamp,req_queue_total_size,multi_level_queue_total_size,group_id_1_queue_size,group_id_10_queue_size,"
              "group_id_7_queue_size");
    // In this row only group 7 is known (4); every other column is NA. The quoted "a,b" must not
    // add a column.
    EXPECT_NE(got.find("\r\n2024-05-01 10:00:30.123456,NA,NA,NA,NA,4\r\n"), std::string::npos) << got;
    // Python's csv reader must see 5 rows (the header plus 2 + 2 records) of 6 columns, with the
    // value 4 in the last column of the last row. This checks the quoting and the CRLF line ends.
    auto py = vxtest::run_shell("python3 -c 'import csv,sys; r=list(csv.reader(open(sys.argv[1], newline=\"\"))); "
                                "print(len(r), len(r[0]), r[4][5])' " + vxdiag::shell_quote(csv));
    EXPECT_EQ(py.output, "5 6 4\n");
    // Given only an empty record list, write_to_csv returns false.
    EXPECT_FALSE(AnalyzeQueueHandler::write_to_csv({{}}, dir + "/none.csv"));
    fs::remove_all(dir);

    // Only vxserver.log and its numeric-suffix rotations are kept, including ones under a
    // directory; .wf, .gz and .old are dropped.
    EXPECT_EQ(AnalyzeQueueHandler::keep_server_logs({"vxserver.log", "vxserver.log.1", "vxserver.log.wf",
                                                     "vxserver.log.gz", "vxserver.log.old", "x/vxserver.log.12"}),
              (std::vector<std::string>{"vxserver.log", "vxserver.log.1", "x/vxserver.log.12"}));
}

TEST(AnalyzeQueue, TenantNodesOnBothVersions) {
    // The relay answers as one 4.x and one 3.x version, and the check below expects a different
    // table to be queried for each.
    for (const char* version : {"4.2.1.0", "3.2.4.0"}) {
        Cluster c(version);
        fs::path home = fs::path(c.box.home) / "node";
        std::string now = ago(5), now2 = ago(4);
        // Tenants 1003 and 10021 carry larger sizes. 10021 starts with 1002, so counting its line
        // would push the max to 999. The plain line has no dump at all.
        write(home / "log/vxserver.log",
              dump_line(now, "1002",
                        "req_queue:total_size=120, multi_level_queue:total_size=3, group_id = 1,queue_size = 60, "
                        "group_id = 10,queue_size = 0") +
                  dump_line(now2, "1003", "req_queue:total_size=999") + dump_line(now2, "10021", "req_queue:total_size=999") +
                  "[" + now2 + ".1] INFO plain line\n");
        // The .wf and .old files also hold 999. They must be skipped, or the max would no longer
        // be 120.
        write(home / "log/vxserver.log.wf", dump_line(now, "1002", "req_queue:total_size=999"));
        write(home / "log/vxserver.log.old", dump_line(now, "1002", "req_queue:total_size=999"));
        // 10.0.0.1 is configured but hosts no unit of t1 (its units are on 10.0.0.12 and 10.0.0.2).
        c.config(ssh_node(home) + "      - ip: 10.0.0.1\n        ssh_port: 1\n        home_path: /nowhere\n");
        auto r = c.run({"--tenant", "t1", "--store_dir", (fs::path(c.box.home) / "out").string()});
        ASSERT_EQ(r.status, 0) << version << r.out << r.err;
        auto doc = vxtest::silent_result(r.out);
        ASSERT_EQ(doc["code"], 200) << r.out;
        std::string table = doc["data"]["result"];
        EXPECT_NE(table.find("| 127.0.0.2 |"), std::string::npos) << table;
        EXPECT_EQ(table.find("10.0.0.1 "), std::string::npos) << table;
        EXPECT_NE(table.find("|   yes    |"), std::string::npos) << table;
        // With no --queue given, two values lie above the threshold and the max is 120.
        EXPECT_NE(table.find("|           2            |    120    |"), std::string::npos) << table;
        EXPECT_TRUE(c.relay.saw(std::string(version) == "4.2.1.0" ? "DBA_VX_UNITS" : "__all_resource_pool"));
        fs::path pack;
        for (auto& e : fs::directory_iterator(fs::path(c.box.home) / "out")) pack = e.path();
        std::string csv = cli_test::read_file((pack / "remote_127_0_0_2/node_results.csv").string());
        // Two CRLFs in the node CSV mean the header plus one record, which is the single in-window
        // dump of that tenant.
        EXPECT_EQ(cli_test::count(csv, "\r\n"), 2u) << csv;
        EXPECT_NE(cli_test::read_file((pack / "result_details.txt").string()).find("Over Queue Limit Count"),
                  std::string::npos);
    }
}

// A server log with a block of NUL bytes and lines of bytes that are no
// UTF-8 between the tenant's dump lines: the node's grep reads them as text,
// so every size is counted (it used to answer "no / 0 / 0").
TEST(AnalyzeQueue, NulBlocksAndInvalidUtf8AreRead) {
    Cluster c("4.2.1.0");
    fs::path home = fs::path(c.box.home) / "node";
    std::string text;
    // Each round writes a dump line, a NUL block, then a line with invalid bytes whose tail is
    // another dump line. substr(1) removes that dump line's leading "[", so the dump sits
    // mid-line.
    for (int i = 0; i < 3; ++i) {
        text += dump_line(ago(5), "1002", "req_queue:total_size=" + std::to_string(100 + i) + ", multi_level_queue:total_size=1");
        text += std::string(70000, '\0') + "\n";
        text += "[" + ago(5) + ".1] INFO caf\xe9 \xff\xfe " + dump_line(ago(5), "1002", "req_queue:total_size=" +
                std::to_string(200 + i)).substr(1);
    }
    // NUL bytes inside the last line too; it keeps its time, which places the file in the window.
    std::string last = dump_line(ago(4), "1002", "req_queue:total_size=450");
    // Drops the final newline, appends 10 NUL bytes, then ends the line.
    text += last.substr(0, last.size() - 1) + std::string(10, '\0') + "\n";
    write(home / "log/vxserver.log", text);
    c.config(ssh_node(home));
    auto r = c.run({"--tenant", "t1"});
    auto doc = vxtest::silent_result(r.out);
    ASSERT_EQ(doc["code"], 200) << r.out << r.err;
    std::string table = doc["data"]["result"];
    EXPECT_NE(table.find("|   yes    |"), std::string::npos) << table;
    // 100, 101, 102, 200, 201, 202 and 450 lie above 50.
    EXPECT_NE(table.find("|           7            |    450    |"), std::string::npos) << table;
}

TEST(AnalyzeQueue, TenantErrorsAndQuotedNames) {
    Cluster c("4.2.1.0");
    fs::path home = fs::path(c.box.home) / "node";
    write(home / "log/vxserver.log", dump_line(ago(5), "1002", "req_queue:total_size=50"));
    c.config(ssh_node(home));
    // --queue 49 puts the size 50 above the limit. -v raises verbosity, which must still not
    // reveal the password.
    auto r = c.run({"--tenant", "t1", "--queue", "49", "-v"});
    auto doc = vxtest::silent_result(r.out);
    ASSERT_EQ(doc["code"], 200) << r.out << r.err;
    std::string table = doc["data"]["result"];
    EXPECT_NE(table.find("127.0.0.2"), std::string::npos) << table;
    EXPECT_NE(table.find("|   yes    |"), std::string::npos) << table;
    EXPECT_EQ(r.out.find("Secret-pw-77"), std::string::npos);
    EXPECT_EQ(r.err.find("Secret-pw-77"), std::string::npos);
    EXPECT_EQ(c.box.trace_log().find("Secret-pw-77"), std::string::npos);

    // A name holding quotes and a backslash is one bound value: it names no tenant.
    for (const char* name : {"nobody", "t1' or '1'='1", "t1\\"}) {
        r = c.run({"--tenant", name});
        doc = vxtest::silent_result(r.out);
        EXPECT_EQ(doc["code"], 500) << name;
        EXPECT_EQ(doc["error_data"], "init option failed: tenant is " + std::string(name) + " not  in this cluster ");
    }
    // With the logger not silent, the same message reaches the console.
    r = c.run({"--tenant", "nobody", "--inner_config", "vxdiag.logger.silent=false"});
    EXPECT_NE((r.out + r.err).find("tenant is nobody not  in this cluster "), std::string::npos) << r.out;

    r = c.run({});
    doc = vxtest::silent_result(r.out);
    EXPECT_EQ(doc["error_data"], "init option failed: --tenant option was not provided");
    // A non-numeric --queue is rejected with exit status 2.
    r = c.run({"--tenant", "t1", "--queue", "abc"});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
}

}  // namespace analyze_queue_test
