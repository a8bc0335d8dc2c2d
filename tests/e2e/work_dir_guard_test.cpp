// Work directories over SSH (the test sshd of scripts/services, 127.0.0.2):
// the guard on the node records itself in the directory, so a directory in
// use survives the next run's sweep and one whose guard died goes; under a
// session the turn's commands share one shell.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "common/command_helpers.hpp"
#include "common/ssh_client/ssh_client.hpp"
#include "test_db.hpp"

namespace work_dir_guard_test {

using namespace vxdiag;
namespace fs = std::filesystem;

fs::path sshd_dir() {
    const char* sd = std::getenv("VXDIAG_SERVICES_DIR");
    return fs::path(sd && *sd ? sd : "/tmp/vxdiag-services") / "sshd";
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

template <class Pred>
bool wait_for(Pred pred) {
    for (int i = 0; i < 3000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

TEST(WorkDirGuardSsh, RecordKeepsALiveDirectoryAndTheSweepTakesAnOrphan) {
    ASSERT_TRUE(fs::exists(sshd_dir() / "sshd.pid")) << "sshd not running: run scripts/services start";
    std::string t = (fs::temp_directory_path() / "vxdiag_guard_XXXXXX").string();
    fs::path parent = ::mkdtemp(t.data());
    HandlerContext ctx("test", "test");
    ctx.stdio = IO::fake();
    SshClient client(ctx, Value{{"ip", "127.0.0.2"}, {"ssh_port", vxtest::TestSshd::port()}, {"ssh_username", "root"},
                                {"ssh_key_file", (sshd_dir() / "client_key").string()}});
    HostCommands commands(client);
    auto [dir, make] = command::fresh_remote_dir_command(parent.string(), "vxdiag_gather_");
    ASSERT_EQ(commands.run(make).exit_status, 0);
    auto guard = client.guard_path(dir);
    ASSERT_TRUE(guard);
    const fs::path record = fs::path(dir) / kWorkDirOwnerFile;
    std::string rec;
    ASSERT_TRUE(wait_for([&] { return !(rec = read_text(record)).empty(); }));
    pid_t pid = 0;
    std::istringstream(rec) >> pid;
    ASSERT_GT(pid, 1) << rec;

    // In use: another run's fresh directory (its sweep first) leaves it.
    auto [other, make_other] = command::fresh_remote_dir_command(parent.string(), "vxdiag_gather_");
    ASSERT_EQ(client.exec_cmd_result(make_other).exit_status, 0);
    EXPECT_TRUE(fs::is_directory(dir));
    // The guard gone without its removal (killed outright): the next fresh
    // directory's command removes the orphan, not the other run's directory.
    ::kill(pid, SIGKILL);
    ASSERT_TRUE(wait_for([&] { return ::kill(pid, 0) != 0; }));
    guard.reset();
    ASSERT_TRUE(fs::is_directory(dir));
    auto [third, make_third] = command::fresh_remote_dir_command(parent.string(), "vxdiag_gather_");
    ASSERT_EQ(commands.run(make_third).exit_status, 0);
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_TRUE(fs::is_directory(other));
    EXPECT_TRUE(fs::is_directory(third));
    commands.end();
    fs::remove_all(parent);
}

}  // namespace work_dir_guard_test
