/*
 * Tests hook dispatch for the agent. Each test writes a hook file into a temporary directory and
 * installs it with reset_hooks_for_tests. dispatch_hook, or its fire-and-forget form, then runs
 * each matching command with the event payload as JSON on standard input. Most hooks are sh
 * scripts that take a file path as $0 and write there, so a test checks a hook's effect by reading
 * that file back. The tests cover the payload format, event filtering, concurrent hooks, the
 * timeout that kills a hook's process group, ending hooks at a stop, bad configurations and
 * background dispatch.
 */
#include "handler/agent/session/hooks.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "agent_log_capture.hpp"
#include "common/value.hpp"
#include "handler/agent/backends/child_env.hpp"
#include "temp_dir.hpp"

namespace agent_hooks_test {

using namespace vxdiag;
using namespace vxdiag::agent;
using vxdiag::testing_util::AgentLogCapture;
using vxdiag::testing_util::TempDir;
namespace fs = std::filesystem;

namespace {

class HooksTest : public ::testing::Test {
protected:
    TempDir dir;

    // Installs `hooks` (a JSON text) as the process's hook file.
    void use_hooks(const std::string& text) { reset_hooks_for_tests(dir.write("hooks.json", text)); }
    // A hook entry running `script` under sh with $0 set to `arg`.
    static Value sh(const std::string& script, const std::string& arg, Value events = nullptr) {
        Value e = Value::object();
        // The argument after the script becomes $0 inside it, which is why every script writes to
        // "$0".
        e["command"] = Value::array({"sh", "-c", script, arg});
        // A null `events` leaves the key out. The tests show that both a missing key and an empty
        // array match every event.
        if (!events.is_null()) e["events"] = events;
        return e;
    }
    // The text of a hook file listing `entries`.
    static std::string doc(std::initializer_list<Value> entries) {
        Value v = Value::object();
        v["hooks"] = Value::array();
        for (const auto& e : entries) v["hooks"].push_back(e);
        return v.dump();
    }
    // Pointing hooks at a missing file leaves none loaded, so one test's hooks never run in the
    // next.
    void TearDown() override { reset_hooks_for_tests(dir.file("absent.json")); }
};

// Linux lists one entry per thread of this process under /proc/self/task.
size_t thread_count() {
    size_t n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
}

}  // namespace

TEST_F(HooksTest, PayloadOnStandardInputAndEventFilter) {
    const std::string out = dir.file("start.json"), all = dir.file("all.log"), env = dir.file("env.txt");
    ::setenv("VX_HOOK_TEST_SECRET", "s3cret", 1);
    // The env hook prints "unset", so the variable set just above is not passed to hooks.
    hide_from_children("VX_HOOK_TEST_SECRET");
    use_hooks(doc({sh("cat > \"$0\"", out, Value::array({"session.start"})),
                   sh("cat >> \"$0\"; echo >> \"$0\"", all),
                   sh("printf %s \"${VX_HOOK_TEST_SECRET-unset}\" > \"$0\"", env, Value::array({"session.start"}))}));

    // The files are read right after these calls, so dispatch_hook has returned only once its
    // matching hooks have finished.
    dispatch_hook("session.start", {{"thread_id", "t-1"}, {"note", "d\u00e9j\u00e0"}});
    dispatch_hook("task.complete", {{"thread_id", "t-1"}});

    EXPECT_EQ(TempDir::read(out), R"({"event": "session.start", "thread_id": "t-1", "note": "d\u00e9j\u00e0"})")
        << "event first, non-ASCII escaped, no line feed";
    EXPECT_EQ(TempDir::read(all),
              "{\"event\": \"session.start\", \"thread_id\": \"t-1\", \"note\": \"d\\u00e9j\\u00e0\"}\n"
              "{\"event\": \"task.complete\", \"thread_id\": \"t-1\"}\n");
    EXPECT_EQ(TempDir::read(env), "unset") << "hooks get the child environment";
    EXPECT_EQ(serialize_hook_payload("user.prompt", Value::object()), R"({"event": "user.prompt"})");
}

TEST_F(HooksTest, MatchingHooksRunAtTheSameTime) {
    // Each hook leaves its marker and waits (at most 4 s) for the other's:
    // both see each other only when they run side by side.
    const std::string base = dir.file("m");
    auto waiter = [](const char* mine, const char* other) {
        return fmt::format(
            "touch \"$0.{0}\"; i=0; while [ ! -e \"$0.{1}\" ] && [ $i -lt 40 ]; do sleep 0.1; i=$((i+1)); done; "
            "[ -e \"$0.{1}\" ] && touch \"$0.{0}_saw_{1}\"",
            mine, other);
    };
    // The second entry's empty events list still matches input.required. If the two hooks ran one
    // after the other, the first would give up after its 40 polls and leave no "saw" marker.
    use_hooks(doc({sh(waiter("a", "b"), base), sh(waiter("b", "a"), base, Value::array())}));
    dispatch_hook("input.required", Value::object());
    EXPECT_TRUE(fs::exists(base + ".a_saw_b"));
    EXPECT_TRUE(fs::exists(base + ".b_saw_a"));
}

TEST_F(HooksTest, SlowHookIsKilledWithItsWholeGroup) {
    // Orphans of the killed shell come to this process, which can then tell
    // how its background child ended.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const std::string pids = dir.file("pids");
    // The background job gets a process group of its own (job control): it
    // is ended with the hook's whole session.
    use_hooks(doc({sh("set -m; sleep 10 & echo $! $$ > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"; wait", pids)}));
    AgentLogCapture log;
    dispatch_hook("session.end", {{"thread_id", "t"}});

    std::ifstream in(pids);
    pid_t sleeper = 0, group = 0;
    ASSERT_TRUE(in >> sleeper >> group) << "the hook never started";
    int status = 0;
    ASSERT_EQ(::waitpid(sleeper, &status, 0), sleeper);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the background sleep was not killed";
    // Signal 0 sends nothing and only probes whether the group has any member; ESRCH means it has
    // none.
    EXPECT_EQ(::kill(-group, 0), -1);
    EXPECT_EQ(errno, ESRCH) << "a member of the hook's process group survived";
    EXPECT_TRUE(log.contains("Hook command timed out (>5s) for event session.end")) << log.text();
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// At a stop, a hook that hangs and ignores SIGTERM is ended like any child
// (after a second's grace, not its own 5 s), and a hook started after the
// stop gets that second alone.
TEST_F(HooksTest, AStopEndsAHangingHook) {
    const std::string pid_file = dir.file("pid");
    use_hooks(doc({sh("trap '' TERM; echo $$ > \"$0\"; exec sleep 30", pid_file)}));
    AgentLogCapture log;
    std::thread running([] { dispatch_hook("input.required", Value::object()); });
    // Polls for up to 60 s (6000 × 10 ms) until the hook has written its pid, so the stop hits a
    // running hook.
    for (int i = 0; i < 6000 && !fs::exists(pid_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(pid_file));
    // The script ignores TERM, so the hook ends here only if the stop goes beyond that signal.
    end_hooks_at_stop();
    running.join();
    EXPECT_TRUE(log.contains("Hook command ended at the stop for event input.required")) << log.text();
    // Started after the stop.
    dispatch_hook("session.end", {{"thread_id", "t"}});
    // The hook dispatched after the stop logs the stop message rather than a timeout, because it
    // gets only the one-second grace.
    EXPECT_EQ(log.text().find("timed out"), std::string::npos) << log.text();
    EXPECT_TRUE(log.contains("Hook command ended at the stop for event session.end")) << log.text();
}

TEST_F(HooksTest, BadConfigurationsAndEntries) {
    const std::string hit = dir.file("hit");
    const Value good = sh("touch \"$0\"", hit);
    struct Case {
        std::string text;
        bool runs;
        std::string logged;
    };
    // `runs` says whether the valid hook's file should appear, and an empty `logged` skips the log
    // check. In the last case, malformed entries and a missing program sit before a valid entry
    // that still runs.
    const Case cases[] = {
        {"{\"hooks\": " + good.dump() + "}", false, "Hooks config 'hooks' key at " + dir.file("hooks.json") +
                                                   " must be a list, got dict"},
        {Value::array({good}).dump(), false, "must be a JSON object, got list"},
        {"{\"hooks\": [", false, "Failed to load hooks config from " + dir.file("hooks.json")},
        {"{}", false, ""},
        {doc({sh("touch \"$0\"", hit, Value::array({"other.event"}))}), false, ""},
        {doc({Value::parse(R"({"events": ["tool.error"]})"), Value::parse(R"({"command": []})"),
              Value::parse(R"({"command": "touch x"})"), 7, Value::parse(R"({"command": ["/nonexistent/hook-program"]})"),
              Value::parse(R"({"command": ["sh", "-c", 5]})"), sh("touch \"$0\"", hit, Value::array())}),
         true, "Hook command failed for event tool.error: [\"/nonexistent/hook-program\"] — No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Removing the marker first means each case's result shows only that case.
        fs::remove(hit);
        use_hooks(c.text);
        AgentLogCapture log;
        dispatch_hook("tool.error", Value{{"tool_names", Value::array({"execute"})}});
        EXPECT_EQ(fs::exists(hit), c.runs);
        if (!c.logged.empty()) EXPECT_TRUE(log.contains(c.logged)) << log.text();
    }
}

TEST_F(HooksTest, BackgroundDispatchAndNoFile) {
    reset_hooks_for_tests(dir.file("absent.json"));
    // The thread count is taken while no hook file is loaded.
    const size_t before = thread_count();
    dispatch_hook_fire_and_forget("session.start", {{"thread_id", "x"}});
    dispatch_hook("session.start", {{"thread_id", "x"}});
    EXPECT_EQ(background_hook_count(), 0u);
    EXPECT_EQ(thread_count(), before) << "no hooks: no thread is started";
    EXPECT_TRUE(load_hooks().empty());

    const std::string out = dir.file("bg.json");
    use_hooks(doc({sh("cat > \"$0\"", out)}));
    dispatch_hook_fire_and_forget("task.complete", {{"thread_id", "x"}});
    // Blocks until the fire-and-forget dispatch has finished, so the output file is complete when
    // read.
    wait_for_background_hooks();
    EXPECT_EQ(TempDir::read(out), R"({"event": "task.complete", "thread_id": "x"})");
    EXPECT_EQ(background_hook_count(), 0u);
}

}  // namespace agent_hooks_test
