// A resumed conversation is, for the model, the same conversation: both
// entries of the chat (`vxdiag agent` and `zorvane`, whose agent runs in a
// graph server), every way out that keeps a turn (Ctrl+D, /quit, SIGTERM,
// SIGHUP, a closed terminal) and every way back in (`-r ID`, a bare `-r`,
// the thread browser). The far end is checked: the scripted model server's
// log holds the request of the turn after the resume.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <cerrno>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "../unit/cli_process.hpp"
#include "agent_chat_session.hpp"
#include "handler/agent/tui/textual_adapter.hpp"
#include "scripted_model_server.hpp"
#include "tmux_terminal.hpp"

namespace agent_resume_test {

using cli_test::CliSandbox;
using vxdiag::testing_util::ScriptedModelServer;
using vxdiag::testing_util::TmuxTerminal;
using Json = nlohmann::ordered_json;

enum class Exit { CtrlD, Quit, Term, Hup, ClosedTerminal };
enum class WayIn { ResumeId, ResumeNewest, ThreadBrowser };

struct Case {
    std::string entry;  // "vxdiag" or "zorvane"
    Exit exit;
    WayIn way_in;
};

std::string name_of(const Case& c) {
    static const char* exits[] = {"CtrlD", "Quit", "Sigterm", "Sighup", "ClosedTerminal"};
    static const char* ways[] = {"ResumeId", "ResumeNewest", "ThreadBrowser"};
    return c.entry + "_" + exits[static_cast<int>(c.exit)] + "_" + ways[static_cast<int>(c.way_in)];
}

// Each exit once per entry; the ways in rotate, so each entry comes back in
// through every one of them.
std::vector<Case> cases() {
    std::vector<Case> out;
    const std::vector<Exit> exits = {Exit::CtrlD, Exit::Quit, Exit::Term, Exit::Hup, Exit::ClosedTerminal};
    int i = 0;
    for (const std::string entry : {"vxdiag", "zorvane"})
        for (Exit e : exits) out.push_back({entry, e, static_cast<WayIn>(i++ % 3)});
    return out;
}

std::string command(const Case& c, const CliSandbox& box, const ScriptedModelServer& server, const std::string& args) {
    if (c.entry == "vxdiag") return agent_chat_session::agent_command(box, server, args);
    return agent_chat_session::chat_command(box, server, TmuxTerminal::quote(ZORVANE_BINARY) + " --no-mcp " + args);
}

std::string program_pid(const TmuxTerminal& term, const std::string& name) {
    return TmuxTerminal::run_text("pgrep -P " + term.pane("pane_pid") + " -x " + name);
}

std::string text_of(const Json& m) {
    if (m["content"].is_string()) return m["content"].get<std::string>();
    std::string out;
    if (m["content"].is_array())
        for (const auto& b : m["content"])
            if (b.contains("text")) out += b["text"].get<std::string>();
    return out;
}

// The conversation as the model received it, one line per message.
std::vector<std::string> conversation(const Json& messages) {
    std::vector<std::string> seen;
    for (const auto& m : messages) {
        const std::string role = m["role"].get<std::string>();
        if (role == "system") continue;
        std::string t = text_of(m);
        if (role == "assistant" && t.rfind("Partial-reply", 0) == 0) t = "Partial-reply...";
        if (role == "assistant" && m.contains("tool_calls"))
            for (const auto& call : m["tool_calls"]) t += "[call " + call["id"].get<std::string>() + "]";
        if (role == "tool") t = "[result of " + m["tool_call_id"].get<std::string>() + "]";
        seen.push_back(role + ":" + t);
    }
    return seen;
}

void PrintTo(const Case& c, std::ostream* os) { *os << name_of(c); }

class AgentResume : public ::testing::TestWithParam<Case> {};

TEST_P(AgentResume, TheNextTurnCarriesTheWholeConversation) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    const Case c = GetParam();
    // Turn one calls a tool and answers; turn two's reply never ends (the
    // exit interrupts it); turn three comes after the resume.
    ScriptedModelServer server(Json{
        {"turns",
         {{{"match", {{"contains", "first question"}}},
           {"tool_calls", {{{"id", "call_ls"}, {"name", "ls"}, {"args", "{\"path\": \"/\"}"}}}}},
          {{"match", {{"last_role", "tool"}}}, {"text", {"First ", "answer."}}},
          {{"match", {{"contains", "second question"}}}, {"text", {"Partial-", "reply "}}, {"forever", true},
           {"delay_ms", 50}},
          {{"match", {{"contains", "third question"}}}, {"text", {"Resumed answer."}}}}}});
    server.start();
    CliSandbox box;
    box.write_default_config();
    const std::string program = c.entry;
    {
        auto term = std::make_unique<TmuxTerminal>(command(c, box, server, ""), 120, 40);
        ASSERT_TRUE(agent_chat_session::shows(*term, "Ready!"));
        term->answer("first question");
        ASSERT_TRUE(agent_chat_session::shows(*term, "First answer."));
        term->answer("second question");
        ASSERT_TRUE(agent_chat_session::shows(*term, "Partial-reply"));
        std::string pid = program_pid(*term, program);
        ASSERT_FALSE(pid.empty());
        switch (c.exit) {
            case Exit::CtrlD: term->send_keys("C-d"); break;
            case Exit::Quit: term->answer("/quit"); break;
            case Exit::Term: ::kill(std::stoi(pid), SIGTERM); break;
            case Exit::Hup: ::kill(std::stoi(pid), SIGHUP); break;
            case Exit::ClosedTerminal: term.reset(); break;
        }
        // Gone, with whatever it started.
        ASSERT_TRUE(TmuxTerminal::wait_until([&] { return ::kill(std::stoi(pid), 0) != 0 && errno == ESRCH; }, 60));
        if (term) {
            const int status = c.exit == Exit::Term ? 143 : c.exit == Exit::Hup ? 1 : 0;
            EXPECT_TRUE(agent_chat_session::exits_with(*term, status));
        }
    }

    const std::string db = box.home + "/.vxdiag/config/sessions.db";
    std::string thread = TmuxTerminal::run_text("sqlite3 " + TmuxTerminal::quote(db) +
                                                " 'SELECT thread_id FROM checkpoints ORDER BY checkpoint_id DESC LIMIT 1'");
    while (!thread.empty() && thread.back() == '\n') thread.pop_back();
    ASSERT_EQ(thread.size(), 36u) << thread;

    std::string args = c.way_in == WayIn::ResumeId ? "-r " + thread : c.way_in == WayIn::ResumeNewest ? "-r" : "";
    TmuxTerminal again(command(c, box, server, args), 120, 40);
    if (c.way_in == WayIn::ThreadBrowser) {
        // A fresh session first (a resumed history may push the banner away).
        ASSERT_TRUE(agent_chat_session::shows(again, "Ready!"));
        again.answer("/threads");
        ASSERT_TRUE(agent_chat_session::shows(again, "Select Thread"));
        // The stored thread's row (its first prompt; ids are not a default column).
        ASSERT_TRUE(agent_chat_session::shows(again, "first question"));
        again.send_keys("Enter");
    }
    ASSERT_TRUE(agent_chat_session::shows(again, "Resumed thread: "));
    ASSERT_TRUE(agent_chat_session::shows(again, "second question"));
    // A prompt sent while the switch still ends is refused with a notice
    // (the browser's way in): sent again once the notice has gone.
    auto asked = [&] { return server.requests().dump().find("third question") != std::string::npos; };
    const std::string refused = "Thread switch in progress";
    for (int attempt = 0; attempt < 5 && !asked(); ++attempt) {
        again.answer("third question");
        ASSERT_TRUE(again.wait([&] { return asked() || again.screen().find(refused) != std::string::npos; }));
        if (!asked()) ASSERT_TRUE(again.wait([&] { return again.screen().find(refused) == std::string::npos; }));
    }
    ASSERT_TRUE(asked());
    ASSERT_TRUE(agent_chat_session::shows(again, "Resumed answer."));
    again.answer("/quit");
    EXPECT_TRUE(agent_chat_session::exits_with(again, 0));

    // The turn after the resume ran on the stored thread...
    const std::string grown = TmuxTerminal::run_text(
        "sqlite3 " + TmuxTerminal::quote(db) + " \"SELECT count(DISTINCT thread_id) FROM checkpoints WHERE " +
        "instr(CAST(checkpoint AS TEXT), 'third question') > 0 AND thread_id = '" + thread + "'\"");
    EXPECT_EQ(grown, "1\n") << "the resumed thread did not grow";
    // ...and the model received every earlier message and the note.
    Json last = server.requests().back()["body"]["messages"];
    EXPECT_EQ(conversation(last),
              (std::vector<std::string>{"user:first question", "assistant:[call call_ls]", "tool:[result of call_ls]",
                                        "assistant:First answer.", "user:second question",
                                        "assistant:Partial-reply...",
                                        std::string("user:") + vxdiag::agent::INTERRUPTED_STATE_TEXT,
                                        "user:third question"}))
        << last.dump();
}

INSTANTIATE_TEST_SUITE_P(EveryEntryExitAndWayIn, AgentResume, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return name_of(info.param); });

// A burst of prompts typed at once against a model that answers at once:
// every prompt reaches the model once and in the order typed, each turn is
// stored, and the thread resumed with `-r ID` sends the model all of them
// with their answers. The burst ends with a queued "/version", whose answer
// tells that the last turn has ended.
class AgentBurst : public ::testing::TestWithParam<std::string> {};

TEST_P(AgentBurst, EveryPromptOfABurstIsSentInOrderAndStoredWhole) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    constexpr int kPrompts = 300;
    ScriptedModelServer server(Json{
        {"turns",
         {{{"match", {{"contains", "after the resume"}}}, {"text", {"Resumed answer."}}},
          {{"match", {{"last_role", "user"}}}, {"text", {"ok"}}, {"usage", {{"prompt_tokens", 20}, {"completion_tokens", 1}}}}}}});
    server.start();
    CliSandbox box;
    box.write_default_config();
    const Case c{GetParam(), Exit::Quit, WayIn::ResumeId};
    auto prompt = [](int i) { return "prompt " + std::to_string(1000 + i).substr(1); };
    {
        TmuxTerminal term(command(c, box, server, ""), 120, 40);
        ASSERT_TRUE(agent_chat_session::shows(term, "Ready!"));
        std::string burst;
        for (int i = 0; i < kPrompts; ++i) burst += prompt(i) + "\r";
        term.send_raw(burst + "/version\r");
        ASSERT_TRUE(term.wait([&] { return term.screen().find("zorvane (SDK)") != std::string::npos; }, 60))
            << server.requests().size() << " requests\n" << term.screen();
        term.answer("/quit");
        EXPECT_TRUE(agent_chat_session::exits_with(term, 0));
    }
    // What the model received: each prompt once, in the order typed.
    std::vector<std::string> asked;
    for (const auto& r : server.requests()) {
        const Json& messages = r["body"]["messages"];
        if (!messages.empty() && messages.back()["role"] == "user") asked.push_back(text_of(messages.back()));
    }
    std::vector<std::string> typed;
    for (int i = 0; i < kPrompts; ++i) typed.push_back(prompt(i));
    EXPECT_EQ(asked, typed);

    const std::string db = box.home + "/.vxdiag/config/sessions.db";
    std::string thread = TmuxTerminal::run_text("sqlite3 " + TmuxTerminal::quote(db) +
                                                " 'SELECT thread_id FROM checkpoints ORDER BY checkpoint_id DESC LIMIT 1'");
    while (!thread.empty() && thread.back() == '\n') thread.pop_back();
    ASSERT_EQ(thread.size(), 36u) << thread;
    TmuxTerminal again(command(c, box, server, "-r " + thread), 120, 40);
    ASSERT_TRUE(agent_chat_session::shows(again, "Resumed thread: "));
    again.answer("after the resume");
    ASSERT_TRUE(agent_chat_session::shows(again, "Resumed answer."));
    again.answer("/quit");
    EXPECT_TRUE(agent_chat_session::exits_with(again, 0));

    std::vector<std::string> expected;
    for (int i = 0; i < kPrompts; ++i) expected.insert(expected.end(), {"user:" + prompt(i), "assistant:ok"});
    expected.push_back("user:after the resume");
    const Json last = server.requests().back()["body"]["messages"];
    const std::vector<std::string> sent = conversation(last);
    EXPECT_EQ(sent.size(), expected.size());
    EXPECT_EQ(sent, expected);
}

INSTANTIATE_TEST_SUITE_P(BothEntries, AgentBurst, ::testing::Values("vxdiag", "zorvane"));

// The graph server killed in the middle of a reply: `zorvane -n` names the
// server's end and its signal, not the transfer that broke.
TEST(AgentServerEnd, AKilledServerIsNamedWithItsSignal) {
    ScriptedModelServer server(
        Json{{"turns", {{{"text", {"Partial-", "reply "}}, {"forever", true}, {"delay_ms", 50}}}}});
    server.start();
    CliSandbox box;
    box.program = ZORVANE_BINARY;
    box.write_default_config();
    auto child = box.start({"-M", "openai:gpt-test", "--no-mcp", "-n", "hello"}, "", false,
                           {"OPENAI_BASE_URL=" + server.base_url(), "OPENAI_API_KEY=sk-test-1"});
    std::string graph_server;
    const bool found = TmuxTerminal::wait_until(
        [&] {
            if (server.requests().empty()) return false;
            graph_server = TmuxTerminal::run_text("pgrep -P " + std::to_string(child.pid) + " -f __graph_server");
            return !graph_server.empty();
        },
        180);
    if (!found) {
        // What the run was doing, then its end: a hang is told from a slow start.
        const std::string tree = TmuxTerminal::run_text("ps -o pid,ppid,stat,etime,args -p " + std::to_string(child.pid) +
                                                        " --ppid " + std::to_string(child.pid) + " 2>&1");
        ::kill(child.pid, SIGKILL);
        cli_test::CliRun r = child.wait();
        FAIL() << "model requests: " << server.requests().size() << "\n" << tree << r.out << r.err;
    }
    ::kill(std::stoi(graph_server), SIGKILL);
    cli_test::CliRun r = child.wait();
    const std::string all = r.out + r.err;
    EXPECT_EQ(r.status, 1) << all;
    EXPECT_NE(all.find("the agent server ended (signal 9)"), std::string::npos) << all;
    EXPECT_EQ(all.find("transfer closed"), std::string::npos) << all;
}

}  // namespace agent_resume_test
