// `gather sysstat` against the local host (a per-test stub `tsar` first on
// PATH), the test sshd (no `tsar` there), an unreachable node and container
// nodes; the pack directory, the archive members and the summary rows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "handler/gather/gather_os_info_handler.hpp"
#include "../unit/cli_process.hpp"
#include "node_gather_fixture.hpp"
#include "test_db.hpp"

namespace gather_sysstat_test {

using namespace vxdiag;
using namespace vxdiag::node_gather_test;
namespace fs = std::filesystem;
using vxdiag::testing_util::TempDir;

namespace {

// A stub tsar that echoes its arguments, first on this test process's PATH
// (local nodes run their commands as children of this process).
void put_stub_tsar_on_path(const TempDir& dir) {
    std::string stub = dir.write("stubs/tsar", "#!/bin/sh\necho \"tsar report $*\"\n");
    fs::permissions(stub, fs::perms::owner_all);
    std::string path = dir.path() + "/stubs:" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    ::setenv("PATH", path.c_str(), 1);
}

std::string summary_of(const std::string& pack) { return TempDir::read(pack + "/result_summary.txt"); }

}  // namespace

TEST(GatherSysstatE2E, LocalNodeWithTsarSshNodeWithoutAndUnreachableNode) {
    TempDir dir;
    put_stub_tsar_on_path(dir);
    Value servers = Value::array({local_node(dir.file("home")), ssh_node(dir.file("home")),
                                  unreachable_node(dir.file("home")),
                                  Value{{"ip", "10.9.9.9"}, {"ssh_type", "kubernetes"}}});
    HandlerContext ctx = make_context(servers, Value{{"store_dir", dir.file("out")}});
    ctx.set_variable("gather_timestamp", 1700000000000000LL);
    GatherOsInfoHandler h(ctx);
    VxdiagResult r = h.handle();
    ASSERT_EQ(r.code, 200) << r.error_data;
    std::string pack = r.data["store_dir"].get<std::string>();
    EXPECT_EQ(fs::path(pack).parent_path(), fs::path(dir.file("out")));
    EXPECT_EQ(fs::path(pack).filename().string().rfind("vxdiag_gather_pack_2023111", 0), 0u) << pack;

    const auto& rows = h.outcomes();
    ASSERT_EQ(rows.size(), 3u);  // the kubernetes node is skipped
    EXPECT_EQ(rows[0].node, "127.0.0.1");
    EXPECT_EQ(rows[0].error, "");
    EXPECT_EQ(rows[1].node, "127.0.0.2");
    EXPECT_EQ(rows[1].error, "");
    EXPECT_EQ(rows[2].node, "127.0.0.9");
    EXPECT_EQ(rows[2].error, "Please check the node conf.");
    EXPECT_EQ(rows[2].pack_path, "");

    // Local node: both dmesg reports' files and the six tsar reports with their options.
    std::string local = rows[0].pack_path;
    std::string top = fs::path(local).filename().string();
    top = top.substr(0, top.size() - 7);
    EXPECT_EQ(top.rfind("sysstat_127.0.0.1_", 0), 0u);
    EXPECT_EQ(fs::path(local).parent_path(), fs::path(pack));
    auto members = archive_members(local);
    EXPECT_TRUE(has_member_ending(members, top + "/dmesg.human.current"));
    EXPECT_EQ(archive_member_text(local, top + "/one_day_cpu_data.txt"), "tsar report --cpu -i 1\n");
    EXPECT_EQ(archive_member_text(local, top + "/one_day_mem_data.txt"), "tsar report --mem -i 1\n");
    EXPECT_EQ(archive_member_text(local, top + "/tsar_swap_data.txt"), "tsar report --swap --load\n");
    EXPECT_EQ(archive_member_text(local, top + "/tsar_io_data.txt"), "tsar report --io\n");
    EXPECT_EQ(archive_member_text(local, top + "/tsar_traffic_data.txt"), "tsar report --traffic\n");
    EXPECT_EQ(archive_member_text(local, top + "/tsar_tcp_udp_data.txt"), "tsar report --tcp --udp -d 1\n");
    EXPECT_EQ(*rows[0].size, static_cast<long long>(fs::file_size(local)));

    // SSH node: no tsar on the session's PATH, so only the kernel messages.
    auto ssh_members = archive_members(rows[1].pack_path);
    EXPECT_TRUE(has_member_ending(ssh_members, "/dmesg.human.current"));
    if (!fs::exists(sshd_dir() / "stubs" / "tsar"))
        EXPECT_FALSE(has_member_ending(ssh_members, "/one_day_cpu_data.txt"));

    std::string summary = summary_of(pack);
    EXPECT_EQ(summary.rfind("\nGather Sysstat Summary:\n", 0), 0u);
    for (const char* col : {"Node", "Status", "Size", "Time", "PackPath", "Completed",
                            "Error:Please check the node conf."})
        EXPECT_NE(summary.find(col), std::string::npos) << col;
    EXPECT_EQ(summary.find("10.9.9.9"), std::string::npos);

    // A second gatherer of the same run (a scene's step) appends its table to the same file.
    GatherOsInfoHandler again(ctx, pack, true);
    ASSERT_EQ(again.handle().code, 200);
    std::string twice = summary_of(pack);
    EXPECT_EQ(twice.substr(0, summary.size()), summary);
    EXPECT_NE(twice.find("\nGather Sysstat Summary:\n", summary.size()), std::string::npos);
}

TEST(GatherSysstatE2E, ContainerNodesRefusedOrSkipped) {
    TempDir dir;
    // One docker node refuses the whole run before any node is visited.
    Value with_docker = Value::array({local_node(dir.file("home")), Value{{"ip", "10.0.0.5"}, {"ssh_type", "docker"}}});
    GatherOsInfoHandler refused(make_context(with_docker, Value{{"store_dir", dir.file("out")}}));
    VxdiagResult r = refused.handle();
    EXPECT_EQ(r.code, 500);
    EXPECT_EQ(r.error_data, "init config failed: the ssh_type is docker not support sysstat");
    EXPECT_TRUE(refused.outcomes().empty());
    EXPECT_TRUE(fs::is_empty(dir.file("out")));

    // Only kubernetes nodes: success, no summary, the pack directory is not made.
    Value pods = Value::array({Value{{"ip", "10.0.0.6"}, {"ssh_type", "kubernetes"}}});
    GatherOsInfoHandler skipped(make_context(pods, Value{{"store_dir", dir.file("out2")}}));
    r = skipped.handle();
    ASSERT_EQ(r.code, 200);
    EXPECT_FALSE(fs::exists(r.data["store_dir"].get<std::string>()));
}

TEST(GatherSysstatE2E, TooLargeArchiveStaysOnHostAndSceneModeWritesIntoCallersDirectory) {
    TempDir dir;
    // Reached as "localhost" so that the kept directory's name is this test's alone.
    Value node = ssh_node(dir.file("home"));
    node["ip"] = "localhost";
    HandlerContext ctx = make_context(Value::array({node}), Value{{"store_dir", dir.file("ignored")}});
    ctx.inner_config = Value{{"vxdiag", Value{{"basic", Value{{"file_size_limit", "10b"}}}}}};
    fs::create_directories(dir.file("scene"));
    GatherOsInfoHandler h(ctx, dir.file("scene"), true);
    VxdiagResult r = h.handle();
    ASSERT_EQ(r.code, 200);
    EXPECT_EQ(r.data["store_dir"], dir.file("scene"));
    EXPECT_FALSE(fs::exists(dir.file("ignored")));
    ASSERT_EQ(h.outcomes().size(), 1u);
    EXPECT_EQ(h.outcomes()[0].error, "File too large");
    EXPECT_FALSE(fs::exists(h.outcomes()[0].pack_path));
    EXPECT_NE(summary_of(dir.file("scene")).find("Error:File too large"), std::string::npos);
    // The archive was kept on the host; remove the kept work directory.
    std::string name = fs::path(h.outcomes()[0].pack_path).filename().string();
    bool kept = false;
    for (auto& e : fs::directory_iterator("/tmp"))
        if (e.path().filename().string().rfind("vxdiag_sysstat_", 0) == 0 && fs::exists(e.path() / name)) {
            kept = true;
            fs::remove_all(e.path());
        }
    EXPECT_TRUE(kept);
}

TEST(GatherSysstatE2E, CommandLineRunFillsThePackDirectory) {
    cli_test::CliSandbox box;
    std::string key = (sshd_dir() / "client_key").string();
    auto run = box.run({"gather", "sysstat", "--config", "vxcluster.servers.nodes[0].ip=127.0.0.2", "--config",
                        "vxcluster.servers.global.ssh_port=" + vxtest::TestSshd::port_text(), "--config",
                        "vxcluster.servers.global.ssh_key_file=" + key, "--config", "ssh_username=root", "--config",
                        "db_host=127.0.0.1", "--store_dir", box.work + "/out"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("Gather Sysstat Summary:"), std::string::npos) << run.out;
    int packs = 0;
    for (auto& e : fs::directory_iterator(box.work + "/out")) {
        ++packs;
        bool archive = false;
        for (auto& f : fs::directory_iterator(e.path()))
            archive = archive || f.path().filename().string().rfind("sysstat_127.0.0.2_", 0) == 0;
        EXPECT_TRUE(archive);
        EXPECT_TRUE(fs::exists(e.path() / "result_summary.txt"));
    }
    EXPECT_EQ(packs, 1);
}

}  // namespace gather_sysstat_test
