// `analyze flt_trace` online with the built binary: server and proxy nodes
// run locally and through the sshd, the proxies narrowed through the audit
// rows of the fixture (tests/fixtures/sys_tenant/93_flt_trace.sql) behind a
// relay that plays a 4.2.1.0 server.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "../unit/cli_process.hpp"
#include "cli_result.hpp"
#include "sql_relay.hpp"
#include "test_db.hpp"

namespace analyze_flt_trace_test {

using cli_test::CliSandbox;
namespace fs = std::filesystem;
namespace rr = vxtest::relay_rules;

namespace {

const std::string ROOT = "00000000-0000-0000-0000-000000000000";
const std::string ID = "0005d1a2-3b4c-5d6e-7f80-91a2b3c4d5e6";

// Falls back to `def` when the variable is unset or set to the empty string.
std::string env_or(const char* name, const char* def) {
    const char* v = std::getenv(name);
    return v && *v ? v : def;
}

// Builds one trace-log line: the timestamp text, then a JSON span whose end_ts is start_us + 1000
// (1230811200000000 gives 1230811200001000). `tags` is spliced in before the closing brace, so it
// must start with a comma. `name` is inserted unescaped, so "bad\tname" puts a raw tab into the
// JSON.
std::string span(const std::string& trace, const std::string& id, const std::string& parent, const std::string& name,
                 long long start_us, const std::string& time_text = "2009-01-01 12:00:00",
                 const std::string& tags = "") {
    return "[" + time_text + ".000001] TRACE [TRACE] x.cpp:1 {\"trace_id\":\"" + trace + "\",\"name\":\"" + name +
           "\",\"id\":\"" + id + "\",\"start_ts\":" + std::to_string(start_us) + ",\"end_ts\":" +
           std::to_string(start_us + 1000) + ",\"parent_id\":\"" + parent + "\"" + tags + "}\n";
}

// Creates missing parent directories, since node log trees such as s2/log do not exist yet.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    cli_test::write_file(p.string(), text);
}

std::string local_node(const fs::path& home) {
    return "      - ip: 127.0.0.1\n        ssh_type: local\n        home_path: " + home.string() + "\n";
}

std::string ssh_node(const fs::path& home) {
    return "      - ip: 127.0.0.2\n        ssh_port: " + vxtest::TestSshd::port_text() + "\n        ssh_username: root\n        ssh_key_file: " +
           env_or("VXDIAG_SERVICES_DIR", "/tmp/vxdiag-services") + "/sshd/client_key\n        home_path: " +
           home.string() + "\n";
}

const char* kDeadProxy = "      - ip: 127.0.0.3\n        ssh_port: 1\n        home_path: /nowhere\n";

struct Cluster {
    CliSandbox box;
    vxtest::SqlRelay relay;
    Cluster() : relay(rules()) {}
    static std::vector<vxtest::RelayRule> rules() {
        auto r = rr::vexora("4.2.1.0");
        r.push_back(rr::rename("vexora.gv$vx_sql_audit", "vxtest_flt.`gv$vx_sql_audit`"));
        r.push_back(rr::rename("usec_to_time", "vxtest_flt.usec_to_time"));
        return r;
    }
    fs::path home(const std::string& name) const { return fs::path(box.home) / name; }
    // Writes the config to .vxdiag/config.yml under the sandbox home, because run passes no -c.
    // With `with_db` false the database keys are omitted entirely.
    void config(const std::string& servers, const std::string& proxies, bool with_db = true) {
        std::string db = with_db ? "  db_host: 127.0.0.1\n  db_port: " + std::to_string(relay.port()) +
                                       "\n  tenant_sys:\n    user: '" + vxtest::TestDb::user() + "'\n    password: '" +
                                       vxtest::TestDb::password() + "'\n"
                                 : "";
        fs::create_directories(box.home + "/.vxdiag");
        cli_test::write_file(box.home + "/.vxdiag/config.yml", "vxcluster:\n" + db + "  servers:\n    nodes:\n" + servers +
                                                                   "vxproxy:\n  servers:\n    nodes:\n" + proxies);
    }
    cli_test::CliRun run(const std::string& id, bool silent = true) {
        // The temp dir is created before each run so work_dirs_left can test it for emptiness;
        // fs::is_empty would throw on a missing directory.
        fs::create_directories(home("tmpw"));
        std::vector<std::string> a = {"analyze", "flt_trace", "--flt_trace_id", id, "--store_dir", home("out").string(),
                                      "--temp_dir", home("tmpw").string(), "-v"};
        if (silent) a.insert(a.end(), {"--inner_config", "vxdiag.logger.silent=true"});
        return box.run(a);
    }
    bool work_dirs_left() const { return !fs::is_empty(home("tmpw")); }
};

// Uses EXPECT, not ASSERT, so the document is returned even when the code is wrong, and later
// checks still report their own failures.
nlohmann::json ok(const cli_test::CliRun& r) {
    auto doc = vxtest::silent_result(r.out);
    EXPECT_EQ(doc["code"], 200) << r.out << r.err;
    return doc;
}

std::string report_of(const nlohmann::json& doc, const std::string& id) {
    // The report is <trace id>.txt inside the store_dir that the reply names.
    return cli_test::read_file((fs::path(doc["data"]["store_dir"].get<std::string>()) / (id + ".txt")).string());
}

}  // namespace

TEST(AnalyzeFltTraceOnline, ProxiesNarrowedBySqlTraceIds) {
    Cluster c;
    // The root span carries the SQL trace id tag that the audit lookup uses. The second line
    // belongs to another trace id and must not reach the report.
    write(c.home("s1/log/trace.log"), span(ID, "r", ROOT, "com_query_process", 1230811200000000, "2009-01-01 12:00:00",
                                           ",\"tags\":[{\"trace\":\"YB7F000001-0005D1A2B3C4D5E6-0-0\"}]") +
                                          span("ffffffff-0000-0000-0000-000000000000", "x", ROOT, "other", 1));
    write(c.home("s2/log/trace.log.20240501"), span(ID, "c", "r", "sql_execute", 1230811200000100));
    write(c.home("p1/log/vxproxy_trace.log"), span(ID, "p1", "r", "local_proxy_span", 1230811200000050));
    write(c.home("p2/log/vxproxy_trace.log"), span(ID, "p2", "r", "sshd_proxy_span", 1230811200000060));
    c.config(local_node(c.home("s1")) + ssh_node(c.home("s2")),
             local_node(c.home("p1")) + ssh_node(c.home("p2")) + kDeadProxy);
    auto r = c.run(ID, false);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Starting to filter vxproxy nodes based on client_ip from vexora.gv$vx_sql_audit for FLT "
                         "trace_id: " + ID),
              std::string::npos)
        << r.out << r.err;
    EXPECT_NE(r.out.find("Original vxproxy nodes count: 3"), std::string::npos);
    EXPECT_NE(r.out.find("Found 1 distinct client_ip(s): 127.0.0.2"), std::string::npos);
    EXPECT_NE(r.out.find("Successfully filtered vxproxy nodes: 3 -> 1 nodes (reduced by 2 nodes)"), std::string::npos);
    // The audit lookup used the tag value from the server span.
    EXPECT_TRUE(c.relay.saw("trace_id IN ('YB7F000001-0005D1A2B3C4D5E6-0-0')"));
    EXPECT_FALSE(c.relay.saw("vxtest_flt.usec_to_time"));  // the first strategy answered

    // Rotated trace logs may be gzip-compressed: searched decompressed on the
    // node; one gzip cannot read is named as not read.
    write(c.home("s2/log/trace.log.20240430.gz.src"), span(ID, "z", "r", "rotated_span", 1230811200000200));
    // The source file is compressed and then removed, so only the .gz copy remains to be searched.
    ASSERT_EQ(std::system(("gzip -c " + c.home("s2/log/trace.log.20240430.gz.src").string() + " > " +
                           c.home("s2/log/trace.log.20240430.gz").string() + " && rm " +
                           c.home("s2/log/trace.log.20240430.gz.src").string())
                              .c_str()),
              0);
    // The gzip magic bytes followed by junk make this file look compressed while it cannot be
    // decompressed, which should produce the single not_read entry.
    write(c.home("s1/log/trace.log.20240429.gz"), "\x1f\x8b but not gzip data");
    // A compressed copy cut short: its lines before the break are searched,
    // and the file is named as read in part with where it broke.
    std::string many = span(ID, "y", "r", "cut_span", 1230811200000300);
    // The matching span is written first, followed by 3000 filler lines of other trace ids, so
    // cutting the compressed file keeps cut_span while the stream still breaks.
    for (int i = 0; i < 3000; ++i) many += span("ffffffff-0000-0000-0000-00000000000" + std::to_string(i % 10), "o", "r", "o", i);
    write(c.home("s2/log/trace.log.20240428.src"), many);
    ASSERT_EQ(std::system(("gzip -c " + c.home("s2/log/trace.log.20240428.src").string() + " > " +
                           c.home("s2/log/trace.log.20240428.gz").string() + " && rm " +
                           c.home("s2/log/trace.log.20240428.src").string())
                              .c_str()),
              0);
    std::string gz = cli_test::read_file(c.home("s2/log/trace.log.20240428.gz").string());
    // Keeps the first 3/5 of the compressed bytes.
    write(c.home("s2/log/trace.log.20240428.gz"), gz.substr(0, gz.size() * 3 / 5));
    r = c.run(ID);
    auto doc = ok(r);
    std::string report = report_of(doc, ID);
    for (const char* s : {"└─com_query_process", "VXSERVER (127.0.0.1)", "sql_execute", "VXSERVER (127.0.0.2)",
                          "sshd_proxy_span", "VXPROXY (127.0.0.2)", "rotated_span", "cut_span"})
        EXPECT_NE(report.find(s), std::string::npos) << s << "\n" << report;
    ASSERT_EQ(doc["data"]["not_read"].size(), 1u) << doc.dump();
    EXPECT_EQ(doc["data"]["not_read"][0], "127.0.0.1: cannot read " + c.home("s1/log/trace.log.20240429.gz").string() +
                                              ": gzip could not decompress it");
    EXPECT_NE(report.find("Not read: 127.0.0.1: cannot read "), std::string::npos);
    ASSERT_EQ(doc["data"]["read_in_part"].size(), 1u) << doc.dump();
    const std::string note = doc["data"]["read_in_part"][0];
    // rfind with position 0 is a prefix test; the line number after the prefix depends on where
    // the data breaks, so it is not compared.
    EXPECT_EQ(note.rfind("Read in part: 127.0.0.2:" + c.home("s2/log/trace.log.20240428.gz").string() +
                             ": the gzip data ends early after line ",
                         0),
              0u)
        << note;
    EXPECT_NE(report.find(note + "\n"), std::string::npos);
    EXPECT_EQ(report.find("local_proxy_span"), std::string::npos);
    EXPECT_EQ(report.find("other"), std::string::npos);
    fs::path dir = doc["data"]["store_dir"].get<std::string>();
    // Fetched files are stored per node address, named by node type and trace id.
    EXPECT_TRUE(fs::exists(dir / "127.0.0.2" / ("VXPROXY-" + ID)));
    EXPECT_TRUE(fs::exists(dir / "127.0.0.2" / ("VXSERVER-" + ID)));
    EXPECT_FALSE(c.work_dirs_left());
}

// A span line no repair decodes (a raw tab in a text) is named by the
// node's own log file and its line there, not by the search's result file:
// over SSH and on the local node, in a plain and in a compressed log.
TEST(AnalyzeFltTraceOnline, SkippedLinesNamedByTheNodesFileAndLine) {
    Cluster c;
    const std::string id3 = "0005d1a2-dddd-eeee-ffff-000000000003";
    std::string text = "other\nwork\n" + span(id3, "r", ROOT, "root_span", 1230811200000000) + "more\n" +
                       span(id3, "b", "r", "bad\tname", 1230811200000100) + span(id3, "c", "r", "good", 1230811200000200);
    write(c.home("s1/log/trace.log"), text);
    write(c.home("s2/log/trace.log.1"), text);
    // gzip replaces trace.log.1 with trace.log.1.gz on the local node.
    ASSERT_EQ(std::system(("gzip " + c.home("s2/log/trace.log.1").string()).c_str()), 0);
    // The roles are swapped against the first test: the plain log sits on the SSH node and the
    // compressed log on the local node. No proxies are configured.
    c.config(ssh_node(c.home("s1")) + local_node(c.home("s2")), "");
    auto r = c.run(id3);
    auto doc = ok(r);
    // One undecodable line per node gives 2.
    EXPECT_EQ(doc["data"]["skipped_lines"], 2);
    std::string log = c.box.trace_log();
    for (const std::string& source : {"127.0.0.2:" + c.home("s1/log/trace.log").string(),
                                      "127.0.0.1:" + c.home("s2/log/trace.log.1.gz").string()})
        EXPECT_NE(log.find("skip a line no repair decodes: " + source + " line 5: [2009-01-01"), std::string::npos)
            << source << "\n" << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    // The fetched result files hold the found lines as they were, and the
    // spans around the broken one are all in the report.
    fs::path dir = doc["data"]["store_dir"].get<std::string>();
    // The fetched file keeps exactly the three span lines, raw tab included; the non-span lines
    // are not part of it.
    std::string fetched = cli_test::read_file((dir / "127.0.0.2" / ("VXSERVER-" + id3)).string());
    EXPECT_EQ(fetched, span(id3, "r", ROOT, "root_span", 1230811200000000) +
                           span(id3, "b", "r", "bad\tname", 1230811200000100) +
                           span(id3, "c", "r", "good", 1230811200000200));
    std::string report = report_of(doc, id3);
    EXPECT_NE(report.find("─good"), std::string::npos) << report;
    EXPECT_FALSE(c.work_dirs_left());
}

TEST(AnalyzeFltTraceOnline, SharedAddressCountsOnceAndTimeWindow) {
    Cluster c;
    const std::string id2 = "0005d1a2-aaaa-bbbb-cccc-000000000001";
    // No SQL trace id in the server lines: the audit rows are asked by time.
    write(c.home("s1/log/trace.log"), span(id2, "r", ROOT, "root_span", 978307201000000, "2001-01-01 00:00:01"));
    write(c.home("s2/log/trace.log"), span(id2, "c", "r", "second_server", 978393599000000, "2001-01-01 23:59:59"));
    write(c.home("p1/log/trace.log"), span(id2, "p", "r", "proxy_span", 978350400000000, "2001-01-01 12:00:00"));
    // Two server nodes and a proxy on one address share one node directory.
    c.config(local_node(c.home("s1")) + local_node(c.home("s2")), local_node(c.home("p1")) + kDeadProxy);
    auto r = c.run(id2);
    auto doc = ok(r);
    std::string report = report_of(doc, id2);
    // With no SQL trace id tag in the server lines, the audit query falls back to filtering by
    // request time.
    EXPECT_TRUE(c.relay.saw("vxtest_flt.usec_to_time(request_time) >= "));
    fs::path node_dir = fs::path(doc["data"]["store_dir"].get<std::string>()) / "127.0.0.1";
    EXPECT_TRUE(fs::exists(node_dir / ("VXSERVER-" + id2)));
    EXPECT_TRUE(fs::exists(node_dir / ("VXSERVER-" + id2 + ".1")));  // the second fetch into a taken name
    EXPECT_TRUE(fs::exists(node_dir / ("VXPROXY-" + id2)));
    // Each file counted once: one row per span.
    EXPECT_EQ(cli_test::count(report, "├─root_span"), 0u);
    EXPECT_EQ(cli_test::count(report, "└─root_span"), 1u) << report;
    EXPECT_EQ(cli_test::count(report, "─second_server"), 1u) << report;
    EXPECT_EQ(cli_test::count(report, "─proxy_span"), 1u) << report;
    std::string log = c.box.trace_log();
    EXPECT_NE(log.find("Successfully filtered vxproxy nodes: 2 -> 1 nodes (reduced by 1 nodes)"), std::string::npos);
    EXPECT_FALSE(c.work_dirs_left());
}

TEST(AnalyzeFltTraceOnline, FallbacksToTheFullLinkIdAndToAllProxies) {
    Cluster c;
    struct Case {
        std::string id;
        bool with_db;
        std::vector<std::string> messages;
        bool local_proxy_fetched;
    };
    const std::string known = "f1f1f1f1-0000-4000-8000-00000000abcd";
    const std::string unknown = "e3e3e3e3-0000-4000-8000-00000000abcd";
    const std::string elsewhere = "f2f2f2f2-0000-4000-8000-00000000abcd";  // served by a proxy not configured
    // One Cluster serves all cases; each case rewrites the logs and the config. known: the direct
    // trace_id query picks 127.0.0.2. unknown: no client_ip, so all 3 proxies are tried and the
    // dead one fails. elsewhere: a client_ip that no configured proxy matches, so all proxies are
    // used.
    for (const auto& k : std::vector<Case>{
             {known, true, {"Trying direct FLT trace_id query as fallback", "Matched vxproxy node: 127.0.0.2"}, false},
             {unknown,
              true,
              {"No client_ip found in vexora.gv$vx_sql_audit, using all vxproxy nodes",
               "No matching vxproxy nodes found by client_ip, fallback to old strategy: collect logs from all 3 "
               "vxproxy node(s)",
               "127.0.0.3: failed, Please check the conf."},
              true},
             {elsewhere, true, {"No vxproxy nodes matched the client_ip(s), using all vxproxy nodes"}, true}}) {
        // Tags every failure in this iteration with the case's trace id.
        SCOPED_TRACE(k.id + (k.with_db ? "" : " without db_host"));
        write(c.home("s1/log/trace.log"), span(k.id, "r", ROOT, "root_span", 915192000000000, "1999-01-01 12:00:00"));
        write(c.home("p1/log/trace.log"), span(k.id, "p1", "r", "local_proxy_span", 915192000000100));
        write(c.home("p2/log/trace.log"), span(k.id, "p2", "r", "sshd_proxy_span", 915192000000200));
        c.config(local_node(c.home("s1")), local_node(c.home("p1")) + ssh_node(c.home("p2")) + kDeadProxy, k.with_db);
        auto r = c.run(k.id);
        auto doc = ok(r);
        std::string log = c.box.trace_log();
        for (const auto& m : k.messages) EXPECT_NE(log.find(m), std::string::npos) << m;
        std::string report = report_of(doc, k.id);
        // sshd_proxy_span is expected in every case, since p2 is kept by each of the three paths.
        EXPECT_NE(report.find("sshd_proxy_span"), std::string::npos);
        // The local proxy's span appears only in the cases that fall back to all proxies.
        EXPECT_EQ(report.find("local_proxy_span") != std::string::npos, k.local_proxy_fetched) << report;
        EXPECT_FALSE(c.work_dirs_left());
    }
}

}  // namespace analyze_flt_trace_test
