// Keys go where the user meant them, in tmux with the built programs and the
// scripted model server on loopback, in both entries (they run the same
// application): a question typed right after the command, before the chat
// has drawn anything, reaches the model; a line typed for the chat while the
// question menu is open ("/quit", then Enter) lands in the input box and
// neither answers nor quits; Enter pressed for the chat just as the menu
// appears answers nothing; a word resumed as a menu is drawn ("all" at an
// approval, "keep" at a question) goes to the input box whole and chooses
// nothing. The menu answers once the user has read it and moves in it or
// presses one of its keys alone, and the model (and the files a command
// writes) get that answer, once.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "../unit/cli_process.hpp"
#include "agent_chat_session.hpp"
#include "scripted_model_server.hpp"
#include "tmux_terminal.hpp"

namespace agent_prompt_keys_tmux_test {

using cli_test::CliSandbox;
using vxdiag::testing_util::ScriptedModelServer;
using vxdiag::testing_util::TmuxTerminal;
using Json = nlohmann::ordered_json;
using agent_chat_session::read_the_menu;
namespace fs = std::filesystem;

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

// One entry's chat on a terminal of 120x40, against a scripted model.
struct Chat {
    ScriptedModelServer server;
    CliSandbox box;
    std::unique_ptr<TmuxTerminal> term;
    Chat(const Json& script, bool zorvane) : server(script) {
        server.start();
        box.write_default_config();
        term = std::make_unique<TmuxTerminal>(entry_command(zorvane, box, server), 120, 40);
    }
};

// The text of the messages of one request to the model, of one role.
std::string said(const Json& request, const std::string& role) {
    std::string out;
    for (const auto& m : request["body"]["messages"])
        if (m.value("role", "") == role) out += m["content"].dump() + "\n";
    return out;
}

// Typed before the program runs (the shell holds it behind a `read` until
// the line that starts it, and the question comes in the same write, so the
// terminal is still in line mode when it arrives): the question and its
// Enter are the first thing the model gets.
TEST(AgentPromptKeys, AQuestionTypedBeforeTheChatShowsReachesTheModel) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    for (const bool zorvane : {false, true}) {
        SCOPED_TRACE(zorvane ? "zorvane" : "vxdiag agent");
        ScriptedModelServer server(Json{{"turns", {{{"match", {{"last_role", "user"}}}, {"text", "Early bird answer."}}}}});
        server.start();
        CliSandbox box;
        box.write_default_config();
        TmuxTerminal term("read _; " + entry_command(zorvane, box, server), 120, 40);
        term.keys("Enter " + TmuxTerminal::quote("why is it slow?") + " Enter");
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
        Chat chat(script, zorvane);
        ScriptedModelServer& server = chat.server;
        const TmuxTerminal& term = *chat.term;
        ASSERT_TRUE(agent_chat_session::shows(term, "Ready!"));
        term.answer("which scope?");
        ASSERT_TRUE(server.wait_for([](const Json& r) { return !r.empty(); })) << term.screen();
        term.send_keys("next-prompt Enter Enter");
        ASSERT_TRUE(agent_chat_session::shows(term, "Other (type your answer)"));
        term.send_keys("Enter");
        // Keys are taken in order: once the move shows, the Enters before it
        // have been handled.
        read_the_menu();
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
// the model asks at once takes Enter as soon as it can have been read (the
// highlighted choice), with no move first.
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
        read_the_menu();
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
        ASSERT_TRUE(agent_chat_session::shows(term, "Enter waits: keys typed for the chat go to the input box"));
        // Once read, a move answers the hold (the keys before it were read by
        // then): the Enter typed with the line neither answered nor quit.
        read_the_menu();
        term.send_keys("Down");
        ASSERT_TRUE(term.wait([&] { return term.screen().find("Enter waits") == std::string::npos; }))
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

// The user types "check the " for the chat while the model works, waits for
// the menu (a deferred approval is drawn when the typing pauses; a question
// at once) and types on: "all" at the approval, "keep" at the question, in
// one send. Nothing is chosen (no command runs, nothing switches to
// auto-approve, the highlight stays) and the input box holds the whole line.
// Then, after a pause, a lone "y" approves the first command once (it runs,
// its result reaches the model), the second command asks again (no
// auto-approve) and a lone "n" rejects it (it never runs); at the question a
// lone "j" moves and Enter answers with that choice.
TEST(AgentPromptKeys, AWordResumedAsAMenuIsDrawnChoosesNothingAndALoneKeyAnswers) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    // Typed for the chat: its last key starts the typing pause again.
    const auto pause = [] {
        std::this_thread::sleep_for(std::chrono::duration<double>(vxdiag::agent::TYPING_PAUSE_SECONDS + 0.2));
    };
    for (const bool zorvane : {false, true}) {
        for (const bool question : {false, true}) {
            SCOPED_TRACE(std::string(zorvane ? "zorvane, " : "vxdiag agent, ") + (question ? "question" : "approval"));
            const auto call = [](const char* id, const char* command) {
                return Json::array({Json{{"id", id}, {"name", "execute"}, {"args", Json{{"command", command}}.dump()}}});
            };
            Json script;
            if (question) {
                script = ask_script();
                script["turns"][0]["tool_calls"][0]["args"] =
                    Json{{"questions", Json::array({Json{{"question", "Which node?"},
                                                         {"type", "multiple_choice"},
                                                         {"choices", Json::array({Json{{"value", "first node"}},
                                                                                  Json{{"value", "second node"}}})}}})}}
                        .dump();
            } else {
                script = Json{{"turns",
                               {{{"match", {{"last_role", "user"}}}, {"tool_calls", call("call_1", "touch first-ran")}, {"times", 1}},
                                {{"match", {{"last_role", "tool"}}}, {"tool_calls", call("call_2", "touch second-ran")}, {"times", 1}},
                                {{"match", {{"last_role", "tool"}}}, {"text", "All done."}}}}};
            }
            // The menu comes while the user types.
            script["turns"][0]["first_delay_ms"] = 300;
            Chat chat(script, zorvane);
            ScriptedModelServer& server = chat.server;
            const CliSandbox& box = chat.box;
            const TmuxTerminal& term = *chat.term;
            ASSERT_TRUE(agent_chat_session::shows(term, "Ready!"));
            term.answer("look at it");
            term.send_literal("check the ");
            ASSERT_TRUE(agent_chat_session::shows(term, question ? "Other (type your answer)" : "3. Reject (n)"));
            const std::string word = question ? "keep" : "all";
            term.send_literal(word);
            ASSERT_TRUE(agent_chat_session::shows(term, "check the " + word));
            pause();
            // Nothing chosen: the model heard nothing more, nothing ran.
            EXPECT_EQ(server.requests().size(), 1u) << server.requests().dump().substr(0, 2000);
            EXPECT_FALSE(fs::exists(fs::path(box.work) / "first-ran"));
            EXPECT_NE(term.visible().find("manual | shift+tab to cycle"), std::string::npos) << term.visible();
            if (question) {
                EXPECT_NE(term.visible().find("\u203a first node"), std::string::npos) << term.visible();
                term.send_keys("j");
                ASSERT_TRUE(agent_chat_session::shows(term, "\u203a second node"));
                term.send_keys("Enter");
                ASSERT_TRUE(agent_chat_session::shows(term, "Thanks, going on."));
                const Json reqs = server.requests();
                ASSERT_EQ(reqs.size(), 2u) << reqs.dump().substr(0, 2000);
                EXPECT_NE(said(reqs[1], "tool").find("second node"), std::string::npos) << said(reqs[1], "tool");
            } else {
                term.send_keys("y");
                // Approved once: the command ran and its result went back.
                ASSERT_TRUE(server.wait_for([](const Json& r) { return r.size() >= 2; })) << term.screen();
                EXPECT_TRUE(fs::exists(fs::path(box.work) / "first-ran"));
                ASSERT_TRUE(term.wait([&] { return term.visible().find("touch second-ran") != std::string::npos &&
                                                   term.visible().find("3. Reject (n)") != std::string::npos; }))
                    << term.screen();
                // Asked again: no auto-approve.
                EXPECT_FALSE(fs::exists(fs::path(box.work) / "second-ran"));
                EXPECT_NE(term.visible().find("manual | shift+tab to cycle"), std::string::npos) << term.visible();
                read_the_menu();
                term.send_keys("n");
                ASSERT_TRUE(agent_chat_session::shows(term, "Command rejected"));
                EXPECT_FALSE(fs::exists(fs::path(box.work) / "second-ran"));
                EXPECT_EQ(server.requests().size(), 2u) << server.requests().dump().substr(0, 2000);
            }
            // The line typed for the chat waits whole in the input box.
            EXPECT_NE(term.visible().find("check the " + word), std::string::npos) << term.visible();
            term.send_keys("C-d");
            EXPECT_TRUE(agent_chat_session::exits_with(term, 0));
        }
    }
}

}  // namespace agent_prompt_keys_tmux_test
