// The full-screen chat of `vxdiag agent` and `zorvane`, the built binaries in
// tmux against the scripted model server on loopback: start-up, a streamed
// answer, /quit, the queue, resuming, a hang-up, the cursor-guide escape.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "../unit/cli_process.hpp"
#include "scripted_model_server.hpp"
#include "agent_chat_session.hpp"
#include "tmux_terminal.hpp"

namespace agent_app_tmux_test {

using cli_test::CliSandbox;
using vxdiag::testing_util::ScriptedModelServer;
using vxdiag::testing_util::TmuxTerminal;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Directory of the built vxdiag; zorvane is looked up next to it.
std::string build_dir() { return fs::path(VXDIAG_BINARY).parent_path().string(); }

// A session of the chat in tmux; the shell prints the exit status after it.
struct Session {
    // program and sub default to vxdiag agent. A zorvane session passes its path with an empty
    // sub.
    Session(const CliSandbox& box, const ScriptedModelServer& server, const std::string& args,
            const std::vector<std::string>& extra_env = {}, const std::string& program = VXDIAG_BINARY,
            const std::string& sub = "agent")
        : term(command(box, server, args, extra_env, program, sub), 120, 40) {}

    static std::string command(const CliSandbox& box, const ScriptedModelServer& server, const std::string& args,
                               const std::vector<std::string>& extra_env, const std::string& program,
                               const std::string& sub) {
        // Joins the quoted program, the sub only when it is non-empty, and then args. For zorvane
        // with "-m hello", this gives its quoted path followed by " -m hello".
        return agent_chat_session::chat_command(
            box, server, TmuxTerminal::quote(program) + (sub.empty() ? "" : " " + sub) + " " + args, extra_env);
    }
    bool wait(const std::string& text, size_t times = 1) const { return agent_chat_session::shows(term, text, times); }

    TmuxTerminal term;
};

// One turn per request, in order.
Json answers(std::vector<std::string> texts, int delay_ms = 0) {
    Json turns = Json::array();
    for (auto& t : texts) {
        // Splits each text at half its length into two chunks so that the reply streams. For
        // example, "first answer" (12 characters) becomes "first " and "answer". times 1 makes
        // each turn serve exactly one request, in order.
        Json turn{{"text", {t.substr(0, t.size() / 2), t.substr(t.size() / 2)}}, {"times", 1}};
        // The delay applies only before each reply's first chunk, and only when it is nonzero.
        if (delay_ms) turn["first_delay_ms"] = delay_ms;
        turns.push_back(turn);
    }
    return Json{{"turns", turns}};
}

TEST(AgentApp, StartsAnswersAndQuits) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    ScriptedModelServer server(answers({"The cluster looks healthy."}));
    server.start();
    CliSandbox box;
    box.write_default_config();
    Session s(box, server, "");
    ASSERT_TRUE(s.term.started());
    ASSERT_TRUE(s.wait("Ready! Describe your Vexora issue or ask for diagnostics."));
    EXPECT_TRUE(s.wait("manual | shift+tab to cycle"));
    // Looks for a UUID whose third group starts with 7, a version 7 id, on the start-up screen.
    EXPECT_TRUE(std::regex_search(s.term.screen(), std::regex("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}")))
        << s.term.screen();
    s.term.answer("how is the cluster?");
    ASSERT_TRUE(s.wait("The cluster looks healthy."));
    s.term.answer("/quit");
    ASSERT_TRUE(agent_chat_session::exits_with(s.term, 0));
    EXPECT_EQ(s.term.pane("alternate_on"), "0");
    // Exactly one request shows that /quit itself never reached the model.
    ASSERT_EQ(server.requests().size(), 1u);
}

TEST(AgentApp, PromptsTypedDuringATurnWaitInTheQueue) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    // The 1500 delay keeps each turn running while the later prompts are typed, so they wait in
    // the queue.
    ScriptedModelServer server(answers({"first answer", "second answer", "third answer"}, 1500));
    server.start();
    CliSandbox box;
    box.write_default_config();
    Session s(box, server, "");
    ASSERT_TRUE(s.wait("Ready!"));
    s.term.answer("one");
    s.term.answer("two");
    s.term.answer("three");
    s.term.answer("/quit now");
    ASSERT_TRUE(s.wait("third answer"));
    // "/quit now" takes its turn after the queued prompts, and because it has an argument it is
    // reported as unknown instead of quitting.
    ASSERT_TRUE(s.wait("Unknown command: /quit now"));
    Json requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    // In submission order, each its own turn: the last message of each request is its prompt.
    for (size_t i = 0; i < 3; ++i) {
        const Json& messages = requests[i]["body"]["messages"];
        ASSERT_TRUE(messages.is_array() && !messages.empty()) << requests[i].dump();
        // The index i picks the prompt expected for request i, which checks submission order.
        EXPECT_NE(messages.back().dump().find(std::vector<std::string>{"one", "two", "three"}[i]), std::string::npos)
            << messages.back().dump();
    }
    s.term.answer("/quit");
    EXPECT_TRUE(agent_chat_session::exits_with(s.term, 0));
}

TEST(AgentApp, ResumesTheNewestThread) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    ScriptedModelServer server(answers({"remembered answer", "later answer"}));
    server.start();
    CliSandbox box;
    box.write_default_config();
    {
        Session first(box, server, "");
        ASSERT_TRUE(first.wait("Ready!"));
        first.term.answer("remember this");
        ASSERT_TRUE(first.wait("remembered answer"));
        first.term.answer("/quit");
        ASSERT_TRUE(agent_chat_session::exits_with(first.term, 0));
    }
    // -r with no id resumes the newest thread, which is the one the first session stored, so its
    // prompt and answer are drawn again.
    Session again(box, server, "-r");
    ASSERT_TRUE(again.wait("Resumed thread: "));
    EXPECT_TRUE(again.wait("remember this"));
    EXPECT_TRUE(again.wait("remembered answer"));
    again.term.answer("/quit");
    EXPECT_TRUE(agent_chat_session::exits_with(again.term, 0));

    // An unknown id is reported, and the chat still accepts /quit afterwards.
    Session unknown(box, server, "-r zzzz-none");
    EXPECT_TRUE(unknown.wait("Thread 'zzzz-none' not found."));
    unknown.term.answer("/quit");
    EXPECT_TRUE(agent_chat_session::exits_with(unknown.term, 0));
}

TEST(AgentApp, HangUpEndsTheSessionAndRunsTheEndHooks) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    ScriptedModelServer server(answers({"slow answer"}, 20000));
    server.start();
    CliSandbox box;
    box.write_default_config();
    std::string marker = box.home + "/ended";
    fs::create_directories(box.home + "/.vxdiag/config");
    // The session.end hook copies its standard input into marker, so a non-empty marker proves the
    // hook ran with its payload.
    std::ofstream(box.home + "/.vxdiag/config/hooks.json")
        << Json{{"hooks", {{{"command", {"sh", "-c", "cat > " + marker}}, {"events", {"session.end"}}}}}}.dump();
    std::string out = box.home + "/raw-output";
    // The program starts once the output is piped (its shell waits for a line):
    // the first sequences it writes are kept.
    struct Held {
        // Held wraps a terminal whose shell waits on "read go". The program therefore starts only
        // after pipe_output, and answer("") releases it.
        TmuxTerminal term;
        bool wait(const std::string& text) const { return agent_chat_session::shows(term, text); }
    } s{TmuxTerminal("read go; " + Session::command(box, server, "", {"TERM_PROGRAM=iTerm.app"}, VXDIAG_BINARY, "agent"),
                     120, 40)};
    s.term.pipe_output(out);
    s.term.answer("");
    ASSERT_TRUE(s.wait("Ready!"));
    s.term.answer("take your time");
    // Waiting for the request ensures the hang-up arrives during a turn, which the 20000 delay
    // keeps open.
    ASSERT_TRUE(s.term.wait([&] { return server.requests().size() == 1; }));
    // The program itself: the child of the pane's shell.
    std::string pid = TmuxTerminal::run_text("pgrep -P " + s.term.pane("pane_pid") + " -x vxdiag");
    ASSERT_FALSE(pid.empty());
    ::kill(std::stoi(pid), SIGHUP);
    // After SIGHUP the shell prints an exit status of 1.
    ASSERT_TRUE(agent_chat_session::exits_with(s.term, 1));
    EXPECT_TRUE(s.term.wait([&] { return fs::exists(marker) && fs::file_size(marker) > 0; }, 30));
    std::string payload = cli_test::read_file(marker);
    EXPECT_NE(payload.find("session.end"), std::string::npos) << payload;
    EXPECT_EQ(s.term.pane("alternate_on"), "0");
    // The cursor guide of that terminal: off while the chat runs, on again at the end.
    std::string raw = cli_test::read_file(out);
    // Takes the first "off" and the last "on". The guide must be turned off and then restored
    // after that.
    size_t off = raw.find("\x1b]1337;HighlightCursorLine=no\x1b\\");
    size_t on = raw.rfind("\x1b]1337;HighlightCursorLine=yes\x1b\\");
    ASSERT_NE(off, std::string::npos) << "the guide was never turned off";
    EXPECT_TRUE(on != std::string::npos && off < on);
}

// SIGTERM ends the chat through its own exit: the status of the signal, the
// "session.end" hooks, and the turn the user typed kept in the thread store.
TEST(AgentApp, TerminateEndsTheSessionWithItsStatusHooksAndStoredTurn) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    ScriptedModelServer server(answers({"slow answer"}, 20000));
    server.start();
    CliSandbox box;
    box.write_default_config();
    std::string marker = box.home + "/ended";
    fs::create_directories(box.home + "/.vxdiag/config");
    std::ofstream(box.home + "/.vxdiag/config/hooks.json")
        << Json{{"hooks", {{{"command", {"sh", "-c", "cat > " + marker}}, {"events", {"session.end"}}}}}}.dump();
    Session s(box, server, "", {}, build_dir() + "/zorvane", "");
    ASSERT_TRUE(s.wait("Ready!"));
    s.term.answer("a turn worth keeping");
    ASSERT_TRUE(s.term.wait([&] { return server.requests().size() == 1; }));
    std::string pid = TmuxTerminal::run_text("pgrep -P " + s.term.pane("pane_pid") + " -x zorvane");
    ASSERT_FALSE(pid.empty());
    ::kill(std::stoi(pid), SIGTERM);
    // 143 is 128 plus SIGTERM's number 15, the status a shell reports for a process ended by that
    // signal.
    ASSERT_TRUE(agent_chat_session::exits_with(s.term, 143)) << s.term.screen();
    EXPECT_TRUE(s.term.wait([&] { return fs::exists(marker) && fs::file_size(marker) > 0; }, 30));
    EXPECT_NE(cli_test::read_file(marker).find("session.end"), std::string::npos);
    EXPECT_EQ(s.term.pane("alternate_on"), "0");
    std::string db = box.home + "/.vxdiag/config/sessions.db";
    // Counts stored checkpoints that contain the typed prompt. 2>&1 brings any error text into the
    // output, which then fails the regex below.
    std::string stored = TmuxTerminal::run_text(
        "sqlite3 " + TmuxTerminal::quote(db) +
        " \"SELECT count(*) FROM checkpoints WHERE instr(CAST(checkpoint AS TEXT), 'a turn worth keeping') > 0\" 2>&1");
    // A count of one or more and nothing else: a missing sqlite3 or an error is no count.
    EXPECT_TRUE(std::regex_match(stored, std::regex("[1-9][0-9]*\n")))
        << "the typed turn is not in the thread store: " << stored;
}

TEST(AgentApp, ZorvaneRunsTheSameApplication) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    ScriptedModelServer server(answers({"served answer"}));
    server.start();
    CliSandbox box;
    box.write_default_config();
    // In server mode, with a first prompt given on the command line.
    Session s(box, server, "-m hello", {}, build_dir() + "/zorvane", "");
    ASSERT_TRUE(s.wait("served answer"));
    EXPECT_TRUE(s.wait("Ready!"));
    s.term.answer("/quit");
    ASSERT_TRUE(agent_chat_session::exits_with(s.term, 0));
    // The resume hint is printed after the program exits, and it stays in the pane's shell output.
    EXPECT_TRUE(s.wait("Resume this thread with:"));
    EXPECT_TRUE(s.wait("zorvane -r "));
}

}  // namespace agent_app_tmux_test
