// The chat's session-wide pieces, the built binaries in tmux against the
// scripted model server on loopback: "!" commands in a session of their own
// (no way to the terminal, nothing left once they end, a second Ctrl+C that
// quits while a stopped one ignores SIGTERM), the debug log of a
// chat turn, and the model switch of `zorvane`'s server-backed chat.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../unit/cli_process.hpp"
#include "agent_chat_session.hpp"
#include "scripted_model_server.hpp"
#include "tmux_terminal.hpp"
#include "../unit/proc_text.hpp"

namespace agent_app_session_tmux_test {

using cli_test::CliSandbox;
using vxdiag::testing_util::ScriptedModelServer;
using vxdiag::testing_util::TmuxTerminal;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Runs in the sandbox as the chat of `program_and_args` (vxdiag agent or zorvane).
struct Chat {
    Chat(const CliSandbox& box, const ScriptedModelServer& server, const std::string& program_and_args,
         const std::vector<std::string>& extra_env = {})
        : term(agent_chat_session::chat_command(box, server, program_and_args, with_shell(extra_env)), 120, 45) {}

    static std::vector<std::string> with_shell(std::vector<std::string> env) {
        env.push_back("SHELL=/bin/sh");
        return env;
    }
    bool wait(const std::string& text, size_t times = 1) const { return agent_chat_session::shows(term, text, times); }
    // The banner's ready line; a server-backed chat starts its server first.
    bool ready() const {
        for (int i = 0; i < 4; ++i)
            if (term.wait_for("Ready!")) return true;
        return wait("Ready!");
    }
    void quit() {
        term.answer("/quit");
        EXPECT_TRUE(agent_chat_session::exits_with(term, 0));
    }

    TmuxTerminal term;
};

std::string vxdiag_agent(const std::string& args = "") {
    return TmuxTerminal::quote(VXDIAG_BINARY) + " agent " + args;
}

bool eventually(const std::function<bool()>& done, double seconds = 60) {
    return TmuxTerminal::wait_until(done, seconds);
}

// A "!" command has no controlling terminal: what it writes to /dev/tty
// (here the sequence that leaves the alternate screen) fails in the command
// instead of reaching the chat's screen.
TEST(AgentAppSession, ShellCommandCannotWriteToTheTerminal) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    ScriptedModelServer server(Json{{"turns", Json::array()}});
    server.start();
    CliSandbox box;
    box.write_default_config();
    Chat chat(box, server, vxdiag_agent());
    ASSERT_TRUE(chat.ready());
    ASSERT_EQ(chat.term.pane("alternate_on"), "1");
    chat.term.answer("!printf '\\033[?1049l' > /dev/tty; echo wrote=$?");
    // The shell's own complaint (no terminal to open), shown as the command's output.
    ASSERT_TRUE(chat.wait("No such device or address"));
    EXPECT_EQ(chat.term.pane("alternate_on"), "1") << chat.term.screen();
    EXPECT_EQ(chat.term.screen().find("wrote=0"), std::string::npos) << chat.term.screen();
    chat.quit();
}

// A "!" command ends when its shell exits, as the model's `execute` does:
// its output shows at once, and what it left running (in a session of its
// own, holding the output open) is ended with it; in both entries, with the
// run's cgroup and without one.
TEST(AgentAppSession, ShellCommandsEndWithTheirShellAndWhatTheyLeftEndsToo) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    int cell = 0;
    for (bool fallback : {false, true}) {
        for (bool standalone : {false, true}) {
            SCOPED_TRACE(std::string(standalone ? "zorvane" : "vxdiag agent") + (fallback ? " without a cgroup" : ""));
            ScriptedModelServer server(Json{{"turns", Json::array()}});
            server.start();
            CliSandbox box;
            box.write_default_config();
            const std::string sleeper =
                "sleep " + std::to_string(3061000000L + (::getpid() % 100000) * 10 + ++cell);
            std::vector<std::string> env;
            if (fallback) env.push_back("VXDIAG_NO_CGROUP=1");
            Chat chat(box, server,
                      standalone ? TmuxTerminal::quote(ZORVANE_BINARY) + " -M openai:gpt-test --no-mcp" : vxdiag_agent(),
                      env);
            ASSERT_TRUE(chat.ready()) << chat.term.screen();
            chat.term.answer("!setsid " + sleeper + " & echo started-bg");
            EXPECT_TRUE(chat.wait("started-bg", 2)) << chat.term.screen();
            EXPECT_EQ(chat.term.screen().find("timed out"), std::string::npos) << chat.term.screen();
            auto left = [&] {
                std::vector<pid_t> out;
                for (const auto& [pid, cmd] : vxdiag::testing_util::tagged(sleeper))
                    if (cmd == sleeper + " ") out.push_back(pid);
                return out;
            };
            EXPECT_TRUE(eventually([&] { return left().empty(); }, 30)) << "the setsid child outlived its command";
            for (pid_t pid : left()) ::kill(pid, SIGKILL);
            chat.quit();
        }
    }
}

// Esc stops a "!" command that ignores SIGTERM (it waits out its grace);
// Ctrl+C then arms the quit and a second Ctrl+C quits at once, in both
// entries: the stop under way is no command left to cancel, and the quit
// ends the command's whole group as any quit does.
TEST(AgentAppSession, ASecondCtrlCQuitsWhileAStoppedCommandIgnoresSigterm) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    int cell = 0;
    for (bool standalone : {false, true}) {
        SCOPED_TRACE(standalone ? "zorvane" : "vxdiag agent");
        ScriptedModelServer server(Json{{"turns", Json::array()}});
        server.start();
        CliSandbox box;
        box.write_default_config();
        const std::string sleeper = "sleep " + std::to_string(3062000000L + (::getpid() % 100000) * 10 + ++cell);
        const std::string leader_file = box.work + "/leader";
        Chat chat(box, server,
                  standalone ? TmuxTerminal::quote(ZORVANE_BINARY) + " -M openai:gpt-test --no-mcp" : vxdiag_agent());
        ASSERT_TRUE(chat.ready()) << chat.term.screen();
        chat.term.answer("!echo $$ > " + leader_file + "; trap '' TERM; " + sleeper);
        auto sleepers = [&] {
            std::vector<pid_t> out;
            for (const auto& [pid, cmd] : vxdiag::testing_util::tagged(sleeper))
                if (cmd == sleeper + " ") out.push_back(pid);
            return out;
        };
        int leader = 0;
        ASSERT_TRUE(eventually([&] {
            std::ifstream(leader_file) >> leader;
            return leader > 1 && !sleepers().empty();
        }));
        chat.term.keys("Escape");
        ASSERT_TRUE(chat.wait("Waiting for the \"!\" command to end: SIGTERM sent"));
        chat.term.keys("C-c");
        ASSERT_TRUE(chat.wait("Press Ctrl+C again to quit"));
        chat.term.keys("C-c");
        EXPECT_TRUE(agent_chat_session::exits_with(chat.term, 0));
        EXPECT_TRUE(eventually([&] { return vxdiag::testing_util::group_members(leader).empty(); }, 30))
            << TmuxTerminal::run_text("ps -o pid,pgid,stat,args -g " + std::to_string(leader));
        EXPECT_TRUE(sleepers().empty());
        if (!vxdiag::testing_util::group_members(leader).empty()) ::kill(-leader, SIGKILL);
    }
}

// With ZORVANE_CLI_DEBUG set, one chat turn leaves the stream adapter's and
// the model client's lines in the debug file.
TEST(AgentAppSession, DebugLogOfAChatTurn) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    ScriptedModelServer server(Json{{"turns", {{{"text", {"Logged ", "answer."}}}}}});
    server.start();
    CliSandbox box;
    box.write_default_config();
    const std::string debug = box.work + "/debug.log";
    Chat chat(box, server, vxdiag_agent(), {"ZORVANE_CLI_DEBUG=1", "ZORVANE_CLI_DEBUG_FILE=" + debug});
    ASSERT_TRUE(chat.ready());
    chat.term.answer("hello");
    ASSERT_TRUE(chat.wait("Logged answer."));
    chat.quit();
    const std::string lines = cli_test::read_file(debug);
    EXPECT_NE(lines.find(" vxdiag.textual_adapter Stream pass started (thread "), std::string::npos) << lines;
    EXPECT_NE(lines.find(" agent.openai_model Model request to " + server.base_url()), std::string::npos) << lines;
}

// `zorvane`'s chat runs its agent in a graph server: "/model" switches the
// model for the later turns of the same thread, which go on with their history.
TEST(AgentAppSession, ZorvaneSwitchesTheModelOfItsThread) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    ScriptedModelServer server(Json{{"turns",
                                     {{{"match", {{"contains", "first question"}}}, {"text", "First answer."}},
                                      {{"match", {{"contains", "second question"}}}, {"text", "Second answer."}}}}});
    server.start();
    CliSandbox box;
    box.write_default_config();
    Chat chat(box, server, TmuxTerminal::quote(ZORVANE_BINARY) + " -M openai:gpt-before --no-mcp");
    ASSERT_TRUE(chat.ready());
    chat.term.answer("first question");
    ASSERT_TRUE(chat.wait("First answer."));

    chat.term.answer("/model nosuchprovider:m1");
    ASSERT_TRUE(chat.wait("Failed to switch model: "));
    chat.term.answer("/model openai:gpt-before");
    ASSERT_TRUE(chat.wait("Already using openai:gpt-before"));
    chat.term.answer("/model openai:gpt-after");
    ASSERT_TRUE(chat.wait("Switched to openai:gpt-after"));
    chat.term.answer("second question");
    ASSERT_TRUE(chat.wait("Second answer."));

    Json requests = server.requests();
    ASSERT_EQ(requests.size(), 2u) << requests.dump();
    EXPECT_EQ(requests[0]["body"]["model"], "gpt-before");
    EXPECT_EQ(requests[1]["body"]["model"], "gpt-after");
    const std::string history = requests[1]["body"]["messages"].dump();
    EXPECT_NE(history.find("first question"), std::string::npos) << "the thread lost its history: " << history;
    EXPECT_NE(history.find("First answer."), std::string::npos) << history;
    chat.quit();
    EXPECT_NE(cli_test::read_file(box.home + "/.vxdiag/config/agent.yml").find("recent: openai:gpt-after"),
              std::string::npos);
}

}  // namespace agent_app_session_tmux_test
