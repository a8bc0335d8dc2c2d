// `gather stack` with our vxstack script and the real gdb: busy-loop
// processes started as <home>/bin/vxserver, reached over the test sshd or
// locally; version gate, no process, a process of another user and an
// unreachable node.
#include <gtest/gtest.h>
#include <pwd.h>

#include <filesystem>

#include "common/errors.hpp"
#include "handler/gather/gather_vxstack2_handler.hpp"
#include "node_gather_fixture.hpp"

using namespace vxdiag;
using namespace vxdiag::node_gather_test;
namespace fs = std::filesystem;
using vxdiag::testing_util::TempDir;

namespace {

// No work directory still holds the dump of `pid` (process IDs are unique
// among the tests running side by side; directory names are not).
bool no_work_dir_left(const std::string& name, pid_t pid) {
    std::string dump = "vxserver_" + std::to_string(pid) + "_vxstack.txt";
    for (auto& e : fs::directory_iterator("/tmp"))
        if (e.path().filename().string().rfind("vxdiag_vxstack_", 0) == 0 &&
            (fs::exists(e.path() / name / dump) || fs::exists(e.path() / ("run_" + std::to_string(pid)))))
            return false;
    return true;
}

std::string top_dir(const std::string& archive) {
    std::string n = fs::path(archive).filename().string();
    return n.substr(0, n.size() - 7);
}

}  // namespace

TEST(GatherVxstackE2E, OneDumpPerProcessOverSsh) {
    TempDir dir;
    std::string home = dir.file("home");
    write_fake_server(home, "4.2.1.0");
    FakeServer a(home), b(home);
    HandlerContext ctx = make_context(Value::array({ssh_node(home)}), Value{{"store_dir", dir.file("out")}});
    GatherVxstack2Handler h(ctx);
    VxdiagResult r = h.handle();
    ASSERT_EQ(r.code, 200) << r.error_data;
    ASSERT_EQ(h.outcomes().size(), 1u);
    const auto& row = h.outcomes()[0];
    ASSERT_EQ(row.error, "");
    std::string top = top_dir(row.pack_path);
    EXPECT_EQ(top.rfind("vxstack2_127.0.0.2_", 0), 0u);
    for (pid_t pid : {a.pid(), b.pid()}) {
        std::string dump = archive_member_text(row.pack_path, top + "/vxserver_" + std::to_string(pid) + "_vxstack.txt");
        EXPECT_NE(dump.find("Thread 1 "), std::string::npos) << dump;
        EXPECT_NE(dump.find("#0 "), std::string::npos) << dump;
    }
    EXPECT_EQ(archive_members(row.pack_path).size(), 2u);  // the two dumps
    EXPECT_TRUE(no_work_dir_left(top, a.pid()));
    std::string summary = TempDir::read(r.data["store_dir"].get<std::string>() + "/result_summary.txt");
    EXPECT_EQ(summary.rfind("\nGather Vx stack Summary:\n", 0), 0u);
    EXPECT_NE(summary.find("Completed"), std::string::npos);
}

TEST(GatherVxstackE2E, NodeRowsForVersionGateAndMissingProcess) {
    struct Case {
        const char* version;
        bool run_server;
        std::string error;
        bool pack_dir_as_path;
    };
    const Case cases[] = {
        {"2.0.0", true, "2.0.0 not support gather vxstack", true},
        {"4.2.1.0", false, "gather failed, folder is empty", false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        std::string home = dir.file("home");
        write_fake_server(home, c.version);
        std::optional<FakeServer> server;
        if (c.run_server) server.emplace(home);
        GatherVxstack2Handler h(make_context(Value::array({ssh_node(home)}), Value{{"store_dir", dir.file("out")}}));
        VxdiagResult r = h.handle();
        ASSERT_EQ(r.code, 200) << c.version;
        ASSERT_EQ(h.outcomes().size(), 1u);
        EXPECT_EQ(h.outcomes()[0].error, c.error);
        EXPECT_EQ(h.outcomes()[0].pack_path, c.pack_dir_as_path ? r.data["store_dir"].get<std::string>() : "");
        std::string summary = TempDir::read(r.data["store_dir"].get<std::string>() + "/result_summary.txt");
        EXPECT_NE(summary.find("Error:" + c.error), std::string::npos) << summary;
    }
}

TEST(GatherVxstackE2E, ProcessOfAnotherUserIsDumpedAfterTheSwitch) {
    std::string user = TempDir::read((sshd_dir() / "test_user").string());
    while (!user.empty() && (user.back() == '\n' || user.back() == ' ')) user.pop_back();
    struct passwd* pw = ::getpwnam(user.c_str());
    if (::geteuid() != 0 || !pw) GTEST_SKIP() << "needs root and the test sshd's user";
    TempDir dir;
    std::string home = dir.file("home");
    write_fake_server(home, "4.2.1.0");
    FakeServer other(home, static_cast<int>(pw->pw_uid), static_cast<int>(pw->pw_gid));
    GatherVxstack2Handler h(make_context(Value::array({ssh_node(home)}), Value{{"store_dir", dir.file("out")}}));
    VxdiagResult r = h.handle();
    ASSERT_EQ(r.code, 200);
    ASSERT_EQ(h.outcomes().size(), 1u);
    const auto& row = h.outcomes()[0];
    ASSERT_EQ(row.error, "");
    std::string dump = archive_member_text(row.pack_path, top_dir(row.pack_path) + "/vxserver_" +
                                                              std::to_string(other.pid()) + "_vxstack.txt");
    EXPECT_NE(dump.find("#0 "), std::string::npos) << dump;
    EXPECT_TRUE(no_work_dir_left(top_dir(row.pack_path), other.pid()));
}

TEST(GatherVxstackE2E, UnreachableNodeEndsTheRun) {
    TempDir dir;
    GatherVxstack2Handler h(make_context(Value::array({unreachable_node(dir.file("home"))}),
                                         Value{{"store_dir", dir.file("out")}}));
    try {
        h.handle();
        FAIL() << "the run should end";
    } catch (const VXDIAGException& e) {
        EXPECT_STREQ(e.what(), "Please check the node conf.");
    }
}
