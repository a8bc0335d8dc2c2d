// `analyze memory` online: the built binary against the test sshd (localhost
// and 127.0.0.2), a local node and an unreachable one, with dumps written a
// few minutes before now; one and three worker threads give the same pages,
// and no remote work directory stays.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "../unit/cli_process.hpp"
#include "cli_result.hpp"
#include "common/tool/time_utils.hpp"
#include "memory_dump_gen.hpp"
#include "test_db.hpp"

namespace analyze_memory_online_test {

using cli_test::CliSandbox;
using namespace vxdiag;
namespace fs = std::filesystem;

namespace {

std::string env_or(const char* name, const char* def) {
    const char* v = std::getenv(name);
    return v && *v ? v : def;
}

std::string ssh_node(const std::string& ip, const fs::path& home) {
    return "      - ip: " + ip + "\n        ssh_port: " + vxtest::TestSshd::port_text() + "\n        ssh_username: root\n        ssh_key_file: " +
           env_or("VXDIAG_SERVICES_DIR", "/tmp/vxdiag-services") + "/sshd/client_key\n        home_path: " +
           home.string() + "\n";
}

// Writes three dumps at 10, 9 and 8 minutes before now (10 - i for i = 0..2), all inside --since
// 1h. The two tenants have different sizes and contexts, so each tenant gets its own pages.
void write_dumps(const fs::path& home) {
    std::vector<vxtest::DumpTenant> tenants = {{"1001", 1073741824, {"DEFAULT_CTX_ID"}, {"SqlExec"}},
                                               {"1002", 2147483648, {"GLIBC"}, {"Memtable"}}};
    std::string text;
    int64_t now = TimeUtils::get_current_us_timestamp();
    for (int i = 0; i < 3; ++i)
        text += vxtest::memory_dump('B', TimeUtils::timestamp_to_text(now - int64_t(10 - i) * 60000000), tenants, true,
                                    true);
    fs::create_directories(home / "log");
    cli_test::write_file((home / "log/vxserver.log").string(), text);
}

// Joins each file's name and content in sorted name order. Two packs compare equal only when they
// hold the same pages with the same text, whatever order the directory iterator returns.
std::string pages_of(const fs::path& node_dir) {
    std::string all;
    std::vector<fs::path> files;
    for (auto& e : fs::directory_iterator(node_dir)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (auto& f : files) all += f.filename().string() + "\n" + cli_test::read_file(f.string());
    return all;
}

}  // namespace

TEST(AnalyzeMemoryOnline, NodesPagesThreadsAndCleanUp) {
    CliSandbox box;
    fs::path root = box.home;
    write_dumps(root / "a");
    write_dumps(root / "b");
    write_dumps(root / "c");
    fs::create_directories(root / ".vxdiag");
    fs::create_directories(root / "tmp");
    // No database answers: the version comes from the first node's
    // bin/vxserver --version, a stand-in naming 4.2.5.3 (band B).
    for (const char* n : {"a", "b", "c"}) {
        fs::create_directories(root / n / "bin");
        cli_test::write_file((root / n / "bin/vxserver").string(),
                             "#!/bin/sh\necho 'vxserver (Vexora_CE 4.2.5.3)'\necho 'REVISION: 1-abc'\n");
        fs::permissions(root / n / "bin/vxserver", fs::perms::owner_all | fs::perms::others_read |
                                                         fs::perms::others_exec | fs::perms::group_read |
                                                         fs::perms::group_exec);
    }
    cli_test::write_file((root / ".vxdiag/config.yml").string(),
                         "vxcluster:\n  db_host: 127.0.0.1\n  db_port: 1\n  tenant_sys:\n    user: root@sys\n"
                         "  servers:\n    nodes:\n" +
                             ssh_node("localhost", root / "a") + ssh_node("127.0.0.2", root / "b") +
                             "      - ip: 127.0.0.1\n        home_path: " + (root / "c").string() + "\n" +
                             "      - ip: 127.0.0.9\n        ssh_port: 1\n        ssh_username: root\n        home_path: /nowhere\n");
    // Node a also keeps an older dump in a rotated log stored gzip-compressed.
    int64_t now = TimeUtils::get_current_us_timestamp();
    // The older dump is stamped 20 minutes ago, and its rotated file's name 15 minutes ago; both
    // lie inside the hour.
    std::string older = TimeUtils::timestamp_to_text(now - 20 * 60000000LL);
    fs::path rotated = root / "a/log" / ("vxserver.log." + TimeUtils::timestamp_to_filename_time(now - 15 * 60000000LL));
    cli_test::write_file(rotated.string(),
                         vxtest::memory_dump('B', older, {{"1001", 1073741824, {"DEFAULT_CTX_ID"}, {"SqlExec"}},
                                                          {"1002", 2147483648, {"GLIBC"}, {"Memtable"}}},
                                             true, true));
    // gzip replaces the file with a compressed one, so the older dump can only be found if the
    // analysis reads the compressed rotated log.
    ASSERT_EQ(std::system(("gzip " + rotated.string()).c_str()), 0);
    std::map<int, std::string> pages;
    // The same analysis runs with one and with three worker threads; node b's pages from the two
    // runs are compared at the end.
    for (int threads : {1, 3}) {
        fs::path out = root / ("out" + std::to_string(threads));
        // A separate store dir for each thread count keeps the pack lookup below from picking up
        // the other run's pack.
        auto r = box.run({"analyze", "memory", "--since", "1h", "--store_dir", out.string(), "--temp_dir",
                          (root / "tmp").string(), "--inner_config", "analyze.thread_nums=" + std::to_string(threads),
                          "--inner_config", "vxdiag.logger.silent=true"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        auto doc = vxtest::silent_result(r.out);
        ASSERT_EQ(doc["code"], 200) << r.out;
        std::string summary = doc["data"]["result"];
        EXPECT_NE(summary.find("| 127.0.0.9 | Error:Please check the node conf about 127.0.0.9"), std::string::npos)
            << summary;
        // Only the three reachable nodes end as Completed.
        EXPECT_EQ(cli_test::count(summary, "Completed"), 3u) << summary;
        fs::path pack;
        // Keeps the last directory entry, expecting the store dir to hold exactly one pack.
        for (auto& e : fs::directory_iterator(out)) pack = e.path();
        for (const char* node : {"remote_localhost", "remote_127_0_0_2", "local"})
            EXPECT_TRUE(fs::exists(pack / node / "tenant-1002_hold_memory.html")) << node;
        pages[threads] = pages_of(pack / "remote_127_0_0_2");
        std::string a = pages_of(pack / "remote_localhost");
        // substr(11) drops the first 11 characters of the time text and keeps the rest. Only node
        // a had the compressed log, so only its pages may contain that time, and node b's must
        // not.
        EXPECT_NE(a.find(older.substr(11)), std::string::npos) << "the dump of the compressed log";
        EXPECT_EQ(pages[threads].find(older.substr(11)), std::string::npos);
        EXPECT_TRUE(fs::is_empty(root / "tmp"));
    }
    // The thread count must not change the pages produced.
    EXPECT_EQ(pages[1], pages[3]);
}

}  // namespace analyze_memory_online_test
