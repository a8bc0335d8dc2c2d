// The sessions of the chat's "!" commands with real processes: each command
// leads a session of its own without a controlling terminal; a stop ends
// every process of the session, in its process group or in another one,
// also one that ignores SIGTERM; background children outlive their command
// until the sessions are stopped.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "handler/agent/tui/shell_session.hpp"
#include "temp_dir.hpp"
#include "proc_text.hpp"

namespace agent_shell_session_test {

using namespace vxdiag::agent;
using vxdiag::testing_util::TempDir;

struct Captured {
    std::string out, err;
};

ShellCommandOptions command(const std::string& text, const std::string& cwd, Captured& c, double timeout = 60) {
    ShellCommandOptions o;
    o.argv = {"/bin/sh", "-c", text};
    o.cwd = cwd;
    o.timeout_seconds = timeout;
    o.on_out = [&c](std::string_view b) { c.out.append(b); };
    o.on_err = [&c](std::string_view b) { c.err.append(b); };
    return o;
}

int read_pid(const std::string& path) {
    int pid = 0;
    std::ifstream(path) >> pid;
    return pid;
}

// In the process table and no zombie.
bool running(int pid) {
    std::string stat = vxdiag::testing_util::read_proc("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

bool eventually(const std::function<bool()>& done, double seconds = 30) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST(ShellSessions, ACommandLeadsASessionWithoutATerminal) {
    TempDir work;
    ShellSessions sessions(1);
    Captured c;
    ShellCommandResult r = sessions.run(command("echo $$; cat /proc/self/stat", work.path(), c));
    ASSERT_EQ(r.exit_status, 0) << c.err;
    std::istringstream lines(c.out);
    std::string shell_pid, stat;
    std::getline(lines, shell_pid);
    std::getline(lines, stat);
    // After "(comm)": state ppid pgrp session tty_nr.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string state, ppid, pgrp, session, tty;
    fields >> state >> ppid >> pgrp >> session >> tty;
    EXPECT_EQ(session, shell_pid) << stat;
    EXPECT_EQ(pgrp, shell_pid) << stat;
    EXPECT_EQ(tty, "0") << "the command has a controlling terminal: " << stat;
    EXPECT_EQ(sessions.live_count(), 0u);
}

// A stop reaches every process of the session: the group's, one that
// moved to a group of its own, one that ignores SIGTERM (SIGKILL after the
// grace).
TEST(ShellSessions, AStopEndsEveryProcessOfTheSession) {
    struct Case {
        const char* name;
        std::string background;  // writes its pid to "bg"
    } cases[] = {
        {"same group", "sleep 300 & echo $! > bg"},
        {"own group", "bash -c 'set -m; sleep 300 & echo $! > bg'"},
        {"ignores SIGTERM", "bash -c 'set -m; trap \"\" TERM; sleep 300 & echo $! > bg'"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        TempDir work;
        ShellSessions sessions(0.5);
        Captured c;
        std::stop_source stop;
        ShellCommandOptions o = command(k.background + "; echo $$ > leader; sleep 300", work.path(), c);
        o.stop = stop.get_token();
        ShellCommandResult r;
        std::thread runner([&] { r = sessions.run(o); });
        ASSERT_TRUE(eventually([&] { return read_pid(work.path() + "/leader") > 1 && read_pid(work.path() + "/bg") > 1; }));
        const int bg = read_pid(work.path() + "/bg");
        stop.request_stop();
        runner.join();
        EXPECT_TRUE(r.cancelled);
        EXPECT_FALSE(running(bg)) << "a process of the session outlived the stop";
        EXPECT_TRUE(session_processes(read_pid(work.path() + "/leader")).empty());
        EXPECT_EQ(sessions.live_count(), 0u);
        if (running(bg)) ::kill(bg, SIGKILL);
    }
}

// What a finished command left in the background runs on (the command is
// done) until the sessions are stopped; a command past its limit is ended.
TEST(ShellSessions, BackgroundChildrenRunOnUntilTheSessionsAreStopped) {
    TempDir work;
    ShellSessions sessions(0.5);
    Captured c;
    ShellCommandResult done = sessions.run(
        command("sleep 300 >/dev/null 2>&1 & echo $! > a; bash -c 'set -m; trap \"\" TERM; sleep 300 >/dev/null 2>&1 & "
                "echo $! > b'",
                work.path(), c));
    EXPECT_EQ(done.exit_status, 0) << c.err;
    EXPECT_FALSE(done.timed_out || done.cancelled);
    const int a = read_pid(work.path() + "/a"), b = read_pid(work.path() + "/b");
    ASSERT_GT(a, 1);
    ASSERT_GT(b, 1);
    EXPECT_TRUE(running(a) && running(b));
    EXPECT_EQ(sessions.live_count(), 1u);

    Captured t;
    ShellCommandResult late = sessions.run(command("sleep 300", work.path(), t, 0.3));
    EXPECT_TRUE(late.timed_out);
    EXPECT_EQ(late.exit_status, 128 + SIGTERM);
    EXPECT_EQ(sessions.live_count(), 1u) << "the command past its limit left something";

    sessions.stop_all(std::chrono::milliseconds(300));
    EXPECT_TRUE(eventually([&] { return !running(a) && !running(b); }));
    EXPECT_EQ(sessions.live_count(), 0u);
    for (int pid : {a, b})
        if (running(pid)) ::kill(pid, SIGKILL);
}

TEST(ShellSessions, AProgramThatCannotStartIsAnError) {
    TempDir work;
    ShellSessions sessions(1);
    ShellCommandOptions o;
    o.argv = {work.path() + "/no-such-shell", "-c", "true"};
    EXPECT_THROW(sessions.run(o), std::system_error);
    EXPECT_EQ(sessions.live_count(), 0u);
}

}  // namespace agent_shell_session_test
