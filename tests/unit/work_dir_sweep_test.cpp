// Work directories that killed runs left on a node: the sweep that every
// fresh work directory's command runs first removes those whose guard is
// gone and nothing else, whatever the shell; the guard records itself so.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/command_helpers.hpp"
#include "common/ssh_client/local_transfer.hpp"
#include "common/ssh_client/ssher_client.hpp"
#include "common/tool/shell_quote.hpp"

extern char** environ;

namespace work_dir_sweep_test {

using namespace vxdiag;
namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string boot_id() {
    std::string b = read_text("/proc/sys/kernel/random/boot_id");
    while (!b.empty() && (b.back() == '\n' || b.back() == ' ')) b.pop_back();
    return b;
}

// Field 22 of /proc/<pid>/stat.
std::string start_time(pid_t pid) {
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string f;
    for (int i = 3; i <= 22 && rest >> f; ++i) {
    }
    return f;
}

pid_t spawn(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ), 0);
    return pid;
}

int run_sh(const std::string& shell, const std::string& script) {
    pid_t pid = spawn({shell, "-c", script});
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

struct TempDir {
    fs::path path;
    explicit TempDir(const std::string& name) {
        std::string t = (fs::temp_directory_path() / (name + "XXXXXX")).string();
        path = ::mkdtemp(t.data());
    }
    ~TempDir() { fs::remove_all(path); }
};

template <class Pred>
bool wait_for(Pred pred) {
    for (int i = 0; i < 1000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

// A table of leftovers and directories in use, at three counts, through
// every shell at hand: only ours whose guard is gone go.
TEST(WorkDirSweep, RemovesOnlyDirectoriesWhoseGuardIsGone) {
    pid_t live = spawn({"/bin/sleep", "300"});
    pid_t dead = spawn({"/bin/true"});
    waitpid(dead, nullptr, 0);
    const std::string boot = boot_id(), live_start = start_time(live);
    ASSERT_FALSE(live_start.empty());
    const std::string live_rec = std::to_string(live) + " " + live_start + " " + boot + "\n";
    const std::string dead_rec = std::to_string(dead) + " 12345 " + boot + "\n";
    struct Case {
        std::string name;
        std::string record;  // "-": no record at all
        bool removed;
        bool old = false;  // the record written two days ago
    };
    const std::vector<Case> cases = {
        {"vxdiag_gather_a00001", dead_rec, true},                                                    // guard gone
        {"vx_log_local_1_2_a00002", live_rec, false},                                                // in use
        {"vxdiag_perf_a00003", std::to_string(live) + " 1 " + boot + "\n", true},                    // ID reused
        {"vxdiag_sysstat_a00004", std::to_string(live) + " " + live_start + " other-boot\n", true},  // rebooted
        {"vxdiag_gather_a00005", "", false},                  // guard not started yet
        {"vxdiag_gather_a00006", "-", false},                 // no record (kept)
        {"vxdiag_gather_a00007", "abc def ghi\n", false},     // not a record, fresh
        {"vxdiag_gather_a00008", "1 x", true},                // init, other start
        {"other_a00009", dead_rec, false},                    // not our name
        {"vxdiag_gather_a00011", "", true, true},             // empty past its age: its maker was killed
        {"vxdiag_gather_a00012", "abc def ghi\n", true, true},  // not a record, past its age
        {"vxdiag_gather_a00013", "-", false, true},           // kept long ago
        {"vx_log_local_1_2_a00014", live_rec, false, true},   // in use for days
        {"other_a00015", "", false, true},                    // not our name
    };
    const auto two_days_ago = fs::file_time_type::clock::now() - std::chrono::hours(48);
    for (const std::string shell : {"/bin/sh", "/bin/bash"}) {
        if (!fs::exists(shell)) continue;
        for (int copies : {1, 10, 100}) {
            SCOPED_TRACE(shell + ", " + std::to_string(copies) + " of each");
            TempDir parent("vxdiag sweep it's ");
            fs::path target = parent.path / "target";
            fs::create_directories(target);
            std::ofstream(target / kWorkDirOwnerFile) << dead_rec;
            fs::create_directory_symlink(target, parent.path / "vxdiag_link_a00010");  // never followed
            for (int i = 0; i < copies; ++i)
                for (const auto& c : cases) {
                    fs::path d = parent.path / (c.name + "_" + std::to_string(i));
                    fs::create_directories(d / "inner");
                    std::ofstream(d / "inner" / "line\nbreak") << "x";
                    if (c.record != "-") std::ofstream(d / kWorkDirOwnerFile) << c.record;
                    if (c.old && c.record != "-") fs::last_write_time(d / kWorkDirOwnerFile, two_days_ago);
                    if (c.old) fs::last_write_time(d, two_days_ago);
                }
            ASSERT_EQ(run_sh(shell, command::sweep_work_dirs_command(parent.path.string())), 0);
            for (int i = 0; i < copies; ++i)
                for (const auto& c : cases)
                    EXPECT_EQ(fs::exists(parent.path / (c.name + "_" + std::to_string(i))), !c.removed) << c.name;
            EXPECT_TRUE(fs::exists(target / kWorkDirOwnerFile));
            EXPECT_TRUE(fs::is_symlink(parent.path / "vxdiag_link_a00010"));
        }
    }
    ::kill(live, SIGKILL);
    waitpid(live, nullptr, 0);
}

// The fresh directory's command makes the record and sweeps first; the
// local guard fills the record with itself, so the directory stays while
// the guard lives and goes at the next sweep once the guard was killed.
// A kept directory loses its record and stays for good.
TEST(WorkDirSweep, GuardRecordTellsLiveFromLeftOver) {
    TempDir parent("vxdiag_guard_");
    auto [dir, make] = command::fresh_remote_dir_command(parent.path.string(), "vxdiag_gather_");
    ASSERT_EQ(run_sh("/bin/sh", make), 0);
    ASSERT_TRUE(fs::is_directory(dir));
    EXPECT_EQ(read_text(fs::path(dir) / kWorkDirOwnerFile), "");

    auto guard = make_local_path_guard(dir);
    ASSERT_TRUE(guard);
    std::string rec;
    ASSERT_TRUE(wait_for([&] { return !(rec = read_text(fs::path(dir) / kWorkDirOwnerFile)).empty(); }));
    std::istringstream in(rec);
    pid_t pid = 0;
    std::string start, boot;
    in >> pid >> start >> boot;
    EXPECT_EQ(start, start_time(pid)) << rec;
    EXPECT_EQ(boot, boot_id());

    // In use: a second run's sweep leaves it.
    auto [other, make_other] = command::fresh_remote_dir_command(parent.path.string(), "vxdiag_gather_");
    ASSERT_EQ(run_sh("/bin/sh", make_other), 0);
    EXPECT_TRUE(fs::is_directory(dir));
    // Its guard killed (as with vxdiag and it killed at once): the next
    // fresh directory's command takes it away.
    ::kill(pid, SIGKILL);
    guard.reset();
    fs::create_directories(fs::path(dir) / "left");
    ASSERT_TRUE(fs::is_directory(dir));
    auto [third, make_third] = command::fresh_remote_dir_command(parent.path.string(), "vxdiag_gather_");
    ASSERT_EQ(run_sh("/bin/sh", make_third), 0);
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_TRUE(fs::is_directory(other));  // no guard yet: its record is empty

    // keep(): the directory stays without a record; no sweep removes it.
    auto kept_guard = make_local_path_guard(third);
    ASSERT_TRUE(wait_for([&] { return !read_text(fs::path(third) / kWorkDirOwnerFile).empty(); }));
    kept_guard->keep();
    kept_guard.reset();
    EXPECT_FALSE(fs::exists(fs::path(third) / kWorkDirOwnerFile));
    ASSERT_EQ(run_sh("/bin/sh", command::sweep_work_dirs_command(parent.path.string())), 0);
    EXPECT_TRUE(fs::is_directory(third));
}

// A local node's directory is made with the record of its maker (the
// program itself) before any guard runs: it stays while the maker lives, and
// once the maker was killed the next sweep takes it. After a stop, the
// directory goes only while that record is still its own.
TEST(WorkDirSweep, TheMakersRecordHoldsTheDirectoryUntilTheMakerIsGone) {
    TempDir parent("vxdiag_maker_");
    pid_t maker = spawn({"/bin/sleep", "300"});
    const std::string rec = work_dir_owner_record(maker);
    ASSERT_FALSE(rec.empty());
    EXPECT_EQ(rec, std::to_string(maker) + " " + start_time(maker) + " " + boot_id());
    auto [dir, make] = command::fresh_remote_dir_command(parent.path.string(), "vxdiag_gather_", rec);
    ASSERT_EQ(run_sh("/bin/sh", make), 0);
    EXPECT_EQ(read_text(fs::path(dir) / kWorkDirOwnerFile), rec + "\n");
    ASSERT_EQ(run_sh("/bin/sh", command::sweep_work_dirs_command(parent.path.string())), 0);
    EXPECT_TRUE(fs::is_directory(dir));

    // The removal after a stop: not while another record is there, and
    // then, with its own, yes.
    auto [second, make_second] = command::fresh_remote_dir_command(parent.path.string(), "vxdiag_gather_", rec);
    ASSERT_EQ(run_sh("/bin/sh", make_second), 0);
    run_sh("/bin/sh", command::remove_unguarded_work_dir_command(second, "1 2 3"));
    EXPECT_TRUE(fs::is_directory(second));
    run_sh("/bin/sh", command::remove_unguarded_work_dir_command(second, rec));
    EXPECT_FALSE(fs::exists(second));

    ::kill(maker, SIGKILL);
    waitpid(maker, nullptr, 0);
    ASSERT_EQ(run_sh("/bin/sh", command::sweep_work_dirs_command(parent.path.string())), 0);
    EXPECT_FALSE(fs::exists(dir));
}

}  // namespace work_dir_sweep_test
