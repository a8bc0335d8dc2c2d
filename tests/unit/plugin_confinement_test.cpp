// The confinement every plug-in kind shares: node tables must name a
// configured node, local paths stay in the run's root, run directories are
// never shared.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/errors.hpp"
#include "common/plugin/plugin_confinement.hpp"
#include "temp_dir.hpp"

namespace plugin_confinement_test {

using namespace vxdiag;
namespace fs = std::filesystem;
using vxdiag::testing_util::TempDir;

TEST(PluginConfinement, NodeTablesMustNameAConfiguredNode) {
    const Value servers = Value::parse(R"([
        {"ip": "10.0.0.1", "ssh_port": 22, "ssh_username": "admin", "ssh_password": "s3cret", "host_type": "VXSERVER"},
        {"ip": "10.0.0.2", "ssh_type": "docker", "container_name": "c1", "host_type": "VXSERVER"}])");
    const Value proxies = Value::parse(R"([{"ip": "10.0.0.3", "host_type": "VXPROXY"}])");
    auto find = [&](const Value& given) {
        return plugin_confinement::configured_node({&servers, &proxies}, given, "who", "the views");
    };
    // The record as configured, or handed out without its passwords, or with
    // a host client attached: the configured record comes back.
    EXPECT_EQ(find(servers[0]), servers[0]);
    Value without = servers[0];
    without.erase("ssh_password");
    EXPECT_EQ(find(without), servers[0]);
    Value with_client = proxies[0];
    with_client["ssher"] = "client";
    EXPECT_EQ(find(with_client), proxies[0]);
    // Anything else names no configured node.
    Value changed = without;
    changed["ssh_type"] = "local";
    Value fewer = servers[1];
    fewer.erase("container_name");
    for (const Value& bad : {Value::parse(R"({"ip": "10.0.0.1", "ssh_type": "local"})"), changed, fewer,
                             Value::parse(R"({"ip": "10.0.0.9"})"), Value("10.0.0.1"), Value::object()}) {
        try {
            find(bad);
            ADD_FAILURE() << json_dumps(bad);
        } catch (const VXDIAGInvalidArgs& e) {
            EXPECT_EQ(std::string(e.what()).find("who: the node is not a node record of the views"), 0u) << e.what();
        }
    }
}

TEST(PluginConfinement, RunDirectoriesAreMadeExclusively) {
    TempDir dir;
    std::string parent = dir.file("a/b");
    std::string first = plugin_confinement::make_run_dir(parent, "vxdiag_x_20250101000000");
    EXPECT_EQ(first, parent + "/vxdiag_x_20250101000000");
    EXPECT_TRUE(fs::is_directory(first));
    // A name taken (another run in the same second, or a file) gets a suffix.
    dir.write("a/b/vxdiag_x_20250101000000_1", "");
    std::string second = plugin_confinement::make_run_dir(parent, "vxdiag_x_20250101000000");
    EXPECT_EQ(second, parent + "/vxdiag_x_20250101000000_2");
    EXPECT_TRUE(fs::is_empty(first));
    EXPECT_THROW(plugin_confinement::make_run_dir(dir.file("a/b/vxdiag_x_20250101000000_1"), "y"), VXDIAGException);
}

TEST(PluginConfinement, LocalPathsStayInTheirRoot) {
    TempDir dir;
    std::string root = dir.file("run");
    fs::create_directories(root + "/sub");
    fs::create_symlink("/etc", root + "/link");
    fs::create_symlink(root + "/sub", root + "/inner");
    EXPECT_EQ(plugin_confinement::local_path(root, "a.txt", "the run"), root + "/a.txt");
    EXPECT_EQ(plugin_confinement::local_path(root, "inner/b.txt", "the run"), root + "/inner/b.txt");
    EXPECT_EQ(plugin_confinement::local_path(root, root + "/sub/c", "the run"), root + "/sub/c");
    for (const char* bad : {"", ".", "..", "../x", "sub/../../x", "/etc/passwd", "link/passwd", "~/x"})
        EXPECT_THROW(plugin_confinement::local_path(root, bad, "the run"), VXDIAGInvalidArgs) << bad;
}

}  // namespace plugin_confinement_test
