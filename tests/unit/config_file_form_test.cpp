// `config --file=...`: the configuration built from a deployment description,
// through the built binary with a temporary HOME. Ini hosts are 127.0.0.1,
// which the host-command facade runs locally.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <filesystem>

#include "cli_process.hpp"
#include "common/config/config_manager.hpp"
#include "handler/config/config_helper.hpp"

namespace config_file_form_test {

using cli_test::CliRun;
using cli_test::CliSandbox;
using vxdiag::ConfigManager;
using vxdiag::IO;
using vxdiag::Value;
namespace fs = std::filesystem;

namespace {

// The configuration in place before each run: a successful run moves it to config.yml.d, a refused
// one must leave it untouched.
const char* const kOldConfig = "vxcluster:\n  db_host: 10.9.9.9\n  db_port: 2881\n";

// The result document of a silent run (undeclared-option warnings come first).
nlohmann::ordered_json result_of(const CliRun& r) {
    // Everything before the first '{' is skipped; no brace gives null and unparsable text a
    // discarded value, and both fail the is_object assertions.
    auto at = r.out.find('{');
    if (at == std::string::npos) return nullptr;
    return nlohmann::ordered_json::parse(r.out.substr(at), nullptr, false);
}

CliRun run_config(const CliSandbox& box, const std::string& file_option) {
    // Silent logging makes the run print its result document on standard output.
    return box.run({"config", file_option, "--inner_config", "vxdiag.logger.silent=True"});
}

void write_old_config(const CliSandbox& box) {
    fs::create_directories(box.home + "/.vxdiag");
    cli_test::write_file(box.home + "/.vxdiag/config.yml", kOldConfig);
}

// Returns the nine permission bits; if stat fails the zeroed struct yields 0, which fails the 0600
// check.
unsigned mode_of(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

}  // namespace

TEST(ConfigFileForm, YamlDeploymentFile) {
    CliSandbox box;
    write_old_config(box);
    // A stale backup that the run must overwrite with the current file.
    cli_test::write_file(box.home + "/.vxdiag/config.yml.d", "an older copy\n");
    CliRun r = run_config(box, std::string("--file=") + VXDIAG_FIXTURES + "/config/deploy.yaml");
    auto doc = result_of(r);
    ASSERT_TRUE(doc.is_object()) << r.out << r.err;
    EXPECT_EQ(doc["code"], 200) << r.out;
    EXPECT_EQ(doc["data"]["msg"], "config success");
    EXPECT_EQ(r.status, 0);

    const std::string path = box.home + "/.vxdiag/config.yml";
    // The old file moved aside, replacing the older copy; the new one private.
    EXPECT_EQ(cli_test::read_file(path + ".d"), kOldConfig);
    // The new file is readable and writable by its owner only.
    EXPECT_EQ(mode_of(path), 0600u);
    std::string text = cli_test::read_file(path);
    // Keys in alphabetical order; the port of the last server, as a number.
    EXPECT_EQ(text.rfind("vxcluster:\n  db_host: 10.2.0.2\n  db_port: 2882\n  db_user: root@sys\n  servers:\n", 0), 0u)
        << text;
    EXPECT_LT(text.find("tenant_sys:"), text.find("vx_cluster_name:"));
    EXPECT_LT(text.find("vx_cluster_name:"), text.find("vxproxy:"));

    ConfigManager cm(path, IO::fake());
    Value cluster = cm.get_vx_cluster_config();
    EXPECT_EQ(cluster["vx_cluster_name"], "vxcluster");
    EXPECT_EQ(cluster["db_port"], 2882);
    // tenant_sys holds exactly a user and an empty password.
    EXPECT_EQ(cluster["tenant_sys"], Value({{"user", "root@sys"}, {"password", ""}}));
    ASSERT_EQ(cluster["servers"].size(), 2u);
    const Value& s1 = cluster["servers"][0];
    const Value& s2 = cluster["servers"][1];
    EXPECT_EQ(s1["ip"], "10.2.0.1");
    EXPECT_EQ(s1["home_path"], "/home/admin/vexora");  // from the component's global section
    EXPECT_EQ(s1["data_dir"], "/home/admin/vexora/store");
    // The second server's own home_path is kept instead of the global one.
    EXPECT_EQ(s2["home_path"], "/data/s2");
    EXPECT_EQ(s2["redo_dir"], "/data/s2/store");
    EXPECT_EQ(s2["ssh_username"], vxdiag::current_login_name());
    EXPECT_EQ(s2["ssh_port"], "22");
    Value proxy = cm.get_vxproxy_config();
    EXPECT_EQ(proxy["vxproxy_cluster_name"], "vxcluster");
    ASSERT_EQ(proxy["servers"].size(), 1u);
    EXPECT_EQ(proxy["servers"][0]["ip"], "10.2.0.9");
    EXPECT_EQ(proxy["servers"][0]["home_path"], "/home/admin/vxproxy");
}

// The work directory is one shell word on the host, whatever it holds.
TEST(ConfigFileForm, IniListsTheWorkDirectory) {
    CliSandbox box;
    write_old_config(box);
    // The directory name holds a space, a $(...) command substitution and a single quote; passed
    // as one shell word, the touch never runs and pwned never appears.
    const std::string work = box.home + "/work dir $(touch " + box.home + "/pwned) ';x";
    // Servers come from the vxs directories and the proxy from vxproxy_a; "other" matches neither
    // and is not listed.
    for (const char* d : {"vxs1", "vxs2", "vxproxy_a", "other"}) fs::create_directories(work + "/" + d);
    const std::string ini = box.home + "/deploy.ini";
    // The ini has a comment, a blank line, spaces around a key and its value, and vxs_hosts twice,
    // all of which the build must accept.
    cli_test::write_file(ini,
                         "# deployment\n\n"
                         "vxs_hosts = 127.0.0.1\n"
                         "  proxy_hosts=127.0.0.1  \n"
                         "vxs_hosts = 127.0.0.1\n"
                         "workdir = " + work + "\n"
                         "port_base = 3881\n");
    CliRun r = run_config(box, "--file=" + ini);
    auto doc = result_of(r);
    ASSERT_TRUE(doc.is_object()) << r.out << r.err;
    EXPECT_EQ(doc["code"], 200) << r.out;
    EXPECT_FALSE(fs::exists(box.home + "/pwned"));
    // Success moved the old configuration aside.
    EXPECT_EQ(cli_test::read_file(box.home + "/.vxdiag/config.yml.d"), kOldConfig);

    ConfigManager cm(box.home + "/.vxdiag/config.yml", IO::fake());
    Value cluster = cm.get_vx_cluster_config();
    EXPECT_EQ(cluster["db_host"], "127.0.0.1");
    EXPECT_EQ(cluster["db_port"], "3881");  // the ini text stays text
    ASSERT_EQ(cluster["servers"].size(), 2u) << cluster.dump();  // a host named twice is listed once
    EXPECT_EQ(cluster["servers"][0]["home_path"], work + "/vxs1");
    EXPECT_EQ(cluster["servers"][0]["data_dir"], work + "/vxs1/store");
    EXPECT_EQ(cluster["servers"][1]["home_path"], work + "/vxs2");
    Value proxy = cm.get_vxproxy_config();
    ASSERT_EQ(proxy["servers"].size(), 1u);
    EXPECT_EQ(proxy["servers"][0]["home_path"], work + "/vxproxy_a");
}

TEST(ConfigFileForm, RefusedDescriptionsLeaveTheOldFile) {
    CliSandbox box;
    write_old_config(box);
    const std::string yml = box.home + "/deploy.yml";
    // The same YAML content under a .yml name is refused, as the first case below expects.
    cli_test::write_file(yml, cli_test::read_file(std::string(VXDIAG_FIXTURES) + "/config/deploy.yaml"));
    const std::string no_proxy = box.home + "/no_proxy.ini";
    cli_test::write_file(no_proxy, "vxs_hosts=127.0.0.1\nworkdir=/tmp\n");
    const std::string no_workdir = box.home + "/no_workdir.ini";
    cli_test::write_file(no_workdir, "vxs_hosts=127.0.0.1\nproxy_hosts=127.0.0.1\n");
    const std::string bad_line = box.home + "/bad_line.ini";
    // The second line has no '=', so its number and text appear in the error.
    cli_test::write_file(bad_line, "workdir=/tmp\nvxs_hosts 127.0.0.1\n");
    const std::string bad_port = box.home + "/bad_port.ini";
    // port_base is not a number.
    cli_test::write_file(bad_port, "vxs_hosts=127.0.0.1\nproxy_hosts=127.0.0.1\nworkdir=/tmp\nport_base=28x\n");
    const std::string no_servers = box.home + "/no_servers.yaml";
    // A YAML description with only a proxy section.
    cli_test::write_file(no_servers, "vxproxy:\n  servers: []\n");
    struct Case {
        std::string option;
        std::string reason;
    } cases[] = {
        {"--file=" + yml, "The file path: " + yml + " is not support!!!"},
        {"--file=", "Please input the configure file path!!!"},
        {"--file", "Please input the configure file path!!!"},
        {"--file=" + box.home + "/missing.ini", "The configure file path is not exist!!!"},
        {"--file=" + no_proxy, "vxproxy_hosts is empty"},
        {"--file=" + no_workdir, "The entry workdir is missing in " + no_workdir},
        {"--file=" + bad_line, bad_line + " line 2: expected key=value: vxs_hosts 127.0.0.1"},
        {"--file=" + bad_port, "port_base in " + bad_port + " is not a port number: 28x"},
        {"--file=" + no_servers, "The deployment file " + no_servers + " has no vexora-ce or vexora section"},
    };
    // Every refusal gives code 400 with the shared prefix and status 1, leaves the old file
    // unchanged and creates no backup, since the file moves aside only on success.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        CliRun r = run_config(box, c.option);
        auto doc = result_of(r);
        ASSERT_TRUE(doc.is_object()) << r.out << r.err;
        EXPECT_EQ(doc["code"], 400);
        EXPECT_EQ(doc["error_data"], "Build configuration by ini file failed: " + c.reason);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(cli_test::read_file(box.home + "/.vxdiag/config.yml"), kOldConfig);
        EXPECT_FALSE(fs::exists(box.home + "/.vxdiag/config.yml.d"));
    }
}

}  // namespace config_file_form_test
