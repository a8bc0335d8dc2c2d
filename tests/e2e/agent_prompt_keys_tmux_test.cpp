// Keys go where the user meant them, in tmux with the built programs and the
// scripted model server on loopback, in both entries (they run the same
// application): a question typed right after the command, before the chat
// has drawn anything, reaches the model; a line typed for the chat while a
// menu comes or is open is sent as the chat's (queued behind the turn) and
// answers nothing; a word resumed as a menu is drawn ("all" at an approval,
// "keep" at a question) goes to the input box whole and chooses nothing.
// Answers aimed at the menu are taken: a key then Enter at once, Enter once
// the menu can be read, a second Enter after one too early, a lone key; the
// model (and the files a command writes) get that answer, once, and the
// next prompt reaches the model exactly as typed (a key pressed again as the
// menu closed is not left in front of it).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "../unit/cli_process.hpp"
#include "agent_chat_session.hpp"
#include "handler/agent/tui/widgets/approval_menu.hpp"
#include "handler/agent/tui/widgets/ask_user_menu.hpp"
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

// The user's pause after typing for the chat. On a busy machine the program
// may read the last key late: the pause lasts until the menu's help line says
// its keys answer it (Enter choosing, or sending the line in the box).
void pause_until_the_menu_takes_keys(const TmuxTerminal& term) {
    std::this_thread::sleep_for(std::chrono::duration<double>(vxdiag::agent::TYPING_PAUSE_SECONDS + 0.2));
    EXPECT_TRUE(term.wait([&] {
        const std::string shown = term.visible();
        for (const char* open : {vxdiag::agent::ENTER_SELECT_HELP, vxdiag::agent::ENTER_CONTINUE_HELP,
                                 vxdiag::agent::SENDS_LINE_HELP})
            if (shown.find(open) != std::string::npos) return true;
        return false;
    })) << term.screen();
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
// Enters in one burst just as the question menu comes: however the keys fall
// around the menu, none answers it, and the prompt goes to the model once,
// as typed, after the turn. The answer the model gets is the one the user
// moved to and chose.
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
        // Keys are taken in order: once the move shows, the Enters before it
        // have been handled. The move waits out the typing pause.
        pause_until_the_menu_takes_keys(term);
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
        // The prompt typed for the chat reaches the model once, as typed.
        ASSERT_TRUE(server.wait_for([](const Json& r) {
            for (const auto& q : r)
                if (said(q, "user").find("next-prompt") != std::string::npos) return true;
            return false;
        })) << term.screen();
        ASSERT_TRUE(agent_chat_session::shows(term, "Next one."));
        size_t sent = 0;
        for (const auto& q : server.requests()) {
            const Json& last = q["body"]["messages"].back();
            if (last.value("role", "") == "user" && last["content"].dump().find("next-prompt") != std::string::npos) {
                ++sent;
                EXPECT_EQ(last["content"].dump().find("next-promptnext"), std::string::npos) << last.dump();
            }
        }
        EXPECT_EQ(sent, 1u) << server.requests().dump().substr(0, 3000);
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

// A line typed into the open question menu and its Enter are the chat's:
// the menu stays, the line is queued behind the turn; the Enter doubled with
// it (the same press) answers nothing either. Then the menu takes its keys,
// and after the answer the line reaches the model exactly as typed.
TEST(AgentPromptKeys, ALineTypedIntoTheQuestionMenuIsQueuedForTheChat) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    for (const bool zorvane : {false, true}) {
        SCOPED_TRACE(zorvane ? "zorvane" : "vxdiag agent");
        Json script = ask_script();
        script["turns"].push_back(Json{{"match", {{"last_role", "user"}}}, {"text", "More told."}});
        Chat chat(script, zorvane);
        ScriptedModelServer& server = chat.server;
        const TmuxTerminal& term = *chat.term;
        ASSERT_TRUE(agent_chat_session::shows(term, "Ready!"));
        term.answer("which scope?");
        ASSERT_TRUE(agent_chat_session::shows(term, "Other (type your answer)"));
        read_the_menu();
        term.send_literal("tell me more");
        term.send_keys("Enter Enter");
        // Queued: its placeholder shows, the menu stays, nothing was answered.
        ASSERT_TRUE(agent_chat_session::shows(term, "tell me more"));
        EXPECT_NE(term.visible().find("Other (type your answer)"), std::string::npos) << term.visible();
        EXPECT_EQ(server.requests().size(), 1u) << server.requests().dump().substr(0, 2000);
        pause_until_the_menu_takes_keys(term);
        EXPECT_EQ(server.requests().size(), 1u) << server.requests().dump().substr(0, 2000);
        term.send_keys("Enter");
        ASSERT_TRUE(agent_chat_session::shows(term, "Thanks, going on."));
        const Json reqs = server.requests();
        ASSERT_GE(reqs.size(), 2u);
        const std::string told = said(reqs[1], "tool");
        EXPECT_NE(told.find("all"), std::string::npos) << told;
        EXPECT_EQ(told.find("tell me more"), std::string::npos) << told;
        ASSERT_TRUE(agent_chat_session::shows(term, "More told."));
        const Json last = server.requests().back()["body"]["messages"].back();
        EXPECT_EQ(last.value("role", ""), "user");
        EXPECT_NE(last["content"].dump().find("\"tell me more\""), std::string::npos) << last.dump();
        term.send_keys("C-d");
        EXPECT_TRUE(agent_chat_session::exits_with(term, 0));
    }
}

// Answers aimed at the menu, as people press them: j then Enter 0.15 s
// later, a second after the menu shows, answers at once with the choice the
// j moved to (auto-approve at the approval); Enter as soon as it shows (too
// early: nothing is answered by it, read just before the menu's first frame
// or in its reaction time, which leaves a busy machine 0.8 s to show and
// read it) and again at two seconds answers with the second; a lone y and the same y again a moment later
// (a double tap) approve once. The command runs once, the model hears the
// answer, and the next prompt reaches the model exactly as typed (no stray
// letter before it).
TEST(AgentPromptKeys, AKeyThenEnterAndASecondEnterAnswerTheMenu) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    const auto after = [](double seconds) {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    };
    for (const bool zorvane : {false, true}) {
        for (const bool question : {false, true}) {
            for (const int way : {0, 1, 2}) {
                const bool two_enters = way == 1;
                // A lone y, and y again as the menu closes: the user's second
                // press is not left for the next prompt.
                const bool y_twice = way == 2;
                if (y_twice && question) continue;
                SCOPED_TRACE(std::string(zorvane ? "zorvane, " : "vxdiag agent, ") + (question ? "question, " : "approval, ") +
                             (two_enters ? "Enter as it shows and at 2.0" : y_twice ? "y, y again 0.25 s later" : "j then Enter at 1.0"));
                Json script;
                if (question) {
                    script = ask_script();
                } else {
                    script = Json{{"turns",
                                   {{{"match", {{"last_role", "user"}}},
                                     {"tool_calls", Json::array({Json{{"id", "call_1"},
                                                                      {"name", "execute"},
                                                                      {"args", Json{{"command", "touch first-ran"}}.dump()}}})},
                                     {"times", 1}},
                                    {{"match", {{"last_role", "tool"}}}, {"text", "Thanks, going on."}}}}};
                }
                script["turns"].push_back(Json{{"match", {{"last_role", "user"}}}, {"text", "Next handled."}});
                Chat chat(script, zorvane);
                ScriptedModelServer& server = chat.server;
                const CliSandbox& box = chat.box;
                const TmuxTerminal& term = *chat.term;
                ASSERT_TRUE(agent_chat_session::shows(term, "Ready!"));
                term.answer("look at it");
                ASSERT_TRUE(agent_chat_session::shows(term, question ? "Other (type your answer)" : "3. Reject (n)"));
                if (two_enters) {
                    term.send_keys("Enter");
                    after(2.0);
                    // The early Enter answered nothing.
                    EXPECT_EQ(server.requests().size(), 1u) << server.requests().dump().substr(0, 2000);
                    EXPECT_FALSE(fs::exists(fs::path(box.work) / "first-ran"));
                    EXPECT_NE(term.visible().find(question ? "Other (type your answer)" : "3. Reject (n)"),
                              std::string::npos)
                        << term.visible();
                    term.send_keys("Enter");
                } else if (y_twice) {
                    after(1.0);
                    term.send_keys("y");
                    after(0.25);
                    term.send_keys("y");
                    ASSERT_TRUE(TmuxTerminal::wait_until(
                        [&] { return term.screen().find("3. Reject (n)") == std::string::npos; }))
                        << term.screen();
                    after(0.6);  // the user's pause before the next prompt
                } else {
                    after(1.0);
                    term.send_keys("j");
                    after(0.15);
                    term.send_keys("Enter");
                }
                ASSERT_TRUE(agent_chat_session::shows(term, "Thanks, going on."));
                const Json reqs = server.requests();
                ASSERT_EQ(reqs.size(), 2u) << reqs.dump().substr(0, 2000);
                if (question) {
                    const std::string want = two_enters ? "all" : "one node";
                    EXPECT_NE(said(reqs[1], "tool").find(want), std::string::npos) << said(reqs[1], "tool");
                } else {
                    EXPECT_TRUE(fs::exists(fs::path(box.work) / "first-ran"));
                    // j moved to auto-approve and Enter chose it; otherwise approved once.
                    const bool auto_approve = !two_enters && !y_twice;
                    EXPECT_NE(term.visible().find(auto_approve ? "auto | shift+tab to cycle" : "manual | shift+tab to cycle"),
                              std::string::npos)
                        << term.visible();
                }
                // The next prompt, exactly as typed.
                term.answer("next task");
                ASSERT_TRUE(agent_chat_session::shows(term, "Next handled."));
                const Json last = server.requests().back()["body"]["messages"].back();
                EXPECT_EQ(last.value("role", ""), "user");
                EXPECT_NE(last["content"].dump().find("\"next task\""), std::string::npos) << last.dump();
                term.send_keys("C-d");
                EXPECT_TRUE(agent_chat_session::exits_with(term, 0));
            }
        }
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
// lone "j" moves and Enter answers with that choice. The line stays in the
// box. Or, at the approval, the user sends the line with Enter first: it is
// queued (nothing answered, nothing ran), the box is empty and the keys are
// the menu's again: the lone "y" half a second later approves (it never
// lands in the box nor reaches the model), and the line reaches the model
// after the turn, as typed.
TEST(AgentPromptKeys, AWordResumedAsAMenuIsDrawnChoosesNothingAndALoneKeyAnswers) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    // Typed for the chat: its last key starts the typing pause again.
    for (const bool zorvane : {false, true}) {
        for (const int way : {0, 1, 2}) {
            const bool question = way == 1;
            const bool send_line = way == 2;
            SCOPED_TRACE(std::string(zorvane ? "zorvane, " : "vxdiag agent, ") +
                         (question ? "question" : send_line ? "approval, Enter sends the line first" : "approval"));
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
                // The line sent during the turn, after it.
                script["turns"].push_back(Json{{"match", {{"last_role", "user"}}}, {"text", "Line handled."}});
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
            pause_until_the_menu_takes_keys(term);
            // Nothing chosen: the model heard nothing more, nothing ran.
            EXPECT_EQ(server.requests().size(), 1u) << server.requests().dump().substr(0, 2000);
            EXPECT_FALSE(fs::exists(fs::path(box.work) / "first-ran"));
            EXPECT_NE(term.visible().find("manual | shift+tab to cycle"), std::string::npos) << term.visible();
            // The line waits in the box, and the help line says Enter sends it.
            EXPECT_NE(term.visible().find(vxdiag::agent::SENDS_LINE_HELP), std::string::npos) << term.visible();
            if (send_line) {
                term.send_keys("Enter");
                // Queued behind the turn: the box is empty, the menu open.
                ASSERT_TRUE(term.wait([&] { return !agent_chat_session::input_holds(term, "check the all"); }))
                    << term.screen();
                EXPECT_NE(term.visible().find("check the all"), std::string::npos) << term.visible();
                EXPECT_NE(term.visible().find("3. Reject (n)"), std::string::npos) << term.visible();
                EXPECT_EQ(server.requests().size(), 1u) << server.requests().dump().substr(0, 2000);
                EXPECT_FALSE(fs::exists(fs::path(box.work) / "first-ran"));
                // The answer comes right after the send, not after a typing pause.
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
            }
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
                const auto before_y = fs::file_time_type::clock::now();
                term.send_keys("y");
                // Approved once: the command ran and its result went back,
                // after the y (not on the word before it, just late).
                ASSERT_TRUE(server.wait_for([](const Json& r) { return r.size() >= 2; })) << term.screen();
                ASSERT_TRUE(fs::exists(fs::path(box.work) / "first-ran"));
                EXPECT_GE(fs::last_write_time(fs::path(box.work) / "first-ran"), before_y - std::chrono::milliseconds(50));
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
            }
            if (send_line) {
                // The line reaches the model after the turn, as typed, and
                // nothing else the user pressed does.
                ASSERT_TRUE(agent_chat_session::shows(term, "Line handled."));
                const Json last = server.requests().back()["body"]["messages"].back();
                EXPECT_EQ(last.value("role", ""), "user");
                EXPECT_NE(last["content"].dump().find("\"check the all\""), std::string::npos) << last.dump();
                for (const auto& q : server.requests())
                    for (const auto& m : q["body"]["messages"])
                        if (m.value("role", "") == "user") {
                            const std::string said = m["content"].dump();
                            EXPECT_TRUE(said.find("look at it") != std::string::npos ||
                                        said.find("check the all") != std::string::npos)
                                << said;
                            EXPECT_EQ(said.find("check the ally"), std::string::npos) << said;
                        }
                EXPECT_FALSE(agent_chat_session::input_holds(term, "y")) << term.visible();
            } else {
                if (!question) EXPECT_EQ(server.requests().size(), 2u) << server.requests().dump().substr(0, 2000);
                // The line typed for the chat waits whole in the input box.
                EXPECT_TRUE(agent_chat_session::input_holds(term, "check the " + word)) << term.visible();
            }
            term.send_keys("C-d");
            EXPECT_TRUE(agent_chat_session::exits_with(term, 0));
        }
    }
}

}  // namespace agent_prompt_keys_tmux_test
