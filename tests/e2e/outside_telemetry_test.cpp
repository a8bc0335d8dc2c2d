// Usage reports against a local HTTPS report endpoint: what the server
// receives, when nothing is sent, and the cluster summary from the local
// database standing in for the sys tenant.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "../unit/cli_process.hpp"
#include "common/context.hpp"
#include "outside_test_server.hpp"
#include "telemetry/telemetry.hpp"
#include "test_db.hpp"

namespace outside_telemetry_test {

using namespace vxdiag;
using namespace vxdiag::testing_util;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const char* REPORT = "/api/web/vexora/report";
// Key used to mask values in reports; tests recompute masked values with it instead of writing
// them out.
const char* SECRET = "k3yS3cr3";

// Starts an HTTPS endpoint answering "ok" on the report path as soon as it is built; certs
// precedes server because the server is built from them.
struct ReportEndpoint {
    TestCerts certs;
    TlsServer server{certs};
    ReportEndpoint() {
        server.svr().Post(REPORT, [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
        server.start();
    }
    // The inner_config arguments each run needs. with_endpoint=false drops only the report server,
    // so the no-endpoint path is exercised with the same CA and key.
    std::vector<std::string> settings(bool with_endpoint = true) const {
        std::vector<std::string> s = {"--inner_config", "vxdiag.services.ca_file=" + certs.ca_file, "--inner_config",
                                      std::string("vxdiag.services.telemetry_secret=") + SECRET};
        if (with_endpoint) s.insert(s.end(), {"--inner_config", "vxdiag.services.telemetry_server=" + server.host()});
        return s;
    }
};

// Takes a by value so the caller's list is untouched, and returns a followed by b.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Falls back to def both when the variable is unset and when it is set but empty.
std::string env_or(const char* name, const char* def) {
    const char* v = std::getenv(name);
    return v && *v ? v : def;
}

}  // namespace

// The command line carries a database address, passwords and a config password. The single report
// must hold none of them in raw form.
TEST(Telemetry, OneReportPerRunWithNothingSecretOrRaw) {
    ReportEndpoint ep;
    cli_test::CliSandbox box;
    auto args = concat({"gather", "log", "--since", "1h", "--config", "db_host=10.1.2.3", "--config",
                        "tenant_sys.password=pw1234", "--config", "ssh_password=hunter2", "--config_password",
                        "cfgpass99"},
                       ep.settings());
    cli_test::CliRun r = box.run(args);
    ASSERT_EQ(ep.server.count("POST", REPORT), 1u) << r.out << r.err;
    auto got = ep.server.received().back();
    // The key and the raw db_host are checked along with the passwords. In the run's own output,
    // only a quoted occurrence (the value right after a double quote) counts as leaked.
    for (const char* secret : {"pw1234", "hunter2", "cfgpass99", SECRET, "10.1.2.3"}) {
        EXPECT_THAT(got.body, Not(HasSubstr(secret))) << secret;
        EXPECT_THAT(r.out + r.err, Not(HasSubstr(std::string("\"") + secret))) << secret;
    }
    EXPECT_EQ(got.headers.count("Content-Encoding"), 0u);  // the body is not compressed
    EXPECT_EQ(got.headers["Content-Type"], "application/json");

    Value body = Value::parse(got.body);
    const Value& c = body["content"];
    EXPECT_EQ(body["component"], "vxdiag");
    EXPECT_EQ(c["reporter"], "vxdiag");
    // Only the length of eventId is fixed, at 64 characters.
    EXPECT_EQ(c["eventId"].get<std::string>().size(), 64u);
    EXPECT_THAT(c["vxdiagVersion"].get<std::string>(), HasSubstr("Vexora Diagnostic Tool: 5.0.0\nBUILD_TIME: "));
    std::string cmd = c["cmd_info"];
    EXPECT_THAT(cmd, HasSubstr("cmd: " + std::string(VXDIAG_BINARY) + " gather log. args:['--since', '1h', "));
    EXPECT_THAT(cmd, HasSubstr("'tenant_sys.password=***'"));
    // db_host appears as the keyed digest of the address, computed here with the same function and
    // key rather than hard-coded.
    EXPECT_THAT(cmd, HasSubstr("db_host=" + Telemetry::hmac_hex(SECRET, "10.1.2.3")));
    // A gather log run with no database reached reports an empty check_info object and neither
    // cluster_info nor vxversion.
    EXPECT_EQ(c["check_info"], Value::object());
    EXPECT_FALSE(c.contains("cluster_info"));
    EXPECT_FALSE(c.contains("vxversion"));

    // The report file holds the same bytes, readable by the user only.
    std::string file = box.home + "/.vxdiag/.vxdiag_telemetry.txt";
    EXPECT_EQ(cli_test::read_file(file), got.body);
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // Masking with 0777 drops the file-type bits; 0600 means owner read and write only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Telemetry, SwitchedOffSendsAndWritesNothing) {
    ReportEndpoint ep;
    struct Case {
        std::string value;
        bool sent;
    };
    // Only "false" in these three casings switches reports off; "no" and "0" still send one report
    // and write the file.
    for (const Case& k : {Case{"false", false}, Case{"False", false}, Case{"FALSE", false}, Case{"no", true},
                          Case{"0", true}}) {
        SCOPED_TRACE(k.value);
        cli_test::CliSandbox box;
        // The endpoint is shared by all cases, so each case counts only the posts made since its
        // own start.
        size_t before = ep.server.count("POST", REPORT);
        box.run(concat({"rca", "list", "--inner_config", "vxdiag.basic.telemetry=" + k.value}, ep.settings()));
        EXPECT_EQ(ep.server.count("POST", REPORT) - before, k.sent ? 1u : 0u);
        EXPECT_EQ(std::filesystem::exists(box.home + "/.vxdiag/.vxdiag_telemetry.txt"), k.sent);
    }
    // No endpoint set: nothing written, nothing sent, and verbose output says so.
    cli_test::CliSandbox box;
    size_t before = ep.server.count("POST", REPORT);
    // -v raises verbosity so the line giving the reason reaches stdout.
    cli_test::CliRun r = box.run(concat({"rca", "list", "-v"}, ep.settings(false)));
    EXPECT_EQ(ep.server.count("POST", REPORT), before);
    EXPECT_FALSE(std::filesystem::exists(box.home + "/.vxdiag/.vxdiag_telemetry.txt"));
    EXPECT_THAT(r.out, HasSubstr("no report endpoint is set"));
}

TEST(Telemetry, SilentRunsReportTooAndStdoutKeepsOnlyTheDocument) {
    ReportEndpoint ep;
    cli_test::CliSandbox box;
    cli_test::CliRun r = box.run(concat({"rca", "list", "--inner_config", "vxdiag.logger.silent=true"}, ep.settings()));
    EXPECT_EQ(ep.server.count("POST", REPORT), 1u);
    // parse fails if stdout holds anything besides one JSON document, so any stray report output
    // would break this line. The run itself ends with code 500.
    Value doc = Value::parse(r.out);  // one JSON document and nothing else
    EXPECT_EQ(doc["code"], 500);
}

// Drives Telemetry in-process against the test database standing in for the sys tenant.
TEST(Telemetry, ClusterSummaryMasksServerAddresses) {
    ReportEndpoint ep;
    cli_test::CliSandbox box;
    ::setenv("HOME", box.home.c_str(), 1);
    std::filesystem::create_directories(box.home + "/.vxdiag");
    Telemetry t;
    Value inner{{"vxdiag",
                 {{"services",
                   {{"telemetry_server", ep.server.host()}, {"telemetry_secret", SECRET}, {"ca_file", ep.certs.ca_file}}}}}};
    t.configure(nullptr, inner);
    // work_tag must be on after configure with a reachable endpoint. The last test shows a cleared
    // tag leaves no report file.
    ASSERT_TRUE(t.work_tag());
    auto ctx = std::make_shared<HandlerContext>("gather_log", "gather_log");
    ctx->stdio = IO::fake();
    Value cluster{{"db_host", env_or("VXDIAG_TEST_DB_HOST", "127.0.0.1")},
                  {"db_port", vxtest::TestDb::port()},
                  {"tenant_sys",
                   {{"user", env_or("VXDIAG_TEST_DB_USER", "root@sys")},
                    {"password", env_or("VXDIAG_TEST_DB_PASSWORD", "Vx_test-2881")}}}};
    t.set_cluster_conn(ctx, cluster);
    // The second call is deliberate. The single POST checked below shows that calling again starts
    // no second summary or report.
    t.set_cluster_conn(ctx, cluster);  // the summary worker runs once per run
    t.push_check_info("vxserver", Value{{"fail_cases", {"a"}}, {"critical_cases", Value::array()}, {"warning_cases", {"b"}}});
    t.put_data();
    EXPECT_EQ(ep.server.count("POST", REPORT), 1u);
    ASSERT_TRUE(t.vxversion().has_value());
    // The version comes from the test database; only its "-v4" part is checked.
    EXPECT_THAT(*t.vxversion(), HasSubstr("-v4"));
    ASSERT_TRUE(t.cluster_info().has_value());
    Value rows = Value::parse(*t.cluster_info());
    ASSERT_TRUE(rows.is_array());
    ASSERT_FALSE(rows.empty());
    for (const auto& row : rows) {
        std::string ip = row["SVR_IP"];
        // Each SVR_IP is replaced by a 64-character value with no dots, so no raw address is left
        // in the summary.
        EXPECT_EQ(ip.size(), 64u);
        EXPECT_EQ(ip.find('.'), std::string::npos);
    }
    Value body = Value::parse(ep.server.received().back().body);
    EXPECT_EQ(body["content"]["cluster_info"], *t.cluster_info());
    EXPECT_EQ(body["content"]["check_info"]["vxserver"]["warning_cases"][0], "b");
    // Nothing in the summary looks like an IPv4 address.
    EXPECT_THAT(*t.cluster_info(), Not(::testing::ContainsRegex("[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+")));
}

// Both the endpoint and the database point at port 1 on loopback. The probe inside
// set_cluster_conn finds the endpoint unreachable and clears work_tag, so put_data writes no
// report file.
TEST(Telemetry, UnreachableEndpointFoundByTheProbeSwitchesReportsOff) {
    cli_test::CliSandbox box;
    ::setenv("HOME", box.home.c_str(), 1);
    Telemetry t;
    t.configure(nullptr, Value{{"vxdiag", {{"services", {{"telemetry_server", "127.0.0.1:1"}, {"telemetry_secret", SECRET}}}}}});
    auto ctx = std::make_shared<HandlerContext>("x", "x");
    ctx->stdio = IO::fake();
    t.set_cluster_conn(ctx, Value{{"db_host", "127.0.0.1"}, {"db_port", 1}});
    EXPECT_FALSE(t.work_tag());
    t.put_data();
    EXPECT_FALSE(std::filesystem::exists(box.home + "/.vxdiag/.vxdiag_telemetry.txt"));
}

}  // namespace outside_telemetry_test
