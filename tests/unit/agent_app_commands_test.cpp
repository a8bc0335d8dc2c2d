// Slash and "!" commands of the chat application headless: the dispatcher
// (any case, arguments as typed, echo rules), and "!" commands with the time
// limit and the grace period made short: the time-out text, a child that
// ignores SIGTERM killed after the grace period with nothing of its group
// left, a cancelled command ("Command interrupted", the queue dropped),
// leftovers ended with their command, the 1 MiB cap per stream, and a
// working directory that is gone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "env_guard.hpp"
#include "handler/agent/session/agent_settings_file.hpp"
#include "handler/agent/tui/app.hpp"
#include "handler/agent/tui/widgets/messages.hpp"
#include "temp_dir.hpp"
#include "termui/pilot.hpp"
#include "proc_text.hpp"

namespace agent_app_commands_test {

using namespace vxdiag;
using namespace vxdiag::agent;
using vxdiag::termui::testing::Pilot;
using vxdiag::testing_util::EnvGuard;
using vxdiag::testing_util::TempDir;

class AppCommands : public ::testing::Test {
protected:
    void SetUp() override {
        EnvGuard::set("HOME", home.path());
        EnvGuard::set("SHELL", "/bin/sh");
    }

    // The application in `cwd` with a short limit, on real worker threads.
    void start(double timeout, double grace, std::optional<std::string> cwd = std::nullopt,
               std::function<std::pair<bool, std::string>(const std::string&)> use_cluster = nullptr) {
        ZorvaneAppOptions o;
        o.use_cluster = std::move(use_cluster);
        o.cwd = cwd ? *cwd : work.path();
        o.shell_timeout_seconds = timeout;
        o.shell_stop_grace_seconds = grace;
        o.toolkit = pilot.options();
        o.toolkit.executor = nullptr;
        app = std::make_unique<ZorvaneApp>(std::move(o));
        pilot.attach(*app);
    }
    // Types and submits `text`; returns once it runs, or once it waits in the
    // queue when `queued` is asked for. What is typed while the agent still
    // starts waits in the queue too and runs once the agent is ready: the
    // wait for it to run covers both.
    void submit(const std::string& text, bool queued = false) {
        pilot.type(text);
        pilot.press("enter");
        ASSERT_TRUE(pilot.run_until([&] { return has((queued ? "queued: " : "user: ") + text); }, 30))
            << ::testing::PrintToString(entries());
    }
    // Transcript entries in order: "user: ...", "note: ...", "error: ...",
    // "assistant: ...", "queued: ...".
    std::vector<std::string> entries() const {
        std::vector<std::string> out;
        for (termui::Widget* w : app->walk_widgets()) {
            if (auto* m = dynamic_cast<UserMessage*>(w)) out.push_back("user: " + m->content());
            else if (auto* q = dynamic_cast<QueuedUserMessage*>(w)) out.push_back("queued: " + q->content());
            else if (auto* e = dynamic_cast<ErrorMessage*>(w)) out.push_back("error: " + e->content());
            else if (auto* a = dynamic_cast<AssistantMessage*>(w)) out.push_back("assistant: " + a->content());
            else if (auto* n = dynamic_cast<AppMessage*>(w)) out.push_back("note: " + n->plain_text());
        }
        return out;
    }
    bool has(const std::string& entry) const {
        for (const auto& e : entries())
            if (e == entry) return true;
        return false;
    }
    bool wait_done(double max_seconds = 60) {
        return pilot.run_until([&] { return !app->shell_running(); }, max_seconds);
    }
    static int read_pid(const std::string& path) {
        std::ifstream in(path);
        int pid = 0;
        in >> pid;
        return pid;
    }
    // Whether some process of the group is left once its killed members are
    // reaped (an orphan's zombie lingers until its new parent reaps it).
    static bool zombie(int pid) {
        std::string stat = vxdiag::testing_util::read_proc("/proc/" + std::to_string(pid) + "/stat");
        size_t close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
    }
    bool group_left(int pgid) {
        auto gone = [pgid] { return ::kill(-pgid, 0) != 0 && errno == ESRCH; };
        return !pilot.run_until(gone, 10);
    }

    TempDir home, work;
    EnvGuard guard{std::vector<std::string>{"HOME", "SHELL"}};
    Pilot pilot{100, 40};
    std::unique_ptr<ZorvaneApp> app;
};

TEST_F(AppCommands, ALongCommandTimesOutWithoutBeingCalledInterrupted) {
    start(1, 0.5);
    submit("!sleep 30");
    ASSERT_TRUE(wait_done());
    EXPECT_TRUE(has("user: !sleep 30"));
    EXPECT_TRUE(has("error: Command timed out (1s limit)")) << ::testing::PrintToString(entries());
    EXPECT_FALSE(has("note: Command interrupted"));
}

TEST_F(AppCommands, AChildThatIgnoresSigtermIsKilledAfterTheGracePeriod) {
    start(1, 1.5);
    std::string pidfile = work.path() + "/pid";
    // The shell and its background child both ignore SIGTERM.
    submit("!trap '' TERM; echo $$ > " + pidfile + "; sleep 30 & wait; wait");
    auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_done());
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_GE(took, 2.4) << "SIGKILL came before the grace period was over";
    EXPECT_TRUE(has("error: Command timed out (1s limit)")) << ::testing::PrintToString(entries());
    int pgid = read_pid(pidfile);
    ASSERT_GT(pgid, 1);
    EXPECT_FALSE(group_left(pgid)) << "a process of the command's group survived";
}

TEST_F(AppCommands, CancellingStopsTheGroupAndDropsTheQueue) {
    start(60, 0.5);
    std::string pidfile = work.path() + "/pid";
    submit("!echo $$ > " + pidfile + "; sleep 30 & sleep 30");
    ASSERT_TRUE(pilot.run_until([&] { return read_pid(pidfile) > 1; }, 30));
    submit("a prompt typed meanwhile", true);
    ASSERT_TRUE(has("queued: a prompt typed meanwhile")) << ::testing::PrintToString(entries());
    EXPECT_EQ(app->pending_count(), 1u);
    app->interrupt_shell_command();
    ASSERT_TRUE(wait_done(30));
    pilot.settle();
    EXPECT_TRUE(has("note: Command interrupted")) << ::testing::PrintToString(entries());
    EXPECT_FALSE(has("queued: a prompt typed meanwhile"));
    EXPECT_FALSE(has("user: a prompt typed meanwhile"));
    EXPECT_EQ(app->pending_count(), 0u);
    EXPECT_FALSE(group_left(read_pid(pidfile)));
}

// What a "!" command leaves running ends with it (its output shown at
// once); the chat's end stops a running command at once with a note, and
// one that ignores SIGTERM is killed after the short grace of the end, not
// the command's own.
TEST_F(AppCommands, LeftoversEndWithTheirCommandAndTheChatsEndStopsARunningOne) {
    start(60, 30);  // a stop of the command's own would wait 30 s
    const std::string dir = work.path() + "/";
    submit("!sleep 300 & echo $! > " + dir + "a; bash -c 'set -m; trap \"\" TERM; sleep 300 & echo $! > " + dir +
           "b'; echo started-bg");
    ASSERT_TRUE(wait_done());
    EXPECT_TRUE(has("assistant: ```\nstarted-bg\n```")) << ::testing::PrintToString(entries());
    EXPECT_FALSE(has("error: Command timed out (60s limit)"));
    const int a = read_pid(dir + "a"), b = read_pid(dir + "b");
    for (int pid : {a, b}) ASSERT_GT(pid, 1);
    auto alive = [](int pid) { return ::kill(pid, 0) == 0 && !zombie(pid); };
    EXPECT_FALSE(alive(a)) << "a background job outlived its command";
    EXPECT_FALSE(alive(b)) << "a job that ignores SIGTERM outlived its command";

    submit("!trap '' TERM; echo $$ > " + dir + "c; sleep 300");
    ASSERT_TRUE(pilot.run_until([&] { return read_pid(dir + "c") > 1; }, 30));
    const int c = read_pid(dir + "c");
    app->exit();
    EXPECT_TRUE(has("note: Ending the processes of \"!\" commands: SIGTERM sent, SIGKILL in 1s if they do not end."))
        << ::testing::PrintToString(entries());
    EXPECT_TRUE(pilot.run_until([&] { return !alive(c); }, 20)) << "SIGTERM, then the short grace";
    app.reset();
    for (int pid : {a, b, c})
        if (alive(pid)) ::kill(pid, SIGKILL);
}

TEST_F(AppCommands, OutputPastOneMebibytePerStreamIsDroppedAndCounted) {
    start(60, 0.5);
    // 1.5 MiB on standard output, 3 bytes on standard error.
    submit("!head -c 1572864 /dev/zero | tr '\\0' a; printf err >&2");
    ASSERT_TRUE(wait_done());
    std::string block;
    for (const auto& e : entries())
        if (e.rfind("assistant: ", 0) == 0) block = e.substr(11);
    ASSERT_FALSE(block.empty()) << ::testing::PrintToString(entries());
    EXPECT_EQ(block.rfind("```\n", 0), 0u);
    EXPECT_NE(block.find(std::string(1048576, 'a') + "\n[stderr]\nerr\n"), std::string::npos);
    EXPECT_EQ(block.find(std::string(1048577, 'a')), std::string::npos);
    EXPECT_NE(block.find("[output truncated: 524288 bytes of standard output left out (1 MiB kept per stream)]\n```"),
              std::string::npos);
}

TEST_F(AppCommands, OutputWithFenceLinesOfItsOwnStaysInsideItsBlock) {
    start(60, 0.5);
    submit("!printf 'a\\n```\\nb\\n'");
    ASSERT_TRUE(wait_done());
    std::string block;
    for (const auto& e : entries())
        if (e.rfind("assistant: ", 0) == 0) block = e.substr(11);
    EXPECT_EQ(block, "````\na\n```\nb\n````") << ::testing::PrintToString(entries());
}

TEST_F(AppCommands, AWorkingDirectoryThatIsGoneCannotRunCommands) {
    TempDir doomed;
    std::string cwd = doomed.path() + "/sub";
    std::filesystem::create_directory(cwd);
    start(60, 0.5, cwd);
    std::filesystem::remove(cwd);
    submit("!echo hi");
    ASSERT_TRUE(wait_done());
    auto all = entries();
    bool failed = false;
    for (const auto& e : all) failed = failed || e.rfind("error: Failed to run command: ", 0) == 0;
    EXPECT_TRUE(failed) << ::testing::PrintToString(all);
    EXPECT_FALSE(has("assistant: ```\nhi\n```"));
}

// The dispatcher: any case, arguments as typed, echo or not per command.
// The skills the chat finds at its start (and on /reload): a SKILL.md left
// out is named in a warning notification, with why.
TEST_F(AppCommands, ASkippedSkillFileIsNamedInANotification) {
    reset_user_home_dir_for_tests();
    const std::string fifo = home.path() + "/.agents/skills/odd/SKILL.md";
    std::filesystem::create_directories(home.path() + "/.agents/skills/odd");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    start(60, 0.5);
    auto warned = [&] {
        for (termui::Widget* w : app->walk_widgets())
            if (auto* t = dynamic_cast<termui::Toast*>(w);
                t && t->severity() == termui::Severity::Warning &&
                t->text() == "Skill skipped: " + fifo + " (not a regular file)")
                return true;
        return false;
    };
    EXPECT_TRUE(pilot.run_until(warned, 30));
    app.reset();
    reset_user_home_dir_for_tests();
}

TEST_F(AppCommands, SlashCommandsAreMatchedInAnyCaseWithTheirArgumentsAsTyped) {
    std::vector<std::string> asked;
    start(60, 0.5, std::nullopt, [&](const std::string& name) {
        asked.push_back(name);
        return name == "Prod" ? std::pair<bool, std::string>{true, "Switched to Prod"}
                              : std::pair<bool, std::string>{false, "No cluster " + name};
    });
    struct Case {
        std::string text;
        std::vector<std::string> shown;
    };
    const std::vector<Case> cases = {
        {"/DEBUG-ERROR", {"error: Server failed to start: RuntimeError: Server process exited with code 3"}},
        {"  /Whatever Now ", {"user:   /Whatever Now ", "note: Unknown command: /whatever now"}},
        {"/USE   Prod ", {"user: /USE   Prod ", "note: Switched to Prod"}},
        {"/use prod", {"user: /use prod", "error: No cluster prod"}},
        {"/skill:", {"user: /skill:", "note: Usage: /skill:<name> [args]"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        size_t before = entries().size();
        termui::Worker w = app->run_worker(app->process_message(c.text, "command"));
        ASSERT_TRUE(pilot.run_until([&] { return w.is_finished() && entries().size() >= before + c.shown.size(); }));
        pilot.settle();
        auto all = entries();
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()), c.shown);
    }
    EXPECT_EQ(asked, (std::vector<std::string>{"Prod", "prod"}));
}

}  // namespace agent_app_commands_test
