/*
 * Checks how ConfigManager finds, loads, merges, saves and protects the cluster configuration, and
 * how ConfigOptionsParserUtil turns key=value items into a nested document. Each fixture test
 * points HOME at its own TempDir and writes cluster.yml there. It then builds a manager on that
 * file, on a missing path or on items alone, and checks the per-component views (vxcluster,
 * vxproxy, wqm, zmc), load_error, config_file and the bytes on disk. The tests assert results only
 * through these public calls, so they pin the observable rules: which value wins for a node, what
 * a broken file yields, and how saving and encryption behave.
 */
#include "common/config/config_manager.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "common/file_crypto/file_encryptor.hpp"
#include "common/tool/config_options_parser_util.hpp"
#include "common/tool/yaml_utils.hpp"
#include "captured_io.hpp"
#include "temp_dir.hpp"

namespace config_manager_test {

using namespace vxdiag;
using vxdiag::testing_util::CapturedIO;
using vxdiag::testing_util::TempDir;
namespace fs = std::filesystem;

namespace {
// Each test gets its own HOME, so ~/.vxdiag is private to it.
class ConfigManagerTest : public ::testing::Test {
protected:
    // HOME must be replaced before any ConfigManager is built, because the default file is
    // resolved under ~/.vxdiag at construction time.
    void SetUp() override {
        // A HOME that was unset is saved as the empty string, so TearDown sets HOME to "" rather
        // than leaving it unset.
        const char* h = std::getenv("HOME");
        old_home_ = h ? h : "";
        ::setenv("HOME", home_.path().c_str(), 1);
    }
    // Restores the saved HOME so the next test, or a test without the fixture, does not inherit
    // this test's temporary directory.
    void TearDown() override { ::setenv("HOME", old_home_.c_str(), 1); }
    // Returns the path that write gives back, which the tests pass straight to the ConfigManager
    // constructor.
    std::string write_config(const std::string& text) { return home_.write("cluster.yml", text); }
    // A fresh TempDir per test object, so files from one test never reach another.
    TempDir home_;
    std::string old_home_;
};
}  // namespace

// An empty path with no existing default file makes the manager write the built-in template to
// ~/.vxdiag/config.yml and read its views from it.
TEST_F(ConfigManagerTest, MissingDefaultFileGetsTheTemplate) {
    ConfigManager cm("", IO::fake());
    std::string path = home_.file(".vxdiag/config.yml");
    ASSERT_TRUE(fs::exists(path));
    struct stat st {};
    ::stat(path.c_str(), &st);
    // Masking with 0777 drops the file-type bits, so only the permission bits are compared; 0600
    // means owner read and write only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(cm.config_file(), path);
    // The file on disk must equal DEFAULT_CONFIG_DATA exactly, not just hold the keys checked
    // below.
    EXPECT_EQ(YamlUtils::load_file(path), ConfigManager::DEFAULT_CONFIG_DATA());
    Value cluster = cm.get_vx_cluster_config();
    EXPECT_EQ(cluster["db_host"], "127.0.0.1");
    EXPECT_EQ(cluster["db_port"], 2881);
    EXPECT_EQ(cluster["tenant_sys"]["user"], "root@sys");
    ASSERT_EQ(cluster["servers"].size(), 1u);
    EXPECT_EQ(cluster["servers"][0]["ip"], "127.0.0.1");
    EXPECT_EQ(cluster["servers"][0]["ssh_username"], "");
    // The proxy view of the template also has exactly one server, whose home_path is the
    // template's default.
    ASSERT_EQ(cm.get_vxproxy_config()["servers"].size(), 1u);
    EXPECT_EQ(cm.get_vxproxy_config()["servers"][0]["home_path"], "/root/vxproxy");

    // A -c path that does not exist falls back to the default file.
    ConfigManager again(home_.file("nope.yml"), IO::fake());
    EXPECT_EQ(again.config_file(), path);
}

// Each server record is assembled field by field: the node's own value, else servers.global, else
// a built-in default; keys outside the known set are dropped.
TEST_F(ConfigManagerTest, NodeRecordsFollowNodeThenGlobalThenDefault) {
    std::string p = write_config(R"(
vxcluster:
  vx_cluster_name: c1
  db_host: 10.0.0.1
  db_port: 2881
  tenant_sys: {user: root@sys, password: pw}
  servers:
    global: {ssh_port: 2022, home_path: /data/vx, ssh_username: admin}
    nodes:
      - {ip: 10.0.0.1, ssh_port: 22}
      - {ip: 10.0.0.2, home_path: ""}
      - {ip: 10.0.0.3, ssh_type: docker, container_name: vx3, extra: x}
vxproxy:
  servers:
    nodes: [{ip: 10.0.1.1}]
wqm:
  wqm_cluster_name: w
  servers:
    global: {log_path: /w/logs}
    nodes: [{ip: 10.0.2.1, ssh_port: '22'}]
zmc:
  login: {url: 'https://zmc', user: u}
)");
    ConfigManager cm(p, IO::fake());
    Value servers = cm.get_vx_cluster_config()["servers"];
    ASSERT_EQ(servers.size(), 3u);
    EXPECT_EQ(servers[0].dump(), Value::parse(R"({"ip": "10.0.0.1", "ssh_username": "admin", "ssh_port": 22,
        "home_path": "/data/vx", "data_dir": "/root/vxserver/store", "redo_dir": "/root/vxserver/store",
        "ssh_key_file": "", "ssh_type": "remote", "container_name": "", "namespace": "", "pod_name": "",
        "kubernetes_config_file": "", "host_type": "VXSERVER"})").dump());  // keys and their order
    EXPECT_EQ(servers[1]["ssh_port"], 2022);
    EXPECT_EQ(servers[1]["home_path"], "");  // an empty own value wins
    // No default supplies ssh_password to a vxcluster record, while the proxy records below do get
    // one.
    EXPECT_FALSE(servers[1].contains("ssh_password"));
    EXPECT_EQ(servers[2]["container_name"], "vx3");
    EXPECT_FALSE(servers[2].contains("extra"));

    // The proxy view has its own key set: no cluster name, no container_name or data_dir, but an
    // empty ssh_password and host_type VXPROXY.
    Value proxy = cm.get_vxproxy_config();
    EXPECT_FALSE(proxy.contains("vxproxy_cluster_name"));
    EXPECT_EQ(proxy["servers"][0]["ssh_username"], "");
    EXPECT_EQ(proxy["servers"][0]["ssh_password"], "");
    EXPECT_FALSE(proxy["servers"][0].contains("container_name"));
    EXPECT_FALSE(proxy["servers"][0].contains("data_dir"));
    EXPECT_EQ(proxy["servers"][0]["host_type"], "VXPROXY");

    // wqm records take log_path from global, get a run_path default, and are tagged WQM.
    Value wqm = cm.get_wqm_config()["servers"][0];
    EXPECT_EQ(wqm["log_path"], "/w/logs");
    EXPECT_EQ(wqm["run_path"], "/home/admin/run");
    EXPECT_EQ(wqm["ssh_port"], "22");  // quoted in the file, so text
    EXPECT_EQ(wqm["host_type"], "WQM");

    // The zmc view is the contents of zmc.login, not the zmc section itself.
    EXPECT_EQ(cm.get_zmc_config(), (Value{{"url", "https://zmc"}, {"user", "u"}}));
    // get_node_config finds a node by ip and returns its merged field; an unknown ip yields null
    // rather than an exception.
    EXPECT_EQ(cm.get_node_config("vxcluster", "10.0.0.2", "ssh_port"), 2022);
    EXPECT_TRUE(cm.get_node_config("vxproxy", "10.9.9.9", "ssh_port").is_null());

    // Views are computed anew: nodes added to the document show at once.
    cm.update_config_data(Value::parse(R"({"vxproxy": {"servers": {"nodes": [{"ip": "a"}, {"ip": "b"}]}}})"));
    EXPECT_EQ(cm.get_vxproxy_config()["servers"].size(), 2u);
    // Only a mapping can update the document; an array is rejected with ValueError.
    EXPECT_THROW(cm.update_config_data(Value::array()), ValueError);
}

// Every case must give the same empty views; only syntax errors and a non-mapping root also leave
// a load_error.
TEST_F(ConfigManagerTest, BadDocumentsGiveAnEmptyConfiguration) {
    struct Case {
        const char* text;
        const char* msg;
    };
    // The first three cases carry the expected prefix of load_error; the empty document and the
    // wrongly typed sections carry nullptr because no error is kept.
    const Case cases[] = {
        {"vxcluster: [\n", "line 2, column 1: "},
        {"- a\n- b\n", "the document is a list"},
        {"7\n", "the document is a single value"},
        {"", nullptr},
        {"vxcluster: 5\nvxproxy:\n  servers: {nodes: 3, global: x}\n", nullptr},
    };
    for (const auto& c : cases) {
        CapturedIO cap;
        ConfigManager cm(write_config(c.text), cap.io);
        // Even an empty vxcluster view still holds an empty tenant_sys object and an empty servers
        // array, so callers can index them without checks.
        EXPECT_EQ(cm.get_vx_cluster_config(), (Value{{"tenant_sys", Value::object()}, {"servers", Value::array()}}))
            << c.text;
        EXPECT_EQ(cm.get_vxproxy_config()["servers"], Value::array());
        EXPECT_EQ(cm.get_zmc_config(), Value::object());
        // The reason is kept for the commands that need the cluster (they
        // name the file with it); an empty or odd but mapped document is no error.
        if (c.msg) {
            ASSERT_TRUE(cm.load_error()) << c.text;
            // rfind(msg, 0) == 0 is a prefix test: it looks for msg only at position 0.
            EXPECT_EQ(cm.load_error()->rfind(c.msg, 0), 0u) << *cm.load_error();
            // The broken file is still reported as the config file, so the later error message can
            // name it.
            EXPECT_EQ(cm.config_file(), home_.file("cluster.yml"));
        } else {
            // gtest evaluates the streamed message only when the expectation fails, which is
            // exactly when load_error holds a value, so the dereference runs only then.
            EXPECT_FALSE(cm.load_error()) << *cm.load_error();
        }
    }
    // A path that is no file to read.
    fs::create_directories(home_.file("dir.yml"));
    ConfigManager dir(home_.file("dir.yml"), IO::fake());
    EXPECT_EQ(dir.load_error(), "it is a directory");
    // Unreadable even for root: reading this process's memory at offset 0 fails.
    fs::create_symlink("/proc/self/mem", home_.file("mem.yml"));
    ConfigManager unreadable(home_.file("mem.yml"), IO::fake());
    // The expected text is the system's message for EIO, which reading /proc/self/mem at offset 0
    // returns.
    EXPECT_EQ(unreadable.load_error(), "cannot read it: Input/output error");
}

// With items given, the path is ignored: no file is read or created, and the document is built
// from the items alone.
TEST_F(ConfigManagerTest, ItemsAloneWhenGiven) {
    ConfigManager cm(home_.file("whatever.yml"), IO::fake(),
                     {"db_host=10.0.0.1", "db_port=2881", "tenant_sys.user=root@sys"});
    // config_file is empty because no file backs this configuration.
    EXPECT_FALSE(cm.config_file());
    EXPECT_FALSE(fs::exists(home_.file(".vxdiag/config.yml")));  // nothing written
    // Items without a section prefix land under vxcluster, values stay text ("2881"), and
    // tenant_sys gains an empty password.
    EXPECT_EQ(cm.config_data(),
              Value::parse(R"({"vxcluster": {"db_host": "10.0.0.1", "db_port": "2881",
                                 "tenant_sys": {"user": "root@sys", "password": ""}}})"));
    EXPECT_EQ(cm.get_vx_cluster_config()["servers"], Value::array());
    // Saving (second argument true) throws when there is no file to write.
    EXPECT_THROW(cm.update_config_data(Value::object(), true), VXDIAGException);
}

// Covers the item grammar: dotted paths, [n] list indices, the value split at the first '=', bare
// keys and repeated keys.
TEST(ConfigOptionsParserUtil, Items) {
    ConfigOptionsParserUtil p;
    Value c = p.parse_config({"vxcluster.servers.nodes[1].ip=10.0.0.2", "tenant_sys.password=a=b=c",
                              "ssh_port=22", "zmc.login.url=https://z", "vxproxy_home_path=/p",
                              "db_host=1", "db_host=2", "wqm.servers.global.ssh_port=2200"});
    // Index 1 on an empty list pads index 0 with an empty object.
    EXPECT_EQ(c["vxcluster"]["servers"]["nodes"], Value::parse(R"([{}, {"ip": "10.0.0.2"}])"));
    // A bare ssh_port goes to vxcluster.servers.global.
    EXPECT_EQ(c["vxcluster"]["servers"]["global"], Value::parse(R"({"ssh_port": "22"})"));
    // Only the first '=' separates key from value, so "a=b=c" stays whole.
    EXPECT_EQ(c["vxcluster"]["tenant_sys"]["password"], "a=b=c");
    // A repeated key keeps the last value given.
    EXPECT_EQ(c["vxcluster"]["db_host"], "2");
    // zmc.login gains an empty password next to the given url.
    EXPECT_EQ(c["zmc"]["login"], Value::parse(R"({"url": "https://z", "password": ""})"));
    EXPECT_EQ(c["vxproxy"]["servers"]["nodes"], Value::array());
    EXPECT_EQ(c["wqm"]["servers"]["global"]["ssh_port"], "2200");

    // Refused forms: no '=', an index-free path through the nodes list, a non-numeric, empty,
    // negative or overflowing index, and an empty path segment.
    const char* bad[] = {"db_host",
                         "vxcluster.servers.nodes.ip=10.0.0.2",
                         "vxcluster.servers.nodes[x].ip=1",
                         "vxcluster.servers.nodes[].ip=1",
                         "vxcluster.servers.nodes[-1].ip=1",
                         "vxcluster.servers.nodes[99999999999999999999].ip=1",
                         "vxcluster..db_host=1"};
    for (const char* item : bad) {
        try {
            p.parse_config({item});
            ADD_FAILURE() << item << " accepted";
        } catch (const ValueError& e) {
            // Every refusal must begin with the item quoted verbatim, so the user sees which
            // argument was wrong.
            EXPECT_EQ(std::string(e.what()).rfind(std::string("Invalid input format for item '") + item + "'", 0), 0u)
                << e.what();
        }
    }
    // The largest index makes 4,096 nodes; one past it, or far past it, is refused naming the cap.
    EXPECT_EQ(p.parse_config({"vxcluster.servers.nodes[4095].ip=1"})["vxcluster"]["servers"]["nodes"].size(), 4096u);
    for (const char* item : {"vxcluster.servers.nodes[4096].ip=1", "vxcluster.servers.nodes[9999].ip=1",
                             "wqm.servers.nodes[40960].ip=1"}) {
        try {
            p.parse_config({item});
            ADD_FAILURE() << item;
        } catch (const ValueError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(std::string("Invalid input format for item '") + item + "'", 0), 0u);
            // Beyond the common prefix, an index over the cap must also name the limit 4095,
            // whether it is one past it or far past it.
            EXPECT_NE(std::string(e.what()).find("above the limit of 4095"), std::string::npos) << e.what();
        }
    }
    // A later item that walks through an earlier text value is refused, not a crash.
    EXPECT_THROW(p.parse_config({"db_host=1", "vxcluster.db_host.x=2"}), ValueError);
}

// A cluster file is read up to its cap: one byte past it is refused before
// any parse, naming its size and the cap; a file of exactly the cap loads.
TEST_F(ConfigManagerTest, FileLargerThanTheCapIsRefusedWithItsSize) {
    // This head is 31 bytes, and the "# " comment after it brings the text to 33.
    const std::string head = "vxcluster:\n  db_host: 10.1.1.1\n";
    // Builds a text of exactly `bytes` bytes. For example, bytes = 100 gives 33 + 66 x's + 1
    // newline = 100. It needs bytes of at least 34.
    auto padded = [&](size_t bytes) {
        std::string text = head + "# ";
        text += std::string(bytes - text.size() - 1, 'x');
        return text + "\n";
    };
    // The expected message hard-codes "(4.0 MiB)", so this test holds only while kMaxFileBytes
    // rounds to 4.0 MiB.
    const size_t cap = ConfigManager::kMaxFileBytes;
    {
        std::string p = write_config(padded(cap));
        ConfigManager cm(p, IO::fake());
        EXPECT_FALSE(cm.load_error()) << *cm.load_error();
        EXPECT_EQ(cm.get_vx_cluster_config()["db_host"], "10.1.1.1");
    }
    // For a cap of 4,194,304 bytes, 10 * cap is 41,943,040 bytes and prints as 40.0 MiB.
    for (size_t size : {cap + 1, 10 * cap}) {
        std::string p = write_config(padded(size));
        ConfigManager cm(p, IO::fake());
        ASSERT_TRUE(cm.load_error()) << size;
        EXPECT_EQ(*cm.load_error(), fmt::format("it is {0} bytes ({1:.1f} MiB), more than the {2} bytes (4.0 MiB) a "
                                                "cluster configuration may hold",
                                                size, static_cast<double>(size) / (1 << 20), cap));
        // A refused file gives the same empty views as a broken one.
        EXPECT_EQ(cm.get_vx_cluster_config()["servers"], Value::array());
    }
}

// A file encrypted with a password can be opened and saved only with that password, and the salt
// from the inner configuration must match as well.
TEST_F(ConfigManagerTest, EncryptedConfiguration) {
    std::string plain = write_config("vxcluster:\n  db_host: 10.1.1.1\n  tenant_sys: {user: u, password: p}\n");
    // The encrypted copy is written next to the plain file with ".encrypted" appended, as the next
    // line assumes.
    FileEncryptor(nullptr, IO::fake()).encrypt_file(plain, "pw");
    std::string enc = plain + ".encrypted";
    // The plain copy is removed so that only the encrypted file can supply the data.
    fs::remove(plain);

    try {
        ConfigManager cm(enc, IO::fake());
        FAIL() << "opened without a password";
    } catch (const VXDIAGException& e) {
        EXPECT_STREQ(e.what(), "config_password must be provided when decrypting a file");
    }
    // A wrong password fails in the constructor, just as a missing one does.
    EXPECT_THROW(ConfigManager(enc, IO::fake(), {}, std::string("wrong")), VXDIAGException);
    ConfigManager cm(enc, IO::fake(), {}, std::string("pw"));
    EXPECT_EQ(cm.get_vx_cluster_config()["db_host"], "10.1.1.1");
    EXPECT_FALSE(fs::exists(plain));  // never decrypted to disk

    // Saving keeps it encrypted.
    cm.update_config_data(Value::parse(R"({"zmc": {"login": {"url": "u"}}})"), true);
    std::string raw = TempDir::read(enc);
    // The plain key db_host must not appear in the saved bytes, which shows the save re-encrypted
    // the file.
    EXPECT_EQ(raw.find("db_host"), std::string::npos);
    ConfigManager reread(enc, IO::fake(), {}, std::string("pw"));
    EXPECT_EQ(reread.get_zmc_config()["url"], "u");
    EXPECT_EQ(reread.get_vx_cluster_config()["db_host"], "10.1.1.1");

    // A different salt in the inner configuration cannot open it.
    Value inner = Value::parse(R"({"vxdiag": {"file_encryption": {"salt": "x"}}})");
    EXPECT_THROW(ConfigManager(enc, IO::fake(), {}, std::string("pw"), inner), VXDIAGException);
}

// A save writes top-level keys in sorted order, keeps quoted strings quoted, and leaves the file
// at mode 0600.
TEST_F(ConfigManagerTest, SaveWritesSortedPrivateYaml) {
    std::string p = write_config("vxproxy: {servers: {nodes: []}}\nvxcluster: {db_port: 2881, ssh_port: '22'}\n");
    ::chmod(p.c_str(), 0644);
    ConfigManager cm(p, IO::fake());
    cm.update_config_data(Value::parse(R"({"wqm": {"wqm_cluster_name": "w"}})"), true);
    std::string text = TempDir::read(p);
    EXPECT_LT(text.find("vxcluster"), text.find("vxproxy"));
    EXPECT_LT(text.find("vxproxy"), text.find("wqm"));
    // '22' stays quoted on save, so a reload still reads it as text.
    EXPECT_NE(text.find("ssh_port: '22'"), std::string::npos) << text;
    struct stat st {};
    ::stat(p.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The configuration is logged at load time, but secrets such as tenant and SSH passwords must not
// appear in the log.
TEST_F(ConfigManagerTest, VerboseOutputMasksPasswords) {
    std::string p = write_config("vxcluster:\n  tenant_sys: {user: u, password: hunter2}\n"
                                 "  servers: {global: {ssh_password: sshsecret}, nodes: []}\n");
    // Verbosity is raised before construction, because the logging happens while the manager
    // loads; it is reset right after so later tests stay quiet.
    IO::set_verbose_level(IO::VERBOSE_ALL);
    CapturedIO cap;
    ConfigManager cm(p, cap.io);
    IO::set_verbose_level(0);
    std::string out = cap.text();
    // Checks that something was logged at all, so the two absence checks below are not trivially
    // true.
    EXPECT_NE(out.find("tenant_sys"), std::string::npos) << out;
    EXPECT_EQ(out.find("hunter2"), std::string::npos) << out;
    EXPECT_EQ(out.find("sshsecret"), std::string::npos) << out;
}

}  // namespace config_manager_test
