// Runs started through the development entry script send no usage report.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "../unit/cli_process.hpp"
#include "common/tool/shell_quote.hpp"
#include "outside_test_server.hpp"
#include "telemetry/telemetry.hpp"

namespace outside_dev_entry_test {

using namespace vxdiag;
using namespace vxdiag::testing_util;
namespace fs = std::filesystem;

// The name the program is started under decides the check: the dev script's name, bare or with a
// directory, counts. The installed binary's path does not, and neither does a binary sitting in a
// directory of that name.
TEST(DevelopmentEntry, RecognisedByTheNameTheProgramIsStartedUnder) {
    EXPECT_TRUE(Telemetry::is_development_entry("scripts/vxdiag-dev"));
    EXPECT_TRUE(Telemetry::is_development_entry("vxdiag-dev"));
    EXPECT_FALSE(Telemetry::is_development_entry("/usr/bin/vxdiag"));
    EXPECT_FALSE(Telemetry::is_development_entry("vxdiag-dev/vxdiag"));
}

// One HTTPS endpoint serves both runs, so the report counts can be compared: none after the script
// run, then exactly one after the direct run with the same settings.
TEST(DevelopmentEntry, ScriptRunsSendNothingWhileTheBinarySendsItsReport) {
    const char* REPORT = "/api/web/vexora/report";
    TestCerts certs;
    TlsServer server(certs);
    server.svr().Post(REPORT, [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    server.start();
    std::vector<std::string> settings = {"rca", "list", "--inner_config", "vxdiag.services.ca_file=" + certs.ca_file,
                                         "--inner_config", "vxdiag.services.telemetry_secret=k3yS3cr3",
                                         "--inner_config", "vxdiag.services.telemetry_server=" + server.host()};

    cli_test::CliSandbox box;
    // The script is located two levels above the fixtures directory, so the copy in the source
    // tree is the one run.
    std::string script = (fs::path(VXDIAG_FIXTURES) / ".." / ".." / "scripts" / "vxdiag-dev").lexically_normal().string();
    // HOME is set to the sandbox and VXDIAG_BUILD_DIR to the directory holding the built binary.
    // Every piece is shell-quoted because paths may contain spaces.
    std::string cmd = "HOME=" + shell_quote(box.home) + " VXDIAG_BUILD_DIR=" +
                      shell_quote(fs::path(VXDIAG_BINARY).parent_path().string()) + " " + shell_quote(script);
    for (const auto& a : settings) cmd += " " + shell_quote(a);
    std::string out = box.home + "/out.txt";
    int rc = std::system((cmd + " >" + shell_quote(out) + " 2>&1").c_str());
    ASSERT_EQ(rc, 0) << cli_test::read_file(out);
    // The version line shows the script reached the real program. Without it, a script exiting 0
    // on its own would also pass the zero-report check.
    EXPECT_NE(cli_test::read_file(out).find("vxdiag version: 5.0.0"), std::string::npos);  // the real program ran
    EXPECT_EQ(server.count("POST", REPORT), 0u);
    EXPECT_FALSE(fs::exists(box.home + "/.vxdiag/.vxdiag_telemetry.txt"));

    // The same settings given straight to the binary must send exactly one report, so the endpoint
    // itself is working.
    box.run(settings);
    EXPECT_EQ(server.count("POST", REPORT), 1u);
}

}  // namespace outside_dev_entry_test
