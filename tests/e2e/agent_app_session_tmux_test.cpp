// The chat's session-wide pieces, the built binaries in tmux against the
// scripted model server on loopback: "!" commands in a session of their own
// (no way to the terminal, nothing left after /quit), the debug log of a chat
// turn, and the model switch of `zorvane`'s server-backed chat.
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

int read_pid(const std::string& path) {
    int pid = 0;
    std::ifstream(path) >> pid;
    return pid;
}

// Alive: in the process table and no zombie.
bool running(int pid) {
    std::string stat = cli_test::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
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

// Background children outlive their command and end with the chat: one in
// the command's process group, one that moved to a group of its own (job
// control) and ignores SIGTERM.
TEST(AgentAppSession, BackgroundChildrenOfShellCommandsEndWithTheChat) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    ScriptedModelServer server(Json{{"turns", Json::array()}});
    server.start();
    CliSandbox box;
    box.write_default_config();
    const std::string p1 = box.work + "/p1", p2 = box.work + "/p2";
    Chat chat(box, server, vxdiag_agent());
    ASSERT_TRUE(chat.ready());
    chat.term.answer("!sleep 300 >/dev/null 2>&1 & echo $! > p1");
    ASSERT_TRUE(chat.wait("Command completed (no output)"));
    chat.term.answer("!bash -c 'set -m; trap \"\" TERM; sleep 300 >/dev/null 2>&1 & echo $! > p2'");
    ASSERT_TRUE(chat.wait("Command completed (no output)", 2));
    const int a = read_pid(p1), b = read_pid(p2);
    ASSERT_GT(a, 1);
    ASSERT_GT(b, 1);
    EXPECT_TRUE(running(a) && running(b)) << "the background children ended with their commands";
    chat.quit();
    EXPECT_TRUE(eventually([&] { return !running(a) && !running(b); }, 30)) << "a background child outlived the chat";
    for (int pid : {a, b})
        if (running(pid)) ::kill(pid, SIGKILL);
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
