// `gather log --redact mask_ip` with the built binary: a node reached over
// the test sshd (127.0.0.2) whose log holds addresses, the shipped
// sample plug-in in ~/.vxdiag/gather/redact, and the MariaDB service as the
// cluster's sys tenant.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include <signal.h>
#include <unistd.h>

#include "../unit/cli_process.hpp"
#include "common/tool/time_utils.hpp"
#include "test_db.hpp"

namespace gather_log_redact_test {

using cli_test::CliRun;
using cli_test::CliSandbox;
namespace fs = std::filesystem;

namespace {

std::string env_or(const char* name, const char* def) {
    const char* v = std::getenv(name);
    return v && *v ? v : def;
}

// Every member of a gzip tar, joined.
std::string archive_text(const fs::path& path, size_t* members) {
    std::string all;
    archive* a = archive_read_new();
    archive_read_support_filter_all(a);
    archive_read_support_format_all(a);
    if (archive_read_open_filename(a, path.c_str(), 1 << 16) == ARCHIVE_OK) {
        archive_entry* e;
        while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
            ++*members;
            char buf[4096];
            la_ssize_t n;
            while ((n = archive_read_data(a, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
        }
    }
    archive_read_free(a);
    return all;
}

// A node over the test sshd whose log holds addresses, the shipped sample
// plug-in in the user's plug-in directory and the cluster configuration.
void prepare(const CliSandbox& box) {
    fs::path sshd = fs::path(env_or("VXDIAG_SERVICES_DIR", "/tmp/vxdiag-services")) / "sshd";
    fs::path node_home = fs::path(box.home) / "node";
    fs::create_directories(node_home / "log");
    std::string now = vxdiag::TimeUtils::timestamp_to_text(vxdiag::TimeUtils::get_current_us_timestamp());
    cli_test::write_file((node_home / "log" / "vxserver.log").string(),
                         "[" + now + ".000] INFO connect peer=10.1.2.3:2882 from 192.168.0.17\n[" + now +
                             ".000] WARN rpc to fe80::1ff:fe23:4567:890a failed\n");
    fs::path plugins = fs::path(box.home) / ".vxdiag" / "gather" / "redact";
    fs::create_directories(plugins);
    fs::copy_file(fs::path(VXDIAG_FIXTURES) / ".." / ".." / "examples" / "redact" / "mask_ip.lua",
                  plugins / "mask_ip.lua");
    fs::permissions(plugins / "mask_ip.lua", fs::perms(0644));
    cli_test::write_file(box.home + "/.vxdiag/config.yml",
                         "vxcluster:\n  db_host: " + env_or("VXDIAG_TEST_DB_HOST", "127.0.0.1") +
                             "\n  db_port: " + std::to_string(vxtest::TestDb::port()) + "\n  tenant_sys:\n    user: '" +
                             env_or("VXDIAG_TEST_DB_USER", "root@sys") + "'\n    password: '" +
                             env_or("VXDIAG_TEST_DB_PASSWORD", "Vx_test-2881") +
                             "'\n  servers:\n    nodes:\n      - ip: 127.0.0.2\n    global:\n      ssh_port: " + vxtest::TestSshd::port_text() + "\n"
                             "      ssh_username: root\n      ssh_key_file: " +
                             (sshd / "client_key").string() + "\n      home_path: " + node_home.string() + "\n");
    fs::create_directories(fs::path(box.home) / "remote_tmp");

}

CliRun gather(const CliSandbox& box, const std::string& redact) {
    return box.run({"gather", "log", "--redact", redact, "--since", "1h", "--store_dir", box.work, "--temp_dir",
                    box.home + "/remote_tmp", "--inner_config", "vxdiag.logger.silent=True"});
}

}  // namespace

TEST(GatherLogRedactE2E, RedactedPackHoldsNoAddress) {
    CliSandbox box;
    prepare(box);
    CliRun r = gather(box, "mask_ip");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto doc = nlohmann::ordered_json::parse(r.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << r.out;
    ASSERT_EQ(doc["code"], 200) << r.out;
    fs::path redact_dir = doc["data"]["store_dir"].get<std::string>();
    ASSERT_TRUE(fs::is_directory(redact_dir)) << box.trace_log();
    EXPECT_EQ(doc["data"]["redact_dir"], redact_dir.string());
    std::string pack = redact_dir.string().substr(0, redact_dir.string().size() - std::string("_redact").size());
    ASSERT_EQ(redact_dir.string(), pack + "_redact");

    // The redacted archive: the log without any address.
    size_t archives = 0, members = 0;
    std::string text;
    for (const auto& e : fs::directory_iterator(redact_dir)) {
        ASSERT_TRUE(e.is_regular_file()) << e.path();  // node directories were packed and removed
        ++archives;
        text += archive_text(e.path(), &members);
    }
    EXPECT_EQ(archives, 1u);
    EXPECT_EQ(members, 1u);
    EXPECT_NE(text.find("INFO connect peer=x.x.x.x:2882 from x.x.x.x"), std::string::npos) << text;
    EXPECT_NE(text.find("rpc to x:x:x:x failed"), std::string::npos) << text;
    EXPECT_FALSE(std::regex_search(text, std::regex(R"(\d+\.\d+\.\d+\.\d+|fe80)"))) << text;

    // The original archive and the summary stay; the extracted copies are gone.
    size_t originals = 0;
    for (const auto& e : fs::directory_iterator(pack)) {
        EXPECT_FALSE(e.is_directory()) << e.path();
        if (e.path().string().size() > 7 && e.path().string().ends_with(".tar.gz")) {
            ++originals;
            size_t n = 0;
            EXPECT_NE(archive_text(e.path(), &n).find("10.1.2.3"), std::string::npos);
        }
    }
    EXPECT_EQ(originals, 1u);
    EXPECT_TRUE(fs::exists(fs::path(pack) / "result_summary.txt"));
    EXPECT_TRUE(fs::is_empty(fs::path(box.home) / "remote_tmp"));
}

// An unknown name among known ones: nothing is redacted, the run fails with
// the not-found text and the gathered pack stays.
TEST(GatherLogRedactE2E, UnknownPluginRedactsNothing) {
    CliSandbox box;
    prepare(box);
    CliRun r = gather(box, "mask_ip,nope");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    auto doc = nlohmann::ordered_json::parse(r.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << r.out;
    EXPECT_EQ(doc["code"], 500);
    EXPECT_EQ(doc["error_data"], "redact failed Redact nope not found");
    size_t packs = 0;
    for (const auto& e : fs::directory_iterator(box.work)) {
        EXPECT_FALSE(e.path().string().ends_with("_redact")) << e.path();
        ++packs;
    }
    EXPECT_EQ(packs, 1u);
}

// A plug-in that fails on every file: the run fails saying so, and nothing
// under the node's archive name passes for its redacted logs (no empty
// archive in a redaction directory); the gathered archive stays.
TEST(GatherLogRedactE2E, PluginFailingOnEveryFileLeavesNoEmptyArchive) {
    CliSandbox box;
    prepare(box);
    fs::path plugins = fs::path(box.home) / ".vxdiag" / "gather" / "redact";
    cli_test::write_file((plugins / "broken.lua").string(),
                         "broken = {}\nfunction broken.redact(text, path)\n  error('no luck')\nend\n");
    fs::permissions(plugins / "broken.lua", fs::perms(0644));
    CliRun r = gather(box, "broken");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    auto doc = nlohmann::ordered_json::parse(r.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << r.out;
    EXPECT_EQ(doc["code"], 500);
    std::string error = doc["error_data"].get<std::string>();
    EXPECT_EQ(error.rfind("redact failed: none of the 1 gathered file(s) could be redacted; no redacted pack was "
                          "made, the gathered logs stay unredacted in ",
                          0),
              0u)
        << error;
    size_t originals = 0;
    for (const auto& e : fs::recursive_directory_iterator(box.work)) {
        if (!e.path().string().ends_with(".tar.gz")) continue;
        EXPECT_EQ(e.path().string().find("_redact"), std::string::npos) << e.path() << " passes for a redacted pack";
        ++originals;
    }
    EXPECT_EQ(originals, 1u);
}

// A plug-in stuck inside a string pattern search (C code that no hook
// reaches) can only end the process, at its time limit or at Ctrl-C; before
// it does, the unredacted copies are removed from the pack, which keeps its
// original archive.
TEST(GatherLogRedactE2E, StuckPluginEndsTheRunWithoutUnredactedCopies) {
    for (bool ctrl_c : {false, true}) {
        SCOPED_TRACE(ctrl_c ? "Ctrl-C" : "time limit");
        CliSandbox box;
        prepare(box);
        fs::path plugins = fs::path(box.home) / ".vxdiag" / "gather" / "redact";
        cli_test::write_file((plugins / "stuck.lua").string(),
                             "stuck = {}\nfunction stuck.redact(text, path)\n"
                             "  string.find(string.rep('a', 30000), '.-.-.-.-.-.-.-.-b')\n  return text\nend\n");
        fs::permissions(plugins / "stuck.lua", fs::perms(0644));
        auto child = box.start({"gather", "log", "--redact", "stuck", "--since", "1h", "--store_dir", box.work,
                                "--temp_dir", box.home + "/remote_tmp", "--inner_config", "vxdiag.logger.silent=True",
                                "--inner_config",
                                std::string("gather.redact_timeout_seconds=") + (ctrl_c ? "600" : "1")});
        if (ctrl_c) {
            // Once the workers run (the trace log says so), Ctrl-C.
            bool running = false;
            for (int i = 0; i < 1200 && !running; ++i) {
                running = box.trace_log().find("redact 1 files with 1 workers") != std::string::npos;
                if (!running) usleep(50 * 1000);
            }
            EXPECT_TRUE(running) << box.trace_log();
            kill(child.pid, SIGINT);
        }
        CliRun r = child.wait();
        EXPECT_NE(r.status, 0) << r.out << r.err;
        if (!ctrl_c) {
            EXPECT_NE(r.err.find("time limit of 1 s exceeded inside a string pattern search"), std::string::npos)
                << r.err;
            EXPECT_NE(r.err.find("removed the unredacted copies of the pack (1 directories in "), std::string::npos)
                << r.err;
        }
        // The pack: its archive and summary, no extracted directory.
        size_t packs = 0;
        for (const auto& e : fs::directory_iterator(box.work)) {
            if (e.path().string().ends_with("_redact")) continue;
            ++packs;
            size_t archives = 0;
            for (const auto& member : fs::directory_iterator(e.path())) {
                EXPECT_FALSE(member.is_directory()) << member.path() << " stayed\n" << r.err;
                archives += member.path().string().ends_with(".tar.gz");
            }
            EXPECT_EQ(archives, 1u);
        }
        EXPECT_EQ(packs, 1u);
    }
}

}  // namespace gather_log_redact_test
