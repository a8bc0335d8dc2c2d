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
#include <regex>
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

// Live processes (not zombies) whose environment or command line holds
// `tag`, with their command lines.
std::map<pid_t, std::string> tagged(const std::string& tag) { return vxdiag::testing_util::tagged(tag); }

// The guardian of the process `parent`, if it runs.
bool guardian_of(pid_t parent) {
    const std::string want = "vxdiag-guardian " + std::to_string(parent) + " ";
    for (const auto& e : vxdiag::testing_util::live_processes())
        if (e.cmdline == want) return true;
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

    std::string mode;  // how its children are held: "cgroup ..." or "subreaper"

    Probe(const std::string& how, const std::vector<std::string>& kinds, const std::string& tmp, const std::string& tag,
          bool fallback = false) {
        int out[2], in[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return;
        std::vector<std::string> argv = {VXDIAG_SPAWN_PROBE, how};
        argv.insert(argv.end(), kinds.begin(), kinds.end());
        ChildSpec spec;
        spec.argv = argv;
        spec.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + tmp, "LANG=C.UTF-8", "TZ=UTC",
                                            "TMPDIR=" + tmp, "SPAWN_PROBE_TAG=" + tag};
        if (fallback) spec.env->push_back("VXDIAG_NO_CGROUP=1");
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
            if (line.rfind("mode ", 0) == 0) mode = line.substr(5);
            else if (std::sscanf(line.c_str(), "pid %31s %4095s", kind, value) == 2) pids[kind] = std::atoi(value);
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

const std::vector<std::string> kAllKinds = {"group", "session", "ours",  "stubborn", "orphan", "leftover", "escape",
                                            "fork",  "dir",     "empty", "file",     "detached"};

// The commands the kinds leave running (the detached one aside).
const std::vector<std::string> kSleeps = {"sleep 311", "sleep 312", "sleep 313", "sleep 314", "sleep 315", "sleep 316",
                                          "sleep 317", "sleep 318", "sleep 320", "sleep 321", "sleep 322"};

enum class End { sigkill, sigterm, exit };
// Both fences: the run's cgroup, and without one (the subreaper alone).
struct Ending {
    End end;
    bool fallback;
};

class NothingOutlives : public ::testing::TestWithParam<Ending> {};

TEST_P(NothingOutlives, ThePrograms) {
    const End end = GetParam().end;
    const bool fallback = GetParam().fallback;
    TempDir tmp;
    const std::string tag = "spawnprobe_" + std::to_string(::getpid()) + "_" + std::to_string(static_cast<int>(end)) +
                            (fallback ? "_subreaper" : "_cgroup");
    Probe probe(end == End::exit ? "exit" : "wait", kAllKinds, tmp.path(), tag, fallback);
    ASSERT_GT(probe.pid, 0);
    const pid_t detached = probe.pids["detached"];
    struct EndDetached {
        pid_t pid;
        ~EndDetached() {
            if (pid > 0) ::kill(pid, SIGKILL);
        }
    } end_detached{detached};
    if (fallback) {
        ASSERT_EQ(probe.mode, "subreaper") << probe.output;
    } else if (probe.mode == "subreaper") {
        // Said, not hidden: this host lets no program make a cgroup.
        GTEST_SKIP() << "no cgroup can be made here; the fallback cells cover this host";
    } else {
        ASSERT_EQ(probe.mode.rfind("cgroup ", 0), 0u) << probe.output;
    }
    ASSERT_EQ(probe.pids.size(), 9u) << probe.output;
    ASSERT_EQ(probe.paths.size(), 3u) << probe.output;
    ASSERT_GT(probe.pids["orphan"], 0) << "the orphan was never adopted\n" << probe.output;
    ASSERT_GT(probe.pids["leftover"], 0) << "the leftover was never adopted\n" << probe.output;
    // Everything runs before the end.
    ASSERT_TRUE(eventually([&] {
        std::string all;
        for (const auto& [pid, cmd] : tagged(tag)) all += cmd + "\n";
        for (const auto& s : kSleeps)
            if (all.find(s + " ") == std::string::npos && all.find(s + "\n") == std::string::npos) return false;
        return true;
    })) << "not every child runs:\n" << probe.output;

    if (end == End::sigkill) ::kill(probe.pid, SIGKILL);
    if (end == End::sigterm) ::kill(probe.pid, SIGTERM);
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

INSTANTIATE_TEST_SUITE_P(Ends, NothingOutlives,
                         ::testing::Values(Ending{End::sigkill, false}, Ending{End::sigterm, false}, Ending{End::exit, false},
                                           Ending{End::sigkill, true}, Ending{End::sigterm, true}, Ending{End::exit, true}),
                         [](const auto& info) {
                             const End e = info.param.end;
                             return std::string(e == End::sigkill ? "sigkill" : e == End::sigterm ? "sigterm" : "exit") +
                                    (info.param.fallback ? "_subreaper" : "_cgroup");
                         });

// A child made with a plain fork for its maker to reap (a plug-in loaded
// apart, a path guard) is neither ended nor reaped by the fence, with the
// run's cgroup or without one: its maker gets its own status.
TEST(ChildStart, APlainForkIsLeftToItsMaker) {
    for (bool fallback : {false, true}) {
        SCOPED_TRACE(fallback ? "without a cgroup" : "with the run's cgroup");
        TempDir tmp;
        Probe probe("exit", {"reaped"}, tmp.path(), "spawnprobe_reaped_" + std::to_string(::getpid()), fallback);
        ASSERT_GT(probe.pid, 0);
        if (fallback) EXPECT_EQ(probe.mode, "subreaper") << probe.output;
        EXPECT_NE(probe.output.find("reaped 7\n"), std::string::npos) << probe.output;
        probe.end_input();
        reap(probe.pid);
    }
}

// No process of the programs is made past the child routines: a fork, clone,
// spawn, popen or system() anywhere else in the sources would make a child
// the fence neither binds nor tells from an orphan.
TEST(ChildStart, EveryProcessIsMadeThroughTheChildRoutines) {
    const std::regex call(R"((^|[^_A-Za-z0-9])(v?fork|clone3?|posix_spawnp?|popen|system)\s*\()");
    const std::regex literal(R"("([^"\\]|\\.)*")");
    std::string found;
    size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(fs::path(VXDIAG_SOURCE_DIR) / "src")) {
        const std::string ext = e.path().extension().string();
        if (!e.is_regular_file() || (ext != ".cpp" && ext != ".hpp" && ext != ".h" && ext != ".c")) continue;
        ++files;
        if (e.path().filename() == "child_process.cpp") continue;
        std::ifstream in(e.path());
        std::string line;
        for (int n = 1; std::getline(in, line); ++n) {
            if (line.find("fork") == std::string::npos && line.find("clone") == std::string::npos &&
                line.find("spawn") == std::string::npos && line.find("popen") == std::string::npos &&
                line.find("system") == std::string::npos)
                continue;
            // The code of the line: its text literals and comment left out.
            const std::string code = std::regex_replace(line.substr(0, line.find("//")), literal, "\"\"");
            if (std::regex_search(code, call)) found += "\n  " + e.path().string() + ":" + std::to_string(n) + ": " + line;
        }
    }
    EXPECT_GT(files, 100u) << "the sources were not found";
    EXPECT_TRUE(found.empty()) << "processes made outside child_process.cpp:" << found;
}

// ---- what ending a child costs ----

// Idle processes of the test's own (the probe makes them), in a process
// group that is killed as a whole when the holder goes.
struct IdleProcesses {
    pid_t group = -1;
    explicit IdleProcesses(int count) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        ChildSpec spec;
        spec.argv = {VXDIAG_SPAWN_PROBE, "idle", std::to_string(count)};
        spec.out = ChildStream::from(ready[1]);
        spec.group = ChildGroup::own;
        try {
            group = spawn_child(spec);
        } catch (const std::system_error&) {
            group = -1;
        }
        ::close(ready[1]);
        std::string line;
        char c = 0;
        while (group > 0 && line.size() < 16 && ::read(ready[0], &c, 1) == 1 && c != '\n') line.push_back(c);
        ::close(ready[0]);
        if (line != "ready") end();
    }
    bool made() const { return group > 0; }
    void end() {
        if (group <= 0) return;
        ::kill(-group, SIGKILL);
        reap(group);
        group = -1;
    }
    ~IdleProcesses() { end(); }
};

// What the fence cost for `commands` commands of the model's shell tool:
// /proc files opened, whole reads of the process table among them, and the
// mode the probe ran in; opens is -1 when the probe failed.
struct FenceCost {
    long long opens = -1;
    long long reads = -1;
    std::string mode;
};

FenceCost fence_cost(bool fallback, int commands) {
    FenceCost cost;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return cost;
    TempDir tmp;
    ChildSpec spec;
    spec.argv = {VXDIAG_SPAWN_PROBE, "cost", std::to_string(commands)};
    spec.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + tmp.path(), "LANG=C.UTF-8", "TMPDIR=" + tmp.path()};
    if (fallback) spec.env->push_back("VXDIAG_NO_CGROUP=1");
    spec.out = ChildStream::from(out[1]);
    spec.err = ChildStream::inherit();
    const pid_t pid = spawn_child(spec);
    ::close(out[1]);
    const std::string text = drain(out[0]);
    const int status = reap(pid);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return cost;
    auto field = [&text](const std::string& name) -> std::string {
        const size_t at = text.find(name + " ");
        if (at == std::string::npos) return {};
        const size_t from = at + name.size() + 1;
        return text.substr(from, text.find('\n', from) - from);
    };
    cost.mode = field("mode");
    if (field("opens").empty() || field("reads").empty()) return cost;
    cost.opens = std::atoll(field("opens").c_str());
    cost.reads = std::atoll(field("reads").c_str());
    return cost;
}

// With a cgroup, ending a child reads nothing of the process table: the
// cost per command is the same with 200 or 2,000 other processes on the
// host. Without one, each end reads the table once at most. What is counted
// is the probe's own reads, not the host's size: other tests start and end
// processes meanwhile (another copy of this one among them).
TEST(ChildTreeCost, EndingAChildDoesNotGrowWithTheProcessTable) {
    // [load][fallback]
    FenceCost cost[2][2];
    const int loads[2] = {200, 2000};
    const int commands[2] = {100, 20};
    for (int l = 0; l < 2; ++l) {
        IdleProcesses load(loads[l]);
        if (!load.made()) GTEST_SKIP() << "this host does not let the test start " << loads[l] << " processes";
        for (int f = 0; f < 2; ++f) {
            cost[l][f] = fence_cost(f == 1, commands[f]);
            ASSERT_GE(cost[l][f].opens, 0) << "the probe failed";
        }
    }
    for (int l = 0; l < 2; ++l) {
        // Without a cgroup: one read of the table per command at most, and
        // each read saw at least the test's own idle processes (the count
        // sees the table).
        const FenceCost& c = cost[l][1];
        EXPECT_EQ(c.mode, "subreaper");
        EXPECT_GE(c.reads, 1) << "with " << loads[l] << " others";
        EXPECT_LE(c.reads, commands[1]) << "with " << loads[l] << " others";
        EXPECT_GE(c.opens, c.reads * loads[l]) << "with " << loads[l] << " others";
    }
    if (cost[0][0].mode == "subreaper") GTEST_SKIP() << "no cgroup can be made here; the row without one ran";
    // With a cgroup: no read of the table, and a few files per command at
    // most, whatever the host runs.
    for (int l = 0; l < 2; ++l) {
        const FenceCost& c = cost[l][0];
        EXPECT_EQ(c.mode.rfind("cgroup ", 0), 0u) << c.mode;
        EXPECT_EQ(c.reads, 0) << "with " << loads[l] << " others";
        EXPECT_LE(c.opens, commands[0] * 8) << "with " << loads[l] << " others";
    }
    // Ten times the processes: the opens may follow the time a busier run
    // takes (a child's state looked at while it ends), not the table, which
    // would add at least 2,000 per command.
    EXPECT_LE(cost[1][0].opens, 2 * cost[0][0].opens + commands[0]) << "with 200 others: " << cost[0][0].opens;
}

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
