// Keys go where the user meant them, in tmux with the built programs and the
// scripted model server on loopback, in both entries (they run the same
// application): a question typed right after the command, before the chat
// has drawn anything, reaches the model; a line typed for the chat while the
// question menu is open ("/quit", then Enter) lands in the input box and
// neither answers nor quits; Enter pressed for the chat just as the menu
// appears answers nothing. The menu answers once the user moves in it, and
// the model gets that answer.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <string>

#include "../unit/cli_process.hpp"
#include "agent_chat_session.hpp"
#include "scripted_model_server.hpp"
#include "tmux_terminal.hpp"

namespace agent_prompt_keys_tmux_test {

using cli_test::CliSandbox;
using vxdiag::testing_util::ScriptedModelServer;
using vxdiag::testing_util::TmuxTerminal;
using Json = nlohmann::ordered_json;

Json ask_script() {
    const Json questions = Json::array({Json{{"question", "Which scope?"},
                                             {"type", "multiple_choice"},
                                             {"choices", Json::array({Json{{"value", "all"}}, Json{{"value", "one node"}}})}}});
    return Json{{"turns",
                 {{{"match", {{"last_role", "user"}}},
                   {"tool_calls", {{{"id", "call_ask"}, {"name", "ask_user"}, {"args", Json{{"questions", questions}}.dump()}}}},
                   {"times", 1}},
                  {{"match", {{"last_role", "tool"}}}, {"text", "Thanks, going on."}}}}};
}

std::string entry_command(bool zorvane, const CliSandbox& box, const ScriptedModelServer& server) {
    return zorvane ? agent_chat_session::chat_command(box, server,
                                                      TmuxTerminal::quote(ZORVANE_BINARY) + " -M openai:gpt-test --no-mcp")
                   : agent_chat_session::agent_command(box, server, "");
}

// The text of the messages of one request to the model, of one role.
std::string said(const Json& request, const std::string& role) {
    std::string out;
    for (const auto& m : request["body"]["messages"])
        if (m.value("role", "") == role) out += m["content"].dump() + "\n";
    return out;
}

// Typed with no wait after the command (the shell still starting it, the
// terminal still in line mode): the question and its Enter are the first
// thing the model gets.
TEST(AgentPromptKeys, AQuestionTypedBeforeTheChatShowsReachesTheModel) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    for (const bool zorvane : {false, true}) {
        SCOPED_TRACE(zorvane ? "zorvane" : "vxdiag agent");
        ScriptedModelServer server(Json{{"turns", {{{"match", {{"last_role", "user"}}}, {"text", "Early bird answer."}}}}});
        server.start();
        CliSandbox box;
        box.write_default_config();
        TmuxTerminal term(entry_command(zorvane, box, server), 120, 40);
        term.answer("why is it slow?");
        ASSERT_TRUE(server.wait_for([](const Json& r) { return !r.empty(); }, std::chrono::seconds(120)))
            << term.screen();
        EXPECT_NE(said(server.requests()[0], "user").find("why is it slow?"), std::string::npos)
            << server.requests()[0].dump().substr(0, 2000);
        ASSERT_TRUE(agent_chat_session::shows(term, "Early bird answer."));
        term.send_keys("C-d");
        EXPECT_TRUE(agent_chat_session::exits_with(term, 0));
    }
}

// The user types the next prompt while the model works and sends it with two
// Enters in one burst just as the question menu comes, then one more Enter
// once it shows: however the keys fall around the menu, none answers it. The
// answer the model gets is the one the user moved to and chose.
TEST(AgentPromptKeys, EntersTypedForTheChatAsTheMenuComesAnswerNothing) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    for (const bool zorvane : {false, true}) {
        SCOPED_TRACE(zorvane ? "zorvane" : "vxdiag agent");
        Json script = ask_script();
        script["turns"][0]["first_delay_ms"] = 300;
        // The next prompt, when it was sent before the menu came.
        script["turns"].push_back(Json{{"match", {{"last_role", "user"}}}, {"text", "Next one."}});
        ScriptedModelServer server(script);
        server.start();
        CliSandbox box;
        box.write_default_config();
        TmuxTerminal term(entry_command(zorvane, box, server), 120, 40);
        ASSERT_TRUE(agent_chat_session::shows(term, "Ready!"));
        term.answer("which scope?");
        ASSERT_TRUE(server.wait_for([](const Json& r) { return !r.empty(); })) << term.screen();
        term.send_keys("next-prompt Enter Enter");
        ASSERT_TRUE(agent_chat_session::shows(term, "Other (type your answer)"));
        term.send_keys("Enter");
        // Keys are taken in order: once the move shows, the Enters before it
        // have been handled.
        term.send_keys("Down");
        ASSERT_TRUE(term.wait([&] { return term.visible().find("\u203a one node") != std::string::npos; }))
            << term.screen();
        EXPECT_EQ(server.requests().size(), 1u) << server.requests().dump().substr(0, 2000);
        term.send_keys("Enter");
        ASSERT_TRUE(agent_chat_session::shows(term, "Thanks, going on."));
        const Json reqs = server.requests();
        ASSERT_GE(reqs.size(), 2u);
        const std::string told = said(reqs[1], "tool");
        EXPECT_NE(told.find("one node"), std::string::npos) << told;
        EXPECT_EQ(told.find("all"), std::string::npos) << told;
        term.send_keys("C-d");
        EXPECT_TRUE(agent_chat_session::exits_with(term, 0));
    }
}

// The prompt that started the turn was finished with its Enter: a question
// the model asks at once takes Enter at once (the highlighted choice), with
// no move first.
TEST(AgentPromptKeys, TheQuestionAskedRightAfterThePromptTakesEnterAtOnce) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    for (const bool zorvane : {false, true}) {
        SCOPED_TRACE(zorvane ? "zorvane" : "vxdiag agent");
        ScriptedModelServer server(ask_script());
        server.start();
        CliSandbox box;
        box.write_default_config();
        TmuxTerminal term(entry_command(zorvane, box, server), 120, 40);
        ASSERT_TRUE(agent_chat_session::shows(term, "Ready!"));
        term.answer("which scope?");
        ASSERT_TRUE(agent_chat_session::shows(term, "Other (type your answer)"));
        term.send_keys("Enter");
        ASSERT_TRUE(agent_chat_session::shows(term, "Thanks, going on."));
        const Json reqs = server.requests();
        ASSERT_GE(reqs.size(), 2u);
        EXPECT_NE(said(reqs[1], "tool").find("all"), std::string::npos) << said(reqs[1], "tool");
        term.send_keys("C-d");
        EXPECT_TRUE(agent_chat_session::exits_with(term, 0));
    }
}

TEST(AgentPromptKeys, ALineTypedIntoTheQuestionMenuGoesToTheInputBox) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    for (const bool zorvane : {false, true}) {
        SCOPED_TRACE(zorvane ? "zorvane" : "vxdiag agent");
        ScriptedModelServer server(ask_script());
        server.start();
        CliSandbox box;
        box.write_default_config();
        const std::string line =
            zorvane ? agent_chat_session::chat_command(box, server,
                                                       TmuxTerminal::quote(ZORVANE_BINARY) + " -M openai:gpt-test --no-mcp")
                    : agent_chat_session::agent_command(box, server, "");
        TmuxTerminal term(line, 120, 40);
        ASSERT_TRUE(agent_chat_session::shows(term, "Ready!"));
        term.answer("which scope?");
        ASSERT_TRUE(agent_chat_session::shows(term, "Other (type your answer)"));
        // Typed as the chat's line: into the input box, Enter held.
        term.answer("/quit");
        ASSERT_TRUE(agent_chat_session::shows(term, "Typed text went to the input box"));
        // A move answers the hold (the keys before it were read by then):
        // the Enter typed with the line neither answered nor quit.
        term.send_keys("Down");
        ASSERT_TRUE(term.wait([&] { return term.screen().find("Typed text went") == std::string::npos; }))
            << term.screen();
        EXPECT_EQ(server.requests().size(), 1u) << server.requests().dump().substr(0, 2000);
        EXPECT_EQ(term.screen().find("EXIT="), std::string::npos) << term.screen();
        // The input box in command mode: its "/" glyph, then the line.
        EXPECT_TRUE(std::regex_search(term.visible(), std::regex("/ *quit"))) << term.visible();
        // Enter chooses the highlighted choice.
        term.send_keys("Up");
        term.send_keys("Enter");
        ASSERT_TRUE(agent_chat_session::shows(term, "Thanks, going on."));
        const Json reqs = server.requests();
        ASSERT_GE(reqs.size(), 2u);
        std::string told;
        for (const auto& m : reqs[1]["body"]["messages"])
            if (m.value("role", "") == "tool") told = m["content"].dump();
        EXPECT_NE(told.find("all"), std::string::npos) << told;
        EXPECT_EQ(told.find("quit"), std::string::npos) << told;
        // The line waits in the input box: Enter now sends it, and it quits.
        term.send_keys("Enter");
        EXPECT_TRUE(agent_chat_session::exits_with(term, 0));
    }
}

}  // namespace agent_prompt_keys_tmux_test
