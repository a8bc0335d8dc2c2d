// Stops of remote work, seen from outside with the built binary and a root
// login over SSH (the common case, and the one whose processes OpenSSH does
// not signal): a download whose SFTP server stops answering ends on one
// Ctrl-C, at the stall limit, and after SIGKILL of vxdiag, each time without a
// partial local file and without the node's work directory; a download into
// a full store directory leaves nothing on the node; a remote command ends on
// Ctrl-C, at its time limit and after SIGKILL of vxdiag.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../unit/cli_process.hpp"
#include "../unit/temp_dir.hpp"
#include "private_sshd.hpp"
#include "scene_fixture.hpp"
#include "../unit/proc_text.hpp"

namespace transfer_stop_test {

using cli_test::CliRun;
using cli_test::CliSandbox;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

template <class Pred>
bool wait_for(Pred pred, std::chrono::seconds limit) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

using vxdiag::testing_util::read_proc;

// Live processes (zombies left out): pid -> (parent, command line).
std::map<pid_t, std::pair<pid_t, std::string>> processes() {
    std::map<pid_t, std::pair<pid_t, std::string>> out;
    for (auto& e : vxdiag::testing_util::live_processes()) out[e.pid] = {e.ppid, std::move(e.cmdline)};
    return out;
}

// Processes whose command line is exactly `cmd` (trailing blank of the /proc form included).
std::vector<pid_t> running(const std::string& cmd) {
    std::vector<pid_t> out;
    for (const auto& [pid, info] : processes())
        if (info.second == cmd + " ") out.push_back(pid);
    return out;
}

std::vector<std::string> part_files(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->path().filename().string().find(".part") != std::string::npos) out.push_back(it->path().string());
    return out;
}

bool empty_dir(const fs::path& dir) {
    std::error_code ec;
    return fs::is_directory(dir, ec) && fs::is_empty(dir, ec);
}

std::string listing(const fs::path& dir) {
    std::string out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        out += "\n  " + it->path().string();
    return out;
}

// The port of the shared test sshd.
int shared_sshd_port() {
    const char* p = std::getenv("VXDIAG_SSHD_PORT");
    return p && *p ? std::atoi(p) : 2222;
}

// `bytes` of random data: a pack that gzip cannot shrink.
void random_file(const fs::path& p, size_t bytes) {
    fs::create_directories(p.parent_path());
    std::ifstream rnd("/dev/urandom", std::ios::binary);
    std::ofstream out(p, std::ios::binary);
    std::vector<char> buf(1 << 20);
    for (size_t done = 0; done < bytes; done += buf.size()) {
        size_t n = std::min(buf.size(), bytes - done);
        rnd.read(buf.data(), static_cast<std::streamsize>(n));
        out.write(buf.data(), static_cast<std::streamsize>(n));
    }
}

// A started run that is killed if it does not end within a generous limit:
// a run that ignores its stop fails the test instead of hanging it.
class Running {
public:
    explicit Running(CliSandbox::Child child) : child_(child) {
        watchdog_ = std::thread([this] {
            auto end = Clock::now() + std::chrono::seconds(240);
            while (!ended_ && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (!ended_) ::kill(child_.pid, SIGKILL);
        });
    }
    ~Running() {
        if (!waited_) {
            ::kill(child_.pid, SIGKILL);
            finish();
        }
    }
    pid_t pid() const { return child_.pid; }
    // The run has ended (it is left to finish() to collect).
    bool ended() const {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(child_.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == child_.pid;
    }
    CliRun finish() {
        waited_ = true;
        CliRun r = child_.wait();
        ended_ = true;
        watchdog_.join();
        return r;
    }

private:
    CliSandbox::Child child_;
    std::atomic<bool> ended_{false};
    bool waited_ = false;
    std::thread watchdog_;
};

// A node whose one log file makes a pack of about `bytes`, reached as root
// over `port` of 127.0.0.2 (or the control host itself with `port` 0), and
// a run of `gather log` against it with its own store directory (below
// `store_below` under the sandbox) and remote temporary directory.
struct LogNode {
    CliSandbox box;
    fs::path home = fs::path(box.home) / "node";
    fs::path remote_tmp = fs::path(box.home) / "remote_tmp";
    fs::path store;

    LogNode(int port, size_t bytes, const std::string& store_below = "store")
        : store(fs::path(box.home) / store_below) {
        random_file(home / "log" / "vxserver.log", bytes);
        fs::create_directories(remote_tmp);
        fs::create_directories(store);
        fs::create_directories(fs::path(box.home) / ".vxdiag");
        std::string node = port == 0 ? "      - ip: 127.0.0.1\n"
                                     : "      - ip: 127.0.0.2\n        ssh_port: " + std::to_string(port) +
                                           "\n        ssh_username: root\n        ssh_key_file: " +
                                           vxdiag::testing_util::PrivateSshd::client_key() + "\n";
        cli_test::write_file(box.home + "/.vxdiag/config.yml",
                             "vxcluster:\n  db_host: 127.0.0.1\n  db_port: 1\n  tenant_sys:\n    user: root@sys\n"
                             "    password: ''\n  servers:\n    nodes:\n" +
                                 node + "        home_path: " + home.string() + "\n");
    }
    CliSandbox::Child start(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"gather",      "log",        "--since",
                                         "1h",          "--store_dir", store.string(),
                                         "--temp_dir",  remote_tmp.string(), "--inner_config",
                                         "vxdiag.logger.silent=True"};
        args.insert(args.end(), extra.begin(), extra.end());
        return box.start(args);
    }
    std::string summary() const {
        std::string all;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(store, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (it->path().filename() == "result_summary.txt") all += cli_test::read_file(it->path().string());
        return all;
    }
};

// Waits until the stalling SFTP server's `marker` shows that the run's
// download stalled; a run that ends first fails with its output.
::testing::AssertionResult download_stalled(const std::string& marker, Running& run) {
    wait_for([&] { return fs::exists(marker) || run.ended(); }, std::chrono::seconds(120));
    if (fs::exists(marker)) return ::testing::AssertionSuccess();
    CliRun r = run.finish();
    return ::testing::AssertionFailure() << "the download never stalled\n" << r.out << r.err;
}

// A private sshd whose SFTP server serves the first reads of a download and
// then stops answering, as a stopped server would (an honest fixture that
// says when it stalled: waiting for the stall is an event, not a race with a
// transfer that may end first).
struct StallingSftp {
    vxdiag::testing_util::TempDir dir;
    std::string marker = dir.file("stalled");
    vxdiag::testing_util::PrivateSshd sshd;

    StallingSftp() : sshd(dir, options(marker)) {}
    static vxdiag::testing_util::PrivateSshdOptions options(const std::string& marker) {
        vxdiag::testing_util::PrivateSshdOptions o;
        // Four 64 KiB reads reach the local ".part" before the stall.
        o.sftp_server = "/usr/bin/python3 " VXDIAG_FIXTURES "/sftp/stalling_sftp_server.py " + marker + " 4";
        return o;
    }
    bool usable() const { return sshd.up() && fs::exists("/usr/bin/python3"); }
    ::testing::AssertionResult stalled(Running& run) const { return download_stalled(marker, run); }
};

}  // namespace

// Ctrl-C while the SFTP server does not answer: the run ends at once, the
// local ".part" is gone and so is the node's work directory with its pack
// (removed over a fresh channel of the same connection).
TEST(TransferStop, StalledDownloadEndsOnOneCtrlC) {
    StallingSftp peer;
    if (!peer.usable()) GTEST_SKIP() << "needs root, /usr/sbin/sshd and /usr/bin/python3";
    LogNode node(peer.sshd.port(), 8u << 20);
    Running run(node.start());
    ASSERT_TRUE(peer.stalled(run));
    ASSERT_FALSE(part_files(node.store).empty()) << "the stall came before the first data" << listing(node.store);
    auto at = Clock::now();
    ::kill(run.pid(), SIGINT);
    CliRun r = run.finish();
    auto took = Clock::now() - at;
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_LT(took, std::chrono::seconds(15)) << r.out << r.err;
    EXPECT_TRUE(part_files(node.store).empty()) << listing(node.store);
    EXPECT_TRUE(empty_dir(node.remote_tmp)) << listing(node.remote_tmp);
}

// Nobody stops the run: the stall limit (set small here) fails the node with
// a message naming the transfer and the setting, and nothing is left behind.
TEST(TransferStop, StalledDownloadFailsAtTheStallLimit) {
    StallingSftp peer;
    if (!peer.usable()) GTEST_SKIP() << "needs root, /usr/sbin/sshd and /usr/bin/python3";
    LogNode node(peer.sshd.port(), 8u << 20);
    Running run(node.start({"--inner_config", "vxdiag.ssh_client.transfer_stall_timeout=2"}));
    ASSERT_TRUE(peer.stalled(run));
    CliRun r = run.finish();
    // The only node gathered nothing: the run fails.
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    std::string summary = node.summary();
    EXPECT_NE(summary.find("Fail"), std::string::npos) << summary;
    // The row holds the start of the reason; the trace log all of it.
    std::string trace = node.box.trace_log();
    EXPECT_NE(trace.find("from node remote_127_0_0_2 stalled: no data moved for 2 s "
                         "(vxdiag.ssh_client.transfer_stall_timeout)"),
              std::string::npos)
        << summary << r.out << r.err;
    EXPECT_TRUE(part_files(node.store).empty()) << listing(node.store);
    EXPECT_TRUE(empty_dir(node.remote_tmp)) << listing(node.remote_tmp);
}

// vxdiag killed outright during the stalled download: its connection drops,
// and the node removes the work directory by itself.
TEST(TransferStop, KilledRunLeavesNoWorkDirectory) {
    StallingSftp peer;
    if (!peer.usable()) GTEST_SKIP() << "needs root, /usr/sbin/sshd and /usr/bin/python3";
    LogNode node(peer.sshd.port(), 8u << 20);
    Running run(node.start());
    ASSERT_TRUE(peer.stalled(run));
    ASSERT_FALSE(empty_dir(node.remote_tmp));
    ::kill(run.pid(), SIGKILL);
    run.finish();
    EXPECT_TRUE(wait_for([&] { return empty_dir(node.remote_tmp); }, std::chrono::seconds(60)))
        << listing(node.remote_tmp);
}

// vxdiag killed outright while a step of the node's turn runs (a copy that
// takes long): the turn's session ends the step's processes and removes the
// work directory by itself, and the next run finds nothing left.
TEST(TransferStop, KilledRunDuringACopyLeavesNothingOnTheNode) {
    vxdiag::testing_util::TempDir dir;
    const std::string fake = dir.file("fakebin");
    fs::create_directories(fake);
    const std::string sleep = "sleep " + std::to_string(440000 + (::getpid() % 1000) * 10);
    cli_test::write_file(fake + "/cp", "#!/bin/sh\nexec " + sleep + "\n");
    fs::permissions(fake + "/cp", fs::perms(0755));
    vxdiag::testing_util::PrivateSshdOptions o;
    o.path = fake + ":/usr/bin:/bin";
    vxdiag::testing_util::PrivateSshd sshd(dir, o);
    if (!sshd.up()) GTEST_SKIP() << "needs root and /usr/sbin/sshd";
    struct Killer {
        std::string sleep;
        ~Killer() {
            for (pid_t p : running(sleep)) ::kill(p, SIGKILL);
        }
    } killer{sleep};
    LogNode node(sshd.port(), 1024);
    Running run(node.start());
    ASSERT_TRUE(wait_for([&] { return !running(sleep).empty() || run.ended(); }, std::chrono::seconds(120)))
        << "the copy never started";
    ASSERT_FALSE(empty_dir(node.remote_tmp));
    ::kill(run.pid(), SIGKILL);
    run.finish();
    EXPECT_TRUE(wait_for([&] { return running(sleep).empty(); }, std::chrono::seconds(60))) << "the copy still runs";
    EXPECT_TRUE(wait_for([&] { return empty_dir(node.remote_tmp); }, std::chrono::seconds(60)))
        << listing(node.remote_tmp);
}

// A store directory that fills up (a 50 MB file system, or a file-size limit
// of 50 MB where mounting is not allowed) fails the download with its reason,
// on an SSH node and on the control host alike: the row names the system's
// reason ahead of the long paths that would push it past the row's cut; the
// pack does not stay on the node, and no ".part" stays here.
TEST(TransferStop, FullStoreDirectoryLeavesNothingOnTheNode) {
    // A store path of over 300 characters.
    std::string deep = "store";
    for (int i = 0; i < 6; ++i) deep += "/" + std::string(50, static_cast<char>('a' + i));
    for (const char* kind : {"ssh", "local"}) {
        SCOPED_TRACE(kind);
        const bool local = std::string(kind) == "local";
        LogNode node(local ? 0 : shared_sshd_port(), 60u << 20, deep);
        ASSERT_GT(node.store.string().size(), 300u);
        struct Mount {
            std::string path;
            bool mounted = false;
            ~Mount() {
                if (mounted) ::umount2(path.c_str(), MNT_DETACH);
            }
        } small{node.store.string()};
        small.mounted = ::mount("tmpfs", small.path.c_str(), "tmpfs", 0, "size=50m") == 0;
        // The limit would stop the local node's own copies too.
        if (!small.mounted && local) GTEST_SKIP() << "needs a tmpfs mount";
        if (!small.mounted) node.box.file_size_limit = 50ll << 20;
        const std::string reason = small.mounted ? "No space left on device" : "File too large";
        Running run(node.start());
        CliRun r = run.finish();
        // The only node gathered nothing: the run fails, and its row says why.
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        std::string summary = node.summary();
        EXPECT_NE(summary.find("Fail"), std::string::npos) << summary << r.out << r.err;
        size_t at = summary.find(reason);
        EXPECT_NE(at, std::string::npos) << summary << r.out << r.err;
        EXPECT_LT(at, summary.find(node.store.string().substr(0, 40))) << "the reason after the path\n" << summary;
        EXPECT_NE(node.box.trace_log().find(reason), std::string::npos);
        EXPECT_TRUE(part_files(node.store).empty()) << listing(node.store);
        EXPECT_TRUE(empty_dir(node.remote_tmp)) << listing(node.remote_tmp);
    }
}

// ---- logins ----

namespace {

// A private sshd whose key lookup (an AuthorizedKeysCommand) sleeps for a
// number of seconds of its own, as a slow directory service does: the
// login's authentication stalls. The sleep is found and ended by its
// command line.
struct StallingLogin {
    vxdiag::testing_util::TempDir dir;
    std::string sleep = "/bin/sleep " + std::to_string(420000 + (::getpid() % 1000) * 10 + next());
    vxdiag::testing_util::PrivateSshd sshd;

    StallingLogin() : sshd(dir, make_options(sleep)) {}
    ~StallingLogin() {
        for (pid_t p : running(sleep)) ::kill(p, SIGKILL);
    }
    static int next() {
        static std::atomic<int> n{0};
        return ++n % 10;
    }
    static vxdiag::testing_util::PrivateSshdOptions make_options(const std::string& sleep) {
        vxdiag::testing_util::PrivateSshdOptions o;
        o.key_files = false;
        o.extra_config = "AuthorizedKeysCommand " + sleep + "\nAuthorizedKeysCommandUser nobody\n";
        return o;
    }
    bool lookup_running() {
        return wait_for([&] { return !running(sleep).empty(); }, std::chrono::seconds(120));
    }
};

}  // namespace

// Nobody stops the run: the stalled authentication fails the node at the
// stall limit, naming the step and the setting.
TEST(LoginStop, StalledAuthenticationFailsAtTheStallLimit) {
    StallingLogin peer;
    if (!peer.sshd.up()) GTEST_SKIP() << "needs root and /usr/sbin/sshd";
    LogNode node(peer.sshd.port(), 1024);
    Running run(node.start({"--inner_config", "vxdiag.ssh_client.transfer_stall_timeout=2"}));
    ASSERT_TRUE(peer.lookup_running()) << "the key lookup never ran";
    CliRun r = run.finish();
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    std::string trace = node.box.trace_log();
    EXPECT_NE(trace.find("no answer to the authentication for 2 s (vxdiag.ssh_client.transfer_stall_timeout)"),
              std::string::npos)
        << r.out << r.err << node.summary();
}

// One Ctrl-C during the stalled authentication ends the run, and nothing it
// started is left running.
TEST(LoginStop, StalledAuthenticationEndsOnOneCtrlC) {
    StallingLogin peer;
    if (!peer.sshd.up()) GTEST_SKIP() << "needs root and /usr/sbin/sshd";
    LogNode node(peer.sshd.port(), 1024);
    Running run(node.start());
    ASSERT_TRUE(peer.lookup_running()) << "the key lookup never ran";
    ::kill(run.pid(), SIGINT);
    CliRun r = run.finish();
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // The run's own processes (threads' children, helpers) are gone with it.
    for (const auto& [pid, info] : processes())
        EXPECT_EQ(info.second.find(node.store.string()), std::string::npos) << "survivor " << pid << ": " << info.second;
}

// ---- what the node offers, what a killed run left ----

namespace {

// A private sshd whose SFTP server lies about the files it serves (see
// tests/fixtures/sftp/lying_sftp_server.py for the modes).
struct LyingSftp {
    vxdiag::testing_util::TempDir dir;
    vxdiag::testing_util::PrivateSshd sshd;
    explicit LyingSftp(const std::string& mode) : sshd(dir, make_options(mode)) {}
    static vxdiag::testing_util::PrivateSshdOptions make_options(const std::string& mode) {
        vxdiag::testing_util::PrivateSshdOptions o;
        o.sftp_server = "/usr/bin/python3 " VXDIAG_FIXTURES "/sftp/lying_sftp_server.py " + mode;
        return o;
    }
    bool usable() const { return sshd.up() && fs::exists("/usr/bin/python3"); }
};

uintmax_t bytes_below(const fs::path& dir) {
    uintmax_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file(ec)) n += it->file_size(ec);
    return n;
}

}  // namespace

// A server that offers more than the size measured on the node (a huge size
// up front, or no size and data without end) fails the node at once; this
// disk receives no more than the measured size.
class LyingSftpPeer : public ::testing::TestWithParam<const char*> {};

TEST_P(LyingSftpPeer, TheDownloadStopsAtTheMeasuredSize) {
    LyingSftp peer(GetParam());
    if (!peer.usable()) GTEST_SKIP() << "needs root, /usr/sbin/sshd and /usr/bin/python3";
    LogNode node(peer.sshd.port(), 1u << 20);
    Running run(node.start());
    CliRun r = run.finish();
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    std::string trace = node.box.trace_log();
    EXPECT_NE(trace.find("the SFTP server offers"), std::string::npos) << r.out << r.err << node.summary();
    EXPECT_TRUE(part_files(node.store).empty()) << listing(node.store);
    EXPECT_LT(bytes_below(node.store), 4u << 20) << listing(node.store);
    EXPECT_TRUE(empty_dir(node.remote_tmp)) << listing(node.remote_tmp);
}

INSTANTIATE_TEST_SUITE_P(Modes, LyingSftpPeer, ::testing::Values("huge", "nosize"));

// A ".part" that a killed run left in the store directory is removed at the
// next start there, with a warning; a file of another name stays.
TEST(TransferStop, NextRunRemovesALeftoverPart) {
    LogNode node(shared_sshd_port(), 1024);
    fs::path old_pack = node.store / "vxdiag_gather_pack_20200101000000";
    fs::create_directories(old_pack);
    cli_test::write_file((old_pack / "vxserver_log.tar.gz.part").string(), std::string(1000, 'x'));
    cli_test::write_file((old_pack / "notes.txt").string(), "mine");
    Running run(node.start());
    CliRun r = run.finish();
    EXPECT_FALSE(fs::exists(old_pack / "vxserver_log.tar.gz.part")) << r.out << r.err;
    EXPECT_TRUE(fs::exists(old_pack / "notes.txt"));
    EXPECT_NE(node.box.trace_log().find("vxserver_log.tar.gz.part: a partial download left by an earlier run"),
              std::string::npos)
        << r.out << r.err;
}

// A stop whose clean-up is slow (the node's removal takes long once the
// download stalls, whether it runs in the turn's session or in a shell of
// its own): the first Ctrl-C says what it waits for, the second ends the run
// at once and says what was left.
TEST(TransferStop, SecondCtrlCSkipsASlowCleanupAndSaysWhatWasLeft) {
    vxdiag::testing_util::TempDir dir;
    const std::string slow_flag = dir.file("slow");
    const std::string sleep = "sleep " + std::to_string(430000 + (::getpid() % 1000) * 10 + StallingLogin::next());
    dir.write("bash_env", "rm() { [ -e '" + slow_flag + "' ] && " + sleep + "; command rm \"$@\"; }\n");
    const std::string marker = dir.file("stalled");
    vxdiag::testing_util::PrivateSshdOptions o = StallingSftp::options(marker);
    o.bash_env = dir.file("bash_env");
    vxdiag::testing_util::PrivateSshd sshd(dir, o);
    if (!sshd.up() || !fs::exists("/usr/bin/python3")) GTEST_SKIP() << "needs root, /usr/sbin/sshd and /usr/bin/python3";
    struct Killer {
        std::string sleep;
        ~Killer() {
            for (pid_t p : running(sleep)) ::kill(p, SIGKILL);
        }
    } killer{sleep};
    LogNode node(sshd.port(), 8u << 20);
    Running run(node.start());
    ASSERT_TRUE(download_stalled(marker, run));
    cli_test::write_file(slow_flag, "");
    ::kill(run.pid(), SIGINT);
    ASSERT_TRUE(wait_for([&] { return !running(sleep).empty(); }, std::chrono::seconds(60)))
        << "the clean-up never started";
    ::kill(run.pid(), SIGINT);
    CliRun r = run.finish();
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Stopping: waiting for the removal of " + node.remote_tmp.string()), std::string::npos)
        << r.out << r.err;
    EXPECT_NE(r.err.find("left behind: the removal of " + node.remote_tmp.string()), std::string::npos)
        << r.out << r.err;
    // The sleep is the node's removal; the fixture ends it.
}

// ---- remote commands ----

enum class Stop { ctrl_c, time_limit, kill };

class RemoteCommandStop : public ::testing::TestWithParam<Stop> {};

// A scene's shell step runs `sleep <unique seconds>` over SSH as root; each
// way of stopping the run ends that sleep on the node.
TEST_P(RemoteCommandStop, TheRemoteSleepEnds) {
    using namespace vxdiag::scene_test;
    SceneSandbox box;
    vxtest::SqlRelay relay(vxtest::relay_rules::vexora("4.2.1.0"));
    std::string h = box.node_home("server");
    box.write_config(config_yaml(relay.port(), {sshd_node("127.0.0.2", h)}));
    static std::atomic<int> n{0};
    const std::string sleep = "sleep " + std::to_string(310000 + (::getpid() % 1000) * 10 + ++n % 10);
    box.write_task("gather", "vxserver/sleepy.yaml",
                   "info_en: sleeps\ninfo_cn: sleeps\ncommand: vxdiag gather scene run\ntask:\n  - steps:\n"
                   "      - {type: ssh, ssh: '" + sleep + "'}\n");
    std::vector<std::string> args = {"gather", "scene", "run", "-c", box.config(), "--scene", "vxserver.sleepy",
                                     "--store_dir", "out"};
    if (GetParam() == Stop::time_limit) {
        args.push_back("--inner_config");
        args.push_back("vxdiag.ssh_client.cmd_exec_timeout=3");
    }
    Running run(box.start(args));
    ASSERT_TRUE(wait_for([&] { return !running(sleep).empty(); }, std::chrono::seconds(120)))
        << "the remote command never ran";
    if (GetParam() == Stop::ctrl_c) ::kill(run.pid(), SIGINT);
    if (GetParam() == Stop::kill) ::kill(run.pid(), SIGKILL);
    CliRun r = run.finish();
    if (GetParam() == Stop::ctrl_c) EXPECT_EQ(r.status, 1) << r.out << r.err;
    bool gone = wait_for([&] { return running(sleep).empty(); }, std::chrono::seconds(60));
    for (pid_t p : running(sleep)) ::kill(p, SIGKILL);
    EXPECT_TRUE(gone) << "the remote " << sleep << " outlived the run\n" << r.out << r.err;
}

INSTANTIATE_TEST_SUITE_P(Stops, RemoteCommandStop, ::testing::Values(Stop::ctrl_c, Stop::time_limit, Stop::kill));

}  // namespace transfer_stop_test
