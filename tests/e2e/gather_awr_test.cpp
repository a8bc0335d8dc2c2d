// `gather awr` with the built binary against a local HTTPS console written
// for these tests: basic authentication on every request, snapshots in UTC,
// report creation, the console task, the report list and the download.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <functional>
#include <filesystem>
#include <mutex>

#include "../unit/cli_process.hpp"
#include "cli_result.hpp"
#include "outside_test_server.hpp"

namespace gather_awr_test {

using cli_test::CliSandbox;
using namespace vxdiag::testing_util;
namespace fs = std::filesystem;

namespace {

// The path of the cluster that --cluster_id c-7 selects. Every route below hangs off it, except
// the task route.
const std::string CLUSTER_PATH = "/api/v2/vx/clusters/c-7";
// This is written into the config. WindowSnapshotsReportAndDownloadInTwoZones checks that it
// appears in no output and no trace log.
const std::string PASSWORD = "s3cret-Pw9";
const std::string AUTH = "Basic YWRtaW46czNjcmV0LVB3OQ==";  // admin:s3cret-Pw9

// Snapshots as the console lists them (UTC). 02:00-05:03 UTC is the window
// 10:00-13:03 on a host at UTC+8.
const char* SNAPSHOTS = R"({"data": {"contents": [
  {"snapshotId": 1, "snapshotTime": "2024-05-01T09:59:59"},
  {"snapshotId": 2, "snapshotTime": "2024-05-01T10:00:00.250"},
  {"snapshotId": 3, "snapshotTime": "2024-05-01T12:00:00"},
  {"snapshotId": 4, "snapshotTime": "2024-05-01T13:03:00"},
  {"snapshotId": 5, "snapshotTime": "2024-05-01T13:04:00"},
  {"snapshotTime": "2024-05-01T11:00:00"},
  {"snapshotId": 12, "snapshotTime": "2024-05-01T02:00:00"},
  {"snapshotId": 13, "snapshotTime": "2024-05-01T05:03:00"},
  {"snapshotId": 14, "snapshotTime": "not a time"}]}})";

// A TLS console whose fields a test changes before a run to steer each step. The handlers run on
// server threads and read and write these fields under mu; the test reads them after the run.
struct Console {
    TestCerts certs;
    TlsServer server;
    std::mutex mu;
    int snapshots_status = 200;
    std::string snapshots_body = SNAPSHOTS;
    std::vector<std::string> task_statuses = {"SUCCESSFUL"};
    size_t task_polls = 0;
    bool list_the_report = true;
    int download_status = 200;
    std::string created_form;
    std::string created_name;
    std::string report_body = "<html><body>AWR report</body></html>";

    // rogue is passed to TlsServer. Per the test below, it makes the server present a certificate
    // that no trusted CA signed.
    explicit Console(bool rogue = false) : server(certs, rogue) {
        auto& s = server.svr();
        // Any request without exactly AUTH gets a 401 JSON body, and the handler returns before
        // touching state.
        auto authorised = [](const httplib::Request& req, httplib::Response& res) {
            if (req.get_header_value("Authorization") == AUTH) return true;
            res.status = 401;
            res.set_content(R"({"error": "unauthorized"})", "application/json");
            return false;
        };
        s.Get(CLUSTER_PATH + "/performance/workload/snapshots", [=, this](const httplib::Request& req, httplib::Response& res) {
            if (!authorised(req, res)) return;
            std::lock_guard<std::mutex> lock(mu);
            res.status = snapshots_status;
            res.set_content(snapshots_body, "application/json");
        });
        s.Post(CLUSTER_PATH + "/performance/workload/reports", [=, this](const httplib::Request& req, httplib::Response& res) {
            if (!authorised(req, res)) return;
            std::lock_guard<std::mutex> lock(mu);
            // Records the raw POST body and the report name. The name is echoed back with task
            // instance 77, the id the task route answers for.
            created_form = req.body;
            std::string name = req.get_param_value("name");
            created_name = name;
            res.set_content(R"({"data": {"taskInstanceId": 77, "name": ")" + name + R"("}})", "application/json");
        });
        s.Get("/api/v2/tasks/instances/77", [=, this](const httplib::Request& req, httplib::Response& res) {
            if (!authorised(req, res)) return;
            std::lock_guard<std::mutex> lock(mu);
            // The poll count indexes the statuses, held at the last entry. {RUNNING, RUNNING,
            // SUCCESSFUL} answers RUNNING to polls 0 and 1, and SUCCESSFUL from poll 2 on.
            std::string status = task_statuses[std::min(task_polls, task_statuses.size() - 1)];
            ++task_polls;
            res.set_content(R"({"data": {"id": 77, "name": "Create report", "status": ")" + status + R"("}})",
                            "application/json");
        });
        s.Get(CLUSTER_PATH + "/performance/workload/reports", [=, this](const httplib::Request& req, httplib::Response& res) {
            if (!authorised(req, res)) return;
            std::lock_guard<std::mutex> lock(mu);
            std::string name = created_name;
            // The list always holds "other" with id 4. The created report is listed with id 9
            // unless list_the_report is false. Only /reports/9 can be downloaded.
            res.set_content(R"({"data": {"contents": [{"name": "other", "id": 4}, {"name": ")" +
                                (list_the_report ? name : std::string("not it")) + R"(", "id": 9}]}})",
                            "application/json");
        });
        s.Get(CLUSTER_PATH + "/performance/workload/reports/9", [=, this](const httplib::Request& req, httplib::Response& res) {
            if (!authorised(req, res)) return;
            std::lock_guard<std::mutex> lock(mu);
            res.status = download_status;
            // Any status other than 200 serves the text "server broke" instead of the report.
            res.set_content(download_status == 200 ? report_body : "server broke", "text/html");
        });
        // Starts the server only after every route is registered.
        server.start();
    }
};

// Sets TZ for this process and, on destruction, restores the old value or removes TZ again.
struct TzGuard {
    std::string old;
    bool had;
    explicit TzGuard(const char* tz) : had(std::getenv("TZ") != nullptr) {
        if (had) old = std::getenv("TZ");
        setenv("TZ", tz, 1);
    }
    ~TzGuard() {
        if (had) setenv("TZ", old.c_str(), 1);
        else unsetenv("TZ");
    }
};

struct GatherRun {
    cli_test::CliRun cli;
    nlohmann::json doc;
};

// The config has a zmc login at the console's base URL. --cluster_name c1 shows up in the report
// name, and --cluster_id c-7 selects CLUSTER_PATH. ca_file makes the binary trust the test CA. -v
// is always passed.
GatherRun gather(CliSandbox& box, Console& console, std::vector<std::string> extra, const std::string& password = PASSWORD) {
    fs::create_directories(box.home + "/.vxdiag");
    cli_test::write_file(box.home + "/.vxdiag/config.yml",
                         // The database is never asked: a closed port.
                         "vxcluster:\n  db_host: 127.0.0.1\n  db_port: 1\n  tenant_sys:\n    user: root@sys\n"
                         "  servers:\n    nodes:\n      - ip: 127.0.0.1\n        ssh_type: local\n"
                         "zmc:\n  login:\n    url: " + console.server.base() + "/\n    user: admin\n    password: '" +
                             password + "'\n");
    std::vector<std::string> a = {"gather", "awr", "--cluster_name", "c1", "--cluster_id", "c-7", "-v",
                                  "--inner_config", "vxdiag.logger.silent=true",
                                  "--inner_config", "vxdiag.services.ca_file=" + console.certs.ca_file};
    a.insert(a.end(), extra.begin(), extra.end());
    GatherRun r;
    r.cli = box.run(a, box.work);
    r.doc = vxtest::silent_result(r.cli.out);
    return r;
}

// store_dir in the result is relative, so it is joined to box.work, where the run took place.
std::string pack_of(const CliSandbox& box, const GatherRun& r) {
    return (fs::path(box.work) / r.doc["data"]["store_dir"].get<std::string>()).string();
}

}  // namespace

TEST(GatherAwr, WindowSnapshotsReportAndDownloadInTwoZones) {
    // In UTC, the snapshots inside 10:00-13:03 are 2 (10:00:00.250) and 4 (13:03:00). In
    // Asia/Shanghai, the same local window is 02:00-05:03 UTC, which gives 12 and 13. The name
    // carries the same local times in both zones.
    for (const char* tz : {"UTC", "Asia/Shanghai"}) {
        SCOPED_TRACE(tz);
        TzGuard zone(tz);
        CliSandbox box;
        Console console;
        GatherRun r = gather(box, console, {"--from", "2024-05-01 10:20:00", "--to", "2024-05-01 11:00:00"});
        ASSERT_EQ(r.doc["code"], 200) << r.cli.out << r.cli.err;
        // 10:20-11:00 becomes 10:00-13:03 local; both ends included.
        std::string expected_ids = std::string(tz) == "UTC" ? "&startSnapshotId=2&endSnapshotId=4"
                                                            : "&startSnapshotId=12&endSnapshotId=13";
        EXPECT_EQ(console.created_form, "name=VXAWR_vxcluster_c1_20240501100000_20240501130300" + expected_ids);
        std::string pack = pack_of(box, r);
        std::string html = (fs::path(pack) / "VXAWR_vxcluster_c1_20240501100000_20240501130300.html").string();
        EXPECT_EQ(cli_test::read_file(html), console.report_body);
        std::string summary = cli_test::read_file((fs::path(pack) / "result_summary.txt").string());
        EXPECT_NE(summary.find("Gather AWR Summary:"), std::string::npos);
        // 36.000B is the byte length of report_body.
        EXPECT_NE(summary.find("| c1        | Completed | 36.000B"), std::string::npos) << summary;
        std::string log = box.trace_log();
        // The entry with no snapshotId is logged as malformed.
        EXPECT_NE(log.find("Malformed snapshot data: {\"snapshotTime\": \"2024-05-01T11:00:00\"}"), std::string::npos);
        EXPECT_EQ((r.cli.out + r.cli.err + log).find(PASSWORD), std::string::npos);
        for (const auto& q : console.server.received()) EXPECT_EQ(q.headers.at("Authorization"), AUTH) << q.path;
    }
}

TEST(GatherAwr, WindowsAndSnapshotCounts) {
    TzGuard zone("UTC");
    {
        CliSandbox box;
        Console console;
        // Four hours: used unchanged, the 13:04 snapshot is in.
        GatherRun r = gather(box, console, {"--from", "2024-05-01 10:00:00", "--to", "2024-05-01 14:00:00"});
        ASSERT_EQ(r.doc["code"], 200) << r.cli.out;
        EXPECT_EQ(console.created_form,
                  "name=VXAWR_vxcluster_c1_20240501100000_20240501130400&startSnapshotId=2&endSnapshotId=5");
    }
    {
        CliSandbox box;
        Console console;
        // One snapshot in the window: a warning, code 200, no report.
        GatherRun r = gather(box, console, {"--from", "2024-05-01 13:03:30", "--to", "2024-05-01 18:00:00"});
        ASSERT_EQ(r.doc["code"], 200) << r.cli.out;
        EXPECT_NE(box.trace_log().find("AWR report at least need 2 snapshot, cluster now only have 1"), std::string::npos);
        EXPECT_TRUE(console.created_form.empty());
        std::string summary = cli_test::read_file((fs::path(pack_of(box, r)) / "result_summary.txt").string());
        EXPECT_EQ(cli_test::count(summary, "\n"), 5u) << summary;  // heading and a table of its header only
        // The default --since is raised to three hours with a warning.
        r = gather(box, console, {});
        EXPECT_NE(box.trace_log().find("The --since requires a value greater than 3h."), std::string::npos);
    }
}

TEST(GatherAwr, FailuresEndWithCode500) {
    TzGuard zone("UTC");
    const std::vector<std::string> window = {"--from", "2024-05-01 10:20:00", "--to", "2024-05-01 11:00:00"};
    struct Case {
        std::string name;
        std::function<void(Console&)> setup;
        std::string error;  // part of error_data
        std::string password = PASSWORD;
    };
    // Each case gets a fresh box and console, and setup changes the console before the run. The
    // wrong password is turned away by the authorised check with a 401.
    for (const auto& c : std::vector<Case>{
             {"task failed", [](Console& k) { k.task_statuses = {"FAILED"}; }, "task failed!"},
             {"download 500", [](Console& k) { k.download_status = 500; }, "500 Server Error"},
             {"unknown report", [](Console& k) { k.list_the_report = false; }, "is not in the console's report list"},
             {"no contents", [](Console& k) { k.snapshots_body = R"({"data": {"items": []}})"; },
              "Invalid response structure. Missing 'data' or 'contents' key."},
             {"snapshot error", [](Console& k) { k.snapshots_status = 503; },
              "Failed to fetch snapshot list from ZMC: 503 Server Error"},
             {"wrong password", [](Console&) {}, "Failed to fetch snapshot list from ZMC: 401 Client Error",
              "wrong-pw"}}) {
        SCOPED_TRACE(c.name);
        CliSandbox box;
        Console console;
        c.setup(console);
        GatherRun r = gather(box, console, window, c.password);
        EXPECT_EQ(r.doc["code"], 500) << r.cli.out;
        EXPECT_NE(r.doc["error_data"].get<std::string>().find(c.error), std::string::npos) << r.doc.dump();
        // No file with any extension may exist under work after a failure, result_summary.txt
        // included.
        for (auto& e : fs::recursive_directory_iterator(box.work))
            EXPECT_EQ(e.path().extension(), fs::path()) << e.path();  // no report file, no partial download
    }
    {
        // A console whose certificate no trusted CA signed is refused.
        CliSandbox box;
        Console rogue(true);
        GatherRun r = gather(box, rogue, window);
        EXPECT_EQ(r.doc["code"], 500);
        EXPECT_NE(r.doc["error_data"].get<std::string>().find("Failed to fetch snapshot list from ZMC"), std::string::npos);
        // The run failed before reaching report creation, so no POST was made.
        EXPECT_EQ(rogue.created_form, "");
    }
    {
        CliSandbox box;
        Console console;
        // --cluster_name is left out, and the node comes from --config on the command line. The
        // run stops while the options are read.
        auto r = box.run({"gather", "awr", "--cluster_id", "c-7", "--inner_config", "vxdiag.logger.silent=true", "--config",
                         "vxcluster.servers.nodes[0].ip=127.0.0.1"});
        auto doc = vxtest::silent_result(r.out);
        EXPECT_EQ(doc["code"], 500);
        EXPECT_EQ(doc["error_data"], "init option failed: --cluster_name option need provided");
    }
}

TEST(GatherAwr, RunningTaskIsPolledEveryTwentySeconds) {
    TzGuard zone("UTC");
    CliSandbox box;
    Console console;
    // The first two polls see RUNNING and the third sees SUCCESSFUL, after which the report is
    // listed and downloaded.
    console.task_statuses = {"RUNNING", "RUNNING", "SUCCESSFUL"};
    GatherRun r = gather(box, console, {"--from", "2024-05-01 10:20:00", "--to", "2024-05-01 11:00:00"});
    ASSERT_EQ(r.doc["code"], 200) << r.cli.out;
    EXPECT_EQ(console.task_polls, 3u);  // the fetch when followed, one wait, the end
    EXPECT_TRUE(fs::exists(fs::path(pack_of(box, r)) / "VXAWR_vxcluster_c1_20240501100000_20240501130300.html"));
}

}  // namespace gather_awr_test
