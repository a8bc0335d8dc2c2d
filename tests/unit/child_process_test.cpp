// The one spawn routine and what outlives the program: what a child gets
// (streams, descriptors, directory, environment, signals, group or session),
// how a start fails, and, through a probe program that starts every kind of
// child and private path and is then killed or ends, that nothing of it
// survives but the child that outlives it by design.
#include "common/child_process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/private_temp.hpp"
#include "env_guard.hpp"
#include "temp_dir.hpp"
#include "proc_text.hpp"

namespace child_process_test {

using namespace vxdiag;
using vxdiag::testing_util::ScopedEnv;
using vxdiag::testing_util::TempDir;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Reads `fd` to its end and closes it.
std::string drain(int fd) {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

std::string value_of(const std::string& text, const std::string& key) {
    size_t at = text.find(key + "=");
    if (at == std::string::npos) return "";
    size_t end = text.find('\n', at);
    return text.substr(at + key.size() + 1, end - at - key.size() - 1);
}

// Ignores SIGUSR1 for the length of a scope, as a program may.
struct IgnoredSignal {
    struct sigaction old {};
    IgnoredSignal() {
        struct sigaction ign {};
        ign.sa_handler = SIG_IGN;
        ::sigaction(SIGUSR1, &ign, &old);
    }
    ~IgnoredSignal() { ::sigaction(SIGUSR1, &old, nullptr); }
};

class ChildSetup : public ::testing::TestWithParam<ChildGroup> {};

TEST_P(ChildSetup, GetsItsStreamsDescriptorsDirectoryEnvironmentAndDefaults) {
    TempDir dir;
    IgnoredSignal ignored;
    int out[2], seven[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(seven, O_CLOEXEC), 0);
    // Open without close-on-exec, as a library may leave one (numbered
    // apart from the child's own).
    const int opened = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int leak = ::fcntl(opened, F_DUPFD, 50);
    ::close(opened);
    ASSERT_GE(leak, 50);
    ChildSpec spec;
    spec.argv = {"/bin/sh", "-c",
                 "echo \"cwd=$(pwd)\"; echo \"value=$PROBE_VALUE\"; "
                 "[ -e /proc/$$/fd/" + std::to_string(leak) + " ] && echo leaked=yes; "
                 "grep -E '^(SigIgn|SigBlk):' /proc/$$/status | tr -d ' \\t' | tr ':' '='; "
                 "set -- $(sed 's/.*) //' /proc/$$/stat); echo \"pgrp=$3\"; echo \"sid=$4\"; "
                 "read line; echo \"stdin=$line\"; echo seven >&7"};
    spec.env = std::vector<std::string>{"PROBE_VALUE=two words", "PATH=/usr/bin:/bin"};
    spec.cwd = dir.path();
    spec.out = ChildStream::from(out[1]);
    spec.err = ChildStream::from(out[1]);
    spec.fds = {{seven[1], 7}};
    spec.group = GetParam();
    const pid_t pid = spawn_child(spec);
    ::close(out[1]);
    ::close(seven[1]);
    ::close(leak);
    const std::string text = drain(out[0]);
    const std::string via_seven = drain(seven[0]);
    EXPECT_EQ(reap(pid), 0) << text;

    EXPECT_EQ(value_of(text, "cwd"), fs::canonical(dir.path()).string()) << text;
    EXPECT_EQ(value_of(text, "value"), "two words");
    EXPECT_EQ(value_of(text, "leaked"), "") << "a descriptor of ours reached the child";
    // Signals 32 and 33 belong to the C library: no program can change their
    // disposition, so what the test's own parent left there stays.
    const unsigned long long left_ignored = std::stoull(value_of(text, "SigIgn"), nullptr, 16) & ~(3ull << 31);
    EXPECT_EQ(left_ignored, 0u) << "an ignored signal stayed ignored: " << text;
    EXPECT_EQ(value_of(text, "SigBlk"), "0000000000000000");
    EXPECT_EQ(value_of(text, "stdin"), "") << "standard input is /dev/null";
    EXPECT_EQ(via_seven, "seven\n");
    const std::string me = std::to_string(pid);
    switch (GetParam()) {
        case ChildGroup::own:
            EXPECT_EQ(value_of(text, "pgrp"), me);
            EXPECT_EQ(value_of(text, "sid"), std::to_string(::getsid(0)));
            break;
        case ChildGroup::session:
            EXPECT_EQ(value_of(text, "pgrp"), me);
            EXPECT_EQ(value_of(text, "sid"), me);
            break;
        case ChildGroup::ours:
            EXPECT_EQ(value_of(text, "pgrp"), std::to_string(::getpgrp()));
            EXPECT_EQ(value_of(text, "sid"), std::to_string(::getsid(0)));
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(Groups, ChildSetup,
                         ::testing::Values(ChildGroup::own, ChildGroup::session, ChildGroup::ours),
                         [](const auto& info) {
                             return info.param == ChildGroup::own       ? "own"
                                    : info.param == ChildGroup::session ? "session"
                                                                        : "ours";
                         });

TEST(ChildStart, FailuresCarryTheirCause) {
    TempDir dir;
    const std::string not_executable = dir.write("script.sh", "#!/bin/sh\nexit 0\n");
    struct Case {
        std::string what;
        ChildSpec spec;
        int error;
    };
    auto spec = [](std::vector<std::string> argv) {
        ChildSpec s;
        s.argv = std::move(argv);
        return s;
    };
    std::vector<Case> cases = {
        {"a name not on PATH", spec({"vxdiag-no-such-program-here"}), ENOENT},
        {"a path that does not exist", spec({dir.file("absent")}), ENOENT},
        {"a file without the execute bit", spec({not_executable}), EACCES},
        {"a directory that does not exist", spec({"/bin/true"}), ENOENT},
        {"a descriptor number below 3", spec({"/bin/true"}), EINVAL},
    };
    cases[3].spec.cwd = dir.file("absent-dir");
    cases[4].spec.fds = {{0, 2}};
    for (const auto& c : cases) {
        try {
            pid_t pid = spawn_child(c.spec);
            reap(pid);
            ADD_FAILURE() << c.what << ": started";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), c.error) << c.what << ": " << e.what();
        }
    }
}

// ---- nothing outlives the program ----

using vxdiag::testing_util::read_proc;

// Live processes (not zombies) whose environment holds `tag`, with their
// command lines.
std::map<pid_t, std::string> tagged(const std::string& tag) {
    std::map<pid_t, std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        pid_t pid = std::stoi(name);
        auto st = process_stat(pid);
        if (!st || st->state == 'Z') continue;
        if (read_proc("/proc/" + name + "/environ").find(tag) == std::string::npos) continue;
        std::string cmd = read_proc("/proc/" + name + "/cmdline");
        for (char& c : cmd)
            if (c == '\0') c = ' ';
        out[pid] = cmd;
    }
    return out;
}

// The guardian of the process `parent`, if it runs.
bool guardian_of(pid_t parent) {
    const std::string want = "vxdiag-guardian " + std::to_string(parent) + " ";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        auto st = process_stat(std::stoi(name));
        if (!st || st->state == 'Z') continue;
        std::string cmd = read_proc("/proc/" + name + "/cmdline");
        for (char& c : cmd)
            if (c == '\0') c = ' ';
        if (cmd == want) return true;
    }
    return false;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

// The probe program, started with a small fixed environment.
struct Probe {
    pid_t pid = -1;
    std::map<std::string, pid_t> pids;
    std::map<std::string, std::string> paths;
    std::string output;

    int input = -1;  // its standard input: closing it ends an `exit` probe

    Probe(const std::string& how, const std::vector<std::string>& kinds, const std::string& tmp, const std::string& tag) {
        int out[2], in[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return;
        std::vector<std::string> argv = {VXDIAG_SPAWN_PROBE, how};
        argv.insert(argv.end(), kinds.begin(), kinds.end());
        ChildSpec spec;
        spec.argv = argv;
        spec.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + tmp, "LANG=C.UTF-8", "TZ=UTC",
                                            "TMPDIR=" + tmp, "SPAWN_PROBE_TAG=" + tag};
        spec.in = ChildStream::from(in[0]);
        spec.out = ChildStream::from(out[1]);
        spec.err = ChildStream::inherit();
        pid = spawn_child(spec);
        ::close(out[1]);
        ::close(in[0]);
        input = in[1];
        // Until "ready" (or its end): what it made, one line each.
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1) {
            if (c != '\n') {
                line.push_back(c);
                continue;
            }
            output += line + "\n";
            if (line == "ready") break;
            char kind[32] = {}, value[4096] = {};
            if (std::sscanf(line.c_str(), "pid %31s %4095s", kind, value) == 2) pids[kind] = std::atoi(value);
            else if (std::sscanf(line.c_str(), "path %31s %4095s", kind, value) == 2) paths[kind] = value;
            line.clear();
        }
        ::close(out[0]);
    }
    ~Probe() { end_input(); }
    void end_input() {
        if (input >= 0) ::close(input);
        input = -1;
    }
};

const std::vector<std::string> kAllKinds = {"group", "session", "ours",  "stubborn", "orphan",
                                            "fork",  "dir",     "empty", "file",     "detached"};

// The commands the kinds leave running (the detached one aside).
const std::vector<std::string> kSleeps = {"sleep 311", "sleep 312", "sleep 313", "sleep 314",
                                          "sleep 315", "sleep 316", "sleep 317", "sleep 318"};

enum class End { sigkill, sigterm, exit };

class NothingOutlives : public ::testing::TestWithParam<End> {};

TEST_P(NothingOutlives, ThePrograms) {
    TempDir tmp;
    const std::string tag = "spawnprobe_" + std::to_string(::getpid()) + "_" + std::to_string(static_cast<int>(GetParam()));
    Probe probe(GetParam() == End::exit ? "exit" : "wait", kAllKinds, tmp.path(), tag);
    ASSERT_GT(probe.pid, 0);
    const pid_t detached = probe.pids["detached"];
    struct EndDetached {
        pid_t pid;
        ~EndDetached() {
            if (pid > 0) ::kill(pid, SIGKILL);
        }
    } end_detached{detached};
    ASSERT_EQ(probe.pids.size(), 7u) << probe.output;
    ASSERT_EQ(probe.paths.size(), 3u) << probe.output;
    ASSERT_GT(probe.pids["orphan"], 0) << "the orphan was never adopted\n" << probe.output;
    // Everything runs before the end.
    ASSERT_TRUE(eventually([&] {
        std::string all;
        for (const auto& [pid, cmd] : tagged(tag)) all += cmd + "\n";
        for (const auto& s : kSleeps)
            if (all.find(s + " ") == std::string::npos && all.find(s + "\n") == std::string::npos) return false;
        return true;
    })) << "not every child runs:\n" << probe.output;

    if (GetParam() == End::sigkill) ::kill(probe.pid, SIGKILL);
    if (GetParam() == End::sigterm) ::kill(probe.pid, SIGTERM);
    probe.end_input();
    reap(probe.pid);

    auto survivors = [&] {
        auto left = tagged(tag);
        left.erase(detached);
        return left;
    };
    EXPECT_TRUE(eventually([&] { return survivors().empty(); })) << [&] {
        std::string list;
        for (const auto& [pid, cmd] : survivors()) {
            list += "\n  " + std::to_string(pid) + ": " + cmd;
            ::kill(pid, SIGKILL);
        }
        return "processes outlive the program:" + list;
    }();
    EXPECT_TRUE(eventually([&] { return fs::is_empty(tmp.path()); })) << [&] {
        std::string list;
        for (const auto& e : fs::directory_iterator(tmp.path())) list += "\n  " + e.path().string();
        return "private paths outlive the program:" + list;
    }();
    EXPECT_TRUE(eventually([&] { return !guardian_of(probe.pid); })) << "the guardian runs on";
    // The one child that outlives it by design still runs.
    auto st = process_stat(detached);
    EXPECT_TRUE(st && st->state != 'Z') << "the detached child " << detached << " ended with the program"
                                         << (st ? std::string(" (state ") + st->state + ")" : std::string()) << "\n"
                                         << probe.output;
}

INSTANTIATE_TEST_SUITE_P(Ends, NothingOutlives, ::testing::Values(End::sigkill, End::sigterm, End::exit),
                         [](const auto& info) {
                             return info.param == End::sigkill ? "sigkill" : info.param == End::sigterm ? "sigterm" : "exit";
                         });

// ---- private paths ----

TEST(PrivateTemp, MadePrivateAndRemovedByTheirOwner) {
    TempDir tmp;
    ScopedEnv env("TMPDIR", tmp.path());
    std::string tree, kept, empty, file;
    {
        PrivateDir t("ptest_tree_");
        PrivateDir k("ptest_kept_", PrivateDir::Leftover::if_empty);
        PrivateDir e("ptest_empty_", PrivateDir::Leftover::if_empty);
        PrivateFile f("ptest_file_", ".txt");
        tree = t.path();
        kept = k.path();
        empty = e.path();
        file = f.path();
        EXPECT_EQ(fs::path(tree).parent_path(), fs::path(tmp.path()));
        EXPECT_EQ(fs::path(file).extension(), ".txt");
        EXPECT_EQ(fs::status(tree).permissions() & fs::perms::all, fs::perms::owner_all);
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        std::ofstream(tree + "/deep.txt") << "x";
        fs::create_directories(tree + "/a/b");
        std::ofstream(kept + "/saved.txt") << "x";
    }
    EXPECT_FALSE(fs::exists(tree));
    EXPECT_FALSE(fs::exists(empty));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(fs::exists(kept + "/saved.txt")) << "a directory that holds something stays";
}

TEST(PrivateTemp, ALaterRunRemovesOnlyEmptyDirectoriesWhoseMakerIsGone) {
    TempDir tmp;
    ScopedEnv env("TMPDIR", tmp.path());
    const std::string prefix = "ptest_stale_";
    PrivateDir live(prefix, PrivateDir::Leftover::if_empty);  // locked by us
    auto make = [&](const std::string& name) {
        fs::create_directory(tmp.file(name));
        return tmp.file(name);
    };
    const std::string stale = make(prefix + "abc123");
    const std::string holding = make(prefix + "def456");
    std::ofstream(holding + "/saved.txt") << "x";
    const std::string other = make("other_prefix_abc123");
    const std::string longer = make(prefix + "abc1234");
    const std::string link_target = make("target_dir");
    fs::create_directory_symlink(link_target, tmp.file(prefix + "lnk999"));

    remove_stale_private_dirs(prefix, 0);
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(live.path())) << "the directory of a live run";
    EXPECT_TRUE(fs::exists(holding)) << "a directory that holds something";
    EXPECT_TRUE(fs::exists(other));
    EXPECT_TRUE(fs::exists(longer)) << "not a name of ours";
    EXPECT_TRUE(fs::is_symlink(tmp.file(prefix + "lnk999")));
    EXPECT_TRUE(fs::exists(link_target));

    // A fresh directory (it may not be locked yet) waits for the next time.
    const std::string fresh = make(prefix + "ghi789");
    remove_stale_private_dirs(prefix);
    EXPECT_TRUE(fs::exists(fresh));
}

}  // namespace child_process_test
