// `gather stack` with our static vxstack utility, and with the script around
// the real gdb where no utility matches: busy-loop processes started as
// <home>/bin/vxserver, reached over the test sshd, over a private sshd whose
// PATH holds no debugger, or locally; version gate, no process, a process of
// another user and an unreachable node.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "common/errors.hpp"
#include "common/ssh_client/ssh_client.hpp"
#include "handler/gather/gather_vxstack2_handler.hpp"
#include "node_gather_fixture.hpp"
#include "private_sshd.hpp"

namespace gather_vxstack_test {

using namespace vxdiag;
using namespace vxdiag::node_gather_test;
namespace fs = std::filesystem;
using vxdiag::testing_util::TempDir;

namespace {

// No work directory still holds the dump of `pid` (process IDs are unique
// among the tests running side by side; directory names are not).
bool no_work_dir_left(const std::string& name, pid_t pid) {
    // A leftover is either this process's dump under the pack's top directory or a run_<pid> entry
    // directly inside a vxdiag_vxstack_ directory; matching on the pid keeps tests running side by
    // side from seeing each other's work.
    std::string dump = "vxserver_" + std::to_string(pid) + "_vxstack.txt";
    // `rfind(prefix, 0) == 0` is a prefix test, so only /tmp entries whose names start with
    // vxdiag_vxstack_ are inspected.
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

// The expected utility name is "vxstack_" plus the kernel's machine field, e.g. "vxstack_x86_64"
// on such a host; the handler's outcome note and the summary are compared against it.
std::string utility_name() {
    struct utsname u;
    ::uname(&u);
    return std::string("vxstack_") + u.machine;
}

// An sshd of the test's own on 127.0.0.2 whose sessions get a PATH that holds
// every program of this host except gdb and the elfutils tools: a node with no
// debugger, which the shared test sshd (PATH ending in /usr/bin:/bin) cannot be
// where gdb is installed. Logs in root with the shared client key.
class DebuggerFreeSshd {
public:
    explicit DebuggerFreeSshd(const TempDir& dir) {
        // Without root or an executable sshd the constructor returns with pid_ still -1, so up()
        // is false and the test that owns it skips.
        if (::geteuid() != 0 || ::access("/usr/sbin/sshd", X_OK) != 0) return;
        std::string d = dir.file("sshd");
        fs::create_directories(d + "/path");
        std::set<std::string> names;
        // Directories are read in PATH-like order and the first program of each name wins, so
        // /usr/local/bin shadows /usr/bin; names starting with gdb or eu- are never linked.
        for (const char* bin : {"/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
            std::error_code ec;
            for (auto& e : fs::directory_iterator(bin, ec)) {
                std::string n = e.path().filename().string();
                if (n.rfind("gdb", 0) == 0 || n.rfind("eu-", 0) == 0 || !names.insert(n).second) continue;
                // Failures go into `ec` and are ignored, so one unreadable directory or clashing
                // link does not stop the rest.
                fs::create_symlink(e.path(), d + "/path/" + n, ec);
            }
        }
        if (std::system(("ssh-keygen -q -t ed25519 -N '' -f '" + d + "/host_key' >/dev/null 2>&1").c_str()) != 0) return;
        // Authorizing the shared client's public key lets the usual ssh_node settings log in here
        // with only the port changed.
        fs::copy_file(sshd_dir() / "client_key.pub", d + "/authorized_keys");
        port_ = vxdiag::testing_util::free_port("127.0.0.2");
        // SetEnv replaces the session PATH with the symlink directory; StrictModes is off because
        // the key files live in a temporary directory whose permissions sshd would otherwise
        // reject.
        std::ofstream(d + "/sshd_config") << "ListenAddress 127.0.0.2:" << port_ << "\n"
                                          << "HostKey " << d << "/host_key\n"
                                          << "PidFile none\nUsePAM no\nPermitRootLogin yes\n"
                                          << "PubkeyAuthentication yes\nPasswordAuthentication no\n"
                                          << "AuthorizedKeysFile " << d << "/authorized_keys\n"
                                          << "StrictModes no\nSubsystem sftp internal-sftp\n"
                                          << "SetEnv PATH=" << d << "/path SHLVL=1\nLogLevel ERROR\n";
        // Built before fork so the child's execl gets a pointer that stays valid.
        const std::string config = d + "/sshd_config";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", config.c_str(), nullptr);
            ::_exit(127);
        }
        // Ready once it accepts connections.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Polls every 20 ms for up to 60 s; if the deadline passes without a connection, pid_
        // stays set but up() still reports false because it connects again.
        while (std::chrono::steady_clock::now() < end && !accepts()) {
            // An sshd that exits early (bad config, failed exec) is reaped and marked as not
            // running.
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~DebuggerFreeSshd() {
        // Only a started server is signalled, then reaped so no zombie outlives the test.
        if (pid_ > 0) {
            ::kill(-pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool up() const { return pid_ > 0 && accepts(); }
    int port() const { return port_; }

private:
    bool accepts() const {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port_));
        a.sin_addr.s_addr = ::inet_addr("127.0.0.2");
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        return ok;
    }

    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace

TEST(GatherVxstackE2E, OneDumpPerProcessOverSsh) {
    TempDir dir;
    std::string home = dir.file("home");
    write_fake_server(home, "4.2.1.0");
    // Two processes from the same home must both land in the node's single archive, one dump each.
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
    EXPECT_EQ(row.note, utility_name());
    for (pid_t pid : {a.pid(), b.pid()}) {
        std::string dump = archive_member_text(row.pack_path, top + "/vxserver_" + std::to_string(pid) + "_vxstack.txt");
        // The utility's output begins with a thread header and holds at least one frame #0 line.
        EXPECT_EQ(dump.rfind("TID ", 0), 0u) << dump;
        EXPECT_NE(dump.find("\n#0 0x"), std::string::npos) << dump;
    }
    // Exactly two members shows nothing beside the dumps was packed.
    EXPECT_EQ(archive_members(row.pack_path).size(), 2u);  // the two dumps
    EXPECT_TRUE(no_work_dir_left(top, a.pid()));
    std::string summary = TempDir::read(r.data["store_dir"].get<std::string>() + "/result_summary.txt");
    // The summary starts with an empty line before its heading.
    EXPECT_EQ(summary.rfind("\nGather Vx stack Summary:\n", 0), 0u);
    EXPECT_NE(summary.find("Completed (" + utility_name() + ")"), std::string::npos) << summary;
}

TEST(GatherVxstackE2E, NodeWithoutADebuggerIsDumpedByTheUtility) {
    TempDir dir;
    DebuggerFreeSshd sshd(dir);
    if (!sshd.up()) GTEST_SKIP() << "needs root and /usr/sbin/sshd for a private sshd";
    std::string home = dir.file("home");
    write_fake_server(home, "4.2.1.0");
    FakeServer server(home);
    Value node = ssh_node(home);
    // Points the node at the private sshd instead of the shared one.
    node["ssh_port"] = sshd.port();
    HandlerContext ctx = make_context(Value::array({node}), Value{{"store_dir", dir.file("out")}});
    {
        // Scoped so this session closes before the handler connects; the shell chain prints just
        // "none" only when neither debugger resolves on the session PATH.
        SshClient client(ctx, node);
        EXPECT_EQ(client.exec_cmd("command -v gdb; command -v eu-stack; echo none"), "none");
    }
    GatherVxstack2Handler h(ctx);
    VxdiagResult r = h.handle();
    ASSERT_EQ(r.code, 200) << r.error_data;
    ASSERT_EQ(h.outcomes().size(), 1u);
    const auto& row = h.outcomes()[0];
    ASSERT_EQ(row.error, "");
    EXPECT_EQ(row.note, utility_name());
    std::string dump = archive_member_text(row.pack_path, top_dir(row.pack_path) + "/vxserver_" +
                                                              std::to_string(server.pid()) + "_vxstack.txt");
    // The first thread listed carries the process's own pid as its TID.
    EXPECT_EQ(dump.rfind("TID " + std::to_string(server.pid()) + ":\n#0 0x", 0), 0u) << dump;
}

TEST(GatherVxstackE2E, ScriptWhenNoUtilityMatches) {
    // A tools directory with the script only, as for a processor kind we
    // build no utility for.
    TempDir dir;
    fs::create_directories(dir.file("tools/dependencies/bin"));
    // The tools tree gets the script copied from the handler's default location but no
    // vxstack_<machine> utility, so set_tools_base below forces the script path.
    fs::copy_file(GatherVxstack2Handler(make_context(Value::array())).local_vxstack_path(),
                  dir.file("tools/dependencies/bin/vxstack"));
    std::string home = dir.file("home");
    write_fake_server(home, "4.2.1.0");
    FakeServer server(home);
    GatherVxstack2Handler h(make_context(Value::array({ssh_node(home)}), Value{{"store_dir", dir.file("out")}}));
    h.set_tools_base(dir.file("tools"));
    VxdiagResult r = h.handle();
    ASSERT_EQ(r.code, 200) << r.error_data;
    ASSERT_EQ(h.outcomes().size(), 1u);
    const auto& row = h.outcomes()[0];
    EXPECT_EQ(row.note, "gdb/eu-stack script");
    std::string summary = TempDir::read(r.data["store_dir"].get<std::string>() + "/result_summary.txt");
    EXPECT_NE(summary.find("(gdb/eu-stack script)"), std::string::npos) << summary;
    // Whether the script succeeds depends on the host having gdb or eu-stack; both branches still
    // expect the script note.
    if (row.error.empty()) {  // gdb (or eu-stack) is on the test sshd's PATH
        std::string dump = archive_member_text(row.pack_path, top_dir(row.pack_path) + "/vxserver_" +
                                                                  std::to_string(server.pid()) + "_vxstack.txt");
        EXPECT_NE(dump.find("Thread 1 "), std::string::npos) << dump;
    } else {
        EXPECT_NE(row.error.find("gdb or eu-stack not found, vxstack need it"), std::string::npos) << row.error;
    }
}

TEST(GatherVxstackE2E, NodeRowsForVersionGateAndMissingProcess) {
    struct Case {
        const char* version;
        bool run_server;
        std::string error;
        bool pack_dir_as_path;
    };
    // A version under the gate still reports the store directory as the pack path; a missing
    // process leaves the pack path empty.
    const Case cases[] = {
        {"2.0.0", true, "2.0.0 not support gather vxstack", true},
        {"4.2.1.0", false, "gather failed, folder is empty", false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        std::string home = dir.file("home");
        write_fake_server(home, c.version);
        // The optional leaves the node with no vxserver process in the second case.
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
    // The fake server runs under the test user's uid and gid, so the dump needs the handler to act
    // as that user.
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
    // An unreachable node is not a summary row: handle() throws, and reaching the next line fails
    // the test.
    try {
        h.handle();
        FAIL() << "the run should end";
    } catch (const VXDIAGException& e) {
        EXPECT_STREQ(e.what(), "Please check the node conf.");
    }
}

}  // namespace gather_vxstack_test
