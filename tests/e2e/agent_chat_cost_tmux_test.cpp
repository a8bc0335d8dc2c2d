// The chat with very large input, the built binary in tmux against the
// scripted model server on loopback: keys are answered while a call of
// megabytes streams (and Esc then stops the turn, no menu is decided), a
// question with ten thousand choices pages from the keyboard, the third
// call of a three-call approval is reachable before "Approve all 3", an edit
// of a text of megabytes shows its changed line, a reply of megabytes and a
// pasted prompt of megabytes show their heads and sizes through a resize, and
// the pasted prompt recalled from the history takes keys.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../unit/cli_process.hpp"
#include "agent_chat_session.hpp"
#include "scripted_model_server.hpp"
#include "tmux_terminal.hpp"

namespace agent_chat_cost_tmux_test {

using agent_chat_session::shows;
using cli_test::CliSandbox;
using vxdiag::testing_util::ScriptedModelServer;
using vxdiag::testing_util::TmuxTerminal;
using Json = nlohmann::ordered_json;

// The chat on a 120x40 pane, ready for a prompt; `quit` ends it with /quit.
struct Chat {
    CliSandbox box;
    std::unique_ptr<TmuxTerminal> term;
    explicit Chat(ScriptedModelServer& server) {
        server.start();
        box.write_default_config();
        term = std::make_unique<TmuxTerminal>(agent_chat_session::agent_command(box, server, ""), 120, 40);
        EXPECT_TRUE(shows(*term, "Ready!"));
    }
    void quit() const {
        term->answer("/quit");
        EXPECT_TRUE(agent_chat_session::exits_with(*term, 0));
    }
};

// Waits until the server has sent at least `events` events of its replies,
// for as long as they keep going out (a sanitizer build reads them slowly):
// false once two minutes pass without one. The first may take longer: the
// server renders the whole reply before it, unseen, on a machine that may be
// busy with other tests.
bool server_sent(const ScriptedModelServer& server, size_t events) {
    size_t sent = 0;
    for (size_t before = 0;; before = sent) {
        const bool done = server.wait_for(
            [&](const Json& requests) {
                sent = 0;
                for (const auto& r : requests)
                    if (r.contains("events") && r["events"].is_number()) sent += r["events"].get<size_t>();
                return sent >= events;
            },
            std::chrono::seconds(sent == 0 ? 600 : 120));
        if (done) return true;
        if (sent <= before) return false;
    }
}

TEST(AgentChatCostTmux, KeysAreAnsweredWhileACallOfMegabytesStreams) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    // 4 MB of arguments in 16-byte pieces, all but the closing brace: the
    // call never completes and the connection stays open.
    std::string content;
    for (int i = 0; content.size() < 4000000; ++i) content += "line " + std::to_string(i) + " of a large file\n";
    const std::string args = Json{{"file_path", "/tmp/large.txt"}, {"content", content}}.dump();
    Json pieces = Json::array();
    for (size_t at = 0; at + 1 < args.size(); at += 16) pieces.push_back(args.substr(at, std::min<size_t>(16, args.size() - 1 - at)));
    ScriptedModelServer server(Json{{"turns",
                                     {{{"tool_calls", {{{"id", "call-big"}, {"name", "write_file"}, {"args", pieces}}}},
                                       {"finish_reason", nullptr},
                                       {"done", false},
                                       {"hold_open", true}}}}});
    Chat chat(server);
    const TmuxTerminal& term = *chat.term;
    term.answer("write the large file");
    ASSERT_TRUE(server_sent(server, pieces.size()));
    // The chat takes keys while the arguments arrive and after.
    term.send_literal("still typing");
    ASSERT_TRUE(shows(term, "still typing"));
    EXPECT_EQ(term.visible().find("Requires Approval"), std::string::npos);
    // Esc stops the turn; no menu was shown to be decided by it.
    term.keys("C-u");
    term.keys("Escape");
    ASSERT_TRUE(shows(term, "Interrupted by user"));
    EXPECT_EQ(term.visible().find("Command rejected"), std::string::npos);
    chat.quit();
}

TEST(AgentChatCostTmux, AQuestionWithTenThousandChoicesPages) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    Json choices = Json::array();
    for (int i = 0; i < 10000; ++i) choices.push_back(Json{{"value", "choice " + std::to_string(i)}});
    Json questions = Json::array({Json{{"question", "Which one?"}, {"type", "multiple_choice"}, {"choices", choices}}});
    ScriptedModelServer server(Json{
        {"turns",
         {{{"match", {{"last_role", "user"}}},
           {"tool_calls", {{{"id", "call-ask"}, {"name", "ask_user"}, {"args", Json{{"questions", questions}}.dump()}}}},
           {"times", 1}},
          {{"match", {{"last_role", "tool"}}}, {"text", "Noted."}, {"times", 1}}}}});
    Chat chat(server);
    const TmuxTerminal& term = *chat.term;
    term.answer("ask me");
    ASSERT_TRUE(shows(term, "Agent has 1 Question for you"));
    // The call's entry is one short argument line, not thousands of rows.
    EXPECT_EQ(term.visible().find("choice 30"), std::string::npos) << term.visible();
    agent_chat_session::read_the_menu();
    term.keys("PageDown PageDown PageDown");
    ASSERT_TRUE(shows(term, "\u203a choice 27"));
    term.keys("End");
    ASSERT_TRUE(shows(term, "\u203a Other (type your answer)"));
    term.keys("Up");
    ASSERT_TRUE(shows(term, "\u203a choice 9999"));
    term.keys("Home");
    ASSERT_TRUE(shows(term, "\u203a choice 0"));
    term.keys("Down Enter");
    ASSERT_TRUE(shows(term, "Noted."));
    const Json requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[1]["body"].dump().find("choice 1"), std::string::npos);
    chat.quit();
}

TEST(AgentChatCostTmux, TheThirdCallOfAnApprovalIsReachableBeforeApprovingAll) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    Json calls = Json::array();
    for (const char* name : {"first", "second", "third"}) {
        std::string content;
        for (int i = 1; i <= 12; ++i) content += std::string(name) + "-content-" + std::to_string(i) + "\n";
        calls.push_back(Json{{"id", std::string("call-") + name},
                             {"name", "write_file"},
                             {"args", Json{{"file_path", std::string(name) + ".txt"}, {"content", content}}.dump()}});
    }
    ScriptedModelServer server(Json{{"turns", {{{"tool_calls", calls}, {"times", 1}}}}});
    Chat chat(server);
    const TmuxTerminal& term = *chat.term;
    term.answer("write three files");
    ASSERT_TRUE(shows(term, "Approve all 3"));
    ASSERT_TRUE(shows(term, "PgUp/PgDn scroll previews"));
    EXPECT_EQ(term.visible().find("third-content-1"), std::string::npos) << "the third preview starts hidden";
    // The menu takes the keys once the typing pause is over.
    bool reached = term.wait([&] {
        term.keys("PageDown");
        return term.wait([&] { return term.visible().find("third-content-1") != std::string::npos; }, 1);
    });
    ASSERT_TRUE(reached) << term.visible();
    EXPECT_NE(term.visible().find("Approve all 3"), std::string::npos);
    term.keys("n");
    ASSERT_TRUE(shows(term, "Command rejected"));
    chat.quit();
}

// A generated text of about `bytes`, distinct lines.
std::string numbered_text(size_t bytes, const std::string& word = "line") {
    std::string out;
    for (int i = 0; out.size() < bytes; ++i) out += word + " " + std::to_string(i) + " of a large text\n";
    return out;
}

// `text` in pieces of `size` bytes.
Json pieces_of(const std::string& text, size_t size) {
    Json out = Json::array();
    for (size_t at = 0; at < text.size(); at += size) out.push_back(text.substr(at, size));
    return out;
}

TEST(AgentChatCostTmux, AnEditOfMegabytesShowsItsChangedLine) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    const std::string old_text = numbered_text(3000000);
    std::string new_text = old_text;
    const size_t at = new_text.find("line 50000 of");
    ASSERT_NE(at, std::string::npos);
    new_text.replace(at, 10, "LINE 50000");
    const std::string args = Json{{"file_path", "big.txt"}, {"old_string", old_text}, {"new_string", new_text}}.dump();
    ScriptedModelServer server(Json{
        {"turns", {{{"tool_calls", {{{"id", "call-edit"}, {"name", "edit_file"}, {"args", pieces_of(args, 1024)}}}},
                    {"times", 1}}}}});
    Chat chat(server);
    const TmuxTerminal& term = *chat.term;
    term.answer("edit the large file");
    ASSERT_TRUE(shows(term, "Requires Approval"));
    ASSERT_TRUE(shows(term, "big.txt  +1 -1"));
    EXPECT_TRUE(shows(term, "- line 50000 of a large text"));
    EXPECT_TRUE(shows(term, "+ LINE 50000 of a large text"));
    EXPECT_NE(term.visible().find("line 49999 of"), std::string::npos) << "context around the change";
    agent_chat_session::read_the_menu();
    term.keys("n");
    ASSERT_TRUE(shows(term, "Command rejected"));
    chat.quit();
}

TEST(AgentChatCostTmux, AReplyOfMegabytesShowsItsHeadAndSizeThroughAResize) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    const std::string reply = numbered_text(20000000, "reply");
    ScriptedModelServer server(Json{{"turns", {{{"text", pieces_of(reply, 4096)}, {"times", 1}}}}});
    Chat chat(server);
    const TmuxTerminal& term = *chat.term;
    term.answer("answer at length");
    ASSERT_TRUE(term.wait_for(std::regex("[0-9.]+M more \\(\\d+ more lines\\)"), 120)) << term.screen();
    term.resize(80, 30);
    term.send_literal("typed after the reply");
    ASSERT_TRUE(shows(term, "typed after the reply"));
    term.resize(120, 40);
    term.keys("C-u");
    chat.quit();
}

TEST(AgentChatCostTmux, APastedPromptOfMegabytesIsShownResizedAndRecalled) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    ScriptedModelServer server(Json{{"turns",
                                     {{{"match", {{"contains", "and one more word"}}}, {"text", "Read again."}},
                                      {{"text", "Read it."}}}}});
    Chat chat(server);
    const TmuxTerminal& term = *chat.term;
    // A paste too large for a command line goes through a file.
    const std::string text = numbered_text(5000000, "pasted");
    const std::string file = chat.box.home + "/paste.txt";
    std::ofstream(file, std::ios::binary) << text;
    term.tmux("load-buffer -b large_paste " + TmuxTerminal::quote(file));
    term.tmux("paste-buffer -d -p -r -b large_paste -t main");
    // The whole paste is in the input before it is sent.
    const std::string last_line = text.substr(text.rfind('\n', text.size() - 2) + 1, 20);
    ASSERT_TRUE(shows(term, last_line));
    term.keys("Enter");
    ASSERT_TRUE(shows(term, "Read it."));
    ASSERT_TRUE(term.wait_for(std::regex("[0-9.]+M more \\(\\d+ more lines\\)"), 60)) << term.screen();
    term.resize(80, 30);
    term.send_literal("after the resize");
    ASSERT_TRUE(shows(term, "after the resize"));
    term.keys("C-u");
    // The prompt comes back from the history and takes keys at its end.
    term.keys("Up");
    ASSERT_TRUE(term.wait_for(std::regex("pasted \\d+ of a large text")));
    term.send_literal(" and one more word");
    ASSERT_TRUE(shows(term, "and one more word"));
    term.keys("Enter");
    ASSERT_TRUE(shows(term, "Read again."));
    const Json requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::string sent = requests[1]["body"]["messages"].back()["content"].dump();
    EXPECT_NE(sent.find("and one more word"), std::string::npos);
    EXPECT_GT(sent.size(), text.size()) << "the whole prompt was sent again";
    chat.quit();
}

}  // namespace agent_chat_cost_tmux_test
