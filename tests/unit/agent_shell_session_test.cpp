// The chat's "!" commands with real processes: each command leads a
// session of its own without a controlling terminal; it ends when its shell
// exits, whatever still holds its output, and what it left running ends
// with it; a stop ends every process it started, in its process group or in
// another one, also one that ignores SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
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
bool running(int pid) { return vxdiag::testing_util::process_runs(pid); }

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
        EXPECT_TRUE(vxdiag::testing_util::session_members(read_pid(work.path() + "/leader")).empty());
        EXPECT_EQ(sessions.live_count(), 0u);
        if (running(bg)) ::kill(bg, SIGKILL);
    }
}

// The command ends when its shell exits: what it left in the background
// (holding its output open, in its group or in a group of its own that
// ignores SIGTERM) does not keep it waiting, and ends with it. A command
// past its limit is ended.
TEST(ShellSessions, ACommandEndsWithItsShellAndWhatItLeftEndsWithIt) {
    TempDir work;
    ShellSessions sessions(0.5);
    Captured c;
    ShellCommandResult done = sessions.run(command(
        "sleep 300 & echo $! > a; bash -c 'set -m; trap \"\" TERM; sleep 300 & echo $! > b'; echo started-bg",
        work.path(), c, 30));
    EXPECT_FALSE(done.timed_out) << "the command waited for what it left running";
    EXPECT_FALSE(done.cancelled);
    EXPECT_EQ(done.exit_status, 0) << c.err;
    EXPECT_EQ(c.out, "started-bg\n");
    const int a = read_pid(work.path() + "/a"), b = read_pid(work.path() + "/b");
    ASSERT_GT(a, 1);
    ASSERT_GT(b, 1);
    EXPECT_FALSE(running(a)) << "a background job outlived its command";
    EXPECT_FALSE(running(b)) << "a job of a group of its own outlived its command";
    EXPECT_EQ(sessions.live_count(), 0u);
    for (int pid : {a, b})
        if (running(pid)) ::kill(pid, SIGKILL);

    Captured t;
    ShellCommandResult late = sessions.run(command("sleep 300", work.path(), t, 0.3));
    EXPECT_TRUE(late.timed_out);
    EXPECT_EQ(late.exit_status, 128 + SIGTERM);
    EXPECT_EQ(sessions.live_count(), 0u);
}

// The chat's end: a running command is stopped at once, with the grace
// made short while it waits (a shell that ignores SIGTERM is killed after
// it, not after the command's own): also a command whose stop (Esc) was
// already waiting out the long grace when the chat ended.
TEST(ShellSessions, StoppingAllEndsARunningCommandWithTheShortGrace) {
    for (bool stopped_before : {false, true}) {
        SCOPED_TRACE(stopped_before ? "its stop under way" : "running");
        TempDir work;
        ShellSessions sessions(30);
        Captured c;
        std::stop_source esc;
        // The shell notes the SIGTERM and goes on; its sleeps end with it.
        ShellCommandOptions o = command(
            "trap 'echo > term' TERM; echo $$ > leader; while :; do sleep 300 & wait $!; done", work.path(), c);
        o.stop = esc.get_token();
        ShellCommandResult r;
        std::thread runner([&] { r = sessions.run(o); });
        ASSERT_TRUE(eventually([&] { return read_pid(work.path() + "/leader") > 1; }));
        EXPECT_EQ(sessions.live_count(), 1u);
        if (stopped_before) {
            esc.request_stop();
            // The SIGTERM is out: the stop reads its grace from here on.
            ASSERT_TRUE(eventually([&] { return std::filesystem::exists(work.path() + "/term"); }));
        }
        sessions.set_stop_grace(0.2);
        sessions.terminate_all();
        EXPECT_TRUE(sessions.wait_all(std::chrono::seconds(20))) << "the short grace was not used";
        runner.join();
        EXPECT_TRUE(r.cancelled);
        EXPECT_EQ(r.exit_status, 128 + SIGKILL);
        EXPECT_FALSE(running(read_pid(work.path() + "/leader")));
        EXPECT_EQ(sessions.live_count(), 0u);
    }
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
