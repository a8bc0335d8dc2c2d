// Ctrl-C while a host command runs, seen from outside: the built binary,
// interrupted once while a node's command is still running, ends at once with
// the interrupt outcome and leaves no process of that command behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "../unit/cli_process.hpp"
#include "node_gather_fixture.hpp"
#include "test_db.hpp"

namespace cli_interrupt_test {

using cli_test::CliRun;
using cli_test::CliSandbox;
using vxdiag::node_gather_test::sshd_dir;
namespace fs = std::filesystem;

// True while `pid` names a live process (a zombie counts as gone).
bool process_alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Waits for `pred` with a generous limit, looking every 20 ms.
template <class Pred>
bool wait_for(Pred pred, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

std::string test_user() {
    std::ifstream in(sshd_dir() / "test_user");
    std::string user;
    in >> user;
    return user;
}

class InterruptE2E : public ::testing::TestWithParam<bool> {
protected:
    bool remote() const { return GetParam(); }
};

TEST_P(InterruptE2E, FirstCtrlCEndsTheHostCommandAndItsProcess) {
    CliSandbox box;
    // The server's version command never answers: it notes its process ID and
    // sleeps. The remote node logs in as the test user (OpenSSH honours channel
    // signals only for logins other than root), who must reach the home.
    const std::string home = box.home + "/vxhome";
    fs::create_directories(home + "/bin");
    fs::permissions(box.home, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(home, fs::perms::all);
    const std::string started = home + "/started";
    {
        std::ofstream script(home + "/bin/vxserver");
        script << "#!/bin/sh\necho $$ > '" << started << ".tmp'\nmv '" << started << ".tmp' '" << started
               << "'\nexec sleep 300\n";
    }
    fs::permissions(home + "/bin/vxserver", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                fs::perms::others_read | fs::perms::others_exec);
    std::vector<std::string> args = {"gather", "stack",
                                     // nobody listens there: the version is asked of the node
                                     "--config", "db_host=127.0.0.1", "--config", "db_port=1", "--config",
                                     "tenant_sys.user=root@sys", "--config",
                                     "vxcluster.servers.nodes[0].home_path=" + home};
    if (remote()) {
        for (const std::string& item :
             {std::string("vxcluster.servers.nodes[0].ip=127.0.0.2"), std::string("vxcluster.servers.nodes[0].ssh_port=" + vxtest::TestSshd::port_text()),
              "vxcluster.servers.nodes[0].ssh_username=" + test_user(),
              "vxcluster.servers.nodes[0].ssh_key_file=" + (sshd_dir() / "bench_key").string()}) {
            args.push_back("--config");
            args.push_back(item);
        }
    } else {
        args.insert(args.end(), {"--config", "vxcluster.servers.nodes[0].ip=127.0.0.1"});
    }

    auto child = box.start(args);
    // A watchdog, so a run that ignores the interrupt fails the test instead of hanging it.
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lk(mu);
        if (!cv.wait_for(lk, std::chrono::seconds(150), [&] { return ended; })) ::kill(child.pid, SIGKILL);
    });
    CliRun r;
    pid_t sleeper = -1;
    bool got_there = wait_for([&] { return fs::exists(started); }, std::chrono::seconds(90));
    if (got_there) {
        std::ifstream(started) >> sleeper;
        ::kill(child.pid, SIGINT);
    }
    auto interrupted_at = std::chrono::steady_clock::now();
    r = child.wait();
    auto took = std::chrono::steady_clock::now() - interrupted_at;
    {
        std::lock_guard<std::mutex> lk(mu);
        ended = true;
    }
    cv.notify_all();
    watchdog.join();
    ASSERT_TRUE(got_there) << "the version command never ran\n" << r.out << r.err;

    // One Ctrl-C: the interrupt outcome, well before the command's 180-second limit.
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("Keyboard Interrupt"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("command failed"), std::string::npos) << r.out;
    EXPECT_LT(took, std::chrono::seconds(60));
    // The command's process is gone (the remote one ends with its channel's signal).
    EXPECT_TRUE(wait_for([&] { return !process_alive(sleeper); }, std::chrono::seconds(30)))
        << "process " << sleeper << " still runs";
    if (process_alive(sleeper)) ::kill(sleeper, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Nodes, InterruptE2E, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ssh" : "local"; });

}  // namespace cli_interrupt_test
