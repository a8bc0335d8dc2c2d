// `update` against a local HTTPS update server: the built binary downloads the
// version document and the archive, checks the digest and installs; every
// refusal leaves the live task data as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "../unit/cli_process.hpp"
#include "../unit/tar_fixture.hpp"
#include "common/tool/file_util.hpp"
#include "common/tool/yaml_utils.hpp"
#include "common/value.hpp"
#include "outside_test_server.hpp"

namespace outside_update_test {

using namespace vxdiag;
using namespace vxdiag::testing_util;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

const char* VERSION = "/download-center/opensource/vxdiag/version.yaml";
const char* DATA = "/download-center/opensource/vxdiag/data.tar";
// The "*. d" in this message is literal text that the tool prints.
const char* SUCCESS = "Successfully updated. The original data is stored in the *. d folder.";

// A task-data archive whose files carry `tag`, with its digest.
struct TaskArchive {
    // The archive lives in its own temporary directory, so --file can point at it later.
    TempDir dir;
    std::string bytes, sha;
    // Three files, one each under check, gather and rca, each containing the tag, so an installed
    // tree shows which archive it came from. sha is the digest of the archive file as written.
    explicit TaskArchive(const std::string& tag) {
        std::string p = dir.file("data.tar");
        write_tar(p, {tar_file("check/tasks/t.lua", "check " + tag), tar_file("gather/tasks/s.yaml", "gather " + tag),
                      tar_file("rca/r.lua", "rca " + tag)});
        bytes = TempDir::read(p);
        sha = FileUtil::calculate_sha256(p);
    }
};

// Version document the server returns: the required tool version and the archive digest as two
// YAML keys.
std::string doc(const std::string& version, const std::string& sha) {
    return "vxdiag_version: " + version + "\nremote_tar_sha: " + sha + "\n";
}

// The mutex guards the served answers and statuses, because the routes run on server threads while
// the test calls serve between runs.
struct UpdateServer {
    TestCerts certs;
    TlsServer server;
    std::mutex mu;
    std::string version_doc, data;
    int version_status = 200, data_status = 200;

    // `rogue` picks the certificate. A plain route at / answers "ok". The version and archive
    // routes return whatever serve last set, with its status.
    explicit UpdateServer(bool rogue = false) : server(certs, rogue) {
        server.svr().Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
        server.svr().Get(VERSION, [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(mu);
            res.status = version_status;
            res.set_content(version_doc, "text/yaml");
        });
        server.svr().Get(DATA, [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(mu);
            res.status = data_status;
            res.set_content(data, "application/x-tar");
        });
        server.start();
    }
    // Statuses let one case make just one of the two routes answer 404.
    void serve(const std::string& document, const std::string& archive, int vstatus = 200, int dstatus = 200) {
        std::lock_guard<std::mutex> lock(mu);
        version_doc = document;
        data = archive;
        version_status = vstatus;
        data_status = dstatus;
    }
    // Silent mode keeps stdout to the single result document that run() parses. trust=false leaves
    // ca_file out, so the tool does not know the test CA.
    std::vector<std::string> args(bool trust = true) const {
        std::vector<std::string> a = {"update", "--inner_config", "vxdiag.services.update_server=" + server.host(),
                                      "--inner_config", "vxdiag.logger.silent=true"};
        if (trust) a.insert(a.end(), {"--inner_config", "vxdiag.services.ca_file=" + certs.ca_file});
        return a;
    }
};

struct Outcome {
    cli_test::CliRun run;
    Value doc;
};

// A stdout that does not parse is recorded as a test failure but still returned, with a null doc,
// so the caller's checks run and print the output.
Outcome run(const cli_test::CliSandbox& box, std::vector<std::string> args, const std::vector<std::string>& more = {}) {
    args.insert(args.end(), more.begin(), more.end());
    Outcome o{box.run(args), nullptr};
    try {
        o.doc = Value::parse(o.run.out);
    } catch (const std::exception&) {
        ADD_FAILURE() << "no result document on stdout: " << o.run.out << o.run.err;
    }
    return o;
}

std::string work_file(const cli_test::CliSandbox& box, const std::string& rel) {
    return cli_test::read_file(box.home + "/.vxdiag/" + rel);
}

// A live file in check that every refusal must leave in place, and that a successful install moves
// into check.d.
void put_live(const cli_test::CliSandbox& box) {
    fs::create_directories(box.home + "/.vxdiag/check");
    cli_test::write_file(box.home + "/.vxdiag/check/live.lua", "live");
}

}  // namespace

TEST(Update, InstallsThenHoldsBackUntilForcedOrTheIntervalHasPassed) {
    UpdateServer srv;
    TaskArchive a("A"), b("B");
    srv.serve(doc("5.0.0", a.sha), a.bytes);
    cli_test::CliSandbox box;
    put_live(box);

    // First install: the new tree replaces check, the old one moves to check.d, and the version
    // document, archive and recorded digest are all kept under .vxdiag.
    Outcome o = run(box, srv.args());
    ASSERT_EQ(o.doc["code"], 200) << o.run.out << o.run.err;
    EXPECT_EQ(o.doc["data"]["msg"], SUCCESS);
    EXPECT_EQ(o.run.status, 0);
    EXPECT_EQ(work_file(box, "check/tasks/t.lua"), "check A");
    EXPECT_EQ(work_file(box, "check.d/live.lua"), "live");
    EXPECT_EQ(work_file(box, "remote_version.yaml"), doc("5.0.0", a.sha));
    EXPECT_EQ(work_file(box, "data.tar"), a.bytes);
    EXPECT_EQ(YamlUtils::load_file(box.home + "/.vxdiag/data_version.yaml")["remote_tar_sha"], a.sha);

    // Same digest offered again.
    o = run(box, srv.args());
    // Same document again: the digest rule answers 200 without installing.
    EXPECT_EQ(o.doc["code"], 200);
    EXPECT_EQ(o.doc["data"]["msg"], "remote_tar_sha as local_tar_sha. No need to update.");
    EXPECT_THAT(box.trace_log(), HasSubstr("[update] remote_tar_sha as local_tar_sha. No need to update."));

    // New data within the interval: not even downloaded.
    srv.serve(doc("5.0.0", b.sha), b.bytes);
    o = run(box, srv.args());
    EXPECT_EQ(o.doc["data"]["msg"], "data_update_time No need to update.");
    // The count stays at 1 because this held-back run stopped before fetching the archive; only
    // the first install downloaded it.
    EXPECT_EQ(srv.server.count("GET", DATA), 1u);
    EXPECT_EQ(work_file(box, "check/tasks/t.lua"), "check A");

    // --force skips both rules.
    o = run(box, srv.args(), {"--force"});
    EXPECT_EQ(o.doc["data"]["msg"], SUCCESS);
    EXPECT_EQ(work_file(box, "check/tasks/t.lua"), "check B");
    // The forced install moves the previous tree A into check.d, so check.d now holds A's files
    // rather than the original live file.
    EXPECT_EQ(work_file(box, "check.d/tasks/t.lua"), "check A");

    // An install older than the interval does not hold the next one back.
    cli_test::write_file(box.home + "/.vxdiag/data_version.yaml",
                         "data_update_time: " + std::to_string(std::time(nullptr) - 604801) + "\nremote_tar_sha: ''\n");
    // The timestamp is 604801 seconds old, one second past seven days, and the recorded digest is
    // empty, so neither rule holds the install back. That makes three archive downloads: the
    // first, the forced and this one.
    o = run(box, srv.args());
    EXPECT_EQ(o.doc["data"]["msg"], SUCCESS);
    EXPECT_EQ(srv.server.count("GET", DATA), 3u);
}

TEST(Update, RefusalsAndFailuresLeaveTheTaskDataUntouched) {
    UpdateServer srv;
    TaskArchive a("A"), other("other");
    std::string upper;
    // An upper-case copy of the real digest, expected to be refused as a mismatch, so digests are
    // compared case for case.
    for (char c : a.sha) upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    // The local digest named in the message is always a.sha, because each case serves a.bytes as
    // the archive.
    auto mismatch = [&](const std::string& offered) {
        return "remote_tar_sha is " + offered + ", but local_tar_sha is " + a.sha +
               ". Unable to update dependency files. Do not perform the upgrade process.";
    };
    auto newer = [](const std::string& v) {
        return "remote_vxdiag_version is " + v + ". local_vxdiag_version is 5.0.0. "
               "remote_vxdiag_version>local_vxdiag_version. Unable to update dependency files, please upgrade vxdiag. "
               "Do not perform the upgrade process.";
    };
    struct Case {
        std::string name, document;
        int version_status, data_status;
        std::string error;  // exact text, or (when `prefix`) its beginning
        bool prefix = false;
    };
    const std::string failed = "Failed to update. Error message: ";
    // Each case uses a fresh sandbox with a live file. It expects code 500, exit status 1, the
    // error text in the trace log, check untouched, and neither check.d nor data_version.yaml
    // created.
    std::vector<Case> cases = {
        {"wrong digest", doc("5.0.0", other.sha), 200, 200, mismatch(other.sha)},
        {"upper-case digest", doc("5.0.0", upper), 200, 200, mismatch(upper)},
        {"newer tool needed", doc("5.0.1", a.sha), 200, 200, newer("5.0.1")},
        {"longer version", doc("5.0.0.1", a.sha), 200, 200, newer("5.0.0.1")},
        {"no version", "remote_tar_sha: " + a.sha + "\n", 200, 200,
         "vxdiag_version is None. Do not perform the upgrade process."},
        {"no digest", "vxdiag_version: 5.0.0\n", 200, 200, "remote_tar_sha is None. Do not perform the upgrade process."},
        {"not a map", "- 5.0.0\n", 200, 200, failed + "the version document", true},
        {"bad version", doc("5.x", a.sha), 200, 200, failed + "vxdiag_version 5.x in the version document " + srv.server.base() + VERSION +
                                                           " is not a version: invalid version part 'x'",
         true},
        {"version 404", doc("5.0.0", a.sha), 404, 200,
         failed + "404 Client Error: Not Found for url: " + srv.server.base() + VERSION},
        {"archive 404", doc("5.0.0", a.sha), 200, 404,
         failed + "404 Client Error: Not Found for url: " + srv.server.base() + DATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        srv.serve(c.document, a.bytes, c.version_status, c.data_status);
        cli_test::CliSandbox box;
        put_live(box);
        Outcome o = run(box, srv.args());
        EXPECT_EQ(o.doc["code"], 500);
        EXPECT_EQ(o.run.status, 1);
        // A missing or non-string error_data becomes "", so the comparisons below fail with
        // readable text instead of throwing.
        std::string error = o.doc["error_data"].is_string() ? o.doc["error_data"].get<std::string>() : "";
        if (c.prefix) {
            // rfind with position 0 matches only at the start, so a result of 0 means c.error is a
            // prefix.
            EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
            EXPECT_THAT(box.trace_log(), HasSubstr("[update] " + error));
        } else {
            EXPECT_EQ(error, c.error);
            EXPECT_THAT(box.trace_log(), HasSubstr(error));
        }
        EXPECT_EQ(work_file(box, "check/live.lua"), "live");
        EXPECT_FALSE(fs::exists(box.home + "/.vxdiag/check.d"));
        EXPECT_FALSE(fs::exists(box.home + "/.vxdiag/data_version.yaml"));
    }
    // An older required version goes on.
    srv.serve(doc("4.9", a.sha), a.bytes);
    cli_test::CliSandbox box;
    EXPECT_EQ(run(box, srv.args()).doc["code"], 200);
}

// A certificate from an unknown CA and a missing ca_file both end the run before the version
// document is requested, leaving nothing written.
TEST(Update, AnUntrustedCertificateIsNeverUsed) {
    struct Case {
        bool rogue, trust;
    };
    for (const Case& c : {Case{true, true}, Case{false, false}}) {
        SCOPED_TRACE(c.rogue ? "certificate of an unknown CA" : "test CA not configured");
        UpdateServer srv(c.rogue);
        TaskArchive a("A");
        srv.serve(doc("5.0.0", a.sha), a.bytes);
        cli_test::CliSandbox box;
        Outcome o = run(box, srv.args(c.trust));
        EXPECT_EQ(o.doc["code"], 500);
        EXPECT_EQ(o.doc["error_data"], "network connectivity failed. Please check your network connection.");
        EXPECT_EQ(srv.server.count("GET", VERSION), 0u);
        EXPECT_FALSE(fs::exists(box.home + "/.vxdiag/remote_version.yaml"));
        EXPECT_FALSE(fs::exists(box.home + "/.vxdiag/check"));
    }
}

// --file installs the local archive with no update server configured, giving the same result as a
// download.
TEST(Update, FileInstallsOfflineWithNoServerConfigured) {
    TaskArchive a("A");
    cli_test::CliSandbox box;
    put_live(box);
    cli_test::CliRun r = box.run({"update", "--file", a.dir.file("data.tar")});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("update start ..."));
    EXPECT_THAT(r.out, HasSubstr(std::string("[update] ") + SUCCESS));
    EXPECT_EQ(work_file(box, "rca/r.lua"), "rca A");
    EXPECT_EQ(work_file(box, "check.d/live.lua"), "live");

    // Without --file and without a server nothing is fetched, and the run says so.
    r = box.run({"update"});
    // The earlier offline install stays in place.
    EXPECT_THAT(r.out, HasSubstr("no update server is set (vxdiag.services.update_server)"));
    EXPECT_EQ(work_file(box, "rca/r.lua"), "rca A");
}

}  // namespace outside_update_test
