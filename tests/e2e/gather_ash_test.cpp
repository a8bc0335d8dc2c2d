// `gather ash` with the built binary through a relay that plays each server
// version and routes DBMS_WORKLOAD_REPOSITORY.ASH_REPORT to the fixture
// procedure of six or nine arguments (tests/fixtures/sys_tenant/94_ash_report.sql),
// whose report echoes its arguments.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>

#include "../unit/cli_process.hpp"
#include "cli_result.hpp"
#include "sql_relay.hpp"
#include "test_db.hpp"

namespace gather_ash_test {

using cli_test::CliSandbox;
namespace fs = std::filesystem;
namespace rr = vxtest::relay_rules;

namespace {

// A fixed 30-minute window. The fixture report echoes its arguments, so these strings show up in
// the report text.
const char* FROM = "2024-05-01 10:00:00";
const char* TO = "2024-05-01 10:30:00";

// The outcome of one gather run; report and report_name stay empty unless the run returned code
// 200 and the pack held an ash_report_ file.
struct GatherRun {
    cli_test::CliRun cli;
    nlohmann::json doc;
    std::string report;       // the report file's text ("" when none)
    std::string report_name;  // its file name
    std::string summary;
};

GatherRun gather(CliSandbox& box, const std::string& version, std::vector<std::string> extra, bool window = true) {
    auto rules = rr::vexora(version);
    bool nine = !(version < std::string("4.3.5.0"));
    rules.push_back(rr::rename("DBMS_WORKLOAD_REPOSITORY.ASH_REPORT", nine ? "vxtest_ash.ash_report9" : "vxtest_ash.ash_report6"));
    vxtest::SqlRelay relay(rules);
    fs::create_directories(box.home + "/.vxdiag");
    cli_test::write_file(box.home + "/.vxdiag/config.yml", vxtest::cluster_config_yaml(std::to_string(relay.port())));
    std::vector<std::string> a = {"gather", "ash", "--inner_config", "vxdiag.logger.silent=true"};
    if (window) a.insert(a.end(), {"--from", FROM, "--to", TO});
    a.insert(a.end(), extra.begin(), extra.end());
    // Runs of one second share a pack name: each gets a store directory of its own.
    static int runs = 0;
    if (std::find(extra.begin(), extra.end(), "--store_dir") == extra.end())
        a.insert(a.end(), {"--store_dir", "run" + std::to_string(++runs)});
    GatherRun r;
    // Runs in box.work, so a relative --store_dir and the returned store_dir both resolve under
    // it.
    r.cli = box.run(a, box.work);
    r.doc = vxtest::silent_result(r.cli.out);
    if (r.doc.is_object() && r.doc["code"] == 200) {
        fs::path pack = fs::path(box.work) / r.doc["data"]["store_dir"].get<std::string>();
        for (auto& e : fs::directory_iterator(pack)) {
            std::string name = e.path().filename().string();
            // If several files start with ash_report_, the last one the directory listing yields
            // is kept.
            if (name.rfind("ash_report_", 0) == 0) {
                r.report_name = name;
                r.report = cli_test::read_file(e.path().string());
            }
        }
        r.summary = cli_test::read_file((pack / "result_summary.txt").string());
    }
    return r;
}

}  // namespace

TEST(GatherAsh, VersionGatesTypesAndArguments) {
    CliSandbox box;
    const std::string window = std::string(FROM) + "|" + TO + "|";
    struct Case {
        std::string version;
        std::vector<std::string> extra;
        std::string extension;
        std::string echoed;   // the arguments the procedure saw
        std::string warning;  // in the trace log, "" for none
    };
    for (const auto& c : std::vector<Case>{
             {"4.1.0.0", {"--sql_id", "S1"}, "txt", "args6|" + window + "S1|NULL|NULL|text", ""},
             {"4.2.3.0", {"--report_type", "HTML"}, "txt", "args6|" + window + "NULL|NULL|NULL|text",
              "vxserver version: 4.2.3.0, html report is not supported. must greater than 4.2.4.0. The report_type reset 'text'"},
             {"4.2.4.0", {"--report_type", " Html ", "--trace_id", "T'1", "--wait_class", "IO"}, "html",
              "args6|" + window + "NULL|T'1|IO|html", ""},
             {"4.2.4.0", {"--report_type", ""}, "", "args6|" + window + "NULL|NULL|NULL|NULL", ""},
             {"4.3.4.0", {"--svr_ip", "10.0.0.1"}, "txt", "args6|" + window + "NULL|NULL|NULL|text",
              "svr_ip/svr_port/tenant_id parameters are only supported in version 4.3.5.0 or higher"},
             {"4.3.5.0", {"--svr_ip", "10.0.0.1", "--tenant_id", "1002"}, "txt",
              "args9|" + window + "NULL|NULL|NULL|text|10.0.0.1|NULL|1002", ""}}) {
        SCOPED_TRACE(c.version + " " + (c.extra.empty() ? "" : c.extra[0] + "=" + c.extra[1]));
        GatherRun r = gather(box, c.version, c.extra);
        ASSERT_EQ(r.doc["code"], 200) << r.cli.out << r.cli.err;
        // The extension is everything after the first '.'. For the empty report type the expected
        // text is ".", so the file name ends in a bare dot.
        EXPECT_EQ(r.report_name.substr(r.report_name.find('.')), "." + c.extension);
        EXPECT_EQ(r.report.rfind("vxdiag version: 5.0.0\nvxserver version: " + c.version + "\nASH REPORT\n", 0), 0u)
            << r.report;
        EXPECT_NE(r.report.find(c.echoed), std::string::npos) << r.report;
        std::string pack = r.doc["data"]["store_dir"];
        // The summary holds exactly one line: the report's path inside the pack.
        EXPECT_EQ(r.summary, (fs::path(pack) / r.report_name).string());
        if (!c.warning.empty()) EXPECT_NE(box.trace_log().find(c.warning), std::string::npos);
    }
}

TEST(GatherAsh, RefusalsAndFailures) {
    CliSandbox box;
    GatherRun r = gather(box, "4.0.9.9", {});
    EXPECT_EQ(r.doc["code"], 500);
    EXPECT_EQ(r.doc["error_data"], "version check failed");
    EXPECT_NE(box.trace_log().find("vxserver version: 4.0.9.9, must greater than 4.1.0.0"), std::string::npos);

    struct Bad {
        std::vector<std::string> args;
        std::string message;
    };
    // A --to equal to --from is rejected with the same message as a reversed window. A --from with
    // no time part counts as an invalid datetime.
    for (const auto& b : std::vector<Bad>{
             {{"--from", TO, "--to", FROM}, "Error: from datetime is larger than to datetime, please check."},
             {{"--from", FROM, "--to", FROM}, "Error: from datetime is larger than to datetime, please check."},
             {{"--from", "2024-05-01", "--to", TO}, "Error: Datetime is invalid."},
             {{"--from", FROM, "--to", TO, "--report_type", "pdf"},
              "Invalid argument for report type, Now just support TEXT and HTML"}}) {
        r = gather(box, "4.2.4.0", b.args, false);
        EXPECT_EQ(r.doc["code"], 500) << b.message;
        EXPECT_EQ(r.doc["error_data"].get<std::string>().rfind("init option failed: " + b.message, 0), 0u) << r.doc.dump();
        EXPECT_NE(box.trace_log().find(b.message), std::string::npos) << b.message;
    }

    // A procedure error and an empty report: 500, no report file.
    r = gather(box, "4.2.4.0", {"--wait_class", "RAISE"});
    EXPECT_EQ(r.doc["code"], 500);
    std::string err = r.doc["error_data"];
    EXPECT_EQ(err.rfind("ash report gather failed, error message: ", 0), 0u) << err;
    EXPECT_NE(err.find("ASH sampling is not available"), std::string::npos);
    r = gather(box, "4.2.4.0", {"--wait_class", "EMPTY"});
    EXPECT_EQ(r.doc["error_data"], "ash report gather failed, error message: ash report data is empty");
    // Every run in this test ended with 500, so the scan covers them all and no ash_report_ file
    // may exist anywhere under work.
    for (auto& e : fs::recursive_directory_iterator(box.work))
        EXPECT_EQ(e.path().filename().string().rfind("ash_report_", 0), std::string::npos) << e.path();
}

TEST(GatherAsh, RelativeStoreDirAndDefaultWindow) {
    CliSandbox box;
    // --store_dir is relative and does not exist yet. It is created under box.work, and the pack
    // lands inside it.
    GatherRun r = gather(box, "4.2.4.0", {"--store_dir", "rel/dir", "--from", FROM}, false);
    ASSERT_EQ(r.doc["code"], 200) << r.cli.out;
    std::string pack = r.doc["data"]["store_dir"];
    EXPECT_EQ(pack.rfind("rel/dir/vxdiag_gather_pack_", 0), 0u) << pack;
    std::string log = box.trace_log();
    EXPECT_NE(log.find("args --store_dir [" + (fs::path(box.work) / "rel/dir").string() +
                       "] incorrect: No such directory, Now create it"),
              std::string::npos);
    // A lone --from: the last 30 minutes ending now.
    EXPECT_NE(log.find("gather from_time: "), std::string::npos);
    // With only --from given, the window is the last 30 minutes ending now, so FROM never reaches
    // the report. Unset parameters are logged as None.
    EXPECT_EQ(r.report.find(FROM), std::string::npos);
    EXPECT_NE(log.find("sql_id: None, trace_id: None, report_type: text, wait_class: None, store_dir: rel/dir, "
                       "svr_ip: None, svr_port: None, tenant_id: None"),
              std::string::npos);
}

}  // namespace gather_ash_test
