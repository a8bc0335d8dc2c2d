// The chat's question menu in tmux with the built programs and the scripted
// model server on loopback: a line typed for the chat while the menu is open
// ("/quit", then Enter) lands in the input box and neither answers nor
// quits; the menu answers once the user moves in it, and the model gets that
// answer. Both entries run the same application.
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
